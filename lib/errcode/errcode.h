// The library's own side of the result codes: the message logs and the one
// report of memory that could not be had.
#pragma once

#include <cstdarg>

#include "reviruv/log.h"
#include "reviruv/result.h"

namespace reviruv {

// The log as the library keeps it: null when it keeps nothing (a FileLog of
// no stream), so that nothing is formatted for it.
inline Log* active(Log& log) {
    return log.enabled() ? &log : nullptr;
}

// A log that keeps nothing.
extern FileLog no_log;

// The log that a kept pointer stands for: one that keeps nothing for null.
inline Log& log_or_none(Log* log) {
    return log != nullptr ? *log : no_log;
}

// printf onto a log. A null log is a discarded log: nothing is formatted for
// it. Used for the message log (null under -q) and the debug log (null
// unless -v).
void say(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats and writes to `log` (Log::print without the enabled() test).
void log_vprint(Log& log, const char* format, std::va_list args);

// Prints "Error: malloc\n" on `log` (null: discarded) and returns
// R_ERROR_MALLOC: the one report of memory that could not be had.
RESULT malloc_failed(Log* log);

}  // namespace reviruv
