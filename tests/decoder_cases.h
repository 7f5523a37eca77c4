// The decoder's failure cases on frames of 8 bytes, one table for the codec
// tests (the decoder itself) and the command-line tests (a movie that ends in
// the damaged frame).
#pragma once

#include "reviruv/result.h"

using namespace reviruv;

// The frame a `second` case is decoded after: these bytes, coded as
// themselves and the end-of-frame code.
inline constexpr const char* kFirstFrameHex = "01 02 03 04 05 06 07 08";
inline constexpr const char* kFirstFrameCodesHex = "01 02 03 04 05 06 07 08 55 FF";

struct DamagedFrame {
    const char* name;
    const char* codes;  // hex: the frame's codes, up to the end of the input
    bool second;        // after the first frame (else it is the movie's first)
    RESULT code;
    const char* message;  // the decoder's line
    unsigned consumed;    // bytes of `codes` the decoder takes
};

inline constexpr DamagedFrame kDamagedFrames[] = {
    // The input ends inside the frame.
    {"cut after a run, at a code boundary", "01 02 55 04 07", false, R_QRF_EOF,
     "Error: unexpected end of file, position6\n", 5},
    {"cut after literals", "01 02 03", false, R_QRF_EOF,
     "Error: unexpected end of file, position3\n", 3},
    {"cut after a full frame's bytes, before 55 FF", "55 08 00", false, R_QRF_EOF,
     "Error: unexpected end of file, position8\n", 3},
    {"cut after the escape byte", "01 55", false, R_QRF_EOF,
     "Error: unexpected end of file, position1\n", 2},
    {"cut before a run byte", "01 55 04", false, R_QRF_EOF,
     "Error: unexpected end of file, position1\n", 3},
    {"a lone escape byte", "55", true, R_QRF_EOF, "Error: unexpected end of file, position0\n", 1},
    {"cut inside a frame-difference code", "55 00", true, R_QRF_EOF,
     "Error: unexpected end of file, position0\n", 2},
    {"cut after an empty copy at the start", "55 00 00", true, R_QRF_EOF,
     "Error: unexpected end of file, position0\n", 3},
    {"cut after a copy and a literal", "55 00 04 AA", true, R_QRF_EOF,
     "Error: unexpected end of file, position5\n", 4},
    {"cut after a literal and an escape byte", "09 55", true, R_QRF_EOF,
     "Error: unexpected end of file, position1\n", 2},
    {"a run-length code without its byte", "55 06", true, R_QRF_EOF,
     "Error: unexpected end of file, position0\n", 2},
    {"a copy without its low byte", "55 00 04 55 01", true, R_QRF_EOF,
     "Error: unexpected end of file, position4\n", 5},
    // A frame-difference code with no frame before it.
    {"a copy in the first frame", "55 00 04 01 02 03 04 55 FF", false, R_QRF_DEC_FRAME,
     "Error: attempted frame expansion on the first frame\n", 2},
    {"55 00 at the very end of a first frame", "55 00", false, R_QRF_DEC_FRAME,
     "Error: attempted frame expansion on the first frame\n", 2},
    {"55 00 after literals of a first frame", "01 02 55 00", false, R_QRF_DEC_FRAME,
     "Error: attempted frame expansion on the first frame\n", 4},
    {"55 03 after literals of a first frame", "01 02 55 03 FF", false, R_QRF_DEC_FRAME,
     "Error: attempted frame expansion on the first frame\n", 4},
    // The end-of-frame code too early.
    {"size shortage: 7 of 8", "01 02 03 04 05 06 07 55 FF", false, R_QRF_DEC_SIZE_SHORT,
     "warning: size shortage: 7, expected=8\n", 9},
    {"size shortage: 0 of 8", "55 FF", true, R_QRF_DEC_SIZE_SHORT,
     "warning: size shortage: 0, expected=8\n", 2},
    {"size shortage after a copy", "55 00 05 55 FF", true, R_QRF_DEC_SIZE_SHORT,
     "warning: size shortage: 5, expected=8\n", 5},
    // Codes that would store past the frame.
    {"a ninth literal byte", "01 02 03 04 05 06 07 08 09 55 FF", false, R_QRF_DEC_SIZE_OVER,
     "Error: frame size over on decoding, position8\n", 9},
    {"a ninth escaped escape byte", "01 02 03 04 05 06 07 08 55 FE 55 FF", false,
     R_QRF_DEC_SIZE_OVER, "Error: frame size over on decoding, position8\n", 10},
    {"a run past the end", "01 02 03 04 05 55 04 00 55 FF", false, R_QRF_DEC_SIZE_OVER,
     "Error: frame size over on decoding, position5\n", 8},
    {"a copy past the end", "55 00 09 55 FF", true, R_QRF_DEC_SIZE_OVER,
     "Error: frame size over on decoding, position0\n", 3},
    {"a copy past the end after a literal", "AA 55 00 08 55 FF", true, R_QRF_DEC_SIZE_OVER,
     "Error: frame size over on decoding, position1\n", 4},
    {"a copy of 1023 into 8 bytes", "55 03 FF", true, R_QRF_DEC_SIZE_OVER,
     "Error: frame size over on decoding, position0\n", 3},
};
