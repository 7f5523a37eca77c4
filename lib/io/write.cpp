#include "io/write.h"

#include <unistd.h>

#include <cerrno>

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>  // __fpending
#define REVIRUV_HAVE_FPENDING 1
#else
#define REVIRUV_HAVE_FPENDING 0
#endif

namespace reviruv {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool write_all(std::FILE* stream, std::span<const std::uint8_t> bytes) {
    if (stream == nullptr) return false;
    if (bytes.empty()) return true;
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

bool write_frame(std::FILE* stream, std::span<const std::uint8_t> bytes) {
    if (stream == nullptr) return false;
#if REVIRUV_HAVE_FPENDING
    const int fd = bytes.size() >= kDirectWrite && __fpending(stream) == 0 && !std::ferror(stream)
                       ? fileno(stream)
                       : -1;
    if (fd >= 0) return write_all(fd, bytes);
#endif
    return write_all(stream, bytes);
}

}  // namespace reviruv
