// BMP frames in, monochrome and semi-graphic frames out.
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
//
// Brightness: a pixel's dot is set when (b + g + r) / 3 (integer division)
// is greater than the low 8 bits of the threshold.
//
// Monochrome frame (type BITMAP_PBM): line = ceil(width / 8) bytes a row,
// size = line * rows, rows from the top of the image down; pixel x of a row
// is bit 7 - (x mod 8) of byte x / 8; bits past the last pixel are 0.
//
// Semi-graphic frame (type BITMAP_SEMI): always 512 bytes, 16 cell rows of
// 32 cells, top cell row first. A cell holds 2 x 3 dots in its six low bits:
//
//   dot row in cell   left dot (x even)   right dot (x odd)
//   0, top            bit 5               bit 4
//   1, middle         bit 3               bit 2
//   2, bottom         bit 1               bit 0
//
// The dot at column x, row y (from the top left) is bit semi_map[y % 3][x].bit
// of byte (y / 3) * 32 + semi_map[y % 3][x].offset. Only the top-left 64 x 48
// pixels of an image have a place; the rest is ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "convert/dither.h"
#include "convert/rows.h"
#include "errcode/errcode.h"
#include "reviruv/frame.h"
#include "reviruv/reader.h"

// ---------------------------------------------------------------------------
// Records.

// The 54-byte BMP header, field by field (decoded from little-endian bytes).
struct BitmapHeader {
    char magic[2];
    std::uint32_t fsize;
    std::uint16_t reserved1;
    std::uint16_t reserved2;
    std::uint32_t offset;
    std::uint32_t isize;
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t nplanes;
    std::uint16_t depth;
    std::uint32_t compression;
    std::uint32_t size;
    std::uint32_t hppm;
    std::uint32_t vppm;
    std::uint32_t palette;
    std::uint32_t pindex;
};
inline constexpr std::size_t BMP_HEADER_SIZE = 54;

// The header seen two ways: the bytes as read, and their fields.
struct Header {
    std::uint8_t buf[BMP_HEADER_SIZE];
    BitmapHeader f;
};

// One BMP frame being read: its header and the geometry worked out from it.
// The pixel data is never held whole: the conversions take it from the reader
// a stretch of rows at a time, so memory follows the input, not the header.
struct Bitmap {
    Header header;
    std::uint64_t rwidth;   // bytes per stored row (3 * width + width mod 4 can pass 2^32)
    std::uint32_t rows;     // |height|
    bool top_down;          // negative height: top row stored first
    std::uint64_t length;   // bytes of pixel data that follow the header (and gap)
    std::uint64_t needed;   // bytes from the first pixel of the first stored row to the last one
    std::uint64_t profile;  // bytes of a colour profile behind the pixel data, dropped with them
    // Scratch for a row that straddles the reader's buffer, made when needed.
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t data_size;
};

// What the input held of a frame's pixel data. The frame is cut short when
// `held` is below `needed`; the pixels it lacks read as 0.
struct BmpReadInfo {
    std::uint64_t needed = 0;  // from the first pixel of the first stored row to the last one
    std::uint64_t held = 0;    // pixel bytes the input held (read or dropped), 0 to the length
};

// One pixel of the pixel data, blue first.
struct Pixel {
    std::uint8_t b, g, r;
};

// Where one dot goes within its cell row.
struct SemiPos {
    std::uint8_t offset;  // cell in the cell row, 0 to 31
    std::uint8_t bit;     // bit in the cell, 0 to 5
};
inline constexpr int SEMI_WIDTH = 64;
inline constexpr int SEMI_HEIGHT = 48;
inline constexpr int SEMI_FRAME_SIZE = 512;
// The place of dot x in dot row `row` (0 top, 2 bottom) of a cell row:
// offset = x / 2, bit = 5 - 2 * row - (x % 2).
constexpr SemiPos semi_pos(int row, int x) {
    return SemiPos{static_cast<std::uint8_t>(x / 2),
                   static_cast<std::uint8_t>(5 - 2 * row - x % 2)};
}
using SemiMap = std::array<std::array<SemiPos, SEMI_WIDTH>, 3>;
constexpr SemiMap make_semi_map() {
    SemiMap map{};
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < SEMI_WIDTH; ++x) map[row][x] = semi_pos(row, x);
    }
    return map;
}
// semi_map[y % 3][x]: where the dot at column x, row y goes.
inline constexpr SemiMap semi_map = make_semi_map();

// ---------------------------------------------------------------------------
// Operations.

// Reads the next BMP frame from `in` and converts it into a monochrome frame
// in *pbm (threshold: only its low 8 bits count). The whole frame is consumed:
// header, gap, the `size` bytes of pixel data with any surplus, and a colour
// profile behind them. A stream that ends inside the frame is no error: the
// missing bytes read as 0 and in.at_end() is set. Messages go to `log` (null:
// discarded). Returns R_NOERR; R_END_OF_INPUT when fewer than 54 bytes are
// left at a header (nothing printed for none, a warning for 1 to 53);
// R_BMP_NOTBITMAP (magic, dimensions or length; a movie, a PNG,
// JPEG or GIF picture and a video get a hint on what to do),
// R_BMP_COLORDEPTH (with a hint) or R_ERROR_MALLOC with their messages. On any result but R_NOERR,
// *pbm is untouched and nothing stays allocated. The frame's data is new memory that the caller
// releases with bmp_free_mono. The rows are converted with `kernel` (rows.h; an unavailable one
// means the plain loop), by default the fastest one. When `info` is not null, a converted frame's
// needed and held pixel bytes go there (a frame cut short by the end of the input holds fewer than
// it needs). With a `dither` whose mode is not DITHER_NONE the frame is dithered in that mode
// instead (convert/dither.h), and the diffusion remembers the frame in *dither for the next one.
[[nodiscard]] RESULT bmp_bmp2pbm(ByteReader& in, std::FILE* log, Monochrome* pbm, int threshold,
                                 BmpRowKernel kernel = bmp_row_kernel(),
                                 BmpReadInfo* info = nullptr, DitherState* dither = nullptr);

// The same, into a 512-byte semi-graphic frame in *semi. A dithered picture is
// cut to its top-left 64 x 48 pixels first.
[[nodiscard]] RESULT bmp_bmp2semi(ByteReader& in, std::FILE* log, Monochrome* semi, int threshold,
                                  BmpRowKernel kernel = bmp_row_kernel(),
                                  BmpReadInfo* info = nullptr, DitherState* dither = nullptr);

// Releases the bitmap's scratch now (it goes with the record anyway) unless
// `bitmap` is null.
void bmp_free_bmp(Bitmap* bitmap);

// Writes "P4\n<width> <height>\n" and the frame's bytes to `file` (a frame
// of size 0: the header line alone). R_NOERR, or R_BMP_WRITE_LESS when not
// every byte (header included) was written or `file` or `mono` is null.
[[nodiscard]] RESULT bmp_write_pbm(std::FILE* file, const Monochrome* mono);
// Writes the frame's bytes alone (nothing for size 0) with io::write_frame: a
// frame of 16 KB or more, when `file` holds no unwritten bytes, goes to its
// file descriptor past the stream's buffer (the bytes stay in order; the
// stream's own idea of its position may lag until its next write or seek).
// R_NOERR, or R_BMP_WRITE_LESS as above.
[[nodiscard]] RESULT bmp_write_raw(std::FILE* file, const Monochrome* mono);
