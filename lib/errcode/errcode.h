// The library's own side of the result codes: the message streams and the
// one report of memory that could not be had.
#pragma once

#include <cstdio>

#include "reviruv/result.h"

namespace reviruv {

// printf onto a message stream. A null stream is a discarded stream: nothing
// is formatted for it. Used for the log stream (null under -q) and the debug
// stream (null unless -v).
void say(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints "Error: malloc\n" on `log` (null: discarded) and returns
// R_ERROR_MALLOC: the one report of memory that could not be had.
RESULT malloc_failed(std::FILE* log);

}  // namespace reviruv
