// The budget run's passes over pixels, written as plain loops over rows
// that the compiler turns into vector code: each kernel once for any
// processor and once with AVX2, taken where the processor has it. Both give
// the same numbers (no fused multiply-add, no sum taken in another order).
#include "fit/pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "io/cpu.h"

namespace reviruv {

namespace {

constexpr std::size_t kRadius = 4;
constexpr std::size_t kErrorLines = 32;
constexpr std::size_t kTaps = 2 * kRadius + 1;

#define KERNEL [[gnu::always_inline]] inline

// The row a tap of the blur of row y reads: the edges repeated.
KERNEL std::size_t tap_row(std::size_t y, std::size_t i, std::size_t h) {
    return std::min(h - 1, y + i >= kRadius ? y + i - kRadius : 0);
}

// sum = a + b, n bytes.
KERNEL void add_pair_body(std::uint16_t* sum, const std::uint8_t* a, const std::uint8_t* b,
                          std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) sum[x] = static_cast<std::uint16_t>(a[x] + b[x]);
}

// sum += row, n bytes.
KERNEL void add_row_body(std::uint16_t* sum, const std::uint8_t* row, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) sum[x] = static_cast<std::uint16_t>(sum[x] + row[x]);
}

// (sum + half) * inv, n bytes.
KERNEL void mean_body(std::uint8_t* mean, const std::uint16_t* sum, std::size_t n, float half,
                      float inv) {
    for (std::size_t p = 0; p < n; ++p)
        mean[p] =
            static_cast<std::uint8_t>(static_cast<int>((static_cast<float>(sum[p]) + half) * inv));
}

// out = dots (0 or 255 a pixel) - luma, n pixels.
KERNEL void bytes_diff_body(float* out, const std::uint8_t* dots, const float* luma,
                            std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) out[x] = static_cast<float>(dots[x]) - luma[x];
}

// Row y of the difference `diff` (w x h) blurred down the columns into
// padded[kRadius..] and its edges repeated, then across, each of its squares
// added to *error in turn.
// Each pixel's taps are added up in a register, in the order of the taps
// (the same numbers as adding each tap into the row in turn).
KERNEL void blur_body(const float* const* taps, std::size_t w, const float* k, float* padded,
                      float* across, double* error) {
    // Each pass's restricted pointers live in a block of its own: the row
    // written down the columns is read again across.
    {
        float* __restrict row = padded + kRadius;
        const float* __restrict t0 = taps[0];
        const float* __restrict t1 = taps[1];
        const float* __restrict t2 = taps[2];
        const float* __restrict t3 = taps[3];
        const float* __restrict t4 = taps[4];
        const float* __restrict t5 = taps[5];
        const float* __restrict t6 = taps[6];
        const float* __restrict t7 = taps[7];
        const float* __restrict t8 = taps[8];
        static_assert(kTaps == 9);
        for (std::size_t x = 0; x < w; ++x) {
            float sum = 0.0f;
            sum += k[0] * t0[x];
            sum += k[1] * t1[x];
            sum += k[2] * t2[x];
            sum += k[3] * t3[x];
            sum += k[4] * t4[x];
            sum += k[5] * t5[x];
            sum += k[6] * t6[x];
            sum += k[7] * t7[x];
            sum += k[8] * t8[x];
            row[x] = sum;
        }
    }
    for (std::size_t i = 0; i < kRadius; ++i) {
        padded[i] = padded[kRadius];
        padded[kRadius + w + i] = padded[kRadius + w - 1];
    }
    {
        const float* __restrict in = padded;
        float* __restrict out = across;
        for (std::size_t x = 0; x < w; ++x) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < kTaps; ++i) sum += k[i] * in[x + i];
            out[x] = sum;
        }
    }
    double e = *error;
    for (std::size_t x = 0; x < w; ++x) e += static_cast<double>(across[x]) * across[x];
    *error = e;
}

#if REVIRUV_X86
REVIRUV_AVX2 void add_pair_avx2(std::uint16_t* sum, const std::uint8_t* a, const std::uint8_t* b,
                                std::size_t n) {
    add_pair_body(sum, a, b, n);
}
REVIRUV_AVX2 void add_row_avx2(std::uint16_t* sum, const std::uint8_t* row, std::size_t n) {
    add_row_body(sum, row, n);
}
REVIRUV_AVX2 void mean_avx2(std::uint8_t* mean, const std::uint16_t* sum, std::size_t n, float half,
                            float inv) {
    mean_body(mean, sum, n, half, inv);
}
REVIRUV_AVX2 void bytes_diff_avx2(float* out, const std::uint8_t* dots, const float* luma,
                                  std::size_t n) {
    bytes_diff_body(out, dots, luma, n);
}
REVIRUV_AVX2 void blur_avx2(const float* const* taps, std::size_t w, const float* k, float* padded,
                            float* across, double* error) {
    blur_body(taps, w, k, padded, across, error);
}
#define DISPATCH(name, ...)           \
    do {                              \
        if (cpu_has_avx2()) {         \
            name##_avx2(__VA_ARGS__); \
        } else {                      \
            name##_body(__VA_ARGS__); \
        }                             \
    } while (false)
#else
#define DISPATCH(name, ...) name##_body(__VA_ARGS__)
#endif

}  // namespace

void StretchMean::start(std::size_t bytes) {
    count_ = 0;
    mean_.resize(bytes);
}

void StretchMean::add(std::size_t at, const std::uint8_t* row, std::size_t bytes) {
    if (count_ == 0) {
        std::memcpy(mean_.data() + at, row, bytes);
        return;
    }
    if (sum_.size() < mean_.size()) sum_.resize(mean_.size());
    std::uint16_t* sum = sum_.data() + at;
    if (count_ == 1) {
        DISPATCH(add_pair, sum, mean_.data() + at, row, bytes);
    } else {
        DISPATCH(add_row, sum, row, bytes);
    }
}

const std::vector<std::uint8_t>& StretchMean::mean() {
    if (count_ <= 1) return mean_;
    // (sum + n / 2) / n, by a product: sum + n / 2 + 0.5 is an odd number of
    // halves, its quotient at least 0.5 / n from a whole number, far more
    // than the product's error on a value below 256.
    const float half = static_cast<float>(count_ / 2) + 0.5f;
    const float inv = 1.0f / static_cast<float>(count_);
    DISPATCH(mean, mean_.data(), sum_.data(), mean_.size(), half, inv);
    return mean_;
}

void BandSums::start(std::size_t bytes) {
    narrow_.assign(bytes, 0);
    wide_.assign(bytes, 0);
    rows_ = 0;
    narrow_rows_ = 0;
}

void BandSums::add(const std::uint8_t* row) {
    if (narrow_rows_ == kNarrowRows) spill();
    DISPATCH(add_row, narrow_.data(), row, narrow_.size());
    ++narrow_rows_;
    ++rows_;
}

// The narrow sums into the wide ones. A band spans at most a sample's rows,
// about the square root of a frame's pixels over 512: the wide sums stay far
// below 2^32.
void BandSums::spill() {
    const std::size_t n = narrow_.size();
    for (std::size_t i = 0; i < n; ++i) wide_[i] += narrow_[i];
    std::fill(narrow_.begin(), narrow_.end(), std::uint16_t{0});
    narrow_rows_ = 0;
    spilled_ = true;
}

void BandSums::flush(const std::uint32_t* column, std::size_t samples, std::uint64_t* sums,
                     std::uint32_t* counts) {
    const std::uint16_t* narrow = narrow_.data();
    const std::uint32_t* wide = wide_.data();
    for (std::size_t sx = 0; sx < samples; ++sx) {
        std::uint64_t sum = 0;
        if (spilled_) {
            for (std::size_t i = 3 * column[sx]; i < 3 * column[sx + 1]; ++i)
                sum += std::uint64_t{narrow[i]} + wide[i];
        } else {
            for (std::size_t i = 3 * column[sx]; i < 3 * column[sx + 1]; ++i) sum += narrow[i];
        }
        sums[sx] += sum;
        counts[sx] += (column[sx + 1] - column[sx]) * rows_;
    }
    std::fill(narrow_.begin(), narrow_.end(), std::uint16_t{0});
    if (spilled_) std::fill(wide_.begin(), wide_.end(), 0u);
    spilled_ = false;
    rows_ = 0;
    narrow_rows_ = 0;
}

namespace {

const std::array<float, kTaps>& weights() {
    static const std::array<float, kTaps> kWeights = [] {
        std::array<float, kTaps> k{};
        double total = 0;
        for (std::size_t i = 0; i < k.size(); ++i) {
            const double d = static_cast<double>(i) - kRadius;
            total += std::exp(-d * d / (2 * 1.2 * 1.2));
        }
        for (std::size_t i = 0; i < k.size(); ++i) {
            const double d = static_cast<double>(i) - kRadius;
            k[i] = static_cast<float>(std::exp(-d * d / (2 * 1.2 * 1.2)) / total);
        }
        return k;
    }();
    return kWeights;
}

// The eight pixels of a byte of dots, a byte each: 255 for a set bit, the first in bit 7.
const std::array<std::array<std::uint8_t, 8>, 256> kByteDots = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        for (std::size_t j = 0; j < 8; ++j) t[b][j] = (b >> (7 - j)) & 1 ? 255 : 0;
    return t;
}();

// The luminance of a pixel by its b + g + r.
const std::array<float, 3 * 255 + 1> kLuma = [] {
    std::array<float, 3 * 255 + 1> t{};
    for (std::size_t sum = 0; sum < t.size(); ++sum) t[sum] = static_cast<float>(sum) / 3;
    return t;
}();

// luma[x] = (b + g + r) / 3 of n BGR pixels.
void luma_plain(const std::uint8_t* px, std::size_t n, float* luma) {
    for (std::size_t x = 0; x < n; ++x) luma[x] = kLuma[px[3 * x] + px[3 * x + 1] + px[3 * x + 2]];
}

// out = dots - luma for the n pixels of a row of dots (0 or 255 a pixel).
void diff_plain(const std::uint8_t* dots, const float* luma, std::size_t n, float* out,
                std::uint8_t* bytes) {
    for (std::size_t b = 0; b < (n + 7) / 8; ++b)
        std::memcpy(bytes + 8 * b, kByteDots[dots[b]].data(), 8);
    DISPATCH(bytes_diff, out, bytes, luma, n);
}

#if REVIRUV_X86
// Shuffles that gather byte k of each of 16 pixels from the three 16-byte
// pieces of their 48 bytes (the lanes of the other pieces cleared).
struct Gather {
    alignas(16) std::uint8_t piece[3][3][16];  // [channel][piece][lane]
};
constexpr Gather kGather = [] {
    Gather g{};
    for (int k = 0; k < 3; ++k)
        for (int piece = 0; piece < 3; ++piece)
            for (int p = 0; p < 16; ++p) {
                const int i = 3 * p + k - 16 * piece;
                g.piece[k][piece][p] = i >= 0 && i < 16 ? static_cast<std::uint8_t>(i) : 0x80;
            }
    return g;
}();

REVIRUV_AVX2 void luma_avx2(const std::uint8_t* px, std::size_t n, float* luma) {
    const __m256 three = _mm256_set1_ps(3.0f);
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const std::uint8_t* at = px + 3 * x;
        const __m128i piece[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32))};
        __m256i sum = _mm256_setzero_si256();
        for (int k = 0; k < 3; ++k) {
            __m128i channel = _mm_setzero_si128();
            for (int i = 0; i < 3; ++i)
                channel = _mm_or_si128(
                    channel,
                    _mm_shuffle_epi8(piece[i], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                   kGather.piece[k][i]))));
            sum = _mm256_add_epi16(sum, _mm256_cvtepu8_epi16(channel));
        }
        // (b + g + r) / 3 as a float quotient, rounded as the plain division.
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum)));
        const __m256 hi =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1)));
        _mm256_storeu_ps(luma + x, _mm256_div_ps(lo, three));
        _mm256_storeu_ps(luma + x + 8, _mm256_div_ps(hi, three));
    }
    luma_plain(px + 3 * x, n - x, luma + x);
}

REVIRUV_AVX2 void diff_avx2(const std::uint8_t* dots, const float* luma, std::size_t n, float* out,
                            std::uint8_t* bytes) {
    const __m256i bits = _mm256_setr_epi32(128, 64, 32, 16, 8, 4, 2, 1);
    const __m256 bright = _mm256_set1_ps(255.0f);
    std::size_t b = 0;
    for (; 8 * b + 8 <= n; ++b) {
        const __m256i set =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(dots[b]), bits), bits);
        const __m256 value = _mm256_and_ps(_mm256_castsi256_ps(set), bright);
        _mm256_storeu_ps(out + 8 * b, _mm256_sub_ps(value, _mm256_loadu_ps(luma + 8 * b)));
    }
    if (8 * b < n) diff_plain(dots + b, luma + 8 * b, n - 8 * b, out + 8 * b, bytes);
}
#endif

}  // namespace

void DotsError::set_picture(const std::uint8_t* bgr, std::size_t w, std::size_t h) {
    w_ = w;
    h_ = h;
    if (w == 0 || h == 0) return;
    step_ = std::max<std::size_t>(1, h / kErrorLines);
    needed_.assign(h, 0);
    for (std::size_t y = step_ / 2; y < h; y += step_)
        for (std::size_t i = 0; i < kTaps; ++i) needed_[tap_row(y, i, h)] = 1;
    luma_.resize(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        if (needed_[y] == 0) continue;
        const std::uint8_t* px = bgr + 3 * y * w;
        float* luma = luma_.data() + y * w;
#if REVIRUV_X86
        if (cpu_has_avx2()) {
            luma_avx2(px, w, luma);
            continue;
        }
#endif
        luma_plain(px, w, luma);
    }
}

double DotsError::error(const std::uint8_t* dots) {
    const std::size_t w = w_;
    const std::size_t h = h_;
    if (w == 0 || h == 0) return 0.0;
    const std::size_t line = (w + 7) / 8;
    dot_bytes_.resize(8 * line);
    // The rows of the difference a measured row's blur reads, row r in slot r % kTaps:
    // the rows of one window of kTaps rows never share a slot.
    diff_.resize(kTaps * w);
    std::array<std::size_t, kTaps> in_slot;
    in_slot.fill(h);
    const std::array<float, kTaps>& k = weights();
    column_.resize(w + 2 * kRadius);
    blurred_.resize(w);
    float* padded = column_.data();
    float* across = blurred_.data();
    double error = 0;
    std::size_t rows = 0;
    for (std::size_t y = step_ / 2; y < h; y += step_, ++rows) {
        std::array<const float*, kTaps> taps;
        for (std::size_t i = 0; i < kTaps; ++i) {
            const std::size_t r = tap_row(y, i, h);
            float* out = diff_.data() + (r % kTaps) * w;
            taps[i] = out;
            if (in_slot[r % kTaps] == r) continue;
            in_slot[r % kTaps] = r;
            const std::uint8_t* in = dots + r * line;
            const float* luma = luma_.data() + r * w;
#if REVIRUV_X86
            if (cpu_has_avx2()) {
                diff_avx2(in, luma, w, out, dot_bytes_.data());
                continue;
            }
#endif
            diff_plain(in, luma, w, out, dot_bytes_.data());
        }
        DISPATCH(blur, taps.data(), w, k.data(), padded, across, &error);
    }
    return rows > 0 ? error * static_cast<double>(h) / static_cast<double>(rows) : 0.0;
}

}  // namespace reviruv
