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

#include <cstddef>
#include <cstdint>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// What a refused frame header looked like, so that the caller can say what
// to do with such a file (the reader's own message says only what is wrong).
enum BmpRefusal : std::uint8_t {
    BMP_REFUSED_NONE = 0,  // not refused, or refused for its dimensions or length
    BMP_REFUSED_MOVIE,     // the magic of a movie
    BMP_REFUSED_PNG,       // a PNG picture
    BMP_REFUSED_JPEG,      // a JPEG picture
    BMP_REFUSED_GIF,       // a GIF (87a or 89a)
    BMP_REFUSED_VIDEO,     // Matroska or WebM, MP4 or MOV, AVI, Ogg
    BMP_REFUSED_DEPTH,     // a BMP frame of another depth than 24
};

// What the input held of a frame's pixel data. The frame is cut short when
// `held` is below `needed`; the pixels it lacks read as 0.
struct BmpReadInfo {
    std::uint64_t needed = 0;  // from the first pixel of the first stored row to the last one
    std::uint64_t held = 0;    // pixel bytes the input held (read or dropped), 0 to the length
    BmpRefusal refused = BMP_REFUSED_NONE;  // a refused header: what it looked like
};

// BMP frames out: the one writer of the header above, for the programs that
// make frames (the page's frames for the tool, the test and benchmark
// streams). The pixel rows follow the header (after `gap` bytes), each
// bmp_row_bytes(width) long.
inline constexpr std::size_t BMP_FILE_HEADER_SIZE = 54;

// Bytes of one stored row of `width` pixels: 3 * width + (width mod 4).
constexpr std::uint64_t bmp_row_bytes(std::uint64_t width) {
    return 3 * width + width % 4;
}

// What a written header says. The plain 24-bit frame of the reader is the
// default; the other fields make the variants that other writers produce.
struct BmpLayout {
    std::uint32_t width = 0;
    std::int32_t height = 0;        // > 0: bottom row stored first; < 0: top row first
    std::uint16_t depth = 24;       // the depth field
    std::uint32_t gap = 0;          // bytes between the header and the pixel data
    std::uint32_t data_size = 0;    // the size field: bytes of pixel data (0 is allowed)
    std::uint32_t extra_bytes = 0;  // bytes after the pixel data, counted in the file size
};

// Writes the 54-byte header of a frame laid out as `layout` at `out`: magic,
// file size (header, gap, rows and extra bytes, cut to 32 bits), offset 54 +
// gap, the 40-byte info header, one plane, 2835 pixels a metre each way; the
// other fields 0.
void bmp_put_header(const BmpLayout& layout, std::uint8_t* out);

}  // namespace REVIRUV_PUBLIC
