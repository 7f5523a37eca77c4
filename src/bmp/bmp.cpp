#include "bmp/bmp.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bmp/dither.h"
#include "bmp/rows.h"

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>  // __fpending
#define REVIRUV_HAVE_FPENDING 1
#else
#define REVIRUV_HAVE_FPENDING 0
#endif

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#include <immintrin.h>
#define REVIRUV_X86 1
#else
#define REVIRUV_X86 0
#endif

// ---------------------------------------------------------------------------
// ByteReader

ByteReader::~ByteReader() {
    std::free(buffer_);
}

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

std::size_t ByteReader::fill(std::uint8_t* dst, std::size_t want, std::size_t need) {
    const int fd = fileno(file_);
    if (fd < 0) {
        // A stream without a descriptor (one in memory): the library reads it.
        const std::size_t got = std::fread(dst, 1, want, file_);
        if (got < want) {
            // fread comes back short only at the end of the file or on an error.
            file_done_ = true;
            if (std::ferror(file_)) failed_ = true;
        }
        return got;
    }
    // Straight from the descriptor: a file comes in blocks as large as asked
    // for, a pipe gives what it holds as soon as it holds `need` bytes, so a
    // frame is handed on when it arrives, not when a buffer's worth has.
    std::size_t got = 0;
    while (got < need) {
        const ssize_t n = ::read(fd, dst + got, want - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            file_done_ = true;
            if (n < 0) failed_ = true;
            break;
        }
    }
    return got;
}

std::size_t ByteReader::refill(std::size_t need) {
    const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (file_ == nullptr || file_done_ || avail >= capacity_ || avail >= need) return avail;
    base_ += static_cast<std::uint64_t>(cur_ - begin_);
    if (avail > 0 && cur_ != buffer_) std::memmove(buffer_, cur_, avail);
    begin_ = cur_ = buffer_;
    end_ = buffer_ + avail;
    need = std::min(need, capacity_);
    end_ += fill(buffer_ + avail, capacity_ - avail, need - avail);
    return static_cast<std::size_t>(end_ - cur_);
}

int ByteReader::next_slow() {
    if (refill(1) > 0) return *cur_++;
    at_end_ = true;
    return -1;
}

std::size_t ByteReader::peek(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill(n);
    *data = cur_;
    return std::min(avail, n);
}

std::size_t ByteReader::window(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill(n);
    *data = cur_;
    return avail;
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
            const std::size_t got = fill(dst + done, want, want);
            base_ += got;
            done += got;
            continue;
        }
        if (refill(want) == 0) break;
    }
    if (done < n) at_end_ = true;
    return done;
}

std::uint64_t ByteReader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail == 0) {
            if (refill(static_cast<std::size_t>(std::min<std::uint64_t>(n - done, capacity_))) == 0)
                break;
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

// ---------------------------------------------------------------------------
// Row kernels: `width` pixels (3 bytes each, blue first) into packed bits, the
// first pixel in bit 7 of out[0]; a pixel's bit is set when b + g + r > limit.
// Each writes ceil(width / 8) bytes, the bits past the last pixel 0, reads no
// byte past the row, and returns the count of bits set.

// The reference: a pixel at a time.
std::uint64_t mono_row_plain(const std::uint8_t* px, std::size_t width, unsigned limit,
                             std::uint8_t* out) {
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

#if REVIRUV_X86

// The largest limit that still matters (b + g + r is at most 765); it keeps
// the 16-bit signed compares of the vector kernels exact.
constexpr unsigned kLimitCap = 765;

// 16 pixels (48 bytes at p) into two output bytes (the first in the low 8
// bits of the result) with SSE2 alone. A round of byte interleaving sends
// byte k of the 48 to position 2k mod 47; after three rounds the vectors hold
// [blue | green] of the even pixels, [red of the even | blue of the odd],
// [green | red] of the odd pixels, 8 bytes each, in pixel order. Adds the
// pixels found bright to the 16-bit lanes of *count (2 at most a call).
inline unsigned mono16_sse2(const std::uint8_t* p, __m128i limit, __m128i* count) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    for (int round = 0; round < 3; ++round) {
        const __m128i t0 = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
        const __m128i t1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
        const __m128i t2 = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
        a = t0;
        b = t1;
        c = t2;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i even =
        _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero)),
                      _mm_unpacklo_epi8(b, zero));
    const __m128i odd =
        _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
                      _mm_unpackhi_epi8(c, zero));
    const __m128i bright_even = _mm_cmpgt_epi16(even, limit);
    const __m128i bright_odd = _mm_cmpgt_epi16(odd, limit);
    *count = _mm_sub_epi16(_mm_sub_epi16(*count, bright_even), bright_odd);
    // Even pixel 2k is bit 7 - 2 (k mod 4) of byte k / 4; odd pixel 2k + 1 the
    // bit below it. The bits of each 8-byte half are disjoint, so the half's
    // sum is its output byte.
    const __m128i bits =
        _mm_or_si128(_mm_and_si128(bright_even, _mm_set_epi16(2, 8, 0x20, 0x80, 2, 8, 0x20, 0x80)),
                     _mm_and_si128(bright_odd, _mm_set_epi16(1, 4, 0x10, 0x40, 1, 4, 0x10, 0x40)));
    const __m128i sums = _mm_sad_epu8(bits, zero);
    return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) |
           (static_cast<unsigned>(_mm_extract_epi16(sums, 4)) << 8);
}

// The sum of the eight 16-bit lanes.
inline std::uint64_t lanes_sum(__m128i v) {
    alignas(16) std::uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    std::uint64_t sum = 0;
    for (std::uint16_t lane : lanes) sum += lane;
    return sum;
}

std::uint64_t mono_row_sse2(const std::uint8_t* px, std::size_t width, unsigned limit,
                            std::uint8_t* out) {
    const __m128i lim = _mm_set1_epi16(static_cast<short>(std::min(limit, kLimitCap)));
    std::size_t x = 0;
    std::uint64_t count = 0;
    while (width - x >= 16) {
        // A lane gains at most 2 a step: sum them up before 32768 steps.
        const std::size_t steps = std::min<std::size_t>((width - x) / 16, 8192);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t i = 0; i < steps; ++i, x += 16) {
            const unsigned two = mono16_sse2(px + 3 * x, lim, &lanes);
            out[x / 8] = static_cast<std::uint8_t>(two);
            out[x / 8 + 1] = static_cast<std::uint8_t>(two >> 8);
        }
        count += lanes_sum(lanes);
    }
    if (x == width) return count;
    return count + mono_row_plain(px + 3 * x, width - x, limit, out + x / 8);
}

// Two 16-byte loads, one in each half of a 256-bit vector.
__attribute__((target("avx2"))) inline __m256i load_halves(const std::uint8_t* lo,
                                                           const std::uint8_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// 32 pixels (96 bytes) a step. Each 128-bit half works on 16 pixels: four
// loads of 4 pixels each, shuffled to b, g, r, 0 in reverse order, so that
// multiply-adding byte pairs and then adding word pairs gives the pixel sums
// in the order of the output bits, most significant first; the compares then
// pack into bytes whose sign bits are the output bits as they stand.
__attribute__((target("avx2,popcnt"))) std::uint64_t mono_row_avx2(const std::uint8_t* px,
                                                                   std::size_t width,
                                                                   unsigned limit,
                                                                   std::uint8_t* out) {
    // Slot q of a 4-pixel group takes pixel 3 - q, starting at byte 0 of the
    // load (at0) or at byte 4 (at4, for the last group, so that no load reads
    // past the 96 bytes).
    const __m256i at0 = _mm256_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1,  //
                                         9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
    const __m256i at4 =
        _mm256_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1,  //
                         13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i lim = _mm256_set1_epi16(static_cast<short>(std::min(limit, kLimitCap)));
    std::size_t x = 0;
    std::uint64_t count = 0;
    for (; width - x >= 32; x += 32) {
        const std::uint8_t* p = px + 3 * x;
        // Pixels 4-7 | 20-23, 0-3 | 16-19, 12-15 | 28-31, 8-11 | 24-27.
        const __m256i a =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 12, p + 60), at0), ones);
        const __m256i b =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p, p + 48), at0), ones);
        const __m256i c =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 32, p + 80), at4), ones);
        const __m256i d =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 24, p + 72), at0), ones);
        const __m256i first =
            _mm256_cmpgt_epi16(_mm256_hadd_epi16(a, b), lim);  // pixels 7..0 | 23..16
        const __m256i second =
            _mm256_cmpgt_epi16(_mm256_hadd_epi16(c, d), lim);  // pixels 15..8 | 31..24
        const auto mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(first, second)));
        out[x / 8] = static_cast<std::uint8_t>(mask);
        out[x / 8 + 1] = static_cast<std::uint8_t>(mask >> 8);
        out[x / 8 + 2] = static_cast<std::uint8_t>(mask >> 16);
        out[x / 8 + 3] = static_cast<std::uint8_t>(mask >> 24);
        count += static_cast<unsigned>(__builtin_popcount(mask));
    }
    if (x == width) return count;
    return count + mono_row_sse2(px + 3 * x, width - x, limit, out + x / 8);
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

#endif  // REVIRUV_X86

// The kernel the conversions use; -1 until first asked for.
int g_row_kernel = -1;

BmpRowKernel best_row_kernel() {
#if REVIRUV_X86
    return has_avx2() ? BMP_ROW_AVX2 : BMP_ROW_SSE2;
#else
    return BMP_ROW_PLAIN;
#endif
}

std::uint64_t run_row_kernel(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                             unsigned limit, std::uint8_t* out) {
    switch (kernel) {
#if REVIRUV_X86
        case BMP_ROW_AVX2:
            return mono_row_avx2(px, width, limit, out);
        case BMP_ROW_SSE2:
            return mono_row_sse2(px, width, limit, out);
#endif
        default:
            return mono_row_plain(px, width, limit, out);
    }
}

// The row conversion of the frame readers, with the kernel in use.
std::uint64_t mono_row(const std::uint8_t* px, std::size_t width, unsigned limit,
                       std::uint8_t* out) {
    if (g_row_kernel < 0) g_row_kernel = best_row_kernel();
    return run_row_kernel(static_cast<BmpRowKernel>(g_row_kernel), px, width, limit, out);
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
// bitmap's scratch: convert(px, n, done) takes n pixels that begin at pixel
// `done` of the row (a multiple of 8) and returns the count of bits set.
// Bytes the input did not supply read as 0. Returns the count of bits set, or
// UINT64_MAX when the scratch cannot be allocated.
template <class Convert>
std::uint64_t row_chunked(ByteReader& in, Bitmap* bitmap, std::size_t width, Convert convert) {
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
        count += convert(bitmap->data, n, done);
        if (got < 3 * n) break;
    }
    return count;
}

// Converts one row of `width` pixels at `px` that begin at pixel x0 (a
// multiple of 8) of frame row y into bits at `out` (the byte of pixel x0), in
// the run's mode: the threshold, the ordered map, or luminance for the
// diffusion (which sets no bit yet and returns 0).
struct RowConverter {
    const DitherState* dither;  // null: the threshold
    DitherMode mode;
    unsigned limit;          // threshold mode
    std::uint8_t threshold;  // ordered mode
    int shift;               // diffusion: 160 - threshold
    std::uint8_t* luma;      // diffusion: the frame's luminance rows
    std::size_t luma_width;  // diffusion: pixels a luminance row

    RowConverter(const DitherState* d, std::uint8_t t, std::uint8_t* l, std::size_t lw)
        : dither(d),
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
                return dither_ordered_row(dither->kernel, px, width, limits, out);
            }
            case DITHER_DIFFUSION:
                dither_luma_row(dither->kernel, px, width, shift, luma + y * luma_width + x0);
                return 0;
            default:
                return mono_row(px, width, limit, out);
        }
    }
};

RESULT process_pbm(ByteReader& in, std::FILE* log, Bitmap* bitmap, Monochrome* mono,
                   std::uint8_t threshold, DitherState* dither) {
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
        say(log, "Error: malloc\n");
        return R_ERROR_MALLOC;
    }
    const bool diffuse = dither != nullptr && dither->mode == DITHER_DIFFUSION && size != 0;
    std::uint8_t* luma = nullptr;
    if (diffuse) {
        luma = dither->begin_frame(static_cast<std::size_t>(width), static_cast<std::size_t>(rows));
        if (luma == nullptr) {
            std::free(data);
            say(log, "Error: malloc\n");
            return R_ERROR_MALLOC;
        }
    }
    const RowConverter convert(dither, threshold, luma, static_cast<std::size_t>(width));
    const std::uint64_t start = in.position();
    const std::uint64_t row_bytes = 3 * width;
    std::uint64_t whites = 0;
    std::uint64_t reached = 0;  // stored rows the input reached
    if (size != 0) {
        for (std::uint64_t s = 0; s < rows && !in.at_end(); ++s) {
            skip_to(in, start, s * bitmap->rwidth);
            if (in.at_end()) break;
            reached = s + 1;
            const std::uint64_t y = bitmap->top_down ? s : rows - 1 - s;
            std::uint8_t* out = data + y * line;
            const std::uint8_t* px = nullptr;
            if (in.peek(static_cast<std::size_t>(row_bytes), &px) == row_bytes) {
                whites += convert(px, static_cast<std::size_t>(width), 0, y, out);
                in.consume(static_cast<std::size_t>(row_bytes));
                continue;
            }
            const std::uint64_t n =
                row_chunked(in, bitmap, static_cast<std::size_t>(width),
                            [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
                                return convert(p, n, done, y, out + done / 8);
                            });
            if (n == UINT64_MAX) {
                std::free(data);
                say(log, "Error: malloc\n");
                return R_ERROR_MALLOC;
            }
            whites += n;
        }
    }
    skip_to(in, start, bitmap->length);
    if (diffuse) {
        // Rows the input did not reach are black.
        for (std::uint64_t s = reached; s < rows; ++s) {
            const std::uint64_t y = bitmap->top_down ? s : rows - 1 - s;
            std::memset(luma + y * width, 0, static_cast<std::size_t>(width));
        }
        whites = dither->diffuse(data, static_cast<std::size_t>(line));
    }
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
                    std::uint8_t threshold, DitherState* dither) {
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
    const bool diffuse =
        dither != nullptr && dither->mode == DITHER_DIFFUSION && cols != 0 && kept != 0;
    std::uint8_t* luma = nullptr;
    if (diffuse) {
        luma = dither->begin_frame(cols, static_cast<std::size_t>(kept));
        if (luma == nullptr) {
            std::free(data);
            say(log, "Error: malloc\n");
            return R_ERROR_MALLOC;
        }
        std::memset(luma, 0, cols * kept);  // rows the input does not reach are black
    }
    const RowConverter convert(dither, threshold, luma, cols);
    const std::uint64_t start = in.position();
    std::uint64_t whites = 0;
    // The dots of each frame row, 8 to a byte, the first in bit 7.
    std::uint8_t bits[SEMI_HEIGHT][SEMI_WIDTH / 8] = {};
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
            const auto y = static_cast<std::size_t>(bitmap->top_down ? s : rows - 1 - s);
            whites += convert(px, cols, 0, y, bits[y]);
        }
    }
    skip_to(in, start, bitmap->length);
    if (diffuse) whites = dither->diffuse(&bits[0][0], sizeof bits[0]);
    // Two dots to a cell: dot x of frame row y goes to cell x / 2 of cell row
    // y / 3, bit 5 - 2 (y mod 3) - (x mod 2), the place that semi_map gives it.
    for (std::size_t y = 0; y < kept; ++y) {
        std::uint8_t* cells = data + (y / 3) * 32;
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
    semi->data = data;
    semi->white = static_cast<float>(static_cast<double>(whites) / (SEMI_WIDTH * SEMI_HEIGHT));
    return R_NOERR;
}

}  // namespace

RESULT bmp_bmp2pbm(ByteReader& in, std::FILE* log, Monochrome* pbm, int threshold,
                   DitherState* dither) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c =
        process_pbm(in, log, &bitmap, pbm, static_cast<std::uint8_t>(threshold & 0xFF), dither);
    bmp_free_bmp(&bitmap);
    return c;
}

RESULT bmp_bmp2semi(ByteReader& in, std::FILE* log, Monochrome* semi, int threshold,
                    DitherState* dither) {
    Bitmap bitmap;
    const RESULT r = read_bmp(in, log, &bitmap);
    if (r != R_NOERR) return r;
    const RESULT c =
        process_semi(in, log, &bitmap, semi, static_cast<std::uint8_t>(threshold & 0xFF), dither);
    bmp_free_bmp(&bitmap);
    return c;
}

void bmp_free_bmp(Bitmap* bitmap) {
    if (bitmap != nullptr) std::free(bitmap->data);
}

void bmp_free_mono(Monochrome* mono) {
    if (mono != nullptr) std::free(mono->data);
}

namespace {

// Frames from this size on skip the stream's buffer when it holds nothing
// unwritten: one system call costs less than copying them into it.
constexpr std::size_t kDirectWrite = std::size_t{16} << 10;

// Writes `size` bytes to `file`; false when not all of them were written.
bool write_bytes(std::FILE* file, const std::uint8_t* data, std::size_t size) {
#if REVIRUV_HAVE_FPENDING
    const int fd =
        size >= kDirectWrite && __fpending(file) == 0 && !std::ferror(file) ? fileno(file) : -1;
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }
#endif
    return std::fwrite(data, 1, size, file) == size;
}

}  // namespace

RESULT bmp_write_raw(std::FILE* file, const Monochrome* mono) {
    if (file == nullptr || mono == nullptr) return R_BMP_WRITE_LESS;
    if (mono->size <= 0) return R_NOERR;
    const auto size = static_cast<std::size_t>(mono->size);
    if (!write_bytes(file, mono->data, size)) return R_BMP_WRITE_LESS;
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

int bmp_is_valid(const Monochrome* mono) {
    return mono != nullptr && mono->type != BITMAP_INVALID ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Row kernels, for the tests and the benchmarks.

bool bmp_row_kernel_available(BmpRowKernel kernel) {
    switch (kernel) {
        case BMP_ROW_PLAIN:
            return true;
#if REVIRUV_X86
        case BMP_ROW_SSE2:
            return true;
        case BMP_ROW_AVX2:
            return has_avx2();
#endif
        default:
            return false;
    }
}

BmpRowKernel bmp_row_kernel() {
    if (g_row_kernel < 0) g_row_kernel = best_row_kernel();
    return static_cast<BmpRowKernel>(g_row_kernel);
}

const char* bmp_row_kernel_name(BmpRowKernel kernel) {
    switch (kernel) {
        case BMP_ROW_PLAIN:
            return "plain";
        case BMP_ROW_SSE2:
            return "sse2";
        case BMP_ROW_AVX2:
            return "avx2";
    }
    return "?";
}

BmpRowKernel bmp_row_kernel_set(BmpRowKernel kernel) {
    const BmpRowKernel before = bmp_row_kernel();
    g_row_kernel = bmp_row_kernel_available(kernel) ? kernel : BMP_ROW_PLAIN;
    return before;
}

std::uint64_t bmp_mono_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                           unsigned limit, std::uint8_t* out) {
    if (!bmp_row_kernel_available(kernel)) kernel = BMP_ROW_PLAIN;
    return run_row_kernel(kernel, px, width, limit, out);
}
