#include "bmp/bmp.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "convert/rows.h"
#include "io/file.h"
#include "io/le.h"

// ---------------------------------------------------------------------------
// Reading and converting frames.

namespace {

static_assert(BMP_HEADER_SIZE == 54, "a 14-byte file header and a 40-byte info header");

// Largest length of pixel data a frame may declare.
constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;

// A colour profile: an info header of 124 bytes or more whose colour space is
// "MBED" (embedded) or "LINK" (linked) locates the profile's data by an offset
// from the start of the info header, and gives its size. The fields count
// only when the pixels begin behind them. A profile that ends behind the pixel
// data belongs to the frame; one that would need more than 16 MiB dropped
// there is taken as damage, and nothing is dropped.
constexpr std::uint32_t kInfoHeaderAt = 14;
constexpr std::uint32_t kProfileInfoHeader = 124;
constexpr std::size_t kColourSpaceAt = 70;
constexpr std::size_t kProfileDataAt = 126;
constexpr std::size_t kProfileSizeAt = 130;
constexpr std::size_t kProfileFieldsEnd = 134;
constexpr std::uint32_t kEmbeddedProfile = 0x4D424544;  // "MBED", little-endian
constexpr std::uint32_t kLinkedProfile = 0x4C494E4B;    // "LINK"
constexpr std::uint64_t kMaxProfileSkip = std::uint64_t{16} << 20;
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

// The bytes of a colour profile that lie behind the frame's pixel data, to be
// dropped with the frame; 0 when there is none. `more` holds the frame's
// bytes 54 to 133, `after_header` the bytes of the gap and the pixel data.
std::uint64_t profile_behind(const std::uint8_t* more, std::uint64_t after_header) {
    const std::uint32_t space = io::get_le32(more + (kColourSpaceAt - BMP_HEADER_SIZE));
    if (space != kEmbeddedProfile && space != kLinkedProfile) return 0;
    // In 64 bits: two 32-bit fields and the info header's offset cannot overflow.
    const std::uint64_t end = std::uint64_t{kInfoHeaderAt} +
                              io::get_le32(more + (kProfileDataAt - BMP_HEADER_SIZE)) +
                              io::get_le32(more + (kProfileSizeAt - BMP_HEADER_SIZE));
    const std::uint64_t frame_end = BMP_HEADER_SIZE + after_header;
    if (end <= frame_end || end - frame_end > kMaxProfileSkip) return 0;
    return end - frame_end;
}

// What to do with a file of another format that was given as BMP frames,
// told by its first bytes; null for bytes of no format known here.
const char* other_format_hint(const std::uint8_t (&head)[BMP_HEADER_SIZE]) {
    const auto starts = [&head](std::size_t at, std::string_view magic) {
        return std::memcmp(head + at, magic.data(), magic.size()) == 0;
    };
    using std::string_view_literals::operator""sv;
    if (starts(0, "QR")) return "hint: this is a movie; -d decodes it\n";
    if (starts(0, "\x89PNG\r\n\x1A\n"sv)) {
        return "hint: this is a PNG picture; convert it to a 24-bit BMP first (ImageMagick: "
               "convert in.png -type TrueColor in.bmp)\n";
    }
    if (starts(0, "\xFF\xD8\xFF"sv)) {
        return "hint: this is a JPEG picture; convert it to a 24-bit BMP first (ImageMagick: "
               "convert in.jpg -type TrueColor in.bmp)\n";
    }
    if (starts(0, "GIF87a") || starts(0, "GIF89a")) {
        return "hint: this is a GIF; ffmpeg turns its frames into BMP frames: ffmpeg -i in.gif "
               "-pix_fmt bgr24 -f image2pipe -c:v bmp - | reviruv -o film.qrf\n";
    }
    // Matroska and WebM, MP4 and MOV, AVI, Ogg.
    if (starts(0, "\x1A\x45\xDF\xA3"sv) || starts(4, "ftyp") ||
        (starts(0, "RIFF") && starts(8, "AVI ")) || starts(0, "OggS")) {
        return "hint: this is a video; ffmpeg turns it into BMP frames: ffmpeg -i in.mp4 -vf "
               "scale=128:64 -pix_fmt bgr24 -f image2pipe -c:v bmp - | reviruv -o film.qrf\n";
    }
    return nullptr;
}

// Reads the next frame's header (and the gap after a larger info header) and
// works out its geometry. The pixel data stays in the reader.
RESULT read_bmp(ByteReader& in, std::FILE* log, Bitmap* bitmap) {
    *bitmap = Bitmap{};
    Header& h = bitmap->header;
    const std::size_t got = in.read(h.buf, BMP_HEADER_SIZE);
    if (got != BMP_HEADER_SIZE) {
        // Too few bytes for a header: no frame, and worth a word when it is not nothing.
        if (got > 0 && !in.failed()) {
            say(log, "Warning: %d bytes at the end of the input are no frame\n",
                static_cast<int>(got));
        }
        return R_END_OF_INPUT;
    }
    if (h.buf[0] != 'B' || h.buf[1] != 'M') {
        // The two bytes as a string: a NUL ends it, other control bytes show as '?'.
        char shown[3] = {0, 0, 0};
        for (int i = 0; i < 2 && h.buf[i] != 0; ++i)
            shown[i] = (h.buf[i] >= 0x20 && h.buf[i] <= 0x7E) ? static_cast<char>(h.buf[i]) : '?';
        say(log, "Error: not a bmp file:[%2s]\n", shown);
        if (const char* hint = other_format_hint(h.buf)) say(log, "%s", hint);
        return R_BMP_NOTBITMAP;
    }
    decode_header(&h);
    const BitmapHeader& f = h.f;
    if (f.depth != 24) {
        say(log, "Error: color depth=%d\n", static_cast<int>(f.depth));
        say(log,
            "hint: only 24-bit BMP frames are read (ffmpeg: -pix_fmt bgr24, ImageMagick: -type "
            "TrueColor)\n");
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
    bitmap->needed = needed;
    // The gap after a larger info header. A stream that ends in it reads as
    // one that ends inside the pixel data.
    const std::uint64_t gap = f.offset > BMP_HEADER_SIZE ? f.offset - BMP_HEADER_SIZE : 0;
    std::uint64_t read = 0;
    if (f.isize >= kProfileInfoHeader && f.offset >= kProfileFieldsEnd) {
        // The info header's fields past its first 40 bytes, up to the profile's.
        std::uint8_t more[kProfileFieldsEnd - BMP_HEADER_SIZE];
        read = in.read(more, sizeof more);
        if (read == sizeof more) bitmap->profile = profile_behind(more, gap + length);
    }
    if (gap > read) in.skip(gap - read);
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

// Drops what the conversion left of the pixel data and a colour profile
// behind it, and tells what the input held of the pixel data (`start`: the
// reader's position at the pixel data). An input that ends inside the
// profile simply ends.
void finish_frame(ByteReader& in, const Bitmap* bitmap, std::uint64_t start, BmpReadInfo* info) {
    skip_to(in, start, bitmap->length);
    const std::uint64_t held = in.position() - start;
    if (bitmap->profile != 0 && !in.at_end()) in.skip(bitmap->profile);
    if (info != nullptr) {
        info->needed = bitmap->needed;
        info->held = held;
    }
}

// Converts a row that the reader cannot hand out whole (longer than its
// buffer, or cut short by the end of the input) a chunk at a time through the
// bitmap's scratch: convert(px, n, done) takes n pixels that begin at pixel
// `done` of the row (a multiple of 8) and returns the count of bits set.
// Bytes the input did not supply read as 0. Returns the count of bits set, or
// UINT64_MAX when the scratch cannot be allocated.
// *whole tells whether the input supplied every byte of the row.
template <class Convert>
std::uint64_t row_chunked(ByteReader& in, Bitmap* bitmap, std::size_t width, Convert convert,
                          bool* whole) {
    *whole = false;
    if (bitmap->data == nullptr) {
        bitmap->data_size = std::min<std::size_t>(kChunkBytes, 3 * width);
        bitmap->data.reset(new (std::nothrow) std::uint8_t[bitmap->data_size]);
        if (bitmap->data == nullptr) return UINT64_MAX;
    }
    const std::size_t chunk_pixels = bitmap->data_size / 3;
    std::uint64_t count = 0;
    for (std::size_t done = 0; done < width; done += chunk_pixels) {
        const std::size_t n = std::min(chunk_pixels, width - done);
        std::uint8_t* chunk = bitmap->data.get();
        const std::size_t got = in.read(chunk, 3 * n);
        if (got == 0) return count;
        if (got < 3 * n) std::memset(chunk + got, 0, 3 * n - got);
        count += convert(chunk, n, done);
        if (got < 3 * n) return count;
    }
    *whole = true;
    return count;
}

// Converts one row of `width` pixels at `px` that begin at pixel x0 (a
// multiple of 8) of frame row y into bits at `out` (the byte of pixel x0), in
// the run's mode: the threshold, the ordered map, or luminance for the
// diffusion (which sets no bit yet and returns 0).
struct RowConverter {
    BmpRowKernel kernel;
    const DitherState* dither;
    DitherMode mode;
    unsigned limit;          // threshold mode
    std::uint8_t threshold;  // ordered mode
    int shift;               // diffusion: 160 - threshold
    std::uint8_t* luma;      // diffusion: the frame's luminance rows
    std::size_t luma_width;  // diffusion: pixels a luminance row

    RowConverter(BmpRowKernel k, const DitherState* d, std::uint8_t t, std::uint8_t* l,
                 std::size_t lw)
        : kernel(k),
          dither(d),
          mode(d == nullptr ? DITHER_NONE : d->mode),
          limit(brightness_limit(t)),
          threshold(t),
          shift(160 - int{t}),
          luma(l),
          luma_width(lw) {}

    std::uint64_t operator()(const std::uint8_t* px, std::size_t width, std::size_t x0,
                             std::size_t y, std::uint8_t* out) const {
        switch (mode) {
            case DITHER_ORDERED: {
                std::int16_t limits[8];
                dither_ordered_limits(static_cast<unsigned>(y), threshold, limits);
                return bmp_ordered_row(kernel, px, width, limits, out);
            }
            case DITHER_DIFFUSION: {
                std::uint8_t* row = luma + y * luma_width + x0;
                bmp_luma_row(kernel, px, width, shift, row);
                dither->tone_row(row, width, kernel);
                return 0;
            }
            default:
                return bmp_mono_row(kernel, px, width, limit, out);
        }
    }
};

RESULT process_pbm(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* mono,
                   std::uint8_t threshold, BmpRowKernel kernel, BmpReadInfo* info,
                   DitherState* dither) {
    const std::uint64_t width = bitmap->header.f.width;
    const std::uint64_t rows = bitmap->rows;
    const std::uint64_t line = (width + 7) / 8;
    // The length check bounds line * rows below 2^31 (at most about 2^30, for width 1).
    const std::uint64_t size = line * rows;
    // Cleared: the rows that the input does not reach stay 0. (A large
    // buffer comes cleared from the system, so a frame that claims much and
    // brings little costs no memory.)
    FrameData data = bmp_new_frame_data(static_cast<std::size_t>(size));
    if (data == nullptr) return malloc_failed(log);
    const bool diffuse = dither != nullptr && dither->mode == DITHER_DIFFUSION && size != 0;
    std::uint8_t* luma = nullptr;
    if (diffuse) {
        luma = dither->begin_frame(static_cast<std::size_t>(width), static_cast<std::size_t>(rows));
        if (luma == nullptr) return malloc_failed(log);
    }
    const RowConverter convert(kernel, dither, threshold, luma, static_cast<std::size_t>(width));
    const std::uint64_t start = in.position();
    const std::uint64_t row_bytes = 3 * width;
    std::uint64_t whites = 0;
    std::uint64_t whole = 0;  // stored rows that the input supplied whole
    if (size != 0) {
        for (std::uint64_t s = 0; s < rows && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            if (in.at_end()) break;
            const std::uint64_t y = bitmap->top_down ? s : rows - 1 - s;
            std::uint8_t* out = data.get() + y * line;
            const std::uint8_t* px = nullptr;
            if (in.peek(static_cast<std::size_t>(row_bytes), &px) == row_bytes) {
                whites += convert(px, static_cast<std::size_t>(width), 0, y, out);
                in.consume(static_cast<std::size_t>(row_bytes));
                whole = s + 1;
                continue;
            }
            bool complete = false;
            const std::uint64_t n = row_chunked(
                in, bitmap, static_cast<std::size_t>(width),
                [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
                    return convert(p, n, done, y, out + done / 8);
                },
                &complete);
            if (complete) whole = s + 1;
            if (n == UINT64_MAX) return malloc_failed(log);
            whites += n;
        }
    }
    finish_frame(in, bitmap, start, info);
    if (diffuse) {
        // The rows that the input supplied whole; the others stay clear.
        const std::uint64_t first = bitmap->top_down ? 0 : rows - whole;
        whites = dither->diffuse(data.get(), static_cast<std::size_t>(line), kernel,
                                 static_cast<std::size_t>(first),
                                 static_cast<std::size_t>(first + whole));
    }
    mono->type = BITMAP_PBM;
    mono->size = static_cast<std::int32_t>(size);
    mono->width = static_cast<std::int32_t>(width);
    mono->height = static_cast<std::int32_t>(rows);
    mono->data = data.release();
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
                    std::uint8_t threshold, BmpRowKernel kernel, BmpReadInfo* info,
                    DitherState* dither) {
    FrameData data = bmp_new_frame_data(SEMI_FRAME_SIZE);
    if (data == nullptr) return malloc_failed(log);
    const std::uint64_t width = bitmap->header.f.width;
    const std::uint64_t rows = bitmap->rows;
    // Only the top-left 64 x 48 pixels have a place in the frame.
    const auto cols = static_cast<std::size_t>(std::min<std::uint64_t>(width, SEMI_WIDTH));
    const std::uint64_t kept = std::min<std::uint64_t>(rows, SEMI_HEIGHT);
    // The kept rows are stored rows [first, first + kept): the first ones of a
    // top-down image, the last ones of a bottom-up image.
    const std::uint64_t first = bitmap->top_down ? 0 : rows - kept;
    const bool diffuse =
        dither != nullptr && dither->mode == DITHER_DIFFUSION && cols != 0 && kept != 0;
    std::uint8_t* luma = nullptr;
    if (diffuse) {
        luma = dither->begin_frame(cols, static_cast<std::size_t>(kept));
        if (luma == nullptr) return malloc_failed(log);
    }
    const RowConverter convert(kernel, dither, threshold, luma, cols);
    const std::uint64_t start = in.position();
    std::uint64_t whites = 0;
    // The dots of each frame row, 8 to a byte, the first in bit 7.
    std::uint8_t bits[SEMI_HEIGHT][SEMI_WIDTH / 8] = {};
    std::uint64_t whole = 0;  // kept rows that the input supplied whole
    if (cols != 0) {
        std::uint8_t copy[3 * SEMI_WIDTH];
        for (std::uint64_t s = first; s < first + kept && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            const std::uint8_t* px = nullptr;
            if (in.peek(3 * cols, &px) == 3 * cols) {
                in.consume(3 * cols);
                whole = s - first + 1;
            } else {
                const std::size_t got = in.read(copy, 3 * cols);
                if (got == 0) break;
                std::memset(copy + got, 0, 3 * cols - got);
                if (got == 3 * cols) whole = s - first + 1;
                px = copy;
            }
            const auto y = static_cast<std::size_t>(bitmap->top_down ? s : rows - 1 - s);
            whites += convert(px, cols, 0, y, bits[y]);
        }
    }
    finish_frame(in, bitmap, start, info);
    if (diffuse) {
        // The rows that the input supplied whole; the others stay clear.
        const std::uint64_t top = bitmap->top_down ? 0 : kept - whole;
        whites = dither->diffuse(&bits[0][0], sizeof bits[0], kernel, static_cast<std::size_t>(top),
                                 static_cast<std::size_t>(top + whole));
    }
    // Two dots to a cell: dot x of frame row y goes to cell x / 2 of cell row
    // y / 3, bit 5 - 2 (y mod 3) - (x mod 2), the place that semi_map gives it.
    for (std::size_t y = 0; y < kept; ++y) {
        std::uint8_t* cells = data.get() + (y / 3) * 32;
        const auto shift = static_cast<unsigned>(4 - 2 * (y % 3));
        for (std::size_t j = 0; j < (cols + 7) / 8; ++j) {
            std::uint32_t v = kDotSpread.cells[bits[y][j]] << shift;
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
            std::uint32_t four;  // cells 4j .. 4j + 3, in memory order
            std::memcpy(&four, cells + 4 * j, 4);
            four |= v;
            std::memcpy(cells + 4 * j, &four, 4);
        }
    }
    semi->type = BITMAP_SEMI;
    semi->size = SEMI_FRAME_SIZE;
    semi->width = static_cast<std::int32_t>(width);
    semi->height = static_cast<std::int32_t>(rows);
    semi->data = data.release();
    semi->white = static_cast<float>(static_cast<double>(whites) / (SEMI_WIDTH * SEMI_HEIGHT));
    return R_NOERR;
}

}  // namespace
RESULT bmp_bmp2pbm(ByteReader& in, std::FILE* log, Monochrome* pbm, int threshold,
                   BmpRowKernel kernel, BmpReadInfo* info, DitherState* dither) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    return process_pbm(in, log, &bitmap, pbm, static_cast<std::uint8_t>(threshold & 0xFF), kernel,
                       info, dither);
}

RESULT bmp_bmp2semi(ByteReader& in, std::FILE* log, Monochrome* semi, int threshold,
                    BmpRowKernel kernel, BmpReadInfo* info, DitherState* dither) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    return process_semi(in, log, &bitmap, semi, static_cast<std::uint8_t>(threshold & 0xFF), kernel,
                        info, dither);
}

void bmp_free_bmp(Bitmap* bitmap) {
    if (bitmap != nullptr) bitmap->data.reset();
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
