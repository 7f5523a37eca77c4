#include "file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace io {

namespace {

// A temporary file without a name in `dir`; empty on failure (errno).
File scratch_in(const std::string& dir) {
    int fd = -1;
#if defined(__linux__) && defined(O_TMPFILE)
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A file system without unnamed files (or an older kernel): a name for a moment.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return File();
#endif
    if (fd < 0) {
        std::string path = dir + "/reviruv-XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return File();
        (void)::unlink(path.c_str());  // the file goes when its last descriptor closes
    }
    std::FILE* stream = ::fdopen(fd, "w+b");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return File(stream);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        stream_ = other.release();
    }
    return *this;
}

File File::open(const char* path, const char* mode) {
    return File(std::fopen(path, mode));
}

File File::temporary() {
    return File(std::tmpfile());
}

File File::scratch(std::FILE* log) {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') {
        File file = scratch_in(dir);
        if (file) return file;
        static bool told = false;  // once a process: a run makes more than one
        if (log != nullptr && !told) {
            told = true;
            std::fprintf(log, "Warning: cannot make a temporary file in %s: %s; /tmp is used\n",
                         dir, std::strerror(errno));
        }
    }
    return scratch_in("/tmp");
}

std::FILE* File::release() {
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return stream;
}

bool File::close() {
    std::FILE* stream = release();
    if (stream == nullptr) return true;
    // errno tells of the first step that failed.
    int error = 0;
    if (std::fflush(stream) != 0) error = errno;
    if (std::ferror(stream) != 0 && error == 0) error = EIO;  // an earlier write failed
    if (std::fclose(stream) != 0 && error == 0) error = errno;
    if (error != 0) errno = error;
    return error == 0;
}

}  // namespace io
