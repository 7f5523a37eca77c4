#include "convert/rows.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "io/cpu.h"

namespace reviruv {

namespace {

// ---------------------------------------------------------------------------
// Row kernels: `width` pixels (3 bytes each, blue first) into packed bits, the
// first pixel in bit 7 of out[0]; the bit of a pixel with x % 8 == k is set
// when b + g + r > limits[k] (16-bit: every limit from 765 on sets nothing,
// every negative one sets all). Each writes ceil(width / 8) bytes, the bits
// past the last pixel 0, reads no byte past the row, and returns the count of
// bits set. The luminance kernels write (b + g + r) / 3 + shift, clamped to
// 0 .. 255, a byte a pixel.

// The references: a pixel at a time.
std::uint64_t ordered_row_plain(const std::uint8_t* px, std::size_t width,
                                const std::int16_t limits[8], std::uint8_t* out) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < (width + 7) / 8; ++i) {
        const std::size_t n = std::min<std::size_t>(8, width - 8 * i);
        const std::uint8_t* p = px + 24 * i;
        unsigned byte = 0;
        for (unsigned k = 0; k < n; ++k) {
            const int sum = int{p[3 * k]} + p[3 * k + 1] + p[3 * k + 2];
            byte |= static_cast<unsigned>(sum > limits[k]) << (7 - k);
        }
        out[i] = static_cast<std::uint8_t>(byte);
        count += static_cast<unsigned>(std::popcount(byte));
    }
    return count;
}

void luma_row_plain(const std::uint8_t* px, std::size_t width, int shift, std::uint8_t* out) {
    for (std::size_t x = 0; x < width; ++x) {
        const int v = (int{px[3 * x]} + px[3 * x + 1] + px[3 * x + 2]) / 3 + shift;
        out[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
}

void grey_row_plain(const std::uint8_t* grey, std::size_t width, std::uint8_t* bgr) {
    for (std::size_t x = 0; x < width; ++x) bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = grey[x];
}

#if REVIRUV_X86

// 16 pixels (48 bytes at p) deinterleaved with SSE2 alone: the 16-bit sums
// b + g + r of the even pixels (lane j: pixel 2j) into *even, of the odd
// pixels into *odd. A round of byte interleaving sends byte k of the 48 to
// position 2k mod 47; after three rounds the vectors hold [blue | green] of
// the even pixels, [red of the even | blue of the odd], [green | red] of the
// odd pixels, 8 bytes each, in pixel order.
inline void sums16_sse2(const std::uint8_t* p, __m128i* even, __m128i* odd) {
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
    *even = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero)),
                          _mm_unpacklo_epi8(b, zero));
    *odd = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
                         _mm_unpackhi_epi8(c, zero));
}

std::uint64_t ordered_row_sse2(const std::uint8_t* px, std::size_t width,
                               const std::int16_t limits[8], std::uint8_t* out) {
    const __m128i lim_even = _mm_setr_epi16(limits[0], limits[2], limits[4], limits[6], limits[0],
                                            limits[2], limits[4], limits[6]);
    const __m128i lim_odd = _mm_setr_epi16(limits[1], limits[3], limits[5], limits[7], limits[1],
                                           limits[3], limits[5], limits[7]);
    // Even pixel 2k is bit 7 - 2 (k mod 4) of byte k / 4; odd pixel 2k + 1 the
    // bit below it. The bits of each 8-byte half are disjoint, so the half's
    // sum is its output byte.
    const __m128i bit_even = _mm_set_epi16(2, 8, 0x20, 0x80, 2, 8, 0x20, 0x80);
    const __m128i bit_odd = _mm_set_epi16(1, 4, 0x10, 0x40, 1, 4, 0x10, 0x40);
    const __m128i zero = _mm_setzero_si128();
    std::size_t x = 0;
    std::uint64_t count = 0;
    while (width - x >= 16) {
        // A lane gains at most 2 a step: sum them up before 32768 steps.
        const std::size_t steps = std::min<std::size_t>((width - x) / 16, 8192);
        __m128i lanes = zero;
        for (std::size_t i = 0; i < steps; ++i, x += 16) {
            __m128i even;
            __m128i odd;
            sums16_sse2(px + 3 * x, &even, &odd);
            const __m128i set_even = _mm_cmpgt_epi16(even, lim_even);
            const __m128i set_odd = _mm_cmpgt_epi16(odd, lim_odd);
            lanes = _mm_sub_epi16(_mm_sub_epi16(lanes, set_even), set_odd);
            const __m128i bits =
                _mm_or_si128(_mm_and_si128(set_even, bit_even), _mm_and_si128(set_odd, bit_odd));
            const __m128i sums = _mm_sad_epu8(bits, zero);
            out[x / 8] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(sums));
            out[x / 8 + 1] = static_cast<std::uint8_t>(_mm_extract_epi16(sums, 4));
        }
        // The eight 16-bit lanes, summed.
        lanes = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
        alignas(16) std::int32_t four[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(four), lanes);
        count += static_cast<std::uint64_t>(four[0]) + static_cast<std::uint64_t>(four[1]) +
                 static_cast<std::uint64_t>(four[2]) + static_cast<std::uint64_t>(four[3]);
    }
    if (x == width) return count;
    return count + ordered_row_plain(px + 3 * x, width - x, limits, out + x / 8);
}

void luma_row_sse2(const std::uint8_t* px, std::size_t width, int shift, std::uint8_t* out) {
    // sum * 21846 >> 16 is sum / 3 for every sum up to 765.
    const __m128i third = _mm_set1_epi16(21846);
    const __m128i up = _mm_set1_epi8(static_cast<char>(std::max(shift, 0)));
    const __m128i down = _mm_set1_epi8(static_cast<char>(std::max(-shift, 0)));
    std::size_t x = 0;
    for (; width - x >= 16; x += 16) {
        __m128i even;
        __m128i odd;
        sums16_sse2(px + 3 * x, &even, &odd);
        even = _mm_mulhi_epu16(even, third);
        odd = _mm_mulhi_epu16(odd, third);
        const __m128i both = _mm_packus_epi16(even, odd);  // 8 even, then 8 odd
        __m128i v = _mm_unpacklo_epi8(both, _mm_unpackhi_epi64(both, both));
        v = _mm_subs_epu8(_mm_adds_epu8(v, up), down);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), v);
    }
    luma_row_plain(px + 3 * x, width - x, shift, out + x);
}

// Two 16-byte loads, one in each half of a 256-bit vector.
REVIRUV_AVX2 inline __m256i load_halves(const std::uint8_t* lo, const std::uint8_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// 32 pixels (96 bytes) a step. Each 128-bit half works on 16 pixels: four
// loads of 4 pixels each, shuffled to b, g, r, 0 in reverse order, so that
// multiply-adding byte pairs and then adding word pairs gives the pixel sums
// in the order of the output bits, most significant first: *first holds
// pixels 7..0 | 23..16, *second pixels 15..8 | 31..24.
REVIRUV_AVX2 inline void sums32_avx2(const std::uint8_t* p, __m256i* first, __m256i* second) {
    // Slot q of a 4-pixel group takes pixel 3 - q, starting at byte 0 of the
    // load (at0) or at byte 4 (at4, for the last group, so that no load reads
    // past the 96 bytes).
    const __m256i at0 = _mm256_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1,  //
                                         9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
    const __m256i at4 =
        _mm256_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1,  //
                         13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i a =
        _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 12, p + 60), at0), ones);
    const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p, p + 48), at0), ones);
    const __m256i c =
        _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 32, p + 80), at4), ones);
    const __m256i d =
        _mm256_maddubs_epi16(_mm256_shuffle_epi8(load_halves(p + 24, p + 72), at0), ones);
    *first = _mm256_hadd_epi16(a, b);
    *second = _mm256_hadd_epi16(c, d);
}

REVIRUV_HOT REVIRUV_AVX2 std::uint64_t ordered_row_avx2(const std::uint8_t* px, std::size_t width,
                                                        const std::int16_t limits[8],
                                                        std::uint8_t* out) {
    // Lane i of either vector is a pixel with x % 8 == 7 - i % 8.
    const __m256i lim = _mm256_setr_epi16(
        limits[7], limits[6], limits[5], limits[4], limits[3], limits[2], limits[1], limits[0],
        limits[7], limits[6], limits[5], limits[4], limits[3], limits[2], limits[1], limits[0]);
    std::size_t x = 0;
    std::uint64_t count = 0;
    for (; width - x >= 32; x += 32) {
        __m256i first;
        __m256i second;
        sums32_avx2(px + 3 * x, &first, &second);
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_packs_epi16(_mm256_cmpgt_epi16(first, lim), _mm256_cmpgt_epi16(second, lim))));
        std::memcpy(out + x / 8, &mask, 4);  // little-endian: byte k is pixels 8k .. 8k + 7
        count += static_cast<unsigned>(__builtin_popcount(mask));
    }
    if (x == width) return count;
    return count + ordered_row_sse2(px + 3 * x, width - x, limits, out + x / 8);
}

REVIRUV_AVX2 void luma_row_avx2(const std::uint8_t* px, std::size_t width, int shift,
                                std::uint8_t* out) {
    const __m256i third = _mm256_set1_epi16(21846);
    const __m256i up = _mm256_set1_epi8(static_cast<char>(std::max(shift, 0)));
    const __m256i down = _mm256_set1_epi8(static_cast<char>(std::max(-shift, 0)));
    // Bytes of packs(first, second) per half: pixels 7..0, 15..8; reversed
    // within each 8 they are in order.
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::size_t x = 0;
    for (; width - x >= 32; x += 32) {
        __m256i first;
        __m256i second;
        sums32_avx2(px + 3 * x, &first, &second);
        first = _mm256_mulhi_epu16(first, third);
        second = _mm256_mulhi_epu16(second, third);
        __m256i v = _mm256_shuffle_epi8(_mm256_packus_epi16(first, second), reverse);
        v = _mm256_subs_epu8(_mm256_adds_epu8(v, up), down);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), v);
    }
    if (x < width) luma_row_sse2(px + 3 * x, width - x, shift, out + x);
}

// 16 grey pixels a step: byte k of the 48 written is grey byte k / 3, in three
// shuffles of one load.
REVIRUV_AVX2 void grey_row_avx2(const std::uint8_t* grey, std::size_t width, std::uint8_t* bgr) {
    const __m128i thirds[3] = {
        _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
        _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15),
    };
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x));
        for (int k = 0; k < 3; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bgr + 3 * x + 16 * k),
                             _mm_shuffle_epi8(v, thirds[k]));
    }
    grey_row_plain(grey + x, width - x, bgr + 3 * x);
}
// SSE2 has no byte shuffle: its grey rows take the plain loop.
constexpr auto grey_row_sse2 = grey_row_plain;

#else
// Without the x86 vector units every kernel is the plain one.
constexpr auto ordered_row_sse2 = ordered_row_plain;
constexpr auto ordered_row_avx2 = ordered_row_plain;
constexpr auto luma_row_sse2 = luma_row_plain;
constexpr auto luma_row_avx2 = luma_row_plain;
constexpr auto grey_row_sse2 = grey_row_plain;
constexpr auto grey_row_avx2 = grey_row_plain;
#endif  // REVIRUV_X86

// Runs a row with the kernel asked for, or the plain one where the processor
// has not got it.
template <typename Row, typename... Args>
auto by_kernel([[maybe_unused]] BmpRowKernel kernel, Row plain, [[maybe_unused]] Row sse2,
               [[maybe_unused]] Row avx2, Args... args) {
#if REVIRUV_X86
    if (kernel == BMP_ROW_AVX2 && cpu_has_avx2()) return avx2(args...);
    if (kernel == BMP_ROW_SSE2) return sse2(args...);
#endif
    return plain(args...);
}

BmpRowKernel best_row_kernel() {
#if REVIRUV_X86
    return cpu_has_avx2() ? BMP_ROW_AVX2 : BMP_ROW_SSE2;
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
            return cpu_has_avx2();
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

std::uint64_t bmp_ordered_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                              const std::int16_t limits[8], std::uint8_t* out) {
    return by_kernel(kernel, ordered_row_plain, ordered_row_sse2, ordered_row_avx2, px, width,
                     limits, out);
}

BmpOrderedRow bmp_ordered_row_function([[maybe_unused]] BmpRowKernel kernel) {
#if REVIRUV_X86
    if (kernel == BMP_ROW_AVX2 && cpu_has_avx2()) return ordered_row_avx2;
    if (kernel == BMP_ROW_SSE2) return ordered_row_sse2;
#endif
    return ordered_row_plain;
}

std::uint64_t bmp_mono_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                           unsigned limit, std::uint8_t* out) {
    // From 765 (the largest b + g + r) on, no limit sets a bit.
    const auto capped = static_cast<std::int16_t>(std::min(limit, 765u));
    const std::int16_t limits[8] = {capped, capped, capped, capped, capped, capped, capped, capped};
    return bmp_ordered_row(kernel, px, width, limits, out);
}

void bmp_luma_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width, int shift,
                  std::uint8_t* out) {
    by_kernel(kernel, luma_row_plain, luma_row_sse2, luma_row_avx2, px, width, shift, out);
}

void bmp_grey_row(BmpRowKernel kernel, const std::uint8_t* grey, std::size_t width,
                  std::uint8_t* bgr) {
    by_kernel(kernel, grey_row_plain, grey_row_sse2, grey_row_avx2, grey, width, bgr);
}

}  // namespace reviruv
