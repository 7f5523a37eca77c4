// The budget run's passes over pixels: a stretch's frames summed and
// averaged, the sums under the samples of a frame's small picture, and the
// blurred error of a 1-bit picture against the picture it was dithered from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reviruv {

// A stretch's frames summed, byte by byte, and their mean. The first frame
// is kept as it is (the mean of one frame), so that a stretch of one frame
// never touches the sums.
class StretchMean {
  public:
    // A new mean of frames of `bytes` bytes each (3 a pixel).
    void start(std::size_t bytes);
    // Adds `bytes` bytes of a frame, at byte `at` of the frame.
    void add(std::size_t at, const std::uint8_t* row, std::size_t bytes);
    // Ends a frame.
    void next() { ++count_; }
    std::uint64_t count() const { return count_; }
    // The mean of the frames added: (sum + n / 2) / n for each byte, n the
    // frames. Valid until the next start().
    const std::vector<std::uint8_t>& mean();

  private:
    std::uint64_t count_ = 0;
    std::vector<std::uint8_t> mean_;  // the first frame, then the mean
    std::vector<std::uint16_t> sum_;  // from the second frame on
};

// The sums of b + g + r of consecutive rows under the columns of a small
// picture's samples (a band of rows that fall in one row of samples).
class BandSums {
  public:
    // A band of rows of `bytes` bytes each (3 a pixel).
    void start(std::size_t bytes);
    void add(const std::uint8_t* row);
    bool empty() const { return rows_ == 0; }
    // Adds to sums[sx] the band's bytes of the pixels [column[sx], column[sx + 1])
    // and to counts[sx] their number, for sx below `samples`; a new band begins.
    void flush(const std::uint32_t* column, std::size_t samples, std::uint64_t* sums,
               std::uint32_t* counts);

  private:
    // 255 x 257 fits in 16 bits: that many rows in the narrow sums, then into the wide ones.
    static constexpr std::uint32_t kNarrowRows = 257;
    void spill();

    std::vector<std::uint16_t> narrow_;  // each byte of the row summed down the band's last rows
    std::vector<std::uint32_t> wide_;    // and down its rows before
    std::uint32_t rows_ = 0;
    std::uint32_t narrow_rows_ = 0;
    bool spilled_ = false;
};

// The squared error, summed over the pixels, of a 1-bit picture (rows of
// (w + 7) / 8 bytes, the first pixel in bit 7, a set bit bright) against
// the luminance (b + g + r) / 3 of the picture it was dithered from, both
// blurred alike by a Gaussian of sigma 1.2 pixels (radius 4, edges
// repeated): how far apart the two look from a little way off. Measured on
// at most 32 rows of the picture, evenly spaced, and scaled to all of them;
// only the rows that those rows' blur reads are looked at.
class DotsError {
  public:
    // The picture the 1-bit pictures are compared with: w x h BGR pixels.
    void set_picture(const std::uint8_t* bgr, std::size_t w, std::size_t h);
    double error(const std::uint8_t* dots);

  private:
    std::size_t w_ = 0;
    std::size_t h_ = 0;
    std::size_t step_ = 1;                 // rows between the rows measured
    std::vector<std::uint8_t> needed_;     // the rows the blur reads
    std::vector<float> luma_;              // the picture's luminance, on those rows
    std::vector<std::uint8_t> dot_bytes_;  // a row of dots, 0 or 255 a pixel
    std::vector<float> diff_;              // dots less luminance, on the rows of a blur
    std::vector<float> column_;            // a measured row blurred down the columns, padded
    std::vector<float> blurred_;           // and across
};

}  // namespace reviruv
