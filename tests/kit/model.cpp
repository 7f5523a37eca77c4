#include "kit/model.h"

#include <cstdarg>
#include <cstdio>

using namespace reviruv;

namespace testkit {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf);
}

}  // namespace

std::vector<std::uint8_t> model_encode(std::span<const std::uint8_t> cur,
                                       std::optional<std::span<const std::uint8_t>> prev) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    const std::size_t n = cur.size();
    while (pos < n) {
        std::size_t match = 0;
        if (prev) {
            while (match < 1023 && pos + match < n && pos + match < prev->size() &&
                   cur[pos + match] == (*prev)[pos + match])
                ++match;
        }
        if (match >= 4) {
            out.insert(out.end(), {0x55, static_cast<std::uint8_t>(match >> 8),
                                   static_cast<std::uint8_t>(match & 0xFF)});
            pos += match;
            continue;
        }
        const std::uint8_t c = cur[pos];
        std::size_t run = 1;
        while (run < 253 && pos + run < n && cur[pos + run] == c) ++run;
        if (run >= 4) {
            out.insert(out.end(), {0x55, static_cast<std::uint8_t>(run), c});
        } else {
            for (std::size_t i = 0; i < run; ++i) {
                if (c == 0x55) {
                    out.insert(out.end(), {0x55, 0xFE});
                } else {
                    out.push_back(c);
                }
            }
        }
        pos += run;
    }
    out.insert(out.end(), {0x55, 0xFF});
    return out;
}

std::string model_encode(std::string_view cur, const std::string* prev) {
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    std::optional<std::span<const std::uint8_t>> p;
    if (prev != nullptr) p = bytes(*prev);
    const std::vector<std::uint8_t> coded = model_encode(bytes(cur), p);
    return std::string(coded.begin(), coded.end());
}

ModelDecoded model_decode(std::span<const std::uint8_t> in, std::size_t at, std::uint8_t* cur,
                          std::size_t size, const std::uint8_t* prev) {
    ModelDecoded out;
    auto get = [&]() -> int { return at < in.size() ? in[at++] : -1; };
    auto fail = [&](RESULT code, std::string message) {
        out.code = code;
        out.log = std::move(message);
        out.end = at;
        return out;
    };
    std::size_t pos = 0;
    const auto eof = [&]() {
        return fail(R_QRF_EOF, format("Error: unexpected end of file, position%zu\n", pos));
    };
    const auto over = [&]() {
        return fail(R_QRF_DEC_SIZE_OVER,
                    format("Error: frame size over on decoding, position%zu\n", pos));
    };
    int c = get();
    if (c < 0) {
        out.code = R_END_OF_INPUT;
        out.end = at;
        return out;
    }
    for (;; c = get()) {
        if (c < 0) return eof();
        if (c != 0x55) {
            if (pos >= size) return over();
            cur[pos++] = static_cast<std::uint8_t>(c);
            continue;
        }
        const int second = get();
        if (second < 0) return eof();
        if (second <= 3) {
            if (prev == nullptr)
                return fail(R_QRF_DEC_FRAME,
                            "Error: attempted frame expansion on the first frame\n");
            const int lo = get();
            if (lo < 0) return eof();
            const auto length = static_cast<std::size_t>(second * 256 + lo);
            if (pos + length > size) return over();
            out.debug += format("frame difference: length=%04zx\n", length);
            for (std::size_t i = 0; i < length; ++i, ++pos) cur[pos] = prev[pos];
        } else if (second <= 253) {
            const int byte = get();
            if (byte < 0) return eof();
            const auto count = static_cast<std::size_t>(second);
            if (pos + count > size) return over();
            out.debug +=
                format("run-length: byte=0x%02x, length=0x%02x, current=%zu, filepos=%zu\n", byte,
                       second, pos, at);
            for (std::size_t i = 0; i < count; ++i) cur[pos++] = static_cast<std::uint8_t>(byte);
        } else if (second == 254) {
            if (pos >= size) return over();
            cur[pos++] = 0x55;
        } else {
            if (pos != size)
                return fail(R_QRF_DEC_SIZE_SHORT,
                            format("warning: size shortage: %zu, expected=%zu\n", pos, size));
            out.end = at;
            return out;
        }
    }
}

}  // namespace testkit
