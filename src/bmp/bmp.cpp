#include "bmp/bmp.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bmp/rows.h"
#include "io/file.h"
#include "io/le.h"

// ---------------------------------------------------------------------------
// Semi-graphic dot table.

namespace {

// The dot in column x of dot row `row` (0 top, 2 bottom) of a cell row.
constexpr SemiPos semi_pos(int row, int x) {
    return SemiPos{static_cast<std::uint8_t>(x / 2),
                   static_cast<std::uint8_t>(5 - 2 * row - x % 2)};
}

}  // namespace

#define REVIRUV_SEMI_8(r, x)                                                    \
    semi_pos(r, x), semi_pos(r, x + 1), semi_pos(r, x + 2), semi_pos(r, x + 3), \
        semi_pos(r, x + 4), semi_pos(r, x + 5), semi_pos(r, x + 6), semi_pos(r, x + 7)
#define REVIRUV_SEMI_ROW(r)                                                                       \
    {                                                                                             \
        REVIRUV_SEMI_8(r, 0), REVIRUV_SEMI_8(r, 8), REVIRUV_SEMI_8(r, 16), REVIRUV_SEMI_8(r, 24), \
            REVIRUV_SEMI_8(r, 32), REVIRUV_SEMI_8(r, 40), REVIRUV_SEMI_8(r, 48),                  \
            REVIRUV_SEMI_8(r, 56)                                                                 \
    }
constinit const SemiPos semi_map[3][SEMI_WIDTH] = {REVIRUV_SEMI_ROW(0), REVIRUV_SEMI_ROW(1),
                                                   REVIRUV_SEMI_ROW(2)};
#undef REVIRUV_SEMI_ROW
#undef REVIRUV_SEMI_8

// ---------------------------------------------------------------------------
// Reading and converting frames.

namespace {

static_assert(BMP_HEADER_SIZE == 54, "a 14-byte file header and a 40-byte info header");

// Largest length of pixel data a frame may declare.
constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;
// Rows longer than the reader's buffer are converted through a scratch buffer
// of this many bytes: a whole number of 8-pixel groups, so that every chunk
// but the last fills whole output bytes.
constexpr std::size_t kChunkPixels = std::size_t{1} << 16;
constexpr std::size_t kChunkBytes = 3 * kChunkPixels;

void decode_header(Header* h) {
    const std::uint8_t* b = h->buf;
    BitmapHeader& f = h->f;
    f.magic[0] = static_cast<char>(b[0]);
    f.magic[1] = static_cast<char>(b[1]);
    f.fsize = io::get_le32(b + 2);
    f.reserved1 = io::get_le16(b + 6);
    f.reserved2 = io::get_le16(b + 8);
    f.offset = io::get_le32(b + 10);
    f.isize = io::get_le32(b + 14);
    f.width = io::get_le32(b + 18);
    f.height = io::get_le32(b + 22);
    f.nplanes = io::get_le16(b + 26);
    f.depth = io::get_le16(b + 28);
    f.compression = io::get_le32(b + 30);
    f.size = io::get_le32(b + 34);
    f.hppm = io::get_le32(b + 38);
    f.vppm = io::get_le32(b + 42);
    f.palette = io::get_le32(b + 46);
    f.pindex = io::get_le32(b + 50);
}

// Reads the next frame's header (and the gap after a larger info header) and
// works out its geometry. The pixel data stays in the reader.
RESULT read_bmp(ByteReader& in, std::FILE* log, Bitmap* bitmap) {
    *bitmap = Bitmap{};
    Header& h = bitmap->header;
    if (in.read(h.buf, BMP_HEADER_SIZE) != BMP_HEADER_SIZE) return R_END_OF_INPUT;
    if (h.buf[0] != 'B' || h.buf[1] != 'M') {
        // The two bytes as a string: a NUL ends it, other control bytes show as '?'.
        char shown[3] = {0, 0, 0};
        for (int i = 0; i < 2 && h.buf[i] != 0; ++i)
            shown[i] = (h.buf[i] >= 0x20 && h.buf[i] <= 0x7E) ? static_cast<char>(h.buf[i]) : '?';
        say(log, "Error: not a bmp file:[%2s]\n", shown);
        return R_BMP_NOTBITMAP;
    }
    decode_header(&h);
    const BitmapHeader& f = h.f;
    if (f.depth != 24) {
        say(log, "Error: color depth=%d\n", static_cast<int>(f.depth));
        return R_BMP_COLORDEPTH;
    }
    const auto swidth = static_cast<std::int32_t>(f.width);
    const auto sheight = static_cast<std::int32_t>(f.height);
    if (swidth < 0 || sheight == INT32_MIN) {
        say(log, "Error: bitmap dimensions %dx%d\n", swidth, sheight);
        return R_BMP_NOTBITMAP;
    }
    const std::uint64_t width = f.width;
    const std::uint64_t rows = static_cast<std::uint64_t>(
        sheight < 0 ? -static_cast<std::int64_t>(sheight) : static_cast<std::int64_t>(sheight));
    const std::uint64_t rwidth = 3 * width + width % 4;
    const std::uint64_t needed = (width == 0 || rows == 0) ? 0 : (rows - 1) * rwidth + 3 * width;
    const std::uint64_t length = f.size != 0 ? f.size : rows * rwidth;
    if (length > kMaxLength || length < needed) {
        say(log, "Error: bitmap data size=%u, needed=%llu\n", static_cast<unsigned>(f.size),
            static_cast<unsigned long long>(needed));
        return R_BMP_NOTBITMAP;
    }
    bitmap->rwidth = rwidth;
    bitmap->rows = static_cast<std::uint32_t>(rows);
    bitmap->top_down = sheight < 0;
    bitmap->length = length;
    // A stream that ends in the gap reads as one that ends inside the pixel data.
    if (f.offset > BMP_HEADER_SIZE) in.skip(f.offset - BMP_HEADER_SIZE);
    return R_NOERR;
}

// b + g + r > limit is the same test as (b + g + r) / 3 > threshold.
unsigned brightness_limit(std::uint8_t threshold) {
    return 3u * threshold + 2u;
}

// Drops bytes up to `target` bytes past `start`, the reader's position at the
// pixel data. Does nothing when the reader is already there (or past it).
void skip_to(ByteReader& in, std::uint64_t start, std::uint64_t target) {
    const std::uint64_t at = in.position() - start;
    if (target > at) in.skip(target - at);
}

// Converts a row that the reader cannot hand out whole (longer than its
// buffer, or cut short by the end of the input) a chunk at a time through the
// bitmap's scratch. Bytes the input did not supply read as 0, so their bits
// stay clear in `out` (already zero). Returns the count of bits set, or
// UINT64_MAX when the scratch cannot be allocated.
std::uint64_t mono_row_chunked(ByteReader& in, Bitmap* bitmap, BmpRowKernel kernel,
                               std::size_t width, unsigned limit, std::uint8_t* out) {
    if (bitmap->data == nullptr) {
        bitmap->data_size = std::min<std::size_t>(kChunkBytes, 3 * width);
        bitmap->data = static_cast<std::uint8_t*>(std::malloc(bitmap->data_size));
        if (bitmap->data == nullptr) return UINT64_MAX;
    }
    const std::size_t chunk_pixels = bitmap->data_size / 3;
    std::uint64_t count = 0;
    for (std::size_t done = 0; done < width; done += chunk_pixels) {
        const std::size_t n = std::min(chunk_pixels, width - done);
        const std::size_t got = in.read(bitmap->data, 3 * n);
        if (got == 0) break;
        if (got < 3 * n) std::memset(bitmap->data + got, 0, 3 * n - got);
        count += bmp_mono_row(kernel, bitmap->data, n, limit, out + done / 8);
        if (got < 3 * n) break;
    }
    return count;
}

RESULT process_pbm(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* mono,
                   std::uint8_t threshold, BmpRowKernel kernel) {
    const std::uint64_t width = bitmap->header.f.width;
    const std::uint64_t rows = bitmap->rows;
    const std::uint64_t line = (width + 7) / 8;
    // The length check bounds line * rows below 2^31 (at most about 2^30, for width 1).
    const std::uint64_t size = line * rows;
    // Cleared: the rows that the input does not reach stay 0. (A large
    // buffer comes cleared from the system, so a frame that claims much and
    // brings little costs no memory.)
    const auto bytes = static_cast<std::size_t>(std::max<std::uint64_t>(size, 1));
    auto* data = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (data == nullptr) {
        return malloc_failed(log);
    }
    const unsigned limit = brightness_limit(threshold);
    const std::uint64_t start = in.position();
    const std::uint64_t row_bytes = 3 * width;
    std::uint64_t whites = 0;
    if (size != 0) {
        for (std::uint64_t s = 0; s < rows && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            if (in.at_end()) break;
            std::uint8_t* out = data + (bitmap->top_down ? s : rows - 1 - s) * line;
            const std::uint8_t* px = nullptr;
            if (in.peek(static_cast<std::size_t>(row_bytes), &px) == row_bytes) {
                whites += bmp_mono_row(kernel, px, static_cast<std::size_t>(width), limit, out);
                in.consume(static_cast<std::size_t>(row_bytes));
                continue;
            }
            const std::uint64_t n =
                mono_row_chunked(in, bitmap, kernel, static_cast<std::size_t>(width), limit, out);
            if (n == UINT64_MAX) {
                std::free(data);
                return malloc_failed(log);
            }
            whites += n;
        }
    }
    skip_to(in, start, bitmap->length);
    mono->type = BITMAP_PBM;
    mono->size = static_cast<std::int32_t>(size);
    mono->width = static_cast<std::int32_t>(width);
    mono->height = static_cast<std::int32_t>(rows);
    mono->data = data;
    mono->white =
        size == 0
            ? 0.0f
            : static_cast<float>(static_cast<double>(whites) / static_cast<double>(size) / 8.0);
    return R_NOERR;
}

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

RESULT process_semi(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* semi,
                    std::uint8_t threshold, BmpRowKernel kernel) {
    auto* data = static_cast<std::uint8_t*>(std::calloc(SEMI_FRAME_SIZE, 1));
    if (data == nullptr) {
        return malloc_failed(log);
    }
    const std::uint64_t width = bitmap->header.f.width;
    const std::uint64_t rows = bitmap->rows;
    // Only the top-left 64 x 48 pixels have a place in the frame.
    const auto cols = static_cast<std::size_t>(std::min<std::uint64_t>(width, SEMI_WIDTH));
    const std::uint64_t kept = std::min<std::uint64_t>(rows, SEMI_HEIGHT);
    // The kept rows are stored rows [first, first + kept): the first ones of a
    // top-down image, the last ones of a bottom-up image.
    const std::uint64_t first = bitmap->top_down ? 0 : rows - kept;
    const unsigned limit = brightness_limit(threshold);
    const std::uint64_t start = in.position();
    std::uint64_t whites = 0;
    if (cols != 0) {
        std::uint8_t copy[3 * SEMI_WIDTH];
        for (std::uint64_t s = first; s < first + kept && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            const std::uint8_t* px = nullptr;
            if (in.peek(3 * cols, &px) == 3 * cols) {
                in.consume(3 * cols);
            } else {
                const std::size_t got = in.read(copy, 3 * cols);
                if (got == 0) break;
                std::memset(copy + got, 0, 3 * cols - got);
                px = copy;
            }
            // The row's dots as a monochrome row, then two dots to a cell:
            // dot x goes to cell x / 2, bit 5 - 2 (y mod 3) - (x mod 2), the
            // place that semi_map gives it.
            std::uint8_t bits[SEMI_WIDTH / 8] = {};
            whites += bmp_mono_row(kernel, px, cols, limit, bits);
            const auto y = static_cast<unsigned>(bitmap->top_down ? s : rows - 1 - s);
            std::uint8_t* cells = data + (y / 3) * 32;
            const unsigned shift = 4 - 2 * (y % 3);
            for (std::size_t j = 0; j < (cols + 7) / 8; ++j) {
                std::uint32_t v = kDotSpread.cells[bits[j]] << shift;
                if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
                std::uint32_t four;  // cells 4j .. 4j + 3, in memory order
                std::memcpy(&four, cells + 4 * j, 4);
                four |= v;
                std::memcpy(cells + 4 * j, &four, 4);
            }
        }
    }
    skip_to(in, start, bitmap->length);
    semi->type = BITMAP_SEMI;
    semi->size = SEMI_FRAME_SIZE;
    semi->width = static_cast<std::int32_t>(width);
    semi->height = static_cast<std::int32_t>(rows);
    semi->data = data;
    semi->white = static_cast<float>(static_cast<double>(whites) / (SEMI_WIDTH * SEMI_HEIGHT));
    return R_NOERR;
}

}  // namespace
RESULT bmp_bmp2pbm(ByteReader& in, std::FILE* log, Monochrome* pbm, int threshold,
                   BmpRowKernel kernel) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c =
        process_pbm(in, log, &bitmap, pbm, static_cast<std::uint8_t>(threshold & 0xFF), kernel);
    bmp_free_bmp(&bitmap);
    return c;
}

RESULT bmp_bmp2semi(ByteReader& in, std::FILE* log, Monochrome* semi, int threshold,
                    BmpRowKernel kernel) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c =
        process_semi(in, log, &bitmap, semi, static_cast<std::uint8_t>(threshold & 0xFF), kernel);
    bmp_free_bmp(&bitmap);
    return c;
}

void bmp_free_bmp(Bitmap* bitmap) {
    if (bitmap != nullptr) std::free(bitmap->data);
}

RESULT bmp_write_raw(std::FILE* file, const Monochrome* mono) {
    if (file == nullptr || mono == nullptr) return R_BMP_WRITE_LESS;
    if (mono->size <= 0) return R_NOERR;
    const auto size = static_cast<std::size_t>(mono->size);
    if (!io::write_frame(file, {mono->data, size})) return R_BMP_WRITE_LESS;
    return R_NOERR;
}

RESULT bmp_write_pbm(std::FILE* file, const Monochrome* mono) {
    if (file == nullptr || mono == nullptr) return R_BMP_WRITE_LESS;
    char head[32];
    const int n = std::snprintf(head, sizeof head, "P4\n%d %d\n", mono->width, mono->height);
    const auto len = static_cast<std::size_t>(n);
    if (!io::write_all(file, {reinterpret_cast<const std::uint8_t*>(head), len}))
        return R_BMP_WRITE_LESS;
    return bmp_write_raw(file, mono);
}
