// The run of the reviruv command line: the streams, the modes and their frame loop.
#pragma once

#include "cli/options.h"

// parse_command_line, then opens the input and the output and prints the mode
// announcement. Returns R_NOERR or the code of the first failure (its message
// printed); on failure nothing is left open.
[[nodiscard]] RESULT configuration(Configuration* config, int argc, char** argv);

// One whole run; returns the exit status.
int reviruv_main(int argc, char** argv);
