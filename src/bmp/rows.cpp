#include "bmp/rows.h"

#include <algorithm>
#include <bit>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#include <immintrin.h>
#define REVIRUV_X86 1
#else
#define REVIRUV_X86 0
#endif

namespace {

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

bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

// Asked of the processor once; the answer never changes.
bool has_avx2() {
    static const bool avx2 = detect_avx2();
    return avx2;
}

#endif  // REVIRUV_X86

BmpRowKernel best_row_kernel() {
#if REVIRUV_X86
    return has_avx2() ? BMP_ROW_AVX2 : BMP_ROW_SSE2;
#else
    return BMP_ROW_PLAIN;
#endif
}

}  // namespace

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
    // Chosen once, on the first call (a thread-safe initialisation); never changed after.
    static const BmpRowKernel best = best_row_kernel();
    return best;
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

std::uint64_t bmp_mono_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                           unsigned limit, std::uint8_t* out) {
    switch (kernel) {
#if REVIRUV_X86
        case BMP_ROW_AVX2:
            if (has_avx2()) return mono_row_avx2(px, width, limit, out);
            break;
        case BMP_ROW_SSE2:
            return mono_row_sse2(px, width, limit, out);
#endif
        default:
            break;
    }
    return mono_row_plain(px, width, limit, out);
}
