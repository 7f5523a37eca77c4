// Row kernels of the conversions.
//
// A kernel turns one row of 24-bit pixels (3 bytes each, blue first) into
// packed bits, the first pixel in bit 7 of the first byte, a bit set when the
// pixel's b + g + r is greater than `limit` (3 * threshold + 2 gives the
// conversions' test (b + g + r) / 3 > threshold), or than a limit that
// depends on the pixel's column (the ordered dither); or into its luminance,
// for the error diffusion. The plain loop is the
// reference; the vector kernels must give the same bytes and the same count
// for every row. They are exposed here so that the tests can hold each fast
// path against the plain loop and the benchmarks can time each one; the
// conversions in bmp.h take the kernel to use as an argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reviruv/convert.h"  // BmpRowKernel

namespace reviruv {

// The row kernels of the conversion: the same bytes from each, at different
// speeds (ConvertSettings names them opaquely).
enum BmpRowKernel : int {
    BMP_ROW_PLAIN = 0,  // a scalar loop, on every target
    BMP_ROW_SSE2 = 1,   // 16 pixels a step with SSE2, part of every x86-64
    BMP_ROW_AVX2 = 2,   // 32 pixels a step with AVX2, chosen at run time
};

// True when this build and this processor can run `kernel`. The plain loop
// always can.
bool bmp_row_kernel_available(BmpRowKernel kernel);

// The fastest kernel that this build and this processor can run: the one the
// conversions use unless their caller names another. Chosen on the first call
// and the same for the whole run.
BmpRowKernel bmp_row_kernel();

// The kernel's name, for traces and benchmark labels: "plain", "sse2" or "avx2".
const char* bmp_row_kernel_name(BmpRowKernel kernel);

// Converts `width` pixels at `px` (3 * width readable bytes; nothing beyond
// them is read) into ceil(width / 8) bytes at `out`, the bits past the last
// pixel 0, with `kernel` (an unavailable one means the plain loop). Any
// `limit` is allowed: from 765 on no bit is set. Returns the count of bits set.
std::uint64_t bmp_mono_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                           unsigned limit, std::uint8_t* out);

// The same with a limit for each column x % 8: the bit of pixel x is set when
// its b + g + r > limits[x % 8] (16-bit limits: negative ones set every bit,
// 765 and above none). The row's first pixel has x % 8 == 0.
std::uint64_t bmp_ordered_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width,
                              const std::int16_t limits[8], std::uint8_t* out);

// The kernel behind bmp_ordered_row for `kernel` (the plain loop where the
// processor has not got it), for a caller that converts many rows with one
// kernel and would rather not choose it again for each.
using BmpOrderedRow = std::uint64_t (*)(const std::uint8_t* px, std::size_t width,
                                        const std::int16_t limits[8], std::uint8_t* out);
BmpOrderedRow bmp_ordered_row_function(BmpRowKernel kernel);

// Luminance: (b + g + r) / 3 + shift of `width` pixels at `px`, clamped to 0
// .. 255, into `width` bytes at `out` (shift -255 to 255).
void bmp_luma_row(BmpRowKernel kernel, const std::uint8_t* px, std::size_t width, int shift,
                  std::uint8_t* out);

// Grey pixels as 24-bit ones: each of the `width` bytes at `grey` three times,
// into 3 * width bytes at `bgr`.
void bmp_grey_row(BmpRowKernel kernel, const std::uint8_t* grey, std::size_t width,
                  std::uint8_t* bgr);

}  // namespace reviruv
