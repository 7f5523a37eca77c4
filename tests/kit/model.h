// A plain model of the frame format, written from its rules alone and kept
// apart from the codec, for the tests and the fuzz targets to hold the codec
// against: a byte at a time, no buffers, no fast paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errcode/errcode.h"

using namespace reviruv;

namespace testkit {

// The greedy coder: at each code boundary a stretch of 4 to 1023 bytes equal
// to the previous frame (within both frames) becomes a frame-difference
// code; else the run of the current byte, up to 253, a run-length code from
// 4 on, else 1 to 3 literal bytes (0x55 as 55 FE). 55 FF closes the frame.
// No previous frame: no frame-difference code.
std::vector<std::uint8_t> model_encode(std::span<const std::uint8_t> cur,
                                       std::optional<std::span<const std::uint8_t>> prev);
// The same on frames held as strings.
std::string model_encode(std::string_view cur, const std::string* prev);

// What the model decoder made of one frame.
struct ModelDecoded {
    RESULT code = R_NOERR;  // R_NOERR, R_END_OF_INPUT or the decoder's error
    std::string log;        // the message the decoder prints for it
    std::string debug;      // the trace lines
    std::size_t end = 0;    // where the frame's bytes ended in the input
};

// Decodes one frame from in[at ..) into cur (size bytes; it keeps the bytes
// that nothing stores), against prev (null for a first frame), a byte at a
// time, stopping at the first byte that settles the frame's fate.
ModelDecoded model_decode(std::span<const std::uint8_t> in, std::size_t at, std::uint8_t* cur,
                          std::size_t size, const std::uint8_t* prev);

}  // namespace testkit
