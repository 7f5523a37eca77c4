// Helpers shared by the fuzz targets: a check that stays on in release
// builds, a message stream captured in memory, and a ByteReader over a
// stdio stream of the input with a tiny buffer, so that every buffer
// boundary of the reader's file path is crossed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bmp/bmp.h"

// A failed check prints where and what, then aborts: libFuzzer and the
// replay main both see a crash, whatever NDEBUG says.
#define FUZZ_CHECK(cond)                                        \
    do {                                                        \
        if (!(cond)) fuzzutil::fail(#cond, __FILE__, __LINE__); \
    } while (0)

namespace fuzzutil {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

// A message stream whose text can be read back: a stdio stream into a
// growing memory buffer. text() flushes and returns what was written since
// the last clear().
class Capture {
  public:
    Capture() { stream_ = open_memstream(&buf_, &len_); }
    ~Capture() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(buf_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::FILE* stream() const { return stream_; }
    void clear() {
        std::fflush(stream_);
        mark_ = len_;
    }
    std::string_view text() {
        std::fflush(stream_);
        return std::string_view(buf_ + mark_, len_ - mark_);
    }

  private:
    std::FILE* stream_ = nullptr;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t mark_ = 0;
};

// printf into a std::string, for expected messages.
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                     : sizeof buf - 1);
}

// The input as a read-only stdio stream, for the reader's file paths: a
// stream in memory (fmemopen, no descriptor: the reader goes through the
// library), or with `descriptor` a stream over an anonymous file holding the
// bytes (memfd: the reader reads the descriptor itself). Owns the stream;
// null when it cannot be made (fmemopen wants at least one byte).
class MemFile {
  public:
    MemFile(const std::uint8_t* data, std::size_t size, bool descriptor = false) {
        if (!descriptor) {
            if (size > 0) stream_ = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
            return;
        }
        const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != size || ::lseek(fd, 0, SEEK_SET) != 0 ||
            (stream_ = fdopen(fd, "rb")) == nullptr)
            ::close(fd);
    }
    ~MemFile() {
        if (stream_ != nullptr) std::fclose(stream_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    std::FILE* stream() const { return stream_; }

  private:
    std::FILE* stream_ = nullptr;
};

// A cheap, fixed mix of the input, to pick parameters (threshold, buffer
// size) from the input itself without a control prefix.
inline std::uint32_t mix(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace fuzzutil
