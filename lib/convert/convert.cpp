// The converter: one walk over the rows of an image, whatever brings them
// (the BMP reader, or memory) and whatever frame they make.
#include "reviruv/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "bmp/bmp.h"
#include "convert/dither.h"
#include "convert/rows.h"
#include "errcode/errcode.h"

namespace reviruv {

namespace {

// b + g + r > limit is the same test as (b + g + r) / 3 > threshold.
unsigned brightness_limit(std::uint8_t threshold) {
    return 3u * threshold + 2u;
}

// Converts one row of `width` pixels at `px` that begin at pixel x0 (a
// multiple of 8) of frame row y into bits at `out` (the byte of pixel x0), in
// the run's mode: the threshold, the ordered map, or luminance for the
// diffusion (which sets no bit yet and returns 0). The kernel and the limits
// of the threshold and of the ordered map's eight rows are chosen once, not
// for every row: a row of a few hundred pixels takes little longer than that.
struct RowConverter {
    BmpRowKernel kernel;
    BmpOrderedRow ordered_row;  // the kernel's threshold and ordered rows
    const DitherState* dither;
    DitherMode mode;
    int shift;                    // diffusion: 160 - threshold
    std::uint8_t* luma;           // diffusion: the frame's luminance rows
    std::size_t luma_width;       // diffusion: pixels a luminance row
    std::int16_t limits[8][8];    // ordered mode: row y takes limits[y % 8]
    std::int16_t mono_limits[8];  // threshold mode

    RowConverter(BmpRowKernel k, const DitherState* d, std::uint8_t t, std::uint8_t* l,
                 std::size_t lw)
        : kernel(k),
          ordered_row(bmp_ordered_row_function(k)),
          dither(d),
          mode(d->mode),
          shift(160 - int{t}),
          luma(l),
          luma_width(lw) {
        if (mode == DITHER_ORDERED) {
            for (unsigned y = 0; y < 8; ++y) dither_ordered_limits(y, t, limits[y]);
        } else if (mode != DITHER_DIFFUSION) {
            // From 765 (the largest b + g + r) on, no limit sets a bit.
            const auto capped = static_cast<std::int16_t>(std::min(brightness_limit(t), 765u));
            std::fill(std::begin(mono_limits), std::end(mono_limits), capped);
        }
    }

    std::uint64_t operator()(const std::uint8_t* px, std::size_t width, std::size_t x0,
                             std::size_t y, std::uint8_t* out) const {
        switch (mode) {
            case DITHER_ORDERED:
                return ordered_row(px, width, limits[y % 8], out);
            case DITHER_DIFFUSION: {
                std::uint8_t* row = luma + y * luma_width + x0;
                bmp_luma_row(kernel, px, width, shift, row);
                dither->tone_row(row, width, kernel);
                return 0;
            }
            default:
                return ordered_row(px, width, mono_limits, out);
        }
    }
};

// An image in memory as a source of rows: every row whole, BGR rows handed
// out in place, the other formats through a BGR scratch a chunk at a time.
class MemoryRows {
  public:
    MemoryRows(const PixelRows& rows, BmpRowKernel kernel) : rows_(rows), kernel_(kernel) {}

    [[nodiscard]] bool prepare() {
        if (rows_.format == PIXELS_BGR || rows_.width == 0) return true;
        scratch_pixels_ = std::min(rows_.width, kBmpChunkPixels);
        scratch_.reset(new (std::nothrow) std::uint8_t[3 * scratch_pixels_]);
        return scratch_ != nullptr;
    }
    std::uint64_t width() const { return rows_.width; }
    std::uint64_t rows() const { return rows_.height; }
    bool top_down() const { return true; }
    bool more() const { return true; }
    void finish(BmpReadInfo*) {}

    template <class Convert>
    RowRead row(std::uint64_t s, std::size_t cols, Convert convert) {
        const std::size_t bytes = rows_.format == PIXELS_RGBA   ? 4
                                  : rows_.format == PIXELS_GREY ? 1
                                                                : 3;
        const std::size_t stride = rows_.stride != 0 ? rows_.stride : bytes * rows_.width;
        const std::uint8_t* src = rows_.data + static_cast<std::size_t>(s) * stride;
        RowRead r;
        r.whole = true;
        if (rows_.format == PIXELS_BGR) {
            r.whites = convert(src, cols, std::size_t{0});
            return r;
        }
        for (std::size_t done = 0; done < cols; done += scratch_pixels_) {
            const std::size_t n = std::min(scratch_pixels_, cols - done);
            std::uint8_t* bgr = scratch_.get();
            const std::uint8_t* p = src + done * bytes;
            if (rows_.format == PIXELS_RGBA) {
                for (std::size_t i = 0; i < n; ++i) {
                    bgr[3 * i] = p[4 * i + 2];
                    bgr[3 * i + 1] = p[4 * i + 1];
                    bgr[3 * i + 2] = p[4 * i];
                }
            } else {
                bmp_grey_row(kernel_, p, n, bgr);
            }
            r.whites += convert(static_cast<const std::uint8_t*>(bgr), n, done);
        }
        return r;
    }

  private:
    PixelRows rows_;
    BmpRowKernel kernel_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::size_t scratch_pixels_ = 0;
};

// spread[bits] for 8 dots of one dot row (the first in bit 7): byte q holds
// the two dots of cell q, the left one in bit 1 and the right one in bit 0,
// ready to be shifted to the cell's dot row.
struct DotSpread {
    std::uint32_t cells[256];
};
constexpr DotSpread make_dot_spread() {
    DotSpread t{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        std::uint32_t v = 0;
        for (unsigned q = 0; q < 4; ++q) v |= ((bits >> (6 - 2 * q)) & 3u) << (8 * q);
        t.cells[bits] = v;
    }
    return t;
}
constexpr DotSpread kDotSpread = make_dot_spread();

// The dots of the semi-graphic picture, a row of 8 bytes for each of its
// `kept` rows (`cols` dots used), into the cells of `frame`: dot x of row y
// goes to cell x / 2 of cell row y / 3, bit 5 - 2 (y mod 3) - (x mod 2), the
// place that semi_map gives it.
void lay_out_cells(const std::uint8_t (*bits)[SEMI_WIDTH / 8], std::size_t kept, std::size_t cols,
                   std::uint8_t* frame) {
    for (std::size_t y = 0; y < kept; ++y) {
        std::uint8_t* cells = frame + (y / SEMI_CELL_HEIGHT) * SEMI_COLUMNS;
        const auto shift = static_cast<unsigned>(4 - 2 * (y % SEMI_CELL_HEIGHT));
        for (std::size_t j = 0; j < (cols + 7) / 8; ++j) {
            std::uint32_t v = kDotSpread.cells[bits[y][j]] << shift;
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
            std::uint32_t four;  // cells 4j .. 4j + 3, in memory order
            std::memcpy(&four, cells + 4 * j, 4);
            four |= v;
            std::memcpy(cells + 4 * j, &four, 4);
        }
    }
}

// The kernel the settings name: kFastestKernel stands for the fastest this processor runs.
BmpRowKernel kernel_of(const ConvertSettings& settings) {
    return settings.kernel == ConvertSettings::kFastestKernel ? bmp_row_kernel() : settings.kernel;
}

}  // namespace

Converter::Converter(const ConvertSettings& settings)
    : settings_(settings), dither_(new (std::nothrow) DitherState) {
    if (dither_ != nullptr) dither_->mode = settings.dither;
    if (dither_ != nullptr && settings.tuning != nullptr) dither_->tuning = *settings.tuning;
}

Converter::~Converter() = default;

RESULT Converter::next_bmp(ByteReader& in, Monochrome* frame, std::FILE* log, BmpReadInfo* info) {
    FileLog to(log);
    return next_bmp(in, frame, to, info);
}

RESULT Converter::next_bmp(ByteReader& in, Monochrome* frame, Log& log_to, BmpReadInfo* info) {
    Log* const log = active(log_to);
    if (frame == nullptr) {
        say(log, "Error: no frame to convert into\n");
        return R_INVALID_IMAGETYPE;
    }
    BmpFrame bmp;
    const RESULT r = bmp.begin(in, log);
    if (r != R_NOERR) {
        if (info != nullptr) *info = BmpReadInfo{0, 0, bmp.refused()};
        return r;
    }
    return run(bmp, frame, log, info);
}

RESULT Converter::convert(const PixelRows& rows, Monochrome* frame, std::FILE* log) {
    FileLog to(log);
    return convert(rows, frame, to);
}

RESULT Converter::convert(const PixelRows& rows, Monochrome* frame, Log& log_to) {
    Log* const log = active(log_to);
    if (frame == nullptr) {
        say(log, "Error: no frame to convert into\n");
        return R_INVALID_IMAGETYPE;
    }
    // The same limits as a BMP frame's: each side below 2^31, every pixel there.
    const std::size_t bytes = rows.format == PIXELS_BGR    ? 3
                              : rows.format == PIXELS_RGBA ? 4
                              : rows.format == PIXELS_GREY ? 1
                                                           : 0;
    constexpr std::size_t kSide = std::size_t{1} << 31;
    if (bytes == 0 || rows.width >= kSide || rows.height >= kSide ||
        (rows.stride != 0 && rows.stride < bytes * rows.width) ||
        (rows.data == nullptr && rows.width != 0 && rows.height != 0)) {
        say(log, "Error: not an image: pixel format %d, %zux%zu, stride %zu%s\n",
            static_cast<int>(rows.format), rows.width, rows.height, rows.stride,
            rows.data == nullptr ? ", no pixels" : "");
        return R_BMP_NOTBITMAP;
    }
    MemoryRows source(rows, kernel_of(settings_));
    if (!source.prepare()) return malloc_failed(log);
    return run(source, frame, log, nullptr);
}

// The one row walk. A monochrome frame takes every row and pixel; a
// semi-graphic one its top-left 64 x 48 pixels, through a plane of dots that
// is then laid out in cells. The walk goes through the stored rows in their
// order; the plane's rows are the picture's, from the top.
template <class Source>
RESULT Converter::run(Source& source, Monochrome* frame, Log* log, BmpReadInfo* info) {
    if (dither_ == nullptr) return malloc_failed(log);
    const bool semi = settings_.type == BITMAP_SEMI;
    const std::uint64_t width = source.width();
    const std::uint64_t rows = source.rows();
    const bool top_down = source.top_down();
    const auto cols =
        static_cast<std::size_t>(semi ? std::min<std::uint64_t>(width, SEMI_WIDTH) : width);
    const std::uint64_t kept = semi ? std::min<std::uint64_t>(rows, SEMI_HEIGHT) : rows;
    // The kept rows are stored rows [first, first + kept): the first ones of a
    // top-down image, the last ones of a bottom-up image.
    const std::uint64_t first = top_down ? 0 : rows - kept;
    const std::uint64_t line = semi ? SEMI_WIDTH / 8 : (width + 7) / 8;
    // A BMP's length check bounds line * rows below 2^31 (at most about 2^30, for width 1).
    const std::uint64_t size = semi ? SEMI_FRAME_SIZE : line * rows;
    // Cleared: the rows that the input does not reach stay 0. (A large
    // buffer comes cleared from the system, so a frame that claims much and
    // brings little costs no memory.)
    FrameData data = bmp_new_frame_data(static_cast<std::size_t>(size));
    if (data == nullptr) return malloc_failed(log);
    std::uint8_t bits[SEMI_HEIGHT][SEMI_WIDTH / 8] = {};
    std::uint8_t* plane = semi ? &bits[0][0] : data.get();

    DitherState& dither = *dither_;
    const BmpRowKernel kernel = kernel_of(settings_);
    const bool diffuse = dither.mode == DITHER_DIFFUSION && cols != 0 && kept != 0;
    std::uint8_t* luma = nullptr;
    if (diffuse) {
        luma = dither.begin_frame(cols, static_cast<std::size_t>(kept));
        if (luma == nullptr) return malloc_failed(log);
    }
    const RowConverter convert(kernel, &dither,
                               static_cast<std::uint8_t>(settings_.threshold & 0xFF), luma, cols);
    std::uint64_t whites = 0;
    std::uint64_t whole = 0;  // kept rows that the input supplied whole
    if (cols != 0) {
        for (std::uint64_t s = first; s < first + kept && source.more(); ++s) {
            const auto y = static_cast<std::size_t>(top_down ? s : rows - 1 - s);
            std::uint8_t* out = plane + y * line;
            const RowRead r =
                source.row(s, cols, [&](const std::uint8_t* px, std::size_t n, std::size_t done) {
                    return convert(px, n, done, y, out + done / 8);
                });
            if (r.no_memory) return malloc_failed(log);
            if (r.whole) whole = s - first + 1;
            whites += r.whites;
        }
    }
    source.finish(info);
    if (diffuse) {
        // The rows that the input supplied whole; the others stay clear.
        const std::uint64_t top = top_down ? 0 : kept - whole;
        whites =
            dither.diffuse(plane, static_cast<std::size_t>(line), kernel,
                           static_cast<std::size_t>(top), static_cast<std::size_t>(top + whole));
    }
    if (semi) lay_out_cells(bits, static_cast<std::size_t>(kept), cols, data.get());
    frame->type = semi ? BITMAP_SEMI : BITMAP_PBM;
    frame->size = static_cast<std::int32_t>(size);
    frame->width = static_cast<std::int32_t>(width);
    frame->height = static_cast<std::int32_t>(rows);
    frame->data = std::move(data);
    if (semi) {
        frame->white = static_cast<float>(static_cast<double>(whites) / (SEMI_WIDTH * SEMI_HEIGHT));
    } else {
        frame->white =
            size == 0
                ? 0.0f
                : static_cast<float>(static_cast<double>(whites) / static_cast<double>(size) / 8.0);
    }
    return R_NOERR;
}

}  // namespace reviruv
