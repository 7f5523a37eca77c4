// The SdOled sketch on the host: its own card code on a model of an SD card
// (SPI mode, a multiple-block read from block 1, stopped by CMD12 and then
// busy a while), the library's display code on a model of the SSD1306
// (display_models.h). It must play the card's movie again and again, each
// frame on the display as `reviruv -d` gives it, whatever the card's busy
// time after CMD12. The card keeps the clock of the transaction it is driven
// in: it refuses a command at more than 400 kHz before it has been
// identified, a command before 74 clocks with its select high, a byte outside
// a transaction, and the display drawn while its transaction is open or it is
// selected (an SPI display on the same bus would collide with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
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

// An SDHC card in SPI mode, the image's blocks its memory.
struct CardModel {
    Bytes image;
    std::uint32_t busy_after_stop = 0;  // bytes the card stays busy after CMD12
    bool selected = false, ready = false, streaming = false;
    std::uint32_t block = 0, busy = 0, pending_busy = 0, acmd41 = 0;
    std::deque<std::uint8_t> out;
    Bytes cmd;
    std::string fault;  // the first thing refused
    // the bus as the sketch drives it
    bool in_transaction = false;
    std::uint32_t hz = 0;           // the clock of the last transaction begun
    std::uint32_t wake_clocks = 0;  // with the select high at 400 kHz at most, before CMD0
    bool woken = false;             // CMD0 has come
    bool identified = false;        // ready to ACMD41, then its OCR read (CMD58)
    std::uint32_t slowest_read = 0xFFFFFFFF;  // the lowest clock a block was read at

    static constexpr std::uint32_t kIdentifyHz = 400000, kMostHz = 25000000;

    void refuse(const std::string& why) {
        if (fault.empty()) fault = why;
    }

    void display_drawn() {
        if (in_transaction) refuse("the display drawn inside the card's transaction");
        if (selected) refuse("the display drawn with the card selected");
    }

    void queue_block() {
        out.push_back(0xFF);
        out.push_back(0xFE);
        for (std::uint32_t i = 0; i < 512; ++i) {
            const std::size_t at = static_cast<std::size_t>(block) * 512 + i;
            out.push_back(at < image.size() ? image[at] : 0);
        }
        out.push_back(0x12);  // CRC, not checked
        out.push_back(0x34);
        ++block;
    }

    void execute() {
        const std::uint8_t c = cmd[0] & 0x3F;
        const std::uint32_t arg =
            static_cast<std::uint32_t>(cmd[1]) << 24 | cmd[2] << 16 | cmd[3] << 8 | cmd[4];
        out.clear();
        out.push_back(0xFF);  // a byte before the response
        switch (c) {
            case 0:
                out.push_back(0x01);
                break;
            case 8:
                for (std::uint8_t b : {0x01, 0x00, 0x00, 0x01, 0xAA}) out.push_back(b);
                break;
            case 55:
                out.push_back(ready ? 0x00 : 0x01);
                break;
            case 41:
                ready = ++acmd41 >= 3;
                out.push_back(ready ? 0x00 : 0x01);
                break;
            case 58:
                for (std::uint8_t b : {0x00, 0xC0, 0xFF, 0x80, 0x00}) out.push_back(b);
                identified = ready;
                break;
            case 17:
            case 18:
                out.push_back(0x00);
                slowest_read = std::min(slowest_read, hz);
                block = arg;
                queue_block();
                streaming = c == 18;
                break;
            case 12:
                streaming = false;
                out.push_back(0xFF);  // the stuff byte
                out.push_back(0x00);
                pending_busy = busy_after_stop;
                break;
            default:
                refuse("command " + std::to_string(c));
                out.push_back(0x04);  // illegal command
        }
    }

    // A command the card does not hear: before its wake-up clocks, or too fast.
    bool refused(std::uint8_t c) {
        if (c == 0 && wake_clocks < 74) {
            refuse("CMD0 after " + std::to_string(wake_clocks) + " clocks");
            return true;
        }
        if (!identified && hz > kIdentifyHz) {
            refuse("CMD" + std::to_string(c) + " at " + std::to_string(hz) +
                   " Hz before the card is identified");
            return true;
        }
        woken = true;
        return false;
    }

    std::uint8_t transfer(std::uint8_t in) {
        if (!in_transaction) refuse("a byte outside a transaction");
        if (hz > kMostHz) refuse("a clock of " + std::to_string(hz) + " Hz");
        if (!selected && !woken && hz <= kIdentifyHz) wake_clocks += 8;
        if (selected && streaming) slowest_read = std::min(slowest_read, hz);
        if (busy > 0) {  // the card holds its line low and hears nothing
            --busy;
            return selected ? 0x00 : 0xFF;
        }
        if (!selected) return 0xFF;
        std::uint8_t o = 0xFF;
        if (!out.empty()) {
            o = out.front();
            out.pop_front();
            if (out.empty() && streaming) queue_block();
            if (out.empty() && pending_busy > 0) {
                busy = pending_busy;
                pending_busy = 0;
            }
        }
        if (!cmd.empty() || (in & 0xC0) == 0x40) {
            cmd.push_back(in);
            if (cmd.size() == 6) {
                if (refused(cmd[0] & 0x3F))
                    out.clear();  // no answer
                else
                    execute();
                cmd.clear();
            }
        }
        return o;
    }
};

CardModel* g_card = nullptr;
models::Ssd* g_display = nullptr;

}  // namespace

namespace sketch_host {
std::uint32_t ms = 0;
std::string serial;
void pin(std::uint8_t pin, std::uint8_t level) {
    if (pin == 10 && g_card) g_card->selected = level == LOW;
}
std::uint8_t spi(std::uint8_t out) {
    return g_card ? g_card->transfer(out) : 0xFF;
}
void spi_clock(std::uint32_t hz) {
    if (!g_card) return;
    g_card->in_transaction = true;
    g_card->hz = hz;
}
void spi_end() {
    if (g_card) g_card->in_transaction = false;
}
void waited(double) {}
void i2c(std::uint8_t address, const std::uint8_t* bytes, std::uint32_t n) {
    if (g_card) g_card->display_drawn();
    if (g_display) g_display->i2c(address, bytes, n);
}
}  // namespace sketch_host

#include "../arduino/Reviruv/examples/SdOled/SdOled.ino"
#include "../arduino/Reviruv/src/Reviruv.cpp"

namespace {

TEST(SdSketch, PlaysTheCardAgainAndAgainWhateverItsBusyTime) {
    testutil::TempDir dir;
    const std::string in = dir.file("m.bmps"), movie = dir.file("m.qrf"), raw = dir.file("m.raw"),
                      img = dir.file("card.img");
    ASSERT_TRUE(bmpgen::write_file(in, bmpgen::make_stream(100, 40, 12, 3)));
    ASSERT_EQ(testutil::run_reviruv({"-q", "-r", "25", "-o", movie, in}).status, 0);
    ASSERT_EQ(testutil::run_reviruv({"-q", "-d", "-o", raw, movie}).status, 0);
    ASSERT_EQ(testutil::run_program(HEADER_EXE, {"--card", "-o", img, movie}).status, 0);
    const std::string frames = testutil::read_file(raw);
    const std::uint32_t size = (100 + 7) / 8 * 40, count = 12;
    ASSERT_EQ(frames.size(), size * count);
    for (const std::uint32_t busy : {0u, 2u, 200u, 5000u}) {
        SCOPED_TRACE("busy " + std::to_string(busy) + " bytes after CMD12");
        CardModel model;
        const std::string image = testutil::read_file(img);
        model.image.assign(image.begin(), image.end());
        model.busy_after_stop = busy;
        models::Ssd display(models::Ssd::SSD1306, 128, 64, 0);
        g_card = &model;
        g_display = &display;
        sketch_host::serial.clear();
        failure = QRFD_OK;
        player = qrfo_player{};
        card = Card{};
        setup();
        ASSERT_EQ(model.fault, "");
        ASSERT_EQ(sketch_host::serial, "");
        // three times through, each frame checked on the display
        std::uint32_t shown = 0, last = player.d.frames;
        Bytes px(128 * 64), want(1024);
        while (shown < 3 * count && sketch_host::ms < 1000000) {
            loop();
            ASSERT_EQ(model.fault, "");
            ASSERT_EQ(failure, QRFD_OK) << sketch_host::serial;
            if (player.d.frames == last) continue;
            last = player.d.frames;
            const std::uint32_t f = shown % count;
            ASSERT_TRUE(
                placed_pixels(reinterpret_cast<const std::uint8_t*>(frames.data()) + f * size, 100,
                              40, 4, 128, 64, px.data()));
            ASSERT_EQ(display.fault, "");
            ASSERT_EQ(display.shown(), px) << "frame " << shown;
            ++shown;
        }
        EXPECT_EQ(shown, 3 * count);
        EXPECT_EQ(model.fault, "");
        EXPECT_GT(model.slowest_read, CardModel::kIdentifyHz)
            << "the blocks read at the slow clock";
        g_card = nullptr;
        g_display = nullptr;
    }
}

}  // namespace
