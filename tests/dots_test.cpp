// Frames as dots: every dot that bmp_mono_dots and bmp_semi_dots give back is
// the luminance test of its pixel, for images the conversions made.
#include "reviruv/dots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bmpgen.h"
#include "kit/convert_one.h"

using namespace reviruv;

namespace {

// The dot that the pixel at (x, y) should give: brighter than the threshold.
int expected_dot(const bmpgen::Image& image, int x, int y, int threshold) {
    if (x >= image.width || y >= image.height) return 0;
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 3;
    const int sum = image.bgr[at] + image.bgr[at + 1] + image.bgr[at + 2];
    return sum / 3 > threshold ? 1 : 0;
}

Monochrome convert(const bmpgen::Image& image, bool semi, int threshold) {
    const std::vector<std::uint8_t> bmp = bmpgen::encode_bmp(image);
    ByteReader reader(bmp);
    Monochrome frame{};
    const RESULT r = convert_one(reader, &frame, settings_of(semi, threshold));
    EXPECT_EQ(r, R_NOERR);
    return frame;
}

struct Size {
    int width, height;
};

TEST(Dots, MonochromeDotsAreThePixelsBrighterThanTheThreshold) {
    for (const Size s : {Size{1, 1}, Size{8, 2}, Size{9, 3}, Size{100, 20}, Size{128, 64}}) {
        bmpgen::MovieGenerator generator(s.width, s.height, 17);
        const bmpgen::Image image = generator.next();
        Monochrome frame = convert(image, false, 120);
        std::vector<std::uint8_t> dots(static_cast<std::size_t>(s.width) * s.height, 9);
        ASSERT_TRUE(bmp_mono_dots(frame.bytes(), s.width, s.height, dots.data()));
        int set = 0;
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                ASSERT_EQ(dots[y * s.width + x], expected_dot(image, x, y, 120))
                    << s.width << "x" << s.height << " at " << x << "," << y;
                set += dots[y * s.width + x];
            }
        }
        if (s.width * s.height > 100) {
            EXPECT_GT(set, 0);
        }
        bmp_free_mono(&frame);
    }
}

TEST(Dots, SemiGraphicDotsFillTheWholeGridFromTheTopLeft) {
    for (const Size s : {Size{64, 48}, Size{63, 47}, Size{40, 30}, Size{2, 3}}) {
        bmpgen::MovieGenerator generator(s.width, s.height, 5);
        bmpgen::Image image = generator.next();
        image.set_grey(0, 0, 255);  // at least one set dot, at the top left
        Monochrome frame = convert(image, true, 100);
        std::vector<std::uint8_t> dots(SEMI_WIDTH * SEMI_HEIGHT, 9);
        ASSERT_TRUE(bmp_semi_dots(frame.bytes(), dots.data()));
        for (int y = 0; y < SEMI_HEIGHT; ++y) {
            for (int x = 0; x < SEMI_WIDTH; ++x) {
                ASSERT_EQ(dots[y * SEMI_WIDTH + x], expected_dot(image, x, y, 100))
                    << s.width << "x" << s.height << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(dots[0], 1);
        bmp_free_mono(&frame);
    }
}

TEST(Dots, AFrameTooShortForItsSizeGivesNoDots) {
    std::vector<std::uint8_t> frame(511, 0xFF);
    std::vector<std::uint8_t> dots(SEMI_WIDTH * SEMI_HEIGHT, 7);
    EXPECT_FALSE(bmp_semi_dots(frame, dots.data()));
    EXPECT_FALSE(bmp_mono_dots(frame, 9, 256, dots.data()));  // 2 bytes a row: 512 needed
    EXPECT_FALSE(bmp_mono_dots(frame, -1, 2, dots.data()));
    EXPECT_EQ(dots[0], 7);
    EXPECT_TRUE(bmp_mono_dots(frame, 9, 255, dots.data()));
    EXPECT_TRUE(bmp_mono_dots({}, 0, 5, dots.data()));
}

}  // namespace
