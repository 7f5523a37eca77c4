// Synthetic 24-bit BMP frames and streams: the bundled example, the test
// fixtures and the benchmark data all come from here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace bmpgen {

// An image in memory: rows from the top down, 3 bytes a pixel (blue, green, red),
// no padding.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgr;  // width * height * 3 bytes

    Image() = default;
    Image(std::int32_t w, std::int32_t h);  // all black
    void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r);
    void set_grey(int x, int y, std::uint8_t v) { set(x, y, v, v, v); }
};

// How an image is written as a BMP file.
struct BmpOptions {
    std::uint32_t gap = 0;   // bytes between the 54-byte header and the pixels (offset = 54 + gap)
    bool zero_size = false;  // write 0 in the size field, as some writers do
    bool top_down = false;   // negative height, top row stored first
    std::uint16_t depth = 24;      // the depth field (the pixels are written as 24-bit anyway)
    std::uint32_t extra_data = 0;  // zero bytes appended to the pixel data and counted in size
};

// One BMP file: 54-byte header, optional gap, rows padded to 4 bytes.
std::vector<std::uint8_t> encode_bmp(const Image& image, const BmpOptions& options = {});

// ASCII art, rows from the top: '#' white (255,255,255), anything else black.
Image from_ascii(std::initializer_list<const char*> rows);

// A seeded movie: moving filled shapes on a gradient, plus some noise, so that a
// codec sees runs, unchanged stretches and changes. The same seed gives the same
// frames on every machine.
class MovieGenerator {
  public:
    MovieGenerator(std::int32_t width, std::int32_t height, std::uint64_t seed);
    Image next();

  private:
    std::int32_t width_, height_;
    std::uint64_t state_;
    int frame_ = 0;
    std::uint32_t random();
};

// `frames` frames of MovieGenerator(width, height, seed), as BMP files back to back.
std::vector<std::uint8_t> make_stream(std::int32_t width, std::int32_t height, int frames,
                                      std::uint64_t seed);

// Writes bytes to a file; returns false on failure.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
// Reads a whole file (empty when it cannot be read).
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace bmpgen
