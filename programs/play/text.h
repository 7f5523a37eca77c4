// The text of reviruv-play: frames as lines of characters, and the
// buffered output they go through. No terminal needed: the tests render
// frames here directly.
//
// Monochrome frames are drawn with half blocks, two pixel rows a character
// (upper half, lower half, full block, space); semi-graphic frames with
// braille, one 2 x 3 cell a character (cell bits 5 4 / 3 2 / 1 0 to dots
// 1 4 / 2 5 / 3 6; an empty cell is a space).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qrf_device.h"

namespace play {

// Writes all of s to fd, going on after EINTR; false on a failed write.
bool write_all(int fd, std::string_view s);

// An output (the standard output) through a fixed buffer: nothing is allocated however
// large the frames, and the buffer goes out whenever a line might not fit.
// After a failed write (the reader went away) the rest is dropped.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    // Room for the longest line: 65535 columns of 3-byte glyphs.
    static constexpr std::size_t kSize = 256 * 1024;

    bool ok() const { return ok_; }
    // Writes out what is held; false once a write failed.
    bool flush() {
        if (ok_ && len_ > 0) ok_ = write_all(fd_, std::string_view(buf_, len_));
        len_ = 0;
        return ok_;
    }
    // Makes room for `n` more bytes (n <= kSize) and returns where they go.
    char* room(std::size_t n) {
        if (kSize - len_ < n) flush();
        return buf_ + len_;
    }
    // The bytes up to `end` (from room()) are written.
    void commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_); }
    void put(std::string_view s) {
        while (!s.empty()) {
            const std::size_t n = std::min(s.size(), kSize);
            char* at = room(n);
            std::memcpy(at, s.data(), n);
            commit(at + n);
            s.remove_prefix(n);
        }
    }
    void put(char c) {
        char* at = room(1);
        *at = c;
        commit(at + 1);
    }

  private:
    int fd_;
    char buf_[kSize];
    std::size_t len_ = 0;
    bool ok_ = true;
};

// Bytes of one rendered line at most: 65535 columns of 3-byte glyphs.
inline constexpr std::size_t kLineBytes = 3 * 65535;

// A code point below 0x10000 as UTF-8 at `at`; returns the end.
char* put_utf8(char* at, unsigned cp);

// How a frame shows as text: columns and lines of characters.
struct Layout {
    bool semi = false;
    std::uint32_t width = 0, height = 0;  // pixels (monochrome) or cells used (semi-graphic)
    std::uint32_t row_bytes = 0;
    std::uint32_t columns = 0, lines = 0;
};

Layout layout_of(const qrfd_header& h);

// Character line `line` of the frame fb, at most `columns` characters, at
// `at` (room for kLineBytes); returns the end.
char* render_line(const Layout& l, const std::uint8_t* fb, std::uint32_t line,
                  std::uint32_t columns, char* at);
// The same into the output, in one piece.
void render_line(const Layout& l, const std::uint8_t* fb, std::uint32_t line, std::uint32_t columns,
                 Output& out);

// The movie's name, size, kind and rate; `bytes` adds the frame size.
struct HeaderLine {
    char text[200];
    std::size_t size;
};
HeaderLine header_line(const char* name, const qrfd_header& h, unsigned fps, bool bytes);

}  // namespace play
