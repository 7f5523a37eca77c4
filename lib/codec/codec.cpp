#include "reviruv/codec.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>

#include "errcode/errcode.h"
#include "io/cpu.h"

namespace reviruv {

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

namespace {

// The most bytes one code other than the end-of-frame code takes: three
// escaped escape bytes.
constexpr std::size_t kMaxCodeBytes = 6;
// A frame is written out through a buffer of at most this many bytes, so that
// the memory a frame costs follows its coded size, not its bound.
constexpr std::size_t kCompressChunk = std::size_t{256} << 10;

// The frame being coded, and how far the coding has come.
struct EncodeState {
    const std::uint8_t* data;
    std::size_t size;
    const std::uint8_t* prev;
    std::size_t match_end;  // copies never reach past either frame
    std::size_t pos;
};

EncodeState encode_start(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                         std::size_t prev_size) {
    return EncodeState{cur.data(), cur.size(), prev,
                       prev != nullptr ? std::min(cur.size(), prev_size) : 0, 0};
}

// Codes from st->pos on while the frame lasts and `room` bytes of `dst` hold
// another code; the decisions depend only on the frame, never on where a call
// stops. Returns the bytes written.
REVIRUV_HOT std::size_t encode_codes(EncodeState* st, std::uint8_t* dst, std::size_t room,
                                     Log* debug) {
    const std::uint8_t* data = st->data;
    const std::size_t size = st->size;
    std::size_t pos = st->pos;
    std::size_t out = 0;
    while (pos < size && out + kMaxCodeBytes <= room) {
        const std::uint8_t ch = data[pos];
        const std::size_t len1 =
            pos < st->match_end ? compare(data + pos, st->prev + pos,
                                          std::min<std::size_t>(QRF_MAX_COPY, st->match_end - pos))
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
    st->pos = pos;
    return out;
}

}  // namespace

std::size_t qrf_encode(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                       std::size_t prev_size, std::uint8_t* dst, Log& debug) {
    EncodeState st = encode_start(cur, prev, prev_size);
    std::size_t out = encode_codes(&st, dst, SIZE_MAX, active(debug));
    dst[out++] = QRF_ESCAPE;
    dst[out++] = QRF_END_OF_FRAME;
    return out;
}

std::size_t qrf_encode(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                       std::size_t prev_size, std::uint8_t* dst, std::FILE* debug) {
    FileLog to(debug);
    return qrf_encode(cur, prev, prev_size, dst, to);
}

Compressed qrf_compress(Sink& out, const Monochrome* cur, const Monochrome* prev,
                        std::vector<std::uint8_t>* scratch, CodecStreams streams) {
    FileLog log(streams.log);
    FileLog debug(streams.debug);
    return qrf_compress(out, cur, prev, scratch, log, debug);
}

Compressed qrf_compress(Sink& out, const Monochrome* cur, const Monochrome* prev,
                        std::vector<std::uint8_t>* scratch, Log& log_to, Log& debug_to) {
    Log* const log = active(log_to);
    Log* const debug = active(debug_to);
    if (cur == nullptr) {
        say(log, "Error: no frame to code\n");
        return {R_INVALID_IMAGETYPE, 0};
    }
    std::vector<std::uint8_t> local;
    if (scratch == nullptr) scratch = &local;
    const std::size_t size =
        cur->data != nullptr && cur->size > 0 ? static_cast<std::size_t>(cur->size) : 0;
    // Room for at least one code and the end-of-frame code, whatever the bound.
    const auto room = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(qrf_compress_bound(size), kMaxCodeBytes + 2, kCompressChunk));
    if (scratch->size() < room) {
        try {
            scratch->resize(room);
        } catch (const std::bad_alloc&) {
            return {malloc_failed(log), 0};
        }
    }
    const bool has_prev = bmp_is_valid(prev) && prev->data != nullptr;
    const std::size_t prev_size =
        has_prev && prev->size > 0 ? static_cast<std::size_t>(prev->size) : 0;
    EncodeState st = encode_start(std::span<const std::uint8_t>(cur->data.get(), size),
                                  has_prev ? prev->data.get() : nullptr, prev_size);
    std::uint8_t* dst = scratch->data();
    std::uint64_t total = 0;
    bool ok = true;
    for (bool done = false; !done;) {
        std::size_t n = encode_codes(&st, dst, room, debug);
        if (st.pos == size && n + 2 <= room) {
            dst[n++] = QRF_ESCAPE;
            dst[n++] = QRF_END_OF_FRAME;
            done = true;
        }
        total += n;
        // After a failed write the rest is still coded, so that `written` holds the frame's size.
        if (ok && !out.write({dst, n})) ok = false;
    }
    return {ok ? R_NOERR : R_BMP_WRITE_LESS, total};
}

namespace {

// Bytes at the start of `p` (at most `room`, at least 1: p[0] is known not
// to be one) before the first escape byte.
inline std::size_t literal_span(const std::uint8_t* p, std::size_t room) {
    std::size_t n = 1;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        for (; n + 8 <= room; n += 8) {
            // A zero byte of v is an escape byte; the lowest flag marks the first.
            const std::uint64_t v = load64(p + n) ^ (kOnes * QRF_ESCAPE);
            const std::uint64_t zero = (v - kOnes) & ~v & kHigh;
            if (zero != 0) return n + first_set_byte(zero);
        }
    }
    while (n < room && p[n] != QRF_ESCAPE) ++n;
    return n;
}

// Stores `count` (4 to 253) copies of `byte` at `dst` with a few wide stores,
// the last one overlapping the one before: a library call, or a string
// instruction, costs more than the whole run at these lengths.
inline void fill_run(std::uint8_t* dst, std::uint8_t byte, std::size_t count) {
#if REVIRUV_X86
    if (count >= 16) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(byte));
        // Written out in full (at most 15 stores before the last): as a loop,
        // the padding that starts the decoder's loops on lines of their own
        // would be run at every run of 16 bytes or more.
        assert(count <= QRF_MAX_RUN);
#pragma GCC unroll 16
        for (std::size_t i = 0; i < QRF_MAX_RUN / 16 * 16; i += 16) {
            if (i + 16 >= count) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count - 16), v);
        return;
    }
#endif
    const std::uint64_t v = 0x0101010101010101ULL * byte;
    if (count >= 8) {
        for (std::size_t i = 0; i + 8 < count; i += 8) std::memcpy(dst + i, &v, 8);
        std::memcpy(dst + count - 8, &v, 8);
        return;
    }
    const auto w = static_cast<std::uint32_t>(v);
    std::memcpy(dst, &w, 4);
    std::memcpy(dst + count - 4, &w, 4);
}

// The reporting of the decoder's failures, each with its message on `log`.
RESULT eof_at(Log* log, std::size_t pos) {
    say(log, "Error: unexpected end of file, position%zu\n", pos);
    return R_QRF_EOF;
}
RESULT size_over_at(Log* log, std::size_t pos) {
    say(log, "Error: frame size over on decoding, position%zu\n", pos);
    return R_QRF_DEC_SIZE_OVER;
}
RESULT no_previous_frame(Log* log) {
    say(log, "Error: attempted frame expansion on the first frame\n");
    return R_QRF_DEC_FRAME;
}
RESULT size_short_at(Log* log, std::size_t pos, std::size_t size) {
    say(log, "warning: size shortage: %zu, expected=%zu\n", pos, size);
    return R_QRF_DEC_SIZE_SHORT;
}

// The longest code: the escape byte and two more.
constexpr std::size_t kLongestCode = 3;
static_assert(kLongestCode <= ByteReader::kLookAhead, "the reader's look-ahead holds any code");

}  // namespace

RESULT qrf_decode(ByteReader& in, std::uint8_t* cur, std::size_t size, const std::uint8_t* prev,
                  std::FILE* log, std::FILE* debug) {
    FileLog log_to(log);
    FileLog debug_to(debug);
    return qrf_decode(in, cur, size, prev, log_to, debug_to);
}

REVIRUV_HOT_LOOPS RESULT qrf_decode(ByteReader& in, std::uint8_t* cur, std::size_t size,
                                    const std::uint8_t* prev, Log& log_to, Log& debug_to) {
    Log* const log = active(log_to);
    Log* const debug = active(debug_to);
    if (cur == nullptr && size != 0) {
        say(log, "Error: no frame to decode into\n");
        return R_INVALID_IMAGETYPE;
    }
    // One walk over the bytes the reader holds, a code at a time, with each
    // code's rule written once, in `code` below. While kLongestCode bytes or
    // more are in hand every code is whole there, and `code` runs without a
    // single bounds check (kWhole). Only when fewer are left does it run with
    // the checks (the tail): before it reads a byte of a code it makes sure
    // that many are in hand, asking the reader for them when they are not.
    // The reader's look-ahead holds any whole code, so a request that comes
    // back short means the end of the input; and no more is asked for than
    // the code needs, so a frame coming down a pipe is done as soon as its
    // last code is there.
    const std::uint8_t* base = nullptr;  // the reader's bytes in hand, from its position on
    const std::uint8_t* p = nullptr;     // the next byte of the walk
    const std::uint8_t* end = nullptr;
    std::size_t pos = 0;
    bool first = true;  // no byte of this frame read yet
    RESULT result = R_NOERR;

    const auto left = [&]() { return static_cast<std::size_t>(end - p); };
    // Hands the bytes the walk used back to the reader (consumed).
    const auto used = [&](const std::uint8_t* q) {
        in.consume(static_cast<std::size_t>(q - base));
    };
    // In the tail: true when `need` bytes are in hand, after asking the reader
    // for them if need be. False when the input ends first: then all it held
    // is consumed, and the reader's end-of-input indicator is set as by any
    // request that met the end.
    const auto ensure = [&](std::size_t need) {
        if (left() >= need) return true;
        used(p);
        const std::uint8_t* got = nullptr;
        const std::size_t avail = in.window(need, &got);
        base = p = got;
        end = got + avail;
        if (avail >= need) return true;
        used(end);
        [[maybe_unused]] const int none = in.next();
        assert(none < 0);
        return false;
    };
    // Ends the frame with `r` after the bytes up to `q`; false stops the walk.
    const auto stop = [&](RESULT r, const std::uint8_t* q) {
        used(q);
        result = r;
        return false;
    };

    // One code. True when the walk goes on.
    const auto code = [&](auto whole) {
        constexpr bool kWhole = decltype(whole)::value;
        if constexpr (kWhole) {
            assert(left() >= kLongestCode);
        } else if (!ensure(1)) {
            result = first ? R_END_OF_INPUT : eof_at(log, pos);
            return false;
        }
        first = false;
        if (*p != QRF_ESCAPE) {  // literal bytes
            if (pos >= size) return stop(size_over_at(log, pos), p + 1);
            // Up to the next escape byte in hand and never past the frame;
            // most often a single one between two codes.
            if ((kWhole || left() >= 2) && p[1] == QRF_ESCAPE) {
                cur[pos++] = *p++;
                return true;
            }
            const std::size_t n = literal_span(p, std::min(size - pos, left()));
            std::memcpy(cur + pos, p, n);
            p += n;
            pos += n;
            return true;
        }
        if (!kWhole && !ensure(2)) return stop(eof_at(log, pos), p);
        const unsigned second = p[1];
        if (second <= 3) {  // frame difference
            if (prev == nullptr) return stop(no_previous_frame(log), p + 2);
            if (!kWhole && !ensure(3)) return stop(eof_at(log, pos), p);
            const std::size_t length = std::size_t{second} * 256 + p[2];
            p += 3;
            if (length > size - pos) return stop(size_over_at(log, pos), p);
            if (debug) say(debug, "frame difference: length=%04zx\n", length);
            // In place the bytes from pos on already are the previous frame's.
            if (prev != cur && length > 0) std::memmove(cur + pos, prev + pos, length);
            pos += length;
        } else if (second <= QRF_MAX_RUN) {  // run length
            if (!kWhole && !ensure(3)) return stop(eof_at(log, pos), p);
            const std::uint8_t byte = p[2];
            p += 3;
            if (second > size - pos) return stop(size_over_at(log, pos), p);
            if (debug) {
                say(debug, "run-length: byte=0x%02x, length=0x%02x, current=%zu, filepos=%llu\n",
                    byte, second, pos,
                    static_cast<unsigned long long>(in.position() +
                                                    static_cast<std::uint64_t>(p - base)));
            }
            fill_run(cur + pos, byte, second);
            pos += second;
        } else if (second == QRF_ESCAPED_ESCAPE) {
            p += 2;
            if (pos >= size) return stop(size_over_at(log, pos), p);
            cur[pos++] = QRF_ESCAPE;
        } else {  // end of frame
            return stop(pos != size ? size_short_at(log, pos, size) : R_NOERR, p + 2);
        }
        return true;
    };

    for (;;) {
        while (left() >= kLongestCode) {
            if (!code(std::true_type{})) return result;
        }
        if (!code(std::false_type{})) return result;
    }
}

}  // namespace reviruv
