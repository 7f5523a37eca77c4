// BMP frames in: what the reader takes.
//
// Input: 24-bit BMP files written back to back. Each frame is a 54-byte
// header (a 14-byte file header and a 40-byte info header, little-endian):
//
//   offset size field        use
//   0      2    magic        must be "BM"
//   2      4    fsize        ignored
//   6      2    reserved1    ignored
//   8      2    reserved2    ignored
//   10     4    offset       above 54: offset - 54 bytes between the header and
//                            the pixel data are read and dropped (a larger info
//                            header, such as the 124-byte one); else ignored
//   14     4    isize        124 or more, with an offset of 134 or more: the
//                            fields below are read
//   18     4    width        pixels per row; 2^31 or more is rejected
//   22     4    height       signed: > 0 bottom row stored first, < 0 top row
//                            stored first; -2^31 is rejected
//   26     2    nplanes      ignored
//   28     2    depth        must be 24
//   30     4    compression  ignored: the data is taken as uncompressed
//   34     4    size         bytes of pixel data; 0 means rows * rwidth
//   38..53      hppm, vppm, palette, pindex: ignored
//   70     4    colour space "MBED" (embedded profile) or "LINK" (linked profile):
//   126    4    profile data offset of the profile from byte 14 of the frame
//   130    4    profile size bytes of the profile. A profile that ends behind
//                            the pixel data belongs to the frame: the reader
//                            drops its bytes with the frame, unless there are
//                            more than 16 MiB of them (damage: nothing dropped)
//
// followed by the pixel data: rows = |height| stored rows of `width` pixels,
// 3 bytes each (blue, green, red), each row padded to rwidth = 3 * width +
// (width mod 4) bytes. The pixel data must cover every pixel: needed =
// (rows - 1) * rwidth + 3 * width bytes (0 for an empty image). The length
// read is `size` (or rows * rwidth when `size` is 0); a length above
// 0xFFFFFFFF or below `needed` is rejected. A stream that ends inside the
// pixel data is no error: the missing bytes read as 0 (BmpReadInfo tells the
// caller). 1 to 53 bytes where a header would begin are no frame: the end of
// the input, with a warning.
#pragma once

#include <cstdint>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// What the input held of a frame's pixel data. The frame is cut short when
// `held` is below `needed`; the pixels it lacks read as 0.
struct BmpReadInfo {
    std::uint64_t needed = 0;  // from the first pixel of the first stored row to the last one
    std::uint64_t held = 0;    // pixel bytes the input held (read or dropped), 0 to the length
};

}  // namespace REVIRUV_PUBLIC
