// Small hand-drawn frames that the command-line tests share, with the
// monochrome bytes they convert to ('#' white, '.' black), and a BMP file of
// an image as a string.
#pragma once

#include <string>

#include "bmpgen.h"
#include "test_util.h"

namespace fixtures {

inline std::string bmp(const bmpgen::Image& image, const bmpgen::BmpOptions& options = {}) {
    return testutil::to_string(bmpgen::encode_bmp(image, options));
}

// 10 x 2: stored rows of 32 bytes (30 + 2 padding); needed = 32 + 30 = 62.
// Monochrome rows of 2 bytes: 00 40 (x = 9 is bit 6 of byte 1), FF C0.
inline bmpgen::Image frame_a() {
    return bmpgen::from_ascii({
        ".........#",
        "##########",
    });
}
inline const std::string kDataA = testutil::from_hex("00 40  FF C0");

// 9 x 3: the ninth pixel spills into a second byte a row; rwidth 28, needed
// 2 * 28 + 27 = 83.
inline bmpgen::Image frame_b() {
    return bmpgen::from_ascii({
        "#.......#",
        ".#.#.#.#.",
        "#########",
    });
}
inline const std::string kDataB = testutil::from_hex("80 80  55 00  FF 80");

}  // namespace fixtures
