#include "play/text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace play {

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

char* put_utf8(char* at, unsigned cp) {
    if (cp < 0x80) {
        *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<char>(0xC0 | cp >> 6);
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<char>(0xE0 | cp >> 12);
        *at++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return at;
}

Layout layout_of(const qrfd_header& h) {
    Layout l;
    l.semi = h.imagetype == QRFD_SEMI_TYPE;
    l.row_bytes = qrfd_row_bytes(&h);
    if (l.semi) {
        // The cells the picture covers; the whole grid when it claims more or nothing.
        l.columns = h.width == 0 || h.width > 2 * QRFD_SEMI_COLUMNS ? QRFD_SEMI_COLUMNS
                                                                    : (h.width + 1u) / 2;
        l.lines =
            h.height == 0 || h.height > 3 * QRFD_SEMI_ROWS ? QRFD_SEMI_ROWS : (h.height + 2u) / 3;
    } else {
        l.width = h.width;
        l.height = h.height;
        l.columns = h.width;
        l.lines = (h.height + 1u) / 2;
    }
    return l;
}

char* render_line(const Layout& l, const std::uint8_t* fb, std::uint32_t line,
                  std::uint32_t columns, char* at) {
    if (columns > l.columns) columns = l.columns;
    if (columns > 65535) columns = 65535;  // a terminal's width: at most 65535 too
    if (l.semi) {
        // Cell bits 5 4 / 3 2 / 1 0 to braille dots 1 4 / 2 5 / 3 6.
        static const unsigned kDot[6] = {0x20, 0x04, 0x10, 0x02, 0x08, 0x01};
        const std::uint8_t* row = fb + line * QRFD_SEMI_COLUMNS;
        for (std::uint32_t x = 0; x < columns; ++x) {
            unsigned dots = 0;
            for (unsigned bit = 0; bit < 6; ++bit)
                if (row[x] >> bit & 1u) dots |= kDot[bit];
            if (dots == 0)
                *at++ = ' ';
            else
                at = put_utf8(at, 0x2800 + dots);
        }
        return at;
    }
    const std::uint32_t y = line * 2;
    const std::uint8_t* top = fb + static_cast<std::size_t>(y) * l.row_bytes;
    const std::uint8_t* bottom = y + 1 < l.height ? top + l.row_bytes : nullptr;
    for (std::uint32_t x = 0; x < columns; ++x) {
        const unsigned mask = 0x80u >> (x & 7u);
        const bool t = (top[x >> 3] & mask) != 0;
        const bool b = bottom != nullptr && (bottom[x >> 3] & mask) != 0;
        if (t && b)
            at = put_utf8(at, 0x2588);  // full block
        else if (t)
            at = put_utf8(at, 0x2580);  // upper half
        else if (b)
            at = put_utf8(at, 0x2584);  // lower half
        else
            *at++ = ' ';
    }
    return at;
}

void render_line(const Layout& l, const std::uint8_t* fb, std::uint32_t line, std::uint32_t columns,
                 Output& out) {
    out.commit(render_line(l, fb, line, columns, out.room(kLineBytes)));
}

HeaderLine header_line(const char* name, const qrfd_header& h, unsigned fps, bool bytes) {
    const char* kind = h.imagetype == QRFD_SEMI_TYPE ? "semi-graphic" : "monochrome";
    HeaderLine line{};
    int n = std::snprintf(line.text, sizeof line.text, "%.60s: %ux%u %s, %u fps", name, h.width,
                          h.height, kind, fps);
    if (bytes && n > 0)
        n += std::snprintf(line.text + n, sizeof line.text - static_cast<std::size_t>(n),
                           ", %lu bytes a frame", static_cast<unsigned long>(h.frame_size));
    line.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line.text - 1) : 0;
    return line;
}

}  // namespace play
