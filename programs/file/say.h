// The programs' messages: printf onto a message stream, and the one report of
// memory that could not be had. The library has its own; the programs print
// through these.
#pragma once

#include <cstdio>

#include "reviruv/result.h"

namespace io {

// printf onto `stream`. A null stream is a discarded stream: nothing is
// formatted for it (the log stream under -q, the debug stream without -v).
void say(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints "Error: malloc\n" on `log` (null: discarded) and returns
// R_ERROR_MALLOC.
reviruv::RESULT malloc_failed(std::FILE* log);

}  // namespace io
