// Frames as dots to draw: the reverse of the conversions, for a viewer that
// shows a frame as the display would. A dot is one byte, 1 when set, 0 when
// clear; dots are stored row by row from the top left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "reviruv/frame.h"
#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// The dots of a monochrome frame of width x height pixels: width * height of
// them. `frame` must hold at least ceil(width / 8) * height bytes; returns
// false (and writes nothing) when it does not or a dimension is negative.
bool bmp_mono_dots(std::span<const std::uint8_t> frame, std::int32_t width, std::int32_t height,
                   std::uint8_t* dots);

// The dots of a semi-graphic frame: the whole SEMI_WIDTH x SEMI_HEIGHT grid of
// its 16 rows of 32 cells, whatever the size of the image it was made from.
// Returns false (and writes nothing) when `frame` holds fewer than
// SEMI_FRAME_SIZE bytes.
bool bmp_semi_dots(std::span<const std::uint8_t> frame, std::uint8_t* dots);

}  // namespace REVIRUV_PUBLIC
