// Frames from pixels: the converter takes rows of pixels (BGR rows of a BMP
// stream, RGBA rows of a canvas, grey rows) and makes a monochrome or a
// semi-graphic frame of them.
//
// A dot is set when the pixel's brightness (b + g + r) / 3 (integer division)
// is greater than the low 8 bits of the threshold; the dithers move that
// limit from pixel to pixel (ordered) or carry each pixel's error to the next
// ones and from frame to frame (diffusion).
//
// Monochrome frame (BITMAP_PBM): line = ceil(width / 8) bytes a row, size =
// line * rows, rows from the top of the image down; pixel x of a row is bit
// 7 - (x mod 8) of byte x / 8; bits past the last pixel are 0.
//
// Semi-graphic frame (BITMAP_SEMI): SEMI_FRAME_SIZE bytes, the grid of
// reviruv/frame.h. The dot at column x, row y (from the top left) is bit
// semi_map[y % 3][x].bit of byte (y / 3) * 32 + semi_map[y % 3][x].offset.
// Only the top-left 64 x 48 pixels of an image have a place; the rest is
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "reviruv/bmp.h"
#include "reviruv/frame.h"
#include "reviruv/log.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"
#include "reviruv/version.h"

// The converter's own parts, not exported: the row kernels (the same bytes
// from each, at different speeds) and the diffusion's tuning are the
// library's choice, named only by its own code and tests
// (lib/convert/rows.h, lib/convert/dither.h).
namespace reviruv {
enum BmpRowKernel : int;
struct DiffusionTuning;
class DitherState;
}  // namespace reviruv

namespace reviruv REVIRUV_PUBLIC {

// How a pixel's dot is decided.
enum DitherMode : std::int32_t {
    DITHER_NONE = 0,       // the threshold rule
    DITHER_ORDERED = 1,    // the ordered map
    DITHER_DIFFUSION = 2,  // frame-stable error diffusion
};

// How pixels are laid out in memory.
enum PixelFormat : std::int32_t {
    PIXELS_BGR = 0,   // 3 bytes: blue, green, red (a BMP file's order)
    PIXELS_RGBA = 1,  // 4 bytes: red, green, blue, alpha (ignored), a canvas's order
    PIXELS_GREY = 2,  // 1 byte: the brightness itself
};

// An image in memory, its top row first.
struct PixelRows {
    PixelFormat format = PIXELS_BGR;
    const std::uint8_t* data = nullptr;
    std::size_t width = 0;   // pixels a row
    std::size_t height = 0;  // rows
    std::size_t stride = 0;  // bytes from one row to the next; 0: rows back to back
};

// What the converter makes, and how.
struct ConvertSettings {
    BitmapType type = BITMAP_PBM;  // BITMAP_PBM (monochrome) or BITMAP_SEMI
    int threshold = 160;           // only its low 8 bits count
    DitherMode dither = DITHER_NONE;
    // The library's own choices, for its tests and benchmarks: the row
    // kernel (kFastestKernel: the fastest this processor runs) and the
    // diffusion's tuning (null: the one the tool uses).
    static constexpr BmpRowKernel kFastestKernel = static_cast<BmpRowKernel>(-1);
    BmpRowKernel kernel = kFastestKernel;
    const DiffusionTuning* tuning = nullptr;
};

// Converts the frames of one movie, in order: the diffusion remembers each
// frame for the next one.
class Converter {
  public:
    explicit Converter(const ConvertSettings& settings);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Reads the next BMP frame of `in` and converts it into *frame. The whole
    // frame is consumed: header, gap, pixel data with any surplus, and a
    // colour profile behind them. A stream that ends inside the frame is no
    // error: the missing bytes read as 0 and in.at_end() is set; *info (when
    // not null) tells the pixel bytes the frame needed and the input held.
    // Messages go to `log`. Returns R_NOERR;
    // R_END_OF_INPUT when fewer than 54 bytes are left at a header;
    // R_BMP_NOTBITMAP, R_BMP_COLORDEPTH or R_ERROR_MALLOC with their messages
    // (for a refused header, info->refused tells what it looked like; what
    // to do about it is the caller's to say). On any result but R_NOERR
    // *frame is untouched; otherwise it holds the new frame, with bytes of
    // its own (what it held before is released).
    [[nodiscard]] RESULT next_bmp(ByteReader& in, Monochrome* frame, Log& log,
                                  BmpReadInfo* info = nullptr);
    // The same, messages on a stream (null: discarded).
    [[nodiscard]] RESULT next_bmp(ByteReader& in, Monochrome* frame, std::FILE* log = nullptr,
                                  BmpReadInfo* info = nullptr);

    // Converts an image in memory into *frame: R_NOERR or R_ERROR_MALLOC;
    // R_BMP_NOTBITMAP, with a message, for rows that are no image (an unknown
    // pixel format, a side of 2^31 or more, a stride shorter than a row, no
    // data for a picture that has pixels). Both calls return
    // R_INVALID_IMAGETYPE, with a message, when `frame` is null.
    [[nodiscard]] RESULT convert(const PixelRows& rows, Monochrome* frame, Log& log);
    // The same, messages on a stream (null: discarded).
    [[nodiscard]] RESULT convert(const PixelRows& rows, Monochrome* frame,
                                 std::FILE* log = nullptr);

    const ConvertSettings& settings() const { return settings_; }

  private:
    template <class Source>
    [[gnu::visibility("hidden")]] RESULT run(Source& source, Monochrome* frame, Log* log,
                                             BmpReadInfo* info);

    ConvertSettings settings_;
    std::unique_ptr<DitherState> dither_;
};

}  // namespace REVIRUV_PUBLIC
