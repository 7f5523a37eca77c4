#include "io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "io/write.h"

namespace io {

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

namespace {

// A regular file opened for writing that keeps its old bytes until the first
// of the new ones reach it: the stream's first flush empties it, then writes.
struct KeptFile {
    int fd;
    bool emptied;
};

ssize_t kept_write(void* cookie, const char* data, std::size_t size) {
    auto* file = static_cast<KeptFile*>(cookie);
    if (size == 0) return 0;
    if (!file->emptied) {
        if (ftruncate(file->fd, 0) != 0) return -1;
        file->emptied = true;
    }
    if (!write_all(file->fd, {reinterpret_cast<const std::uint8_t*>(data), size})) return -1;
    return static_cast<ssize_t>(size);
}

int kept_seek(void* cookie, off64_t* offset, int whence) {
    const off64_t at = lseek64(static_cast<KeptFile*>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int kept_close(void* cookie) {
    auto* file = static_cast<KeptFile*>(cookie);
    const int r = ::close(file->fd);
    delete file;
    return r;
}

}  // namespace

File File::open_output(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return File();
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto* kept = new (std::nothrow) KeptFile{fd, false};
        std::FILE* stream =
            kept == nullptr ? nullptr
                            : fopencookie(kept, "wb", {nullptr, kept_write, kept_seek, kept_close});
        if (stream == nullptr) {
            delete kept;
            ::close(fd);
        }
        return File(stream);
    }
    std::FILE* stream = fdopen(fd, "wb");  // a device or a pipe: written as it is
    if (stream == nullptr) ::close(fd);
    return File(stream);
}

File File::temporary() {
    return File(std::tmpfile());
}

std::FILE* File::release() {
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return stream;
}

bool File::close() {
    std::FILE* stream = release();
    if (stream == nullptr) return true;
    bool ok = std::fflush(stream) == 0;
    ok = std::ferror(stream) == 0 && ok;
    ok = std::fclose(stream) == 0 && ok;
    return ok;
}

}  // namespace io
