#include "file/file.h"

#include <unistd.h>

#include <cerrno>

#include "io/write.h"

using namespace reviruv;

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
