#include "convert/dither.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "io/cpu.h"

namespace reviruv {

// 4 * bayer + 2, the classic recursive 8 x 8 order.
constinit const std::uint8_t dither_default_tone[256] = {
#include "convert/dither_tone.inc"
};
constinit const std::uint8_t dither_picture_tone[256] = {
#include "convert/dither_picture_tone.inc"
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

DiffusionTuning dither_picture_tuning() {
    DiffusionTuning tuning = dither_default_tuning();
    tuning.keep = 0;
    tuning.bias = 160;
    tuning.weight = 14;
    return tuning;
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
// band through its row's base values. A band is two vectors: 16 rows with
// SSE2, 32 with AVX2.
constexpr std::size_t kWide = 32;  // the most rows of a band
constexpr std::size_t kPad = 64;   // room before a row for the wavefront's lag (2 * 31)
[[maybe_unused]] constexpr std::int16_t kInvalid = 32767;  // threshold of a place outside the frame

// Scratch of a band of `lanes` rows, in 16-bit units: base and threshold rows
// (lanes each, kPad + steps + 8), the skewed base and threshold (steps *
// lanes each), the dot masks (steps for every 16 rows, room for 32) and the
// last lane's errors (steps + 8).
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

#if REVIRUV_X86

// The vector code below is written once, over a lane type: eight 16-bit
// lanes in an SSE2 register, or sixteen in an AVX2 one. A lane type holds its
// register in a struct V and gives the operations the code uses; the
// generic functions are inlined into one function for each lane type,
// compiled for its instructions (the AVX2 ones are REVIRUV_AVX2, and flatten
// inlines their operations, which cannot be inlined into code for any
// processor).
#define DITHER_ALWAYS_INLINE __attribute__((always_inline)) inline
#define DITHER_AVX2_BODY REVIRUV_AVX2 __attribute__((flatten))

// The operations that are the same on either width but for the names of
// their instructions: `mm` is the prefix of the names (_mm, _mm256), `si` the
// name of the whole register (si128, si256).
// clang-format off
#define DITHER_LANE_OPS(attr, mm, si)                                                             \
    using R = decltype(V::v);                                                                     \
    attr static V zero() { return {mm##_setzero_##si()}; }                                        \
    attr static V set1(int x) { return {mm##_set1_epi16(static_cast<short>(x))}; }                \
    attr static V load(const void* p) { return {mm##_loadu_##si(static_cast<const R*>(p))}; }     \
    attr static void store(void* p, V a) { mm##_storeu_##si(static_cast<R*>(p), a.v); }           \
    attr static V add(V a, V b) { return {mm##_add_epi16(a.v, b.v)}; }                            \
    attr static V sub(V a, V b) { return {mm##_sub_epi16(a.v, b.v)}; }                            \
    attr static V mulhi(V a, V b) { return {mm##_mulhi_epi16(a.v, b.v)}; }                        \
    attr static V min(V a, V b) { return {mm##_min_epi16(a.v, b.v)}; }                            \
    attr static V max(V a, V b) { return {mm##_max_epi16(a.v, b.v)}; }                            \
    attr static V gt(V a, V b) { return {mm##_cmpgt_epi16(a.v, b.v)}; }                           \
    attr static V eq(V a, V b) { return {mm##_cmpeq_epi16(a.v, b.v)}; }                           \
    attr static V and_(V a, V b) { return {mm##_and_##si(a.v, b.v)}; }                            \
    attr static V or_(V a, V b) { return {mm##_or_##si(a.v, b.v)}; }                              \
    attr static V andnot(V a, V b) { return {mm##_andnot_##si(a.v, b.v)}; }                       \
    attr static V shift_left(V a, int n) { return {mm##_sll_epi16(a.v, _mm_cvtsi32_si128(n))}; }  \
    attr static V unpacklo16(V a, V b) { return {mm##_unpacklo_epi16(a.v, b.v)}; }                \
    attr static V unpackhi16(V a, V b) { return {mm##_unpackhi_epi16(a.v, b.v)}; }                \
    attr static V unpacklo32(V a, V b) { return {mm##_unpacklo_epi32(a.v, b.v)}; }                \
    attr static V unpackhi32(V a, V b) { return {mm##_unpackhi_epi32(a.v, b.v)}; }                \
    attr static V unpacklo64(V a, V b) { return {mm##_unpacklo_epi64(a.v, b.v)}; }                \
    attr static V unpackhi64(V a, V b) { return {mm##_unpackhi_epi64(a.v, b.v)}; }
// clang-format on

struct Sse2 {
    struct V {
        __m128i v;
    };
    static constexpr std::size_t kLanes = 8;
    // A band: rows 0 .. 7 in the first vector, 8 .. 15 in the second; the
    // place of each group of 8 rows among a step's values.
    static constexpr std::size_t kRows = 16;
    static constexpr std::size_t kPlace[kRows / 8] = {0, 8};

    DITHER_LANE_OPS(DITHER_ALWAYS_INLINE, _mm, si128)

    // kLanes bytes to 16-bit lanes, and back (saturated).
    DITHER_ALWAYS_INLINE static V widen(const std::uint8_t* p) {
        return {_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_setzero_si128())};
    }
    DITHER_ALWAYS_INLINE static void store_bytes(std::uint8_t* p, V a) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(a.v, a.v));
    }
    DITHER_ALWAYS_INLINE static V select(V mask, V set, V clear) {
        return {_mm_or_si128(_mm_and_si128(mask.v, set.v), _mm_andnot_si128(mask.v, clear.v))};
    }
    // Lane i of a transposed vector holds row i of step i's column; the
    // steps' columns are `lanes` values apart.
    DITHER_ALWAYS_INLINE static void store_column(std::int16_t* dst, std::size_t, V a) {
        store(dst, a);
    }

    // The band's lanes moved one row down: lane k of (*lo, *hi) is lane k - 1
    // of (a, b), lane 0 is 0.
    DITHER_ALWAYS_INLINE static void rows_down(V a, V b, V* lo, V* hi) {
        lo->v = _mm_slli_si128(a.v, 2);
        hi->v = _mm_or_si128(_mm_slli_si128(b.v, 2), _mm_srli_si128(a.v, 14));
    }
    // Bit k is the sign of the band's row k.
    DITHER_ALWAYS_INLINE static std::uint32_t row_mask(V a, V b) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a.v, b.v)));
    }
    // The band's last row, in the second vector.
    DITHER_ALWAYS_INLINE static std::int16_t last_row(V b) {
        return static_cast<std::int16_t>(_mm_extract_epi16(b.v, 7));
    }
    // The dots of kLanes pixels, each the sign of its lane: as bytes 0 or 1
    // at `dots` and as bits at `out`, the first pixel in bit 7. Returns the
    // count set.
    DITHER_ALWAYS_INLINE static unsigned put_dots(V d, std::uint8_t* dots, std::uint8_t* out) {
        const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(d.v, 15), _mm_setzero_si128());
        const auto eight = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
        std::memcpy(dots, &eight, 8);
        // Byte i (0 or 1) to bit 7 - i.
        *out = static_cast<std::uint8_t>((eight * 0x8040201008040201u) >> 56);
        return static_cast<unsigned>(_mm_cvtsi128_si32(_mm_sad_epu8(bytes, _mm_setzero_si128())));
    }
};

struct Avx2 {
    struct V {
        __m256i v;
    };
    static constexpr std::size_t kLanes = 16;
    // A band: the first vector holds rows 0 .. 7 in its low half and 16 .. 23
    // in its high half, the second rows 8 .. 15 and 24 .. 31, so that the
    // lane above each lane is in the same half of the other vector, except
    // for row 16's.
    static constexpr std::size_t kRows = kWide;
    static constexpr std::size_t kPlace[kRows / 8] = {0, 16, 8, 24};

    DITHER_LANE_OPS(REVIRUV_AVX2, _mm256, si256)

    REVIRUV_AVX2 static V widen(const std::uint8_t* p) {
        return {_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
    }
    REVIRUV_AVX2 static void store_bytes(std::uint8_t* p, V a) {
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(p),
            _mm_packus_epi16(_mm256_castsi256_si128(a.v), _mm256_extracti128_si256(a.v, 1)));
    }
    REVIRUV_AVX2 static V select(V mask, V set, V clear) {
        return {_mm256_blendv_epi8(clear.v, set.v, mask.v)};
    }
    // The unpacks work in each half: a transposed vector holds the columns of
    // 8 steps in its low half and of the 8 after them in its high half.
    REVIRUV_AVX2 static void store_column(std::int16_t* dst, std::size_t lanes, V a) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(a.v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * lanes),
                         _mm256_extracti128_si256(a.v, 1));
    }

    // Row 16 takes row 15 from the low half of b.
    REVIRUV_AVX2 static void rows_down(V a, V b, V* lo, V* hi) {
        lo->v = _mm256_alignr_epi8(a.v, _mm256_permute2x128_si256(b.v, b.v, 0x08), 14);
        hi->v = _mm256_alignr_epi8(b.v, a.v, 14);
    }
    // The packs interleave the halves so that bit k is row k.
    REVIRUV_AVX2 static std::uint32_t row_mask(V a, V b) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(a.v, b.v)));
    }
    REVIRUV_AVX2 static std::int16_t last_row(V b) {
        return static_cast<std::int16_t>(_mm256_extract_epi16(b.v, 15));
    }
    REVIRUV_AVX2 static unsigned put_dots(V d, std::uint8_t* dots, std::uint8_t* out) {
        const __m128i packed =
            _mm_packs_epi16(_mm256_castsi256_si128(d.v), _mm256_extracti128_si256(d.v, 1));
        const __m128i set = _mm_cmplt_epi8(packed, _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dots), _mm_and_si128(set, _mm_set1_epi8(1)));
        // Pixel order reversed within each 8, so that the signs read as the
        // output bytes.
        const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_shuffle_epi8(set, reverse)));
        out[0] = static_cast<std::uint8_t>(bits);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        return static_cast<unsigned>(__builtin_popcount(bits));
    }
};

// Rows r .. r + 7 at `src` (`stride` apart), L::kLanes values each, to
// L::kLanes vectors of 8 at `dst` (`lanes` apart): dst[i * lanes + r] =
// src[r * stride + i - 2r]. The lag of 2 places a row is in the addresses:
// row r starts 2r earlier.
template <class L>
DITHER_ALWAYS_INLINE void transpose(const std::int16_t* src, std::size_t stride, std::int16_t* dst,
                                    std::size_t lanes) {
    using V = typename L::V;
    V r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = L::load(src + i * stride - 2 * i);
    const V a0 = L::unpacklo16(r[0], r[1]), a1 = L::unpackhi16(r[0], r[1]);
    const V a2 = L::unpacklo16(r[2], r[3]), a3 = L::unpackhi16(r[2], r[3]);
    const V a4 = L::unpacklo16(r[4], r[5]), a5 = L::unpackhi16(r[4], r[5]);
    const V a6 = L::unpacklo16(r[6], r[7]), a7 = L::unpackhi16(r[6], r[7]);
    const V b0 = L::unpacklo32(a0, a2), b1 = L::unpackhi32(a0, a2);
    const V b2 = L::unpacklo32(a1, a3), b3 = L::unpackhi32(a1, a3);
    const V b4 = L::unpacklo32(a4, a6), b5 = L::unpackhi32(a4, a6);
    const V b6 = L::unpacklo32(a5, a7), b7 = L::unpackhi32(a5, a7);
    const V c[8] = {L::unpacklo64(b0, b4), L::unpackhi64(b0, b4), L::unpacklo64(b1, b5),
                    L::unpackhi64(b1, b5), L::unpacklo64(b2, b6), L::unpackhi64(b2, b6),
                    L::unpacklo64(b3, b7), L::unpackhi64(b3, b7)};
    for (std::size_t i = 0; i < 8; ++i) L::store_column(dst + i * lanes, lanes, c[i]);
}

// Out of line: a band's transposes are many, and the step loop wants the
// registers.
[[gnu::noinline]] void transpose_sse2(const std::int16_t* src, std::size_t stride,
                                      std::int16_t* dst, std::size_t lanes) {
    transpose<Sse2>(src, stride, dst, lanes);
}
[[gnu::noinline]] DITHER_AVX2_BODY void transpose_avx2(const std::int16_t* src, std::size_t stride,
                                                       std::int16_t* dst, std::size_t lanes) {
    transpose<Avx2>(src, stride, dst, lanes);
}

// The scalar tail of thresholds: pixels x0 .. width - 1.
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

// dither_diffusion_threshold for a row, L::kLanes pixels at a time, and the
// base values 16 v (+ down[x] when `down` is not null).
template <class L>
DITHER_ALWAYS_INLINE void thresholds(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                     std::size_t width, unsigned y, bool have_prev,
                                     std::uint8_t* dots, std::uint8_t* ref,
                                     const std::int16_t* down, std::int16_t* base,
                                     std::int16_t* thr) {
    using V = typename L::V;
    std::int16_t bias[L::kLanes];
    for (unsigned k = 0; k < L::kLanes; ++k)
        bias[k] = static_cast<std::int16_t>(
            16 * 128 + (((int{dither_map[y % 8][k % 8]} - 128) * tuning.bias) >> 4));
    const V bias_v = L::load(bias);
    const V zero = L::zero();
    const V keep = L::set1(have_prev ? tuning.keep : -1);
    const V lean = L::set1(have_prev ? 16 * tuning.lean : 0);
    const V keep_set = L::set1(kKeepSet);
    const V keep_clear = L::set1(kKeepClear);
    std::size_t x = 0;
    for (; width - x >= L::kLanes; x += L::kLanes) {
        const V v = L::widen(luma + x);
        const V r = L::widen(ref + x);
        const V set = L::gt(L::widen(dots + x), zero);
        // Decided anew when |v - r| > keep (always when keep is -1), against
        // the map's threshold leaning toward the dot it had; kept otherwise.
        const V anew = L::or_(L::gt(L::sub(v, r), keep), L::gt(L::sub(r, v), keep));
        const V leaned = L::add(bias_v, L::sub(lean, L::and_(set, L::add(lean, lean))));
        const V held = L::select(set, keep_set, keep_clear);
        L::store(thr + x, L::select(anew, leaned, held));
        L::store_bytes(ref + x, L::select(anew, v, r));
        V b = L::shift_left(v, 4);
        if (down != nullptr) b = L::add(b, L::load(down + x));
        L::store(base + x, b);
    }
    thresholds_plain(tuning, luma, x, width, y, have_prev, dots, ref, down, base, thr);
}

void thresholds_sse2(const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t width,
                     unsigned y, bool have_prev, std::uint8_t* dots, std::uint8_t* ref,
                     const std::int16_t* down, std::int16_t* base, std::int16_t* thr) {
    thresholds<Sse2>(tuning, luma, width, y, have_prev, dots, ref, down, base, thr);
}
DITHER_AVX2_BODY void thresholds_avx2(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                      std::size_t width, unsigned y, bool have_prev,
                                      std::uint8_t* dots, std::uint8_t* ref,
                                      const std::int16_t* down, std::int16_t* base,
                                      std::int16_t* thr) {
    thresholds<Avx2>(tuning, luma, width, y, have_prev, dots, ref, down, base, thr);
}

// The scalar tail of unskew: pixels x0 .. width - 1.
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

// Bit k of the dot masks (starting at the row's first step) back to a row:
// its dots as bytes at `dots` and as bits at `out`. Returns the count set.
template <class L>
DITHER_ALWAYS_INLINE std::uint64_t unskew(const std::uint16_t* m, std::size_t k, std::size_t width,
                                          std::uint8_t* dots, std::uint8_t* out) {
    std::uint64_t count = 0;
    std::size_t x = 0;
    for (; width - x >= L::kLanes; x += L::kLanes)
        count += L::put_dots(L::shift_left(L::load(m + x), static_cast<int>(15 - k)), dots + x,
                             out + x / 8);
    return count + unskew_plain(m, k, x, width, dots, out);
}

DITHER_AVX2_BODY std::uint64_t unskew_avx2(const std::uint16_t* m, std::size_t k, std::size_t width,
                                           std::uint8_t* dots, std::uint8_t* out) {
    return unskew<Avx2>(m, k, width, dots, out);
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

// The padding of a band's rows: places that set no dot and pass no error.
void band_clear(std::size_t width, std::size_t lanes, std::int16_t* scratch) {
    const std::size_t row = band_row(width, lanes);
    for (std::size_t i = 0; i < lanes * row; ++i) {
        scratch[i] = 0;
        scratch[lanes * row + i] = kInvalid;
    }
}

// Diffuses the rows y0 .. y0 + n - 1 (n <= L::kRows) of the frame. `cur`
// holds the error from row y0 - 1 (index x + 1 for pixel x); when n ==
// L::kRows, `next` receives the error of the band's last row for the band
// below. `avx2_rows` takes the AVX2 row passes (thresholds and unskew) in a
// band of SSE2 lanes.
template <class L>
DITHER_ALWAYS_INLINE std::uint64_t diffuse_band(
    const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t width, std::size_t y0,
    std::size_t n, bool have_prev, const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
    std::uint8_t* ref, std::uint8_t* out, std::size_t line, std::int16_t* scratch, bool avx2_rows) {
    using V = typename L::V;
    constexpr std::size_t lanes = L::kRows;
    const std::size_t row = band_row(width, lanes);
    const std::size_t steps = band_steps(width, lanes);
    std::int16_t* base = scratch;
    std::int16_t* thr = base + lanes * row;
    std::int16_t* sbase = thr + lanes * row;
    std::int16_t* sthr = sbase + lanes * steps;
    // The dot masks of rows 16 j .. 16 j + 15 at masks + j * steps.
    auto* masks = reinterpret_cast<std::uint16_t*>(sthr + lanes * steps);
    std::int16_t* last = reinterpret_cast<std::int16_t*>(masks + lanes / 16 * steps);
    const auto row_thresholds = avx2_rows ? thresholds_avx2 : thresholds_sse2;
    const auto transpose_steps = L::kLanes == Avx2::kLanes ? transpose_avx2 : transpose_sse2;

    // Base values and thresholds of each row; the padding around them (set
    // by band_clear) holds places that set no dot and pass no error.
    for (std::size_t k = 0; k < lanes; ++k) {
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
        row_thresholds(tuning, luma + at, width, static_cast<unsigned>(y0 + k), have_prev,
                       dots + at, ref + at, k == 0 ? cur + 1 : nullptr, b, t);
    }
    // Skewed: step t, lane k is pixel t - 2k of lane k's row; each group of 8
    // rows transposed to its place among a step's values, L::kLanes steps at
    // a time (the last 8 with SSE2: steps is a multiple of 8).
    std::size_t t0 = 0;
    for (; steps - t0 >= L::kLanes; t0 += L::kLanes)
        for (std::size_t g = 0; g < lanes / 8; ++g) {
            transpose_steps(base + 8 * g * row + kPad + t0 - 16 * g, row,
                            sbase + t0 * lanes + L::kPlace[g], lanes);
            transpose_steps(thr + 8 * g * row + kPad + t0 - 16 * g, row,
                            sthr + t0 * lanes + L::kPlace[g], lanes);
        }
    if (t0 < steps)
        for (std::size_t g = 0; g < lanes / 8; ++g) {
            transpose_sse2(base + 8 * g * row + kPad + t0 - 16 * g, row,
                           sbase + t0 * lanes + L::kPlace[g], lanes);
            transpose_sse2(thr + 8 * g * row + kPad + t0 - 16 * g, row,
                           sthr + t0 * lanes + L::kPlace[g], lanes);
        }

    const V cap = L::set1(16 * tuning.error_cap);
    const V ncap = L::set1(-16 * tuning.error_cap);
    const V full = L::set1(16 * 255);
    const V invalid = L::set1(kInvalid);
    const V w7 = L::set1(7 * 256 * tuning.weight);
    const V w5 = L::set1(5 * 256 * tuning.weight);
    const V w3 = L::set1(3 * 256 * tuning.weight);
    const V w1 = L::set1(256 * tuning.weight);
    // For each of the two vectors: the error carried right; the error sent
    // down that the next step takes (p3 of this step, p5 of the last, p1 of
    // the one before, each from the lane above), the part of it for the step
    // after (p5 of this step and p1 of the last), and p1 of this step.
    V right_a = L::zero(), right_b = right_a;
    V down_a = right_a, down_b = right_a;
    V later_a = right_a, later_b = right_a;
    V p1_a = right_a, p1_b = right_a;
    for (std::size_t t = 0; t < steps; ++t) {
        V in_a;
        V in_b;
        L::rows_down(down_a, down_b, &in_a, &in_b);
        const std::int16_t* sb = sbase + t * lanes;
        const std::int16_t* st = sthr + t * lanes;
        const V t_a = L::load(st);
        const V t_b = L::load(st + L::kLanes);
        const V v_a = L::add(L::add(L::load(sb), right_a), in_a);
        const V v_b = L::add(L::add(L::load(sb + L::kLanes), right_b), in_b);
        const V dot_a = L::gt(v_a, t_a);
        const V dot_b = L::gt(v_b, t_b);
        // The error, clamped; none outside the frame.
        const V c_a = L::andnot(L::eq(t_a, invalid),
                                L::min(L::max(L::sub(v_a, L::and_(dot_a, full)), ncap), cap));
        const V c_b = L::andnot(L::eq(t_b, invalid),
                                L::min(L::max(L::sub(v_b, L::and_(dot_b, full)), ncap), cap));
        right_a = L::mulhi(c_a, w7);
        right_b = L::mulhi(c_b, w7);
        down_a = L::add(L::mulhi(c_a, w3), later_a);
        down_b = L::add(L::mulhi(c_b, w3), later_b);
        later_a = L::add(L::mulhi(c_a, w5), p1_a);
        later_b = L::add(L::mulhi(c_b, w5), p1_b);
        p1_a = L::mulhi(c_a, w1);
        p1_b = L::mulhi(c_b, w1);
        const std::uint32_t m = L::row_mask(dot_a, dot_b);
        for (std::size_t j = 0; j < lanes / 16; ++j)
            masks[j * steps + t] = static_cast<std::uint16_t>(m >> (16 * j));
        last[t] = L::last_row(c_b);
    }
    for (std::size_t t = steps; t < steps + 8; ++t) last[t] = 0;

    // Back to rows.
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (y0 + k) * width;
        const std::uint16_t* m = masks + k / 16 * steps + 2 * k;
        count += avx2_rows ? unskew_avx2(m, k % 16, width, dots + at, out + (y0 + k) * line)
                           : unskew<Sse2>(m, k % 16, width, dots + at, out + (y0 + k) * line);
    }
    if (n == lanes) band_error(tuning, last + 2 * (lanes - 1), width, next);
    return count;
}

std::uint64_t diffuse_band_sse2(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                std::size_t width, std::size_t y0, std::size_t n, bool have_prev,
                                const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
                                std::uint8_t* ref, std::uint8_t* out, std::size_t line,
                                std::int16_t* scratch, bool avx2_rows) {
    return diffuse_band<Sse2>(tuning, luma, width, y0, n, have_prev, cur, next, dots, ref, out,
                              line, scratch, avx2_rows);
}
DITHER_AVX2_BODY std::uint64_t diffuse_band_avx2(
    const DiffusionTuning& tuning, const std::uint8_t* luma, std::size_t width, std::size_t y0,
    std::size_t n, bool have_prev, const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
    std::uint8_t* ref, std::uint8_t* out, std::size_t line, std::int16_t* scratch) {
    return diffuse_band<Avx2>(tuning, luma, width, y0, n, have_prev, cur, next, dots, ref, out,
                              line, scratch, true);
}

#endif  // REVIRUV_X86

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

namespace {

// row[x] = tone[row[x]], eight at a time: one load and one store for eight
// lookups.
void tone_row_plain(const std::uint8_t tone[256], std::uint8_t* row, std::size_t width) {
    std::size_t x = 0;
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

#if REVIRUV_X86
// The same with AVX2, 32 a step. The curve as 16 tables of 16 entries, one
// for each high nibble h, each holding the step from the table before it
// (mod 256), except tables 0 and 8, which hold the curve itself; x - 16 h
// looks table h up by the low nibble while 0 <= x - 16 h < 128 and gives 0
// otherwise (the sign bit of the index), so that the sum of tables 0 .. 7 is
// the curve for x < 128, and that of tables 8 .. 15 for x >= 128.
REVIRUV_AVX2 void tone_row_avx2(const std::uint8_t tone[256], std::uint8_t* row,
                                std::size_t width) {
    __m256i steps[16];
    __m128i before = _mm_setzero_si128();
    for (int h = 0; h < 16; ++h) {
        const __m128i part = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tone + 16 * h));
        steps[h] = _mm256_broadcastsi128_si256(h % 8 == 0 ? part : _mm_sub_epi8(part, before));
        before = part;
    }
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
    tone_row_plain(tone, row + x, width - x);
}
#endif

}  // namespace

void dither_tone_row(BmpRowKernel kernel, const std::uint8_t tone[256], std::uint8_t* row,
                     std::size_t width) {
#if REVIRUV_X86
    if (kernel == BMP_ROW_AVX2 && cpu_has_avx2()) return tone_row_avx2(tone, row, width);
#endif
    (void)kernel;
    tone_row_plain(tone, row, width);
}

void DitherState::tone_row(std::uint8_t* row, std::size_t width, BmpRowKernel kernel) const {
    dither_tone_row(kernel, tone_, row, width);
}

void DitherState::make_tone() {
    if (same_tuning(tuning, tone_tuning_)) return;
    if (same_tuning(tuning, dither_default_tuning())) {
        std::memcpy(tone_, dither_default_tone, sizeof tone_);
    } else if (same_tuning(tuning, dither_picture_tuning())) {
        std::memcpy(tone_, dither_picture_tone, sizeof tone_);
    } else {
        // Worked out once a process for the last other tuning asked for: a
        // run that makes several states with it pays for one curve.
        static std::mutex lock;
        static DiffusionTuning last{-1, 0, 0, 0, 0};
        static std::uint8_t curve[256];
        const std::lock_guard<std::mutex> hold(lock);
        if (!same_tuning(tuning, last)) {
            dither_tone_curve(tuning, curve);
            last = tuning;
        }
        std::memcpy(tone_, curve, sizeof tone_);
    }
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

namespace {

// The eight pixels of a byte of dots, 0 or 1 a byte, the first in bit 7.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kByteBits = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        for (std::size_t k = 0; k < 8; ++k) t[b][k] = static_cast<std::uint8_t>((b >> (7 - k)) & 1);
    return t;
}();

}  // namespace

void DitherState::remember(const std::uint8_t* packed, std::size_t line, const std::uint8_t* ref,
                           const std::uint8_t* keep, std::uint8_t* fresh) {
    const int level = std::clamp(tuning.keep, 0, 255);
    // In locals: a byte written could be any member, as far as the compiler knows.
    const std::size_t width = width_;
    const std::size_t height = height_;
    std::uint8_t* const dots = dots_.get();
    std::uint8_t* const refs = ref_.get();
    const std::uint8_t* const luma = luma_.get();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = packed + y * line;
        const std::size_t at = y * width;
        std::uint8_t* out = dots + at;
        std::size_t x = 0;
        for (; x + 8 <= width; x += 8) std::memcpy(out + x, kByteBits[in[x / 8]].data(), 8);
        for (; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1;
        // A kept pixel's reference is its own v'. (Without branches: the
        // loops run on vectors.)
        const std::uint8_t* v = luma + at;
        const std::uint8_t* r = ref + at;
        std::uint8_t* to = refs + at;
        if (fresh != nullptr) {
            std::uint8_t* f = fresh + at;
            for (x = 0; x < width; ++x) f[x] = std::abs(int{v[x]} - int{r[x]}) > level ? 1 : 0;
            if (keep != nullptr)
                for (x = 0; x < width; ++x)
                    f[x] = static_cast<std::uint8_t>(f[x] & (keep[at + x] ^ 1));
        }
        if (keep == nullptr) {
            std::memcpy(to, r, width);
            continue;
        }
        const std::uint8_t* k = keep + at;  // 0 or 1 a pixel
        for (x = 0; x < width; ++x) {
            const auto mask = static_cast<std::uint8_t>(0 - k[x]);
            to[x] = static_cast<std::uint8_t>((v[x] & mask) | (r[x] & ~mask));
        }
    }
    have_prev_ = true;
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
#if REVIRUV_X86
        if (kernel != BMP_ROW_PLAIN) {
            // The wide bands pay for their longer wavefront on wide frames.
            const bool avx2 = kernel == BMP_ROW_AVX2 && cpu_has_avx2();
            const bool wide = avx2 && width_ >= 4 * kWide;
            const std::size_t lanes = wide ? Avx2::kRows : Sse2::kRows;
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

}  // namespace reviruv
