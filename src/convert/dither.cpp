#include "convert/dither.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#include <immintrin.h>
#define REVIRUV_DITHER_X86 1
#else
#define REVIRUV_DITHER_X86 0
#endif

// 4 * bayer + 2, the classic recursive 8 x 8 order.
constinit const std::uint8_t dither_default_tone[256] = {
#include "convert/dither_tone.inc"
};

constinit const std::uint8_t dither_map[8][8] = {
    {2, 130, 34, 162, 10, 138, 42, 170},  {194, 66, 226, 98, 202, 74, 234, 106},
    {50, 178, 18, 146, 58, 186, 26, 154}, {242, 114, 210, 82, 250, 122, 218, 90},
    {14, 142, 46, 174, 6, 134, 38, 166},  {206, 78, 238, 110, 198, 70, 230, 102},
    {62, 190, 30, 158, 54, 182, 22, 150}, {254, 126, 222, 94, 246, 118, 214, 86},
};

namespace {

// Thresholds of a pixel that keeps its dot: above and below every value.
constexpr std::int16_t kKeepClear = 32000;
constexpr std::int16_t kKeepSet = -32768;

}  // namespace

void dither_ordered_limits(unsigned y, std::uint8_t threshold, std::int16_t limits[8]) {
    // v' > m, with v' = clamp(v + s) and 2 <= m <= 254, is v + s > m, that is
    // v > m - s, that is b + g + r > 3 (m - s) + 2.
    const int shift = 160 - int{threshold};
    for (unsigned k = 0; k < 8; ++k)
        limits[k] = static_cast<std::int16_t>(3 * (int{dither_map[y % 8][k]} - shift) + 2);
}

DiffusionTuning dither_default_tuning() {
    // Tuned with bench/quality.sh: every target there holds with some margin.
    return DiffusionTuning{1, 6, 192, 160, 10};
}

std::int16_t dither_diffusion_threshold(const DiffusionTuning& tuning, unsigned x, unsigned y,
                                        int v, bool have_prev, std::uint8_t* dot,
                                        std::uint8_t* ref) {
    if (have_prev && std::abs(v - int{*ref}) <= tuning.keep)
        return *dot != 0 ? kKeepSet : kKeepClear;  // the dot stays as it is
    *ref = static_cast<std::uint8_t>(v);
    int t = 16 * 128 + (((int{dither_map[y % 8][x % 8]} - 128) * tuning.bias) >> 4);
    if (have_prev) t += *dot != 0 ? -16 * tuning.lean : 16 * tuning.lean;
    return static_cast<std::int16_t>(t);
}

std::uint64_t dither_diffuse_row(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                 std::size_t width, unsigned y, bool have_prev,
                                 const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
                                 std::uint8_t* ref, std::uint8_t* out) {
    const int cap = 16 * tuning.error_cap;
    const int w7 = 7 * 256 * tuning.weight;
    const int w5 = 5 * 256 * tuning.weight;
    const int w3 = 3 * 256 * tuning.weight;
    const int w1 = 256 * tuning.weight;
    int right = 0;  // the error carried to the next pixel, sixteenths
    std::uint64_t count = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const int v = luma[x];
        const int t = dither_diffusion_threshold(tuning, static_cast<unsigned>(x), y, v, have_prev,
                                                 dots + x, ref + x);
        const int value = 16 * v + cur[x + 1] + right;
        const int dot = value > t ? 1 : 0;
        dots[x] = static_cast<std::uint8_t>(dot);
        out[x / 8] |= static_cast<std::uint8_t>(dot << (7 - x % 8));
        count += static_cast<unsigned>(dot);
        const int err = std::clamp(value - dot * 16 * 255, -cap, cap);
        right = (err * w7) >> 16;
        next[x] = static_cast<std::int16_t>(next[x] + ((err * w3) >> 16));
        next[x + 1] = static_cast<std::int16_t>(next[x + 1] + ((err * w5) >> 16));
        next[x + 2] = static_cast<std::int16_t>(next[x + 2] + ((err * w1) >> 16));
    }
    return count;
}

namespace {

// The vector diffusion works on bands of rows at once, a row a 16-bit lane,
// as a wavefront: at step t lane k takes pixel t - 2k of row y0 + k, so that
// the pixels above it that send it error (x - 1, x and x + 1 of row y0 + k -
// 1) were done one, two and three steps before. Each lane runs the plain
// loop's arithmetic exactly; lane 0 takes the error from the row above the
// band through its row's base values. The SSE2 kernel's band is kLanes rows,
// two 8-lane vectors; the AVX2 kernel's kWide rows, two 16-lane vectors.
[[maybe_unused]] constexpr std::size_t kLanes = 16;
constexpr std::size_t kWide = 32;
constexpr std::size_t kPad = 64;  // room before a row for the wavefront's lag (2 * 31)
[[maybe_unused]] constexpr std::int16_t kInvalid = 32767;  // threshold of a place outside the frame

// Scratch of a band of `lanes` rows, in 16-bit units: base and threshold rows
// (lanes each, kPad + steps + 8), the skewed base and threshold (steps *
// lanes each), the dot masks (2 * steps) and the last lane's errors (steps +
// 8).
std::size_t band_steps(std::size_t width, std::size_t lanes) {
    return (width + 2 * (lanes - 1) + 7) / 8 * 8;
}
std::size_t band_row(std::size_t width, std::size_t lanes) {
    return kPad + band_steps(width, lanes) + 8;
}
std::size_t band_units(std::size_t width, std::size_t lanes) {
    return 2 * lanes * band_row(width, lanes) + 2 * lanes * band_steps(width, lanes) +
           3 * band_steps(width, lanes) + 8;
}

#if REVIRUV_DITHER_X86

// Lane k of the result is lane k - 1 of (lo, hi); lane 0 is 0.
inline void lanes_up(__m128i lo, __m128i hi, __m128i* up_lo, __m128i* up_hi) {
    *up_lo = _mm_slli_si128(lo, 2);
    *up_hi = _mm_or_si128(_mm_slli_si128(hi, 2), _mm_srli_si128(lo, 14));
}

// The padding of a band's rows: places that set no dot and pass no error.
void band_clear(std::size_t width, std::size_t lanes, std::int16_t* scratch) {
    const std::size_t row = band_row(width, lanes);
    for (std::size_t i = 0; i < lanes * row; ++i) {
        scratch[i] = 0;
        scratch[lanes * row + i] = kInvalid;
    }
}

// Rows r .. r + 7 at `src` (`stride` apart), 8 values each, to 8 vectors of
// 8 at `dst` (`lanes` apart): dst[i * lanes + r] = src[r * stride + i - 2r].
// The lag of 2 places a row is in the addresses: row r starts 2r earlier.
void transpose8(const std::int16_t* src, std::size_t stride, std::int16_t* dst, std::size_t lanes) {
    __m128i r[8];
    for (std::size_t i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * stride - 2 * i));
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                          _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                          _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                          _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
    for (std::size_t i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * lanes), c[i]);
}

// The scalar tail of the two below: pixels x0 .. width - 1.
void thresholds_plain(const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t x0,
                      std::size_t width, unsigned y, bool have_prev, std::uint8_t* dots,
                      std::uint8_t* ref, const std::int16_t* down, std::int16_t* base,
                      std::int16_t* thr) {
    for (std::size_t x = x0; x < width; ++x) {
        const int v = luma[x];
        thr[x] = dither_diffusion_threshold(tuning, static_cast<unsigned>(x), y, v, have_prev,
                                            dots + x, ref + x);
        base[x] = static_cast<std::int16_t>(16 * v + (down != nullptr ? down[x] : 0));
    }
}

// The scalar tail of unskew_sse2 and unskew_avx2.
std::uint64_t unskew_plain(const std::uint16_t* m, std::size_t k, std::size_t x0, std::size_t width,
                           std::uint8_t* dots, std::uint8_t* out) {
    std::uint64_t count = 0;
    for (std::size_t x = x0; x < width; ++x) {
        const unsigned dot = (m[x] >> k) & 1u;
        dots[x] = static_cast<std::uint8_t>(dot);
        out[x / 8] |= static_cast<std::uint8_t>(dot << (7 - x % 8));
        count += dot;
    }
    return count;
}

// dither_diffusion_threshold for a row, 8 pixels at a time, and the base
// values 16 v (+ down[x] when `down` is not null).
void thresholds_sse2(const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t width,
                     unsigned y, bool have_prev, std::uint8_t* dots, std::uint8_t* ref,
                     const std::int16_t* down, std::int16_t* base, std::int16_t* thr) {
    alignas(16) std::int16_t bias[8];
    for (unsigned k = 0; k < 8; ++k)
        bias[k] = static_cast<std::int16_t>(
            16 * 128 + (((int{dither_map[y % 8][k]} - 128) * tuning.bias) >> 4));
    const __m128i bias_v = _mm_load_si128(reinterpret_cast<const __m128i*>(bias));
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi16(static_cast<short>(have_prev ? tuning.keep : -1));
    const __m128i lean = _mm_set1_epi16(static_cast<short>(have_prev ? 16 * tuning.lean : 0));
    const __m128i keep_set = _mm_set1_epi16(kKeepSet);
    const __m128i keep_clear = _mm_set1_epi16(kKeepClear);
    std::size_t x = 0;
    for (; width - x >= 8; x += 8) {
        const __m128i v =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)), zero);
        const __m128i r =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref + x)), zero);
        const __m128i set = _mm_cmpgt_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dots + x)), zero),
            zero);
        // Kept: |v - r| <= keep (never when keep is -1, without a previous frame).
        const __m128i kept =
            _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(_mm_sub_epi16(v, r), keep),
                                          _mm_cmpgt_epi16(_mm_sub_epi16(r, v), keep)),
                             _mm_cmpgt_epi16(keep, _mm_set1_epi16(-1)));
        // Decided anew: the map's threshold, leaning toward the dot it had.
        const __m128i leaned = _mm_add_epi16(
            bias_v, _mm_sub_epi16(lean, _mm_and_si128(set, _mm_add_epi16(lean, lean))));
        const __m128i held =
            _mm_or_si128(_mm_and_si128(set, keep_set), _mm_andnot_si128(set, keep_clear));
        const __m128i t = _mm_or_si128(_mm_and_si128(kept, held), _mm_andnot_si128(kept, leaned));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(thr + x), t);
        const __m128i nr = _mm_or_si128(_mm_and_si128(kept, r), _mm_andnot_si128(kept, v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(ref + x), _mm_packus_epi16(nr, nr));
        __m128i b = _mm_slli_epi16(v, 4);
        if (down != nullptr)
            b = _mm_add_epi16(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + x), b);
    }
    thresholds_plain(tuning, luma, x, width, y, have_prev, dots, ref, down, base, thr);
}

// 16 bytes at p as 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i load16_avx2(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) void thresholds_avx2(const DiffusionTuning& tuning,
                                                     const std::uint8_t* luma, std::size_t width,
                                                     unsigned y, bool have_prev, std::uint8_t* dots,
                                                     std::uint8_t* ref, const std::int16_t* down,
                                                     std::int16_t* base, std::int16_t* thr) {
    alignas(32) std::int16_t bias[16];
    for (unsigned k = 0; k < 16; ++k)
        bias[k] = static_cast<std::int16_t>(
            16 * 128 + (((int{dither_map[y % 8][k % 8]} - 128) * tuning.bias) >> 4));
    const __m256i bias_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(have_prev ? tuning.keep : -1));
    const __m256i lean = _mm256_set1_epi16(static_cast<short>(have_prev ? 16 * tuning.lean : 0));
    const __m256i keep_set = _mm256_set1_epi16(kKeepSet);
    const __m256i keep_clear = _mm256_set1_epi16(kKeepClear);
    const __m256i any = _mm256_cmpgt_epi16(keep, _mm256_set1_epi16(-1));
    std::size_t x = 0;
    for (; width - x >= 16; x += 16) {
        const __m256i v = load16_avx2(luma + x);
        const __m256i r = load16_avx2(ref + x);
        const __m256i set = _mm256_cmpgt_epi16(load16_avx2(dots + x), zero);
        const __m256i kept =
            _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi16(_mm256_sub_epi16(v, r), keep),
                                                _mm256_cmpgt_epi16(_mm256_sub_epi16(r, v), keep)),
                                any);
        const __m256i leaned = _mm256_add_epi16(
            bias_v, _mm256_sub_epi16(lean, _mm256_and_si256(set, _mm256_add_epi16(lean, lean))));
        const __m256i held = _mm256_blendv_epi8(keep_clear, keep_set, set);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(thr + x),
                            _mm256_blendv_epi8(leaned, held, kept));
        const __m256i nr = _mm256_blendv_epi8(v, r, kept);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(ref + x),
            _mm_packus_epi16(_mm256_castsi256_si128(nr), _mm256_extracti128_si256(nr, 1)));
        __m256i b = _mm256_slli_epi16(v, 4);
        if (down != nullptr)
            b = _mm256_add_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + x), b);
    }
    thresholds_plain(tuning, luma, x, width, y, have_prev, dots, ref, down, base, thr);
}

// Lane k of the dot masks (starting at the lane's first step) back to a row:
// its dots as bytes at `dots` and as bits at `out`. Returns the count set.
std::uint64_t unskew_sse2(const std::uint16_t* m, std::size_t k, std::size_t width,
                          std::uint8_t* dots, std::uint8_t* out) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t count = 0;
    std::size_t x = 0;
    for (; width - x >= 8; x += 8) {
        const __m128i d = _mm_and_si128(
            _mm_srl_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x)), shift), one);
        const __m128i packed = _mm_packus_epi16(d, zero);
        const auto bytes = static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed));
        std::memcpy(dots + x, &bytes, 8);
        // Byte i (0 or 1) to bit 7 - i.
        out[x / 8] = static_cast<std::uint8_t>((bytes * 0x8040201008040201u) >> 56);
        count += static_cast<unsigned>(_mm_cvtsi128_si32(_mm_sad_epu8(packed, zero)));
    }
    return count + unskew_plain(m, k, x, width, dots, out);
}

__attribute__((target("avx2,popcnt"))) std::uint64_t unskew_avx2(const std::uint16_t* m,
                                                                 std::size_t k, std::size_t width,
                                                                 std::uint8_t* dots,
                                                                 std::uint8_t* out) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(15 - k));
    const __m128i one = _mm_set1_epi8(1);
    // Pixel order reversed within each 8, so that the sign bits read as the
    // output bytes, the first pixel in bit 7.
    const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::uint64_t count = 0;
    std::size_t x = 0;
    for (; width - x >= 16; x += 16) {
        // Bit k of each mask to the sign bit, then to bytes 0 or -1.
        const __m256i d =
            _mm256_sll_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + x)), shift);
        const __m128i packed =
            _mm_packs_epi16(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
        const __m128i set = _mm_cmplt_epi8(packed, _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dots + x), _mm_and_si128(set, one));
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_shuffle_epi8(set, reverse)));
        out[x / 8] = static_cast<std::uint8_t>(bits);
        out[x / 8 + 1] = static_cast<std::uint8_t>(bits >> 8);
        count += static_cast<unsigned>(__builtin_popcount(bits));
    }
    return count + unskew_plain(m, k, x, width, dots, out);
}

// The error that the last row of a band sends to the row below: entry i of
// `next` (pixel i - 1) takes p3 of pixel i - 1, p5 of pixel i - 2 and p1 of
// pixel i - 3, with c[x] the clamped error of the last row's pixel x (c[-2],
// c[-1] and c[width] .. c[width + 7] readable, 0 outside the row).
void band_error(const DiffusionTuning& tuning, const std::int16_t* c, std::size_t width,
                std::int16_t* next) {
    const __m128i w5 = _mm_set1_epi16(static_cast<short>(5 * 256 * tuning.weight));
    const __m128i w3 = _mm_set1_epi16(static_cast<short>(3 * 256 * tuning.weight));
    const __m128i w1 = _mm_set1_epi16(static_cast<short>(256 * tuning.weight));
    std::size_t i = 0;
    for (; width + 2 - i >= 8; i += 8) {
        const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        const __m128i a5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i - 1));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i - 2));
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(a3, w3), _mm_mulhi_epi16(a5, w5)),
                          _mm_mulhi_epi16(a1, w1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next + i), sum);
    }
    const int m3 = 3 * 256 * tuning.weight;
    const int m5 = 5 * 256 * tuning.weight;
    const int m1 = 256 * tuning.weight;
    for (; i < width + 2; ++i) {
        const std::int16_t* e = c + i;
        next[i] = static_cast<std::int16_t>(((e[0] * m3) >> 16) + ((e[-1] * m5) >> 16) +
                                            ((e[-2] * m1) >> 16));
    }
}

// transpose8 for 16 values a row with AVX2: each half of a vector does 8 of
// them, so dst[i * lanes + r] = src[r * stride + i - 2r] for i < 16.
__attribute__((target("avx2"))) void transpose16_avx2(const std::int16_t* src, std::size_t stride,
                                                      std::int16_t* dst, std::size_t lanes) {
    __m256i r[8];
    for (std::size_t i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * stride - 2 * i));
    const __m256i a0 = _mm256_unpacklo_epi16(r[0], r[1]), a1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(r[2], r[3]), a3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(r[4], r[5]), a5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(r[6], r[7]), a7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    const __m256i c[8] = {_mm256_unpacklo_epi64(b0, b4), _mm256_unpackhi_epi64(b0, b4),
                          _mm256_unpacklo_epi64(b1, b5), _mm256_unpackhi_epi64(b1, b5),
                          _mm256_unpacklo_epi64(b2, b6), _mm256_unpackhi_epi64(b2, b6),
                          _mm256_unpacklo_epi64(b3, b7), _mm256_unpackhi_epi64(b3, b7)};
    for (std::size_t i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * lanes), _mm256_castsi256_si128(c[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (i + 8) * lanes),
                         _mm256_extracti128_si256(c[i], 1));
    }
}

// Diffuses the rows y0 .. y0 + n - 1 (n <= kLanes) of the frame. `cur` holds
// the error from row y0 - 1 (index x + 1 for pixel x); when n == kLanes,
// `next` receives the error of the band's last row for the band below.
std::uint64_t diffuse_band_sse2(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                std::size_t width, std::size_t y0, std::size_t n, bool have_prev,
                                const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
                                std::uint8_t* ref, std::uint8_t* out, std::size_t line,
                                std::int16_t* scratch, bool avx2) {
    const std::size_t row = band_row(width, kLanes);
    const std::size_t steps = band_steps(width, kLanes);
    std::int16_t* base = scratch;
    std::int16_t* thr = base + kLanes * row;
    std::int16_t* sbase = thr + kLanes * row;
    std::int16_t* sthr = sbase + kLanes * steps;
    auto* masks = reinterpret_cast<std::uint16_t*>(sthr + kLanes * steps);
    std::int16_t* last = reinterpret_cast<std::int16_t*>(masks + steps);

    // Base values and thresholds of each row; the padding around them (set
    // by band_clear) holds places that set no dot and pass no error.
    for (std::size_t k = 0; k < kLanes; ++k) {
        std::int16_t* b = base + k * row + kPad;
        std::int16_t* t = thr + k * row + kPad;
        if (k >= n) {
            for (std::size_t x = 0; x < width; ++x) {
                b[x] = 0;
                t[x] = kInvalid;
            }
            continue;
        }
        const std::size_t at = (y0 + k) * width;
        (avx2 ? thresholds_avx2 : thresholds_sse2)(
            tuning, luma + at, width, static_cast<unsigned>(y0 + k), have_prev, dots + at, ref + at,
            k == 0 ? cur + 1 : nullptr, b, t);
    }
    // Skewed: step t, lane k is pixel t - 2k of lane k's row; 8 x 8 transposes.
    for (std::size_t t0 = 0; t0 < steps; t0 += 8)
        for (std::size_t half = 0; half < kLanes; half += 8) {
            transpose8(base + half * row + kPad + t0 - 2 * half, row, sbase + t0 * kLanes + half,
                       kLanes);
            transpose8(thr + half * row + kPad + t0 - 2 * half, row, sthr + t0 * kLanes + half,
                       kLanes);
        }

    const __m128i cap = _mm_set1_epi16(static_cast<short>(16 * tuning.error_cap));
    const __m128i ncap = _mm_set1_epi16(static_cast<short>(-16 * tuning.error_cap));
    const __m128i full = _mm_set1_epi16(16 * 255);
    const __m128i invalid = _mm_set1_epi16(kInvalid);
    const __m128i w7 = _mm_set1_epi16(static_cast<short>(7 * 256 * tuning.weight));
    const __m128i w5 = _mm_set1_epi16(static_cast<short>(5 * 256 * tuning.weight));
    const __m128i w3 = _mm_set1_epi16(static_cast<short>(3 * 256 * tuning.weight));
    const __m128i w1 = _mm_set1_epi16(static_cast<short>(256 * tuning.weight));
    // Per half of the band: the error carried right; the error sent down
    // that the next step takes (p3 of this step, p5 of the last, p1 of the
    // one before, each from the lane above), the part of it for the step after
    // (p5 of this step and p1 of the last), and p1 of this step.
    __m128i right_lo = _mm_setzero_si128(), right_hi = right_lo;
    __m128i down_lo = right_lo, down_hi = right_lo;
    __m128i later_lo = right_lo, later_hi = right_lo;
    __m128i p1_lo = right_lo, p1_hi = right_lo;
    for (std::size_t t = 0; t < steps; ++t) {
        __m128i in_lo;
        __m128i in_hi;
        lanes_up(down_lo, down_hi, &in_lo, &in_hi);
        const auto* sb = reinterpret_cast<const __m128i*>(sbase + t * kLanes);
        const auto* st = reinterpret_cast<const __m128i*>(sthr + t * kLanes);
        const __m128i t_lo = _mm_loadu_si128(st);
        const __m128i t_hi = _mm_loadu_si128(st + 1);
        const __m128i v_lo = _mm_add_epi16(_mm_add_epi16(_mm_loadu_si128(sb), in_lo), right_lo);
        const __m128i v_hi = _mm_add_epi16(_mm_add_epi16(_mm_loadu_si128(sb + 1), in_hi), right_hi);
        const __m128i dot_lo = _mm_cmpgt_epi16(v_lo, t_lo);
        const __m128i dot_hi = _mm_cmpgt_epi16(v_hi, t_hi);
        __m128i c_lo = _mm_sub_epi16(v_lo, _mm_and_si128(dot_lo, full));
        __m128i c_hi = _mm_sub_epi16(v_hi, _mm_and_si128(dot_hi, full));
        c_lo = _mm_andnot_si128(_mm_cmpeq_epi16(t_lo, invalid),
                                _mm_min_epi16(_mm_max_epi16(c_lo, ncap), cap));
        c_hi = _mm_andnot_si128(_mm_cmpeq_epi16(t_hi, invalid),
                                _mm_min_epi16(_mm_max_epi16(c_hi, ncap), cap));
        right_lo = _mm_mulhi_epi16(c_lo, w7);
        right_hi = _mm_mulhi_epi16(c_hi, w7);
        down_lo = _mm_add_epi16(_mm_mulhi_epi16(c_lo, w3), later_lo);
        down_hi = _mm_add_epi16(_mm_mulhi_epi16(c_hi, w3), later_hi);
        later_lo = _mm_add_epi16(_mm_mulhi_epi16(c_lo, w5), p1_lo);
        later_hi = _mm_add_epi16(_mm_mulhi_epi16(c_hi, w5), p1_hi);
        p1_lo = _mm_mulhi_epi16(c_lo, w1);
        p1_hi = _mm_mulhi_epi16(c_hi, w1);
        masks[t] = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(dot_lo, dot_hi)));
        last[t] = static_cast<std::int16_t>(_mm_extract_epi16(c_hi, 7));
    }
    for (std::size_t t = steps; t < steps + 8; ++t) last[t] = 0;

    // Back to rows.
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (y0 + k) * width;
        count += avx2 ? unskew_avx2(masks + 2 * k, k, width, dots + at, out + (y0 + k) * line)
                      : unskew_sse2(masks + 2 * k, k, width, dots + at, out + (y0 + k) * line);
    }
    if (n == kLanes) band_error(tuning, last + 2 * (kLanes - 1), width, next);
    return count;
}

// The same with AVX2 on a band of kWide rows. A step's 32 values are two
// vectors: `a` holds rows 0 .. 7 in its low half and 16 .. 23 in its high
// half, `b` rows 8 .. 15 and 24 .. 31, so that the lane above each lane is
// in the same half of the other vector, except for row 16's.
__attribute__((target("avx2,popcnt"))) std::uint64_t diffuse_band_avx2(
    const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t width, std::size_t y0,
    std::size_t n, bool have_prev, const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
    std::uint8_t* ref, std::uint8_t* out, std::size_t line, std::int16_t* scratch) {
    const std::size_t row = band_row(width, kWide);
    const std::size_t steps = band_steps(width, kWide);
    std::int16_t* base = scratch;
    std::int16_t* thr = base + kWide * row;
    std::int16_t* sbase = thr + kWide * row;
    std::int16_t* sthr = sbase + kWide * steps;
    auto* masks = reinterpret_cast<std::uint16_t*>(sthr + kWide * steps);  // rows 0 .. 15
    std::uint16_t* masks_hi = masks + steps;                               // rows 16 .. 31
    std::int16_t* last = reinterpret_cast<std::int16_t*>(masks_hi + steps);

    for (std::size_t k = 0; k < kWide; ++k) {
        std::int16_t* b = base + k * row + kPad;
        std::int16_t* t = thr + k * row + kPad;
        if (k >= n) {
            for (std::size_t x = 0; x < width; ++x) {
                b[x] = 0;
                t[x] = kInvalid;
            }
            continue;
        }
        const std::size_t at = (y0 + k) * width;
        thresholds_avx2(tuning, luma + at, width, static_cast<unsigned>(y0 + k), have_prev,
                        dots + at, ref + at, k == 0 ? cur + 1 : nullptr, b, t);
    }
    // Skewed, each group of 8 rows to its place among a step's 32 values.
    constexpr std::size_t place[4] = {0, 16, 8, 24};
    std::size_t t0 = 0;
    for (; steps - t0 >= 16; t0 += 16)
        for (std::size_t g = 0; g < 4; ++g) {
            transpose16_avx2(base + 8 * g * row + kPad + t0 - 16 * g, row,
                             sbase + t0 * kWide + place[g], kWide);
            transpose16_avx2(thr + 8 * g * row + kPad + t0 - 16 * g, row,
                             sthr + t0 * kWide + place[g], kWide);
        }
    if (t0 < steps)  // steps is a multiple of 8
        for (std::size_t g = 0; g < 4; ++g) {
            transpose8(base + 8 * g * row + kPad + t0 - 16 * g, row, sbase + t0 * kWide + place[g],
                       kWide);
            transpose8(thr + 8 * g * row + kPad + t0 - 16 * g, row, sthr + t0 * kWide + place[g],
                       kWide);
        }

    const __m256i cap = _mm256_set1_epi16(static_cast<short>(16 * tuning.error_cap));
    const __m256i ncap = _mm256_set1_epi16(static_cast<short>(-16 * tuning.error_cap));
    const __m256i full = _mm256_set1_epi16(16 * 255);
    const __m256i invalid = _mm256_set1_epi16(kInvalid);
    const __m256i w7 = _mm256_set1_epi16(static_cast<short>(7 * 256 * tuning.weight));
    const __m256i w5 = _mm256_set1_epi16(static_cast<short>(5 * 256 * tuning.weight));
    const __m256i w3 = _mm256_set1_epi16(static_cast<short>(3 * 256 * tuning.weight));
    const __m256i w1 = _mm256_set1_epi16(static_cast<short>(256 * tuning.weight));
    // As in the SSE2 kernel: the error carried right, the error sent down that
    // the next step takes, the part of it for the step after, p1 of this step.
    __m256i right_a = _mm256_setzero_si256(), right_b = right_a;
    __m256i down_a = right_a, down_b = right_a;
    __m256i later_a = right_a, later_b = right_a;
    __m256i p1_a = right_a, p1_b = right_a;
    for (std::size_t t = 0; t < steps; ++t) {
        // Lane k takes lane k - 1: row 16 takes row 15 from the low half of b.
        const __m256i in_a =
            _mm256_alignr_epi8(down_a, _mm256_permute2x128_si256(down_b, down_b, 0x08), 14);
        const __m256i in_b = _mm256_alignr_epi8(down_b, down_a, 14);
        const auto* sb = reinterpret_cast<const __m256i*>(sbase + t * kWide);
        const auto* st = reinterpret_cast<const __m256i*>(sthr + t * kWide);
        const __m256i t_a = _mm256_loadu_si256(st);
        const __m256i t_b = _mm256_loadu_si256(st + 1);
        const __m256i v_a =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_loadu_si256(sb), right_a), in_a);
        const __m256i v_b =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_loadu_si256(sb + 1), right_b), in_b);
        const __m256i dot_a = _mm256_cmpgt_epi16(v_a, t_a);
        const __m256i dot_b = _mm256_cmpgt_epi16(v_b, t_b);
        // The clamped error of either outcome, then the one that happened.
        const __m256i clear_a = _mm256_min_epi16(_mm256_max_epi16(v_a, ncap), cap);
        const __m256i clear_b = _mm256_min_epi16(_mm256_max_epi16(v_b, ncap), cap);
        const __m256i set_a =
            _mm256_min_epi16(_mm256_max_epi16(_mm256_sub_epi16(v_a, full), ncap), cap);
        const __m256i set_b =
            _mm256_min_epi16(_mm256_max_epi16(_mm256_sub_epi16(v_b, full), ncap), cap);
        const __m256i c_a = _mm256_andnot_si256(_mm256_cmpeq_epi16(t_a, invalid),
                                                _mm256_blendv_epi8(clear_a, set_a, dot_a));
        const __m256i c_b = _mm256_andnot_si256(_mm256_cmpeq_epi16(t_b, invalid),
                                                _mm256_blendv_epi8(clear_b, set_b, dot_b));
        right_a = _mm256_mulhi_epi16(c_a, w7);
        right_b = _mm256_mulhi_epi16(c_b, w7);
        down_a = _mm256_add_epi16(_mm256_mulhi_epi16(c_a, w3), later_a);
        down_b = _mm256_add_epi16(_mm256_mulhi_epi16(c_b, w3), later_b);
        later_a = _mm256_add_epi16(_mm256_mulhi_epi16(c_a, w5), p1_a);
        later_b = _mm256_add_epi16(_mm256_mulhi_epi16(c_b, w5), p1_b);
        p1_a = _mm256_mulhi_epi16(c_a, w1);
        p1_b = _mm256_mulhi_epi16(c_b, w1);
        // Bit k of the mask is row k: the packs interleave the halves so.
        const auto m =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(dot_a, dot_b)));
        masks[t] = static_cast<std::uint16_t>(m);
        masks_hi[t] = static_cast<std::uint16_t>(m >> 16);
        last[t] = static_cast<std::int16_t>(_mm256_extract_epi16(c_b, 15));  // row 31
    }
    for (std::size_t t = steps; t < steps + 8; ++t) last[t] = 0;

    std::uint64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (y0 + k) * width;
        count +=
            k < 16 ? unskew_avx2(masks + 2 * k, k, width, dots + at, out + (y0 + k) * line)
                   : unskew_avx2(masks_hi + 2 * k, k - 16, width, dots + at, out + (y0 + k) * line);
    }
    if (n == kWide) band_error(tuning, last + 2 * (kWide - 1), width, next);
    return count;
}

#endif  // REVIRUV_DITHER_X86

}  // namespace

void dither_tone_curve(const DiffusionTuning& tuning, std::uint8_t tone[256]) {
    // The share of dots of each level's flat 64 x 64 field.
    constexpr std::size_t kSide = 64;
    std::uint8_t luma[kSide];
    std::uint8_t dots[kSide];
    std::uint8_t ref[kSide];
    std::uint8_t out[kSide / 8];
    std::int16_t rows[2][kSide + 2];
    std::uint32_t share[256];
    for (unsigned u = 0; u < 256; ++u) {
        std::memset(luma, static_cast<int>(u), sizeof luma);
        std::memset(rows, 0, sizeof rows);
        std::int16_t* cur = rows[0];
        std::int16_t* next = rows[1];
        share[u] = 0;
        for (unsigned y = 0; y < kSide; ++y) {
            std::memset(next, 0, sizeof rows[1]);
            std::memset(out, 0, sizeof out);
            share[u] += static_cast<std::uint32_t>(
                dither_diffuse_row(tuning, luma, kSide, y, false, cur, next, dots, ref, out));
            std::swap(cur, next);
        }
    }
    // For each v, the level whose share is nearest v / 255 (in dots of the
    // 4096, times 255), the nearest to v among equals.
    for (int v = 0; v < 256; ++v) {
        int best = v;
        long best_miss = -1;
        for (int u = 0; u < 256; ++u) {
            const long miss = std::labs(static_cast<long>(share[u]) * 255 - 4096L * v);
            if (best_miss < 0 || miss < best_miss ||
                (miss == best_miss && std::abs(u - v) < std::abs(best - v))) {
                best = u;
                best_miss = miss;
            }
        }
        tone[v] = static_cast<std::uint8_t>(best);
    }
}

namespace {

bool same_tuning(const DiffusionTuning& a, const DiffusionTuning& b) {
    return a.keep == b.keep && a.lean == b.lean && a.bias == b.bias && a.error_cap == b.error_cap &&
           a.weight == b.weight;
}

}  // namespace

void dither_tone_row(const std::uint8_t tone[256], std::uint8_t* row, std::size_t width) {
    std::size_t x = 0;
    // Eight at a time: one load and one store for eight lookups.
    for (; width - x >= 8; x += 8) {
        std::uint64_t in;
        std::memcpy(&in, row + x, 8);
        std::uint64_t out = 0;
        for (unsigned k = 0; k < 8; ++k)
            out |= std::uint64_t{tone[(in >> (8 * k)) & 0xFF]} << (8 * k);
        std::memcpy(row + x, &out, 8);
    }
    for (; x < width; ++x) row[x] = tone[row[x]];
}

namespace {

// The steps of tone_row_avx2: entry 16 h + l is tone[16 h + l] less the entry
// 16 above it, except at h = 0 and h = 8 (mod 256).
void make_tone_steps(const std::uint8_t tone[256], std::uint8_t steps[256]) {
    for (int i = 0; i < 256; ++i)
        steps[i] = static_cast<std::uint8_t>(tone[i] - (i % 128 < 16 ? 0 : tone[i - 16]));
}

}  // namespace

#if REVIRUV_DITHER_X86
namespace {

// The same with AVX2, 32 a step. The curve as 16 tables of 16 entries, one
// for each high nibble h, each holding the step from the table before it
// (mod 256); x - 16 h looks table h up by the low nibble while 0 <= x - 16 h
// < 128 and gives 0 otherwise (the sign bit of the index), so that the sum of
// tables 0 .. 7 is the curve for x < 128, and that of tables 8 .. 15 for x >=
// 128.
__attribute__((target("avx2"))) void tone_row_avx2(const std::uint8_t tone[256],
                                                   const std::uint8_t tone_steps[256],
                                                   std::uint8_t* row, std::size_t width) {
    __m256i steps[16];
    for (int h = 0; h < 16; ++h)
        steps[h] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(tone_steps + 16 * h)));
    const __m256i sixteen = _mm256_set1_epi8(16);
    std::size_t x = 0;
    for (; width - x >= 32; x += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        __m256i index = v;  // v - 16 h for table h
        __m256i low = _mm256_shuffle_epi8(steps[0], index);
        for (int h = 1; h < 8; ++h) {
            index = _mm256_sub_epi8(index, sixteen);
            low = _mm256_add_epi8(low, _mm256_shuffle_epi8(steps[h], index));
        }
        index = _mm256_sub_epi8(index, sixteen);
        __m256i high = _mm256_shuffle_epi8(steps[8], index);
        for (int h = 9; h < 16; ++h) {
            index = _mm256_sub_epi8(index, sixteen);
            high = _mm256_add_epi8(high, _mm256_shuffle_epi8(steps[h], index));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_blendv_epi8(low, high, v));
    }
    dither_tone_row(tone, row + x, width - x);
}

}  // namespace
#endif

void DitherState::tone_row(std::uint8_t* row, std::size_t width, BmpRowKernel kernel) const {
#if REVIRUV_DITHER_X86
    if (kernel == BMP_ROW_AVX2 && bmp_row_kernel_available(BMP_ROW_AVX2))
        return tone_row_avx2(tone_, tone_steps_, row, width);
#endif
    (void)kernel;
    dither_tone_row(tone_, row, width);
}

void dither_tone_row(BmpRowKernel kernel, const std::uint8_t tone[256], std::uint8_t* row,
                     std::size_t width) {
#if REVIRUV_DITHER_X86
    if (kernel == BMP_ROW_AVX2 && bmp_row_kernel_available(BMP_ROW_AVX2)) {
        std::uint8_t steps[256];
        make_tone_steps(tone, steps);
        return tone_row_avx2(tone, steps, row, width);
    }
#endif
    (void)kernel;
    dither_tone_row(tone, row, width);
}

void DitherState::make_tone() {
    if (same_tuning(tuning, tone_tuning_)) return;
    if (same_tuning(tuning, dither_default_tuning())) {
        std::memcpy(tone_, dither_default_tone, sizeof tone_);
    } else {
        dither_tone_curve(tuning, tone_);
    }
    make_tone_steps(tone_, tone_steps_);
    tone_tuning_ = tuning;
}

void DitherState::Free::operator()(void* p) const {
    std::free(p);
}

std::uint8_t* DitherState::begin_frame(std::size_t width, std::size_t height) {
    if (width != width_ || height != height_) have_prev_ = false;
    const std::size_t pixels = width * height;
    if (pixels > capacity_ || !luma_) {
        have_prev_ = false;
        capacity_ = 0;
        const std::size_t n = std::max<std::size_t>(pixels, 1);
        luma_.reset(static_cast<std::uint8_t*>(std::malloc(n)));
        dots_.reset(static_cast<std::uint8_t*>(std::malloc(n)));
        ref_.reset(static_cast<std::uint8_t*>(std::malloc(n)));
        if (!luma_ || !dots_ || !ref_) return nullptr;
        capacity_ = n;
    }
    if (width != width_ || !err_ || !band_) {
        width_ = 0;
        err_.reset(static_cast<std::int16_t*>(std::malloc(2 * (width + 2) * sizeof(std::int16_t))));
        band_lanes_ = 0;
        band_.reset(static_cast<std::int16_t*>(
            std::malloc(band_units(width, kWide) * sizeof(std::int16_t))));
        if (!err_ || !band_) return nullptr;
    }
    make_tone();
    width_ = width;
    height_ = height;
    return luma_.get();
}

std::uint64_t DitherState::diffuse(std::uint8_t* out, std::size_t line, BmpRowKernel kernel,
                                   std::size_t first, std::size_t end) {
    (void)kernel;  // only the vector builds have a choice
    end = std::min(end, height_);
    const bool whole = first == 0 && end == height_;
    std::uint64_t count = 0;
    if (first < end) {
        std::int16_t* cur = err_.get();
        std::int16_t* next = cur + width_ + 2;
        std::memset(cur, 0, (width_ + 2) * sizeof(std::int16_t));
        // Without a whole previous frame the pixels are all decided anew.
        const bool prev = have_prev_;
#if REVIRUV_DITHER_X86
        if (kernel != BMP_ROW_PLAIN) {
            // The wide bands pay for their longer wavefront on wide frames.
            const bool avx2 = kernel == BMP_ROW_AVX2 && bmp_row_kernel_available(BMP_ROW_AVX2);
            const bool wide = avx2 && width_ >= 4 * kWide;
            const std::size_t lanes = wide ? kWide : kLanes;
            // The padding of the band's rows is never written after this.
            if (band_lanes_ != lanes) band_clear(width_, lanes, band_.get());
            band_lanes_ = lanes;
            for (std::size_t y = first; y < end; y += lanes) {
                const std::size_t n = std::min(lanes, end - y);
                count +=
                    wide ? diffuse_band_avx2(tuning, luma_.get(), width_, y, n, prev, cur, next,
                                             dots_.get(), ref_.get(), out, line, band_.get())
                         : diffuse_band_sse2(tuning, luma_.get(), width_, y, n, prev, cur, next,
                                             dots_.get(), ref_.get(), out, line, band_.get(), avx2);
                std::swap(cur, next);
            }
        } else
#endif
        {
            for (std::size_t y = first; y < end; ++y) {
                std::memset(next, 0, (width_ + 2) * sizeof(std::int16_t));
                const std::size_t at = y * width_;
                count += dither_diffuse_row(tuning, luma_.get() + at, width_,
                                            static_cast<unsigned>(y), prev, cur, next,
                                            dots_.get() + at, ref_.get() + at, out + y * line);
                std::swap(cur, next);
            }
        }
    }
    have_prev_ = whole;
    return count;
}
