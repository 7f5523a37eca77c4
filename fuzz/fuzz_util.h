// Helpers of the fuzz targets: a check that stays on in release builds, and
// the input as a stdio stream, so that a ByteReader with a tiny buffer over
// it crosses every buffer boundary of the reader's file path. The helpers
// they share with the tests (the message capture, the format model) are in
// tests/kit.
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

#include "file/file.h"
#include "kit/kit.h"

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

// A message stream whose text can be read back (kit/kit.h): text() is what
// was written since the last clear().
using testkit::Capture;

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
// bytes (memfd: the reader reads the descriptor itself). Empty when it cannot
// be made (fmemopen wants at least one byte).
inline io::File mem_file(const std::uint8_t* data, std::size_t size, bool descriptor = false) {
    if (!descriptor) {
        if (size == 0) return io::File();
        return io::File(fmemopen(const_cast<std::uint8_t*>(data), size, "rb"));
    }
    const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return io::File();
    if (!write_all(fd, {data, size}) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return io::File();
    }
    io::File file(fdopen(fd, "rb"));
    if (!file) ::close(fd);
    return file;
}

// A cheap, fixed mix of the input, to pick parameters (threshold, buffer
// size) from the input itself without a control prefix.
inline std::uint32_t mix(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

}  // namespace fuzzutil
