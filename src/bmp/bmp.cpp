#include "bmp/bmp.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// ByteReader

ByteReader::~ByteReader() { std::free(buffer_); }

void ByteReader::attach(std::span<const std::uint8_t> bytes) {
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    file_ = nullptr;
    begin_ = bytes.data();
    cur_ = begin_;
    end_ = begin_ + bytes.size();
    base_ = 0;
    at_end_ = false;
    failed_ = false;
    file_done_ = true;  // nothing beyond the span
}

bool ByteReader::attach(std::FILE* file, std::size_t buffer_size) {
    if (buffer_size == 0) buffer_size = 1;
    if (buffer_ == nullptr || capacity_ != buffer_size) {
        std::free(buffer_);
        buffer_ = static_cast<std::uint8_t*>(std::malloc(buffer_size));
        capacity_ = buffer_ == nullptr ? 0 : buffer_size;
    }
    base_ = 0;
    at_end_ = false;
    failed_ = false;
    if (buffer_ == nullptr) {
        // Left as an empty memory reader: every request meets the end.
        file_ = nullptr;
        begin_ = cur_ = end_ = nullptr;
        file_done_ = true;
        return false;
    }
    file_ = file;
    begin_ = cur_ = end_ = buffer_;
    file_done_ = file == nullptr;
    return true;
}

std::size_t ByteReader::refill() {
    const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (file_ == nullptr || file_done_ || avail >= capacity_) return avail;
    base_ += static_cast<std::uint64_t>(cur_ - begin_);
    if (avail > 0 && cur_ != buffer_) std::memmove(buffer_, cur_, avail);
    begin_ = cur_ = buffer_;
    const std::size_t want = capacity_ - avail;
    const std::size_t got = std::fread(buffer_ + avail, 1, want, file_);
    end_ = buffer_ + avail + got;
    if (got < want) {
        // fread comes back short only at the end of the file or on an error.
        file_done_ = true;
        if (std::ferror(file_)) failed_ = true;
    }
    return avail + got;
}

int ByteReader::next_slow() {
    if (refill() > 0) return *cur_++;
    at_end_ = true;
    return -1;
}

std::size_t ByteReader::peek(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill();
    *data = cur_;
    return std::min(avail, n);
}

std::size_t ByteReader::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail > 0) {
            const std::size_t k = std::min(avail, n - done);
            std::memcpy(dst + done, cur_, k);
            cur_ += k;
            done += k;
            continue;
        }
        if (file_ == nullptr || file_done_) break;
        const std::size_t want = n - done;
        if (want >= capacity_) {
            // A request of a buffer or more goes straight into the caller's memory.
            base_ += static_cast<std::uint64_t>(cur_ - begin_);
            begin_ = cur_ = end_ = buffer_;
            const std::size_t got = std::fread(dst + done, 1, want, file_);
            base_ += got;
            done += got;
            if (got < want) {
                file_done_ = true;
                if (std::ferror(file_)) failed_ = true;
            }
            continue;
        }
        if (refill() == 0) break;
    }
    if (done < n) at_end_ = true;
    return done;
}

std::uint64_t ByteReader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail == 0) {
            if (refill() == 0) break;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n - done));
        cur_ += k;
        done += k;
    }
    if (done < n) at_end_ = true;
    return done;
}

// ---------------------------------------------------------------------------
// Semi-graphic dot table.

namespace {

// The dot in column x of dot row `row` (0 top, 2 bottom) of a cell row.
constexpr SemiPos semi_pos(int row, int x) {
    return SemiPos{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(5 - 2 * row - x % 2)};
}

}  // namespace

#define REVIRUV_SEMI_8(r, x)                                                                   \
    semi_pos(r, x), semi_pos(r, x + 1), semi_pos(r, x + 2), semi_pos(r, x + 3),                \
        semi_pos(r, x + 4), semi_pos(r, x + 5), semi_pos(r, x + 6), semi_pos(r, x + 7)
#define REVIRUV_SEMI_ROW(r)                                                                    \
    {REVIRUV_SEMI_8(r, 0),  REVIRUV_SEMI_8(r, 8),  REVIRUV_SEMI_8(r, 16), REVIRUV_SEMI_8(r, 24), \
     REVIRUV_SEMI_8(r, 32), REVIRUV_SEMI_8(r, 40), REVIRUV_SEMI_8(r, 48), REVIRUV_SEMI_8(r, 56)}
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

std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void decode_header(Header* h) {
    const std::uint8_t* b = h->buf;
    BitmapHeader& f = h->f;
    f.magic[0] = static_cast<char>(b[0]);
    f.magic[1] = static_cast<char>(b[1]);
    f.fsize = get_le32(b + 2);
    f.reserved1 = get_le16(b + 6);
    f.reserved2 = get_le16(b + 8);
    f.offset = get_le32(b + 10);
    f.isize = get_le32(b + 14);
    f.width = get_le32(b + 18);
    f.height = get_le32(b + 22);
    f.nplanes = get_le16(b + 26);
    f.depth = get_le16(b + 28);
    f.compression = get_le32(b + 30);
    f.size = get_le32(b + 34);
    f.hppm = get_le32(b + 38);
    f.vppm = get_le32(b + 42);
    f.palette = get_le32(b + 46);
    f.pindex = get_le32(b + 50);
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
    const std::uint64_t rows = static_cast<std::uint64_t>(sheight < 0 ? -static_cast<std::int64_t>(sheight)
                                                                      : static_cast<std::int64_t>(sheight));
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

// Converts `width` pixels (3 bytes each, blue first) into packed bits, the
// first pixel in bit 7 of out[0]; a pixel's bit is set when b + g + r > limit.
// Writes ceil(width / 8) bytes, the bits past the last pixel 0. Returns the
// count of bits set.
std::uint64_t mono_row(const std::uint8_t* px, std::size_t width, unsigned limit, std::uint8_t* out) {
    const std::size_t full = width / 8;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < full; ++i) {
        const std::uint8_t* p = px + 24 * i;
        unsigned byte = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned sum = unsigned{p[3 * k]} + p[3 * k + 1] + p[3 * k + 2];
            byte |= static_cast<unsigned>(sum > limit) << (7 - k);
        }
        out[i] = static_cast<std::uint8_t>(byte);
        count += static_cast<unsigned>(std::popcount(byte));
    }
    const std::size_t rest = width % 8;
    if (rest != 0) {
        const std::uint8_t* p = px + 24 * full;
        unsigned byte = 0;
        for (unsigned k = 0; k < rest; ++k) {
            const unsigned sum = unsigned{p[3 * k]} + p[3 * k + 1] + p[3 * k + 2];
            byte |= static_cast<unsigned>(sum > limit) << (7 - k);
        }
        out[full] = static_cast<std::uint8_t>(byte);
        count += static_cast<unsigned>(std::popcount(byte));
    }
    return count;
}

// b + g + r > limit is the same test as (b + g + r) / 3 > threshold.
unsigned brightness_limit(std::uint8_t threshold) { return 3u * threshold + 2u; }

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
std::uint64_t mono_row_chunked(ByteReader& in, Bitmap* bitmap, std::size_t width, unsigned limit,
                               std::uint8_t* out) {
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
        count += mono_row(bitmap->data, n, limit, out + done / 8);
        if (got < 3 * n) break;
    }
    return count;
}

RESULT process_pbm(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* mono, std::uint8_t threshold) {
    const std::uint64_t width = bitmap->header.f.width;
    const std::uint64_t rows = bitmap->rows;
    const std::uint64_t line = (width + 7) / 8;
    // The length check bounds line * rows below 2^31 (at most about 2^30, for width 1).
    const std::uint64_t size = line * rows;
    auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(std::max<std::uint64_t>(size, 1)), 1));
    if (data == nullptr) {
        say(log, "Error: malloc\n");
        return R_ERROR_MALLOC;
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
                whites += mono_row(px, static_cast<std::size_t>(width), limit, out);
                in.consume(static_cast<std::size_t>(row_bytes));
                continue;
            }
            const std::uint64_t n = mono_row_chunked(in, bitmap, static_cast<std::size_t>(width), limit, out);
            if (n == UINT64_MAX) {
                std::free(data);
                say(log, "Error: malloc\n");
                return R_ERROR_MALLOC;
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
    mono->white = size == 0 ? 0.0f
                            : static_cast<float>(static_cast<double>(whites) / static_cast<double>(size) / 8.0);
    return R_NOERR;
}

RESULT process_semi(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* semi, std::uint8_t threshold) {
    auto* data = static_cast<std::uint8_t*>(std::calloc(SEMI_FRAME_SIZE, 1));
    if (data == nullptr) {
        say(log, "Error: malloc\n");
        return R_ERROR_MALLOC;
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
        std::uint8_t px[3 * SEMI_WIDTH];
        for (std::uint64_t s = first; s < first + kept && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            const std::size_t got = in.read(px, 3 * cols);
            if (got == 0) break;
            if (got < 3 * cols) std::memset(px + got, 0, 3 * cols - got);
            const auto y = static_cast<unsigned>(bitmap->top_down ? s : rows - 1 - s);
            std::uint8_t* cells = data + (y / 3) * 32;
            const SemiPos* map = semi_map[y % 3];
            for (std::size_t x = 0; x < cols; ++x) {
                const unsigned sum = unsigned{px[3 * x]} + px[3 * x + 1] + px[3 * x + 2];
                if (sum > limit) {
                    cells[map[x].offset] = static_cast<std::uint8_t>(cells[map[x].offset] | (1u << map[x].bit));
                    ++whites;
                }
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

RESULT bmp_bmp2pbm(ByteReader& in, std::FILE* log, Monochrome* pbm, int threshold) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c = process_pbm(in, log, &bitmap, pbm, static_cast<std::uint8_t>(threshold & 0xFF));
    bmp_free_bmp(&bitmap);
    return c;
}

RESULT bmp_bmp2semi(ByteReader& in, std::FILE* log, Monochrome* semi, int threshold) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c = process_semi(in, log, &bitmap, semi, static_cast<std::uint8_t>(threshold & 0xFF));
    bmp_free_bmp(&bitmap);
    return c;
}

void bmp_free_bmp(Bitmap* bitmap) {
    if (bitmap != nullptr) std::free(bitmap->data);
}

void bmp_free_mono(Monochrome* mono) {
    if (mono != nullptr) std::free(mono->data);
}

RESULT bmp_write_raw(std::FILE* file, const Monochrome* mono) {
    if (file == nullptr || mono == nullptr) return R_BMP_WRITE_LESS;
    if (mono->size <= 0) return R_NOERR;
    const auto size = static_cast<std::size_t>(mono->size);
    if (std::fwrite(mono->data, 1, size, file) != size) return R_BMP_WRITE_LESS;
    return R_NOERR;
}

RESULT bmp_write_pbm(std::FILE* file, const Monochrome* mono) {
    if (file == nullptr || mono == nullptr) return R_BMP_WRITE_LESS;
    char head[32];
    const int n = std::snprintf(head, sizeof head, "P4\n%d %d\n", mono->width, mono->height);
    const auto len = static_cast<std::size_t>(n);
    if (std::fwrite(head, 1, len, file) != len) return R_BMP_WRITE_LESS;
    return bmp_write_raw(file, mono);
}

int bmp_is_valid(const Monochrome* mono) { return mono != nullptr && mono->type != BITMAP_INVALID ? 1 : 0; }
