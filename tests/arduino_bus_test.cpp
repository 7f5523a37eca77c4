// The Arduino library's SPI bus on the host, for the display its build
// chooses (REVIRUV_<display>, the line a sketch gives): each transfer, at the
// clock the library set and with the library's delays as they came, goes to
// a timed model of the display's chip (display_models.h), which refuses a
// clock above its rating, an ST7920 instruction that comes before the one
// before has been carried out, a Sharp chip select held too short. Every
// frame of a movie must then show as `reviruv -d` gives it.
#include <Reviruv.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Arduino.h"
#include "SPI.h"
#include "Wire.h"
#include "bmpgen.h"
#include "display_models.h"
#include "emu/placed.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The host's time and the transfer under way.
struct Line {
    double now_us = 0;  // the sketch's time: its delays and the bus's bytes
    std::uint32_t hz = 0;
    std::uint8_t dc = 0;
    bool selected = false;
    double selected_at = 0, first_byte_at = 0;
    Bytes bytes;
    std::uint32_t highest_hz = 0;
};
Line g_line;
models::Chip* g_chip = nullptr;
bool g_select_high = false;

void deliver() {
    if (!g_chip || g_line.bytes.empty()) return;
    g_chip->clock_hz = g_line.hz;
    g_chip->now_us = g_line.first_byte_at;
    if (auto* sharp = dynamic_cast<models::Sharp*>(g_chip))
        sharp->selection(g_line.selected_at, g_line.now_us,
                         static_cast<std::uint32_t>(g_line.bytes.size()));
    // a chip without a D/C line frames its own bytes (QRFX_RAW)
    const std::uint8_t dc = g_select_high ? 2 : g_line.dc;
    g_chip->spi(dc, g_line.bytes.data(), static_cast<std::uint32_t>(g_line.bytes.size()));
}

}  // namespace

namespace sketch_host {
std::uint32_t ms = 0;
std::string serial;
void pin(std::uint8_t pin, std::uint8_t level) {
    if (pin == REVIRUV_DC_PIN) g_line.dc = level;
    if (pin != REVIRUV_CS_PIN) return;
    const bool on = (level != 0) == g_select_high;
    if (on && !g_line.selected) {
        g_line.selected = true;
        g_line.selected_at = g_line.now_us;
        g_line.bytes.clear();
    } else if (!on && g_line.selected) {
        g_line.selected = false;
        deliver();
    }
}
std::uint8_t spi(std::uint8_t out) {
    if (g_line.bytes.empty()) g_line.first_byte_at = g_line.now_us;
    g_line.bytes.push_back(out);
    g_line.now_us += 8e6 / g_line.hz;
    return 0xFF;
}
void spi_clock(std::uint32_t hz) {
    g_line.hz = hz;
    if (hz > g_line.highest_hz) g_line.highest_hz = hz;
}
void spi_end() {}
void waited(double us) {
    g_line.now_us += us;
}
void i2c(std::uint8_t, const std::uint8_t*, std::uint32_t) {}
}  // namespace sketch_host

#include "../arduino/Reviruv/src/Reviruv.cpp"

namespace {

std::unique_ptr<models::Chip> chip_of_the_build() {
#if defined(REVIRUV_ST7920_128X64)
    return std::make_unique<models::St7920>();
#elif defined(REVIRUV_SHARP_128X128)
    return std::make_unique<models::Sharp>(128, 128);
#elif defined(REVIRUV_PCD8544_84X48)
    return std::make_unique<models::Pcd8544>();
#elif defined(REVIRUV_SH1106_128X64)
    return std::make_unique<models::Ssd>(models::Ssd::SH1106, 128, 64, 2);
#else
#error "a display this test has no model for"
#endif
}

reviruv_player player;

TEST(ArduinoBus, EveryFrameReachesTheChipWithinItsClockAndTimes) {
    const qrfx_controller& c = REVIRUV__RECORD;
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const int w = c.width, h = c.height, frames = 8;
    const std::string in = dir.file("m.bmps"), movie = dir.file("m.qrf"), raw = dir.file("m.raw");
    ASSERT_TRUE(bmpgen::write_file(in, bmpgen::make_stream(w, h, frames, 5)));
    ASSERT_EQ(testutil::run_reviruv({"-q", "-b", "-o", movie, in}).status, 0);
    ASSERT_EQ(testutil::run_reviruv({"-q", "-d", "-o", raw, movie}).status, 0);
    const std::string m = testutil::read_file(movie), decoded = testutil::read_file(raw);
    const std::uint32_t size = static_cast<std::uint32_t>((w + 7) / 8 * h);
    ASSERT_EQ(decoded.size(), size * frames);

    const std::unique_ptr<models::Chip> chip = chip_of_the_build();
    g_chip = chip.get();
    g_select_high = c.select_high != 0;
    g_line = Line{};
    reviruv_begin(QRFX_UPRIGHT, 0x7F);
    ASSERT_EQ(chip->fault, "") << "the set-up";
    ASSERT_EQ(reviruv_open(&player, reinterpret_cast<const std::uint8_t*>(m.data()),
                           static_cast<std::uint32_t>(m.size())),
              QRFD_OK);
    Bytes px(static_cast<std::size_t>(w * h));
    for (int pass = 0; pass < 2; ++pass) {
        for (int f = 0; f < frames; ++f) {
            ASSERT_EQ(reviruv_next(&player, nullptr), QRFD_OK) << "frame " << f;
            ASSERT_EQ(chip->fault, "") << "frame " << f;
            ASSERT_TRUE(placed_pixels(reinterpret_cast<const std::uint8_t*>(decoded.data()) +
                                          static_cast<std::size_t>(f) * size,
                                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                      4, c.width, c.height, px.data()));
            ASSERT_EQ(chip->shown(), px) << "frame " << f;
        }
        ASSERT_EQ(reviruv_next(&player, nullptr), QRFD_END);
        qrfd_rewind(&player.d);
    }
    // the clock the library chose: the display's, within the board's
    EXPECT_EQ(g_line.highest_hz, c.spi_hz < REVIRUV_SPI_MAX_HZ ? c.spi_hz : REVIRUV_SPI_MAX_HZ);
    g_chip = nullptr;
}

}  // namespace
