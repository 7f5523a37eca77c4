#include "errcode/errcode.h"

#include <cstdarg>
#include <iterator>

namespace reviruv {

const char* const ERROR_MESSAGES[] = {
    "R_NOERR",
    "R_USAGE",
    "Unknown option",
    "Conflict options",
    "Too much files specified",
    "File open error for input",
    "File open error for output",
    "Unknown compression mode",
    "Error on reading header",
    "Error on writing header",
    "Header mismatch",
    "Malloc error",
    "Invalid image type",
    "Unexpected end of file",
    "Attempted frame expansion on the first frame",
    "Frame size over on decoding",
    "Frame size shortage on decoding",
    "Unexpected second byte",
    "Illegal bitmap file header",
    "Unsupported bitmap color depth",
    "Error on writing bitmap file",
    "Unknown error",
};
static_assert(std::size(ERROR_MESSAGES) == RESULT_COUNT, "one text per result code");
static_assert(R_ERR_UNKNOWN == RESULT_COUNT - 1, "the codes run from 0 to 21");

const char* result_text(int code) {
    if (code < 0 || code >= RESULT_COUNT) return ERROR_MESSAGES[R_ERR_UNKNOWN];
    return ERROR_MESSAGES[code];
}

void say(Log* log, const char* format, ...) {
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    log_vprint(*log, format, args);
    va_end(args);
}

RESULT malloc_failed(Log* log) {
    say(log, "Error: malloc\n");
    return R_ERROR_MALLOC;
}

}  // namespace reviruv
