#include "reviruv/reviruv.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

std::FILE* qrf_info = nullptr;
std::FILE* qrf_debug = nullptr;

namespace {

// A little-endian load of 8 bytes from any address.
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Index of the first byte that differs in a nonzero XOR of two 8-byte loads.
inline std::size_t first_set_byte(std::uint64_t diff) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(diff)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(diff)) / 8;
    }
}

// Length of the stretch at the start of `cur` that equals `prev`, at most
// `limit` bytes (the caller caps it at QRF_MAX_COPY and at both frames' ends).
std::size_t compare(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t limit) {
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        const std::uint64_t diff = load64(cur + n) ^ load64(prev + n);
        if (diff != 0) return n + first_set_byte(diff);
    }
    while (n < limit && cur[n] == prev[n]) ++n;
    return n;
}

// Number of bytes equal to `ch` at the start of `cur`, at most `limit` (the
// caller caps it at QRF_MAX_RUN and at the frame's end).
std::size_t runlength(const std::uint8_t* cur, std::uint8_t ch, std::size_t limit) {
    const std::uint64_t pattern = 0x0101010101010101ULL * ch;
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        const std::uint64_t diff = load64(cur + n) ^ pattern;
        if (diff != 0) return n + first_set_byte(diff);
    }
    while (n < limit && cur[n] == ch) ++n;
    return n;
}

// Codes `length` (1 to QRF_MAX_RUN) copies of `byte` at `dst`: a run-length
// code from 4 on, else that many literal bytes (0x55 as an escaped escape
// byte each). Returns the bytes written.
std::size_t output(std::uint8_t* dst, std::size_t length, std::uint8_t byte) {
    if (length >= QRF_MIN_CODE) {
        dst[0] = QRF_ESCAPE;
        dst[1] = static_cast<std::uint8_t>(length);
        dst[2] = byte;
        return 3;
    }
    if (byte != QRF_ESCAPE) {
        for (std::size_t i = 0; i < length; ++i) dst[i] = byte;
        return length;
    }
    for (std::size_t i = 0; i < length; ++i) {
        dst[2 * i] = QRF_ESCAPE;
        dst[2 * i + 1] = QRF_ESCAPED_ESCAPE;
    }
    return 2 * length;
}

}  // namespace

std::size_t qrf_encode(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                       std::size_t prev_size, std::uint8_t* dst, std::FILE* debug) {
    const std::uint8_t* data = cur.data();
    const std::size_t size = cur.size();
    // Copies never reach past either frame.
    const std::size_t match_end = prev != nullptr ? std::min(size, prev_size) : 0;
    std::size_t pos = 0;
    std::size_t out = 0;
    while (pos < size) {
        const std::uint8_t ch = data[pos];
        const std::size_t len1 = pos < match_end
                                     ? compare(data + pos, prev + pos,
                                               std::min<std::size_t>(QRF_MAX_COPY, match_end - pos))
                                     : 0;
        if (len1 >= QRF_MIN_CODE) {
            dst[out++] = QRF_ESCAPE;
            dst[out++] = static_cast<std::uint8_t>(len1 >> 8);
            dst[out++] = static_cast<std::uint8_t>(len1 & 0xFF);
            if (debug) say(debug, "same sequence:%d\n", static_cast<int>(len1));
            pos += len1;
            continue;
        }
        // The run is only needed when the copy is not taken; a run never
        // shorter than 1 (the byte itself) keeps the loop moving.
        const std::size_t len2 =
            runlength(data + pos, ch, std::min<std::size_t>(QRF_MAX_RUN, size - pos));
        out += output(dst + out, len2, ch);
        if (debug) say(debug, "single sequence:%02x (%d times)\n", ch, static_cast<int>(len2));
        pos += len2;
    }
    dst[out++] = QRF_ESCAPE;
    dst[out++] = QRF_END_OF_FRAME;
    return out;
}

RESULT qrf_compress(std::FILE* out, const Monochrome* cur, const Monochrome* prev, int* written,
                    std::vector<std::uint8_t>* scratch) {
    std::vector<std::uint8_t> local;
    if (scratch == nullptr) scratch = &local;
    const std::size_t size =
        cur->data != nullptr && cur->size > 0 ? static_cast<std::size_t>(cur->size) : 0;
    const std::uint64_t bound = qrf_compress_bound(size);
    if (scratch->size() < bound) {
        if (bound > scratch->max_size()) {  // resize would throw length_error
            say(qrf_info, "Error: malloc\n");
            return R_ERROR_MALLOC;
        }
        try {
            scratch->resize(static_cast<std::size_t>(bound));
        } catch (const std::bad_alloc&) {
            say(qrf_info, "Error: malloc\n");
            return R_ERROR_MALLOC;
        }
    }
    const bool has_prev = bmp_is_valid(prev) != 0 && prev->data != nullptr;
    const std::uint8_t* prev_data = has_prev ? prev->data : nullptr;
    const std::size_t prev_size =
        has_prev && prev->size > 0 ? static_cast<std::size_t>(prev->size) : 0;
    const std::size_t n = qrf_encode(std::span<const std::uint8_t>(cur->data, size), prev_data,
                                     prev_size, scratch->data(), qrf_debug);
    *written = static_cast<int>(n);
    if (std::fwrite(scratch->data(), 1, n, out) != n) return R_BMP_WRITE_LESS;
    return R_NOERR;
}

RESULT qrf_decode(ByteReader& in, std::uint8_t* cur, std::size_t size, const std::uint8_t* prev,
                  std::FILE* log, std::FILE* debug) {
    std::size_t pos = 0;
    bool first = true;  // no byte of this frame read yet
    for (;;) {
        // Literal bytes straight from the reader's buffer, up to the next
        // escape byte and never past the frame's end.
        if (pos < size) {
            const std::uint8_t* p = nullptr;
            const std::size_t avail = in.peek(size - pos, &p);
            if (avail > 0) {
                const void* esc = std::memchr(p, QRF_ESCAPE, avail);
                const std::size_t n =
                    esc != nullptr
                        ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - p)
                        : avail;
                if (n > 0) {
                    std::memcpy(cur + pos, p, n);
                    in.consume(n);
                    pos += n;
                    first = false;
                    if (esc == nullptr) continue;  // more may follow after a refill
                }
            }
        }
        const int c = in.next();
        if (c < 0) {
            if (first) return R_END_OF_INPUT;
            say(log, "Error: unexpected end of file, position%zu\n", pos);
            return R_QRF_EOF;
        }
        first = false;
        if (c != QRF_ESCAPE) {
            // A literal byte here means the frame is already full.
            if (pos >= size) {
                say(log, "Error: frame size over on decoding, position%zu\n", pos);
                return R_QRF_DEC_SIZE_OVER;
            }
            cur[pos++] = static_cast<std::uint8_t>(c);
            continue;
        }
        const int code = in.next();
        if (code < 0) {
            say(log, "Error: unexpected end of file, position%zu\n", pos);
            return R_QRF_EOF;
        }
        if (code <= 3) {  // frame difference
            if (prev == nullptr) {
                say(log, "Error: attempted frame expansion on the first frame\n");
                return R_QRF_DEC_FRAME;
            }
            const int lo = in.next();
            if (lo < 0) {
                say(log, "Error: unexpected end of file, position%zu\n", pos);
                return R_QRF_EOF;
            }
            const std::size_t length =
                static_cast<std::size_t>(code) * 256 + static_cast<std::size_t>(lo);
            if (length > size - pos) {
                say(log, "Error: frame size over on decoding, position%zu\n", pos);
                return R_QRF_DEC_SIZE_OVER;
            }
            if (debug) say(debug, "frame difference: length=%04zx\n", length);
            // In place the bytes from pos on already are the previous frame's.
            if (prev != cur && length > 0) std::memmove(cur + pos, prev + pos, length);
            pos += length;
        } else if (code <= QRF_MAX_RUN) {  // run length
            const int byte = in.next();
            if (byte < 0) {
                say(log, "Error: unexpected end of file, position%zu\n", pos);
                return R_QRF_EOF;
            }
            const std::size_t count = static_cast<std::size_t>(code);
            if (count > size - pos) {
                say(log, "Error: frame size over on decoding, position%zu\n", pos);
                return R_QRF_DEC_SIZE_OVER;
            }
            if (debug) {
                say(debug, "run-length: byte=0x%02x, length=0x%02x, current=%zu, filepos=%llu\n",
                    byte, code, pos, static_cast<unsigned long long>(in.position()));
            }
            std::memset(cur + pos, byte, count);
            pos += count;
        } else if (code == QRF_ESCAPED_ESCAPE) {
            if (pos >= size) {
                say(log, "Error: frame size over on decoding, position%zu\n", pos);
                return R_QRF_DEC_SIZE_OVER;
            }
            cur[pos++] = QRF_ESCAPE;
        } else {  // end of frame
            if (pos != size) {
                say(log, "warning: size shortage: %zu, expected=%zu\n", pos, size);
                return R_QRF_DEC_SIZE_SHORT;
            }
            return R_NOERR;
        }
    }
}

RESULT qrf_decompress(ByteReader& in, Monochrome* cur, const Monochrome* prev) {
    const std::size_t size =
        cur->data != nullptr && cur->size > 0 ? static_cast<std::size_t>(cur->size) : 0;
    const std::uint8_t* prev_data = prev != nullptr ? prev->data : nullptr;
    return qrf_decode(in, cur->data, size, prev_data, qrf_info, qrf_debug);
}
