#include "file/say.h"

#include <cstdarg>

namespace io {

void say(std::FILE* stream, const char* format, ...) {
    if (stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
}

reviruv::RESULT malloc_failed(std::FILE* log) {
    say(log, "Error: malloc\n");
    return reviruv::R_ERROR_MALLOC;
}

}  // namespace io
