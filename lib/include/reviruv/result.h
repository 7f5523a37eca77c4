// Result codes of reviruv.
//
// Every operation that can fail returns a RESULT. The operation that finds an
// error writes its own message to the caller's log first (reviruv/log.h: a
// stream, a string, or a Log of the caller's), then returns its code;
// callers stop at the first code other than R_NOERR and hand it up unchanged.
// Only the command line prints the closing "Error:%d:%s\n" line, with the text
// from ERROR_MESSAGES. The last code of a run is the process's exit status.
//
// Beside the 22 codes there is the end-of-input signal R_END_OF_INPUT (-1):
// the BMP frame reader and the frame decoder return it when the input ends
// exactly where a frame would begin. It has no text; the frame loop turns it
// into success.
#pragma once

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

enum [[nodiscard]] RESULT : int{
    R_NOERR = 0,
    R_USAGE = 1,
    R_OPTION_UNKNOW = 2,
    R_OPTION_CONFLICT = 3,
    R_OPTION_TOOMUCHFILES = 4,
    R_OPEN_INPUT = 5,
    R_OPEN_OUTPUT = 6,
    R_OPTION_ILLEGAL_MODE = 7,
    R_READ_HEADER = 8,
    R_WRITE_HEADER = 9,
    R_MISMATCH_HEADER = 10,
    R_ERROR_MALLOC = 11,
    R_INVALID_IMAGETYPE = 12,
    R_QRF_EOF = 13,
    R_QRF_DEC_FRAME = 14,
    R_QRF_DEC_SIZE_OVER = 15,
    R_QRF_DEC_SIZE_SHORT = 16,
    R_QRF_ILLEGAL_LENGTH = 17,
    R_BMP_NOTBITMAP = 18,
    R_BMP_COLORDEPTH = 19,
    R_BMP_WRITE_LESS = 20,
    R_ERR_UNKNOWN = 21,
};

// The end-of-input signal. RESULT has a fixed underlying type, so -1 is a
// value it can hold, though no enumerator names it.
inline constexpr RESULT R_END_OF_INPUT = static_cast<RESULT>(-1);

// The run is complete before it began: --help or --version has printed what
// was asked for. Like the end-of-input signal it has no text; the run ends
// with exit status 0.
inline constexpr RESULT R_FINISHED = static_cast<RESULT>(-2);

// Number of result codes, 0 to 21.
inline constexpr int RESULT_COUNT = 22;

// Texts of the codes, indexed by code (0 to RESULT_COUNT - 1).
extern const char* const ERROR_MESSAGES[];

// The text of `code`, or "Unknown error" for a value outside the table.
const char* result_text(int code);

}  // namespace REVIRUV_PUBLIC
