// The budget run's passes over pixels, written as plain loops over rows
// that the compiler turns into vector code.
#include "fit/pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace reviruv {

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
        const std::uint8_t* first = mean_.data() + at;
        for (std::size_t x = 0; x < bytes; ++x)
            sum[x] = static_cast<std::uint16_t>(first[x] + row[x]);
    } else {
        for (std::size_t x = 0; x < bytes; ++x)
            sum[x] = static_cast<std::uint16_t>(sum[x] + row[x]);
    }
}

const std::vector<std::uint8_t>& StretchMean::mean() {
    if (count_ <= 1) return mean_;
    // (sum + n / 2) / n, by a product: sum + n / 2 + 0.5 is an odd number of
    // halves, its quotient at least 0.5 / n from a whole number, far more
    // than the product's error on a value below 256.
    const float half = static_cast<float>(count_ / 2) + 0.5f;
    const float inv = 1.0f / static_cast<float>(count_);
    const std::uint16_t* sum = sum_.data();
    std::uint8_t* mean = mean_.data();
    for (std::size_t p = 0; p < mean_.size(); ++p)
        mean[p] =
            static_cast<std::uint8_t>(static_cast<int>((static_cast<float>(sum[p]) + half) * inv));
    return mean_;
}

void BandSums::start(std::size_t bytes) {
    column_sums_.assign(bytes, 0);
    rows_ = 0;
}

// A band spans at most a sample's rows, about the square root of a frame's
// pixels over 512: its column sums stay far below 2^32.
void BandSums::add(const std::uint8_t* row) {
    std::uint32_t* sums = column_sums_.data();
    for (std::size_t i = 0; i < column_sums_.size(); ++i) sums[i] += row[i];
    ++rows_;
}

void BandSums::flush(const std::uint32_t* column, std::size_t samples, std::uint64_t* sums,
                     std::uint32_t* counts) {
    for (std::size_t sx = 0; sx < samples; ++sx) {
        std::uint64_t sum = 0;
        for (std::size_t i = 3 * column[sx]; i < 3 * column[sx + 1]; ++i) sum += column_sums_[i];
        sums[sx] += sum;
        counts[sx] += (column[sx + 1] - column[sx]) * rows_;
    }
    std::fill(column_sums_.begin(), column_sums_.end(), 0u);
    rows_ = 0;
}

namespace {

constexpr std::size_t kRadius = 4;
constexpr std::size_t kErrorLines = 32;
constexpr std::size_t kTaps = 2 * kRadius + 1;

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

// The row a tap of the blur of row y reads: the edges repeated.
std::size_t tap_row(std::size_t y, std::size_t i, std::size_t h) {
    return std::min(h - 1, y + i >= kRadius ? y + i - kRadius : 0);
}

// The eight pixels of a byte of dots: 255 for a set bit, the first in bit 7.
using ByteDots = std::array<std::array<float, 8>, 256>;
const ByteDots kByteDots = [] {
    ByteDots t{};
    for (std::size_t b = 0; b < 256; ++b)
        for (std::size_t j = 0; j < 8; ++j) t[b][j] = (b >> (7 - j)) & 1 ? 255.0f : 0.0f;
    return t;
}();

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
    diff_.resize(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        if (needed_[y] == 0) continue;
        const std::uint8_t* px = bgr + 3 * y * w;
        float* luma = luma_.data() + y * w;
        for (std::size_t x = 0; x < w; ++x)
            luma[x] = static_cast<float>(px[3 * x] + px[3 * x + 1] + px[3 * x + 2]) / 3;
    }
}

double DotsError::error(const std::uint8_t* dots) {
    const std::size_t w = w_;
    const std::size_t h = h_;
    if (w == 0 || h == 0) return 0.0;
    const std::size_t line = (w + 7) / 8;
    const std::size_t whole = w / 8;  // bytes of eight pixels
    for (std::size_t y = 0; y < h; ++y) {
        if (needed_[y] == 0) continue;
        const std::uint8_t* in = dots + y * line;
        const float* luma = luma_.data() + y * w;
        float* out = diff_.data() + y * w;
        for (std::size_t b = 0; b < whole; ++b) {
            const std::array<float, 8>& d = kByteDots[in[b]];
            for (std::size_t j = 0; j < 8; ++j) out[8 * b + j] = d[j] - luma[8 * b + j];
        }
        for (std::size_t x = 8 * whole; x < w; ++x)
            out[x] = ((in[x / 8] >> (7 - x % 8)) & 1 ? 255.0f : 0.0f) - luma[x];
    }
    const std::array<float, kTaps>& k = weights();
    column_.resize(w + 2 * kRadius);
    blurred_.resize(w);
    float* padded = column_.data();
    float* row = padded + kRadius;
    float* across = blurred_.data();
    double error = 0;
    std::size_t rows = 0;
    for (std::size_t y = step_ / 2; y < h; y += step_, ++rows) {
        std::fill(row, row + w, 0.0f);
        for (std::size_t i = 0; i < kTaps; ++i) {
            const float* in = diff_.data() + tap_row(y, i, h) * w;
            const float ki = k[i];
            for (std::size_t x = 0; x < w; ++x) row[x] += ki * in[x];
        }
        for (std::size_t i = 0; i < kRadius; ++i) {
            padded[i] = row[0];
            padded[kRadius + w + i] = row[w - 1];
        }
        std::fill(across, across + w, 0.0f);
        for (std::size_t i = 0; i < kTaps; ++i) {
            const float ki = k[i];
            const float* in = padded + i;
            for (std::size_t x = 0; x < w; ++x) across[x] += ki * in[x];
        }
        for (std::size_t x = 0; x < w; ++x) error += static_cast<double>(across[x]) * across[x];
    }
    return rows > 0 ? error * static_cast<double>(h) / static_cast<double>(rows) : 0.0;
}

}  // namespace reviruv
