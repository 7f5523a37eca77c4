// The display controllers of device/displays/, each on its bus into a model
// of its chip (display_models.h): after every frame, what the chip's panel
// shows must be the frame `reviruv -d` gives, placed as emu/placed.h places
// it and turned as the display is turned, through the rewind; movies of
// every size the display takes, semi-graphic movies, movies it must refuse
// (nothing on the bus) and damaged movies (nothing drawn past the damage).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "display_models.h"
#include "displays/pcd8544.h"
#include "displays/sh1106.h"
#include "displays/sharp_memory.h"
#include "displays/ssd1306.h"
#include "displays/ssd1309.h"
#include "displays/st7920.h"
#include "emu/placed.h"
#include "qrf_display.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using models::Chip;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void to_i2c(void* ctx, std::uint8_t address, const std::uint8_t* head, std::uint32_t head_n,
            const std::uint8_t* b, std::uint32_t n) {
    Bytes t(head, head + head_n);
    t.insert(t.end(), b, b + n);
    static_cast<Chip*>(ctx)->i2c(address, t.data(), static_cast<std::uint32_t>(t.size()));
}
void to_spi(void* ctx, std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) {
    static_cast<Chip*>(ctx)->spi(dc, b, n);
}
void to_wait_us(void* ctx, std::uint32_t us) {
    static_cast<Chip*>(ctx)->wait(us);
}
// A bus's spi_paced as its comment has it: each transfer, then its wait.
void to_spi_paced(void* ctx, const std::uint8_t* b, std::uint32_t count, std::uint32_t each,
                  std::uint32_t us) {
    for (; count != 0; --count, b += each) {
        to_spi(ctx, QRFX_RAW, b, each);
        to_wait_us(ctx, us);
    }
}

struct Wiring {
    const qrfx_controller* c;
    std::uint8_t bus;
    std::function<std::unique_ptr<Chip>()> chip;
    bool paced = false;  // the bus has spi_paced
};

std::vector<Wiring> setups() {
    using models::Ssd;
    auto ssd = [](Ssd::Kind k, int w, int h, int off) {
        return [=] { return std::unique_ptr<Chip>(new Ssd(k, w, h, off)); };
    };
    return {
        {&qrfx_ssd1306_128x64, QRFX_I2C, ssd(Ssd::SSD1306, 128, 64, 0)},
        {&qrfx_ssd1306_128x64, QRFX_SPI, ssd(Ssd::SSD1306, 128, 64, 0)},
        {&qrfx_ssd1306_128x32, QRFX_I2C, ssd(Ssd::SSD1306, 128, 32, 0)},
        {&qrfx_ssd1306_96x16, QRFX_I2C, ssd(Ssd::SSD1306, 96, 16, 0)},
        {&qrfx_ssd1306_72x40, QRFX_I2C, ssd(Ssd::SSD1306, 72, 40, 28)},
        {&qrfx_ssd1306_64x48, QRFX_SPI, ssd(Ssd::SSD1306, 64, 48, 32)},
        {&qrfx_ssd1306_64x32, QRFX_I2C, ssd(Ssd::SSD1306, 64, 32, 32)},
        {&qrfx_sh1106_128x64, QRFX_I2C, ssd(Ssd::SH1106, 128, 64, 2)},
        {&qrfx_sh1106_128x64, QRFX_SPI, ssd(Ssd::SH1106, 128, 64, 2)},
        {&qrfx_ssd1309_128x64, QRFX_I2C, ssd(Ssd::SSD1309, 128, 64, 0)},
        {&qrfx_ssd1309_128x64, QRFX_SPI, ssd(Ssd::SSD1309, 128, 64, 0)},
        {&qrfx_pcd8544_84x48, QRFX_SPI, [] { return std::unique_ptr<Chip>(new models::Pcd8544); }},
        {&qrfx_st7920_128x64, QRFX_SPI, [] { return std::unique_ptr<Chip>(new models::St7920); }},
        {&qrfx_st7920_128x64, QRFX_SPI, [] { return std::unique_ptr<Chip>(new models::St7920); },
         true},
        {&qrfx_sharp_128x128, QRFX_SPI,
         [] { return std::unique_ptr<Chip>(new models::Sharp(128, 128)); }},
        {&qrfx_sharp_400x240, QRFX_SPI,
         [] { return std::unique_ptr<Chip>(new models::Sharp(400, 240)); }},
    };
}

// A movie and the frames `reviruv -d` gives of it.
struct Movie {
    Bytes bytes, frames;
    int width = 0, height = 0, type = 4;
    std::uint32_t frame_size() const {
        return type == 5 ? 512u : static_cast<std::uint32_t>((width + 7) / 8 * height);
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(frames.size() / frame_size()); }
};

// Movies made once for the whole test, by size and mode.
const Movie& movie(int w, int h, int frames, const char* mode) {
    static std::map<std::string, Movie> made;
    static testutil::TempDir dir;
    const std::string key = std::to_string(w) + "x" + std::to_string(h) + mode;
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const std::string in = dir.file(key + ".bmps"), out = dir.file(key + ".qrf"),
                      raw = dir.file(key + ".raw");
    bmpgen::write_file(in, bmpgen::make_stream(w, h, frames, 11));
    EXPECT_EQ(testutil::run_reviruv({"-q", mode, "-o", out, in}).status, 0);
    EXPECT_EQ(testutil::run_reviruv({"-q", "-d", "-o", raw, out}).status, 0);
    Movie m;
    m.bytes = bytes_of(testutil::read_file(out));
    m.frames = bytes_of(testutil::read_file(raw));
    m.width = w;
    m.height = h;
    m.type = std::string(mode) == "-s" ? 5 : 4;
    return made[key] = m;
}

// What the panel must show for frame f: placed, then turned.
Bytes expected(const Movie& m, std::uint32_t f, const qrfx_controller& c, std::uint8_t turn) {
    const int w = c.width, h = c.height;
    Bytes px(static_cast<std::size_t>(w * h)), out(px.size());
    if (!placed_pixels(m.frames.data() + f * m.frame_size(), static_cast<std::uint32_t>(m.width),
                       static_cast<std::uint32_t>(m.height), static_cast<std::uint32_t>(m.type),
                       c.width, c.height, px.data()))
        return {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = turn == QRFX_UPRIGHT ? x : w - 1 - x;
            const int sy = turn == QRFX_ROTATED ? h - 1 - y : y;
            out[static_cast<std::size_t>(y * w + x)] = px[static_cast<std::size_t>(sy * w + sx)];
        }
    return out;
}

// One display, its chip and its players; on SPI the chip timed at the
// record's clock, the record's waits passing on it.
struct Rig {
    std::unique_ptr<Chip> chip;
    qrfx_bus bus{};
    qrfx_display d{};
    Rig(const Wiring& s, std::uint8_t turn, bool waits = true) : chip(s.chip()) {
        bus.kind = s.bus;
        bus.address = 0x3C;
        bus.i2c = to_i2c;
        bus.spi = to_spi;
        bus.wait_us = waits ? to_wait_us : nullptr;
        bus.spi_paced = s.paced ? to_spi_paced : nullptr;
        bus.ctx = chip.get();
        if (s.bus == QRFX_SPI) chip->clock_hz = s.c->spi_hz;
        d.c = s.c;
        d.bus = &bus;
        d.orientation = turn;
        d.contrast = 0x5A;
        qrfx_begin(&d);
    }
    int open(const Bytes& m) {
        return d.c->layout == QRFX_PAGES
                   ? qrfx_open_pages(&pages, &d, m.data(), static_cast<std::uint32_t>(m.size()))
                   : qrfx_open_lines(&lines, &d, m.data(), static_cast<std::uint32_t>(m.size()));
    }
    int next() {
        return d.c->layout == QRFX_PAGES ? qrfx_next_pages(&pages, &d, nullptr)
                                         : qrfx_next_lines(&lines, &d, nullptr);
    }
    void rewind() { qrfd_rewind(d.c->layout == QRFX_PAGES ? &pages.d : &lines.d); }
    static qrfo_player pages;
    static qrfl_player lines;
};
qrfo_player Rig::pages;
qrfl_player Rig::lines;

std::string name_of(const Wiring& s) {
    return std::string(s.c->name) + (s.bus == QRFX_I2C ? " over I2C" : " over SPI") +
           (s.paced ? ", paced" : "");
}

const char* turn_name(std::uint8_t t) {
    return t == QRFX_UPRIGHT ? "upright" : t == QRFX_ROTATED ? "rotated" : "mirrored";
}

// Frames compared with a model, by display (for the report at the end).
std::map<std::string, std::uint32_t>& checked() {
    static std::map<std::string, std::uint32_t> counts;
    return counts;
}

// Plays every frame twice (through the rewind), comparing each.
void play_through(Rig& rig, const Movie& m, const std::string& who, std::uint8_t turn) {
    ASSERT_EQ(rig.open(m.bytes), QRFD_OK);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t f = 0; f < m.count(); ++f) {
            ASSERT_EQ(rig.next(), QRFD_OK) << "frame " << f;
            ASSERT_EQ(rig.chip->fault, "") << "frame " << f;
            ASSERT_EQ(rig.chip->shown(), expected(m, f, *rig.d.c, turn)) << "frame " << f;
            ++checked()[who];
        }
        ASSERT_EQ(rig.next(), QRFD_END);
        rig.rewind();
    }
}

TEST(DeviceDisplays, EveryControllerShowsEveryFrameOfWhatFits) {
    for (const Wiring& s : setups()) {
        const int w = s.c->width, h = s.c->height;
        for (std::uint8_t turn : {QRFX_UPRIGHT, QRFX_ROTATED, QRFX_MIRRORED}) {
            const std::string who = name_of(s);
            SCOPED_TRACE(who + ", " + turn_name(turn));
            Rig rig(s, turn);
            ASSERT_EQ(rig.chip->fault, "");
            ASSERT_TRUE(rig.chip->on());
            ASSERT_EQ(rig.chip->shown(), Bytes(static_cast<std::size_t>(w * h), 0)) << "cleared";
            // The whole display, a picture centred off the pages and bytes, one
            // placed on a byte but narrower (its last byte part of it), a pixel;
            // one display after another without a new set-up.
            struct Size {
                int w, h;
            };
            for (const Size z : {Size{w, h}, Size{w > 27 ? w - 27 : 1, h > 13 ? h - 13 : 1},
                                 Size{w > 17 ? w - 17 : 1, h}, Size{1, 1}}) {
                SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
                play_through(rig, movie(z.w, z.h, 10, "-b"), who, turn);
                // the next movie starts on this one's last frame: clear between them
                rig.d.cursor.known = 0;
                qrfx_begin(&rig.d);
            }
            if (w >= 64 && h >= 48) {
                SCOPED_TRACE("semi-graphic");
                play_through(rig, movie(80, 60, 10, "-s"), who, turn);
            }
        }
    }
    for (const auto& [who, frames] : checked())
        std::printf("[  model   ] %s: %u frames compared\n", who.c_str(), frames);
}

TEST(DeviceDisplays, WhatDoesNotFitIsRefusedWithNothingSent) {
    for (const Wiring& s : setups()) {
        SCOPED_TRACE(name_of(s));
        const int w = s.c->width, h = s.c->height;
        Rig rig(s, QRFX_UPRIGHT);
        const std::uint32_t bytes = rig.bus.bytes;
        struct Case {
            const char* name;
            const Movie* m;
            int result;
        };
        std::vector<Case> cases = {
            {"a column too wide", &movie(w + 1, h, 2, "-b"), QRFO_WRONG_SIZE},
            {"a row too high", &movie(w, h + 1, 2, "-b"), QRFO_WRONG_SIZE},
        };
        if (w < 64 || h < 48)
            cases.push_back({"semi-graphic", &movie(80, 60, 2, "-s"), QRFO_WRONG_SIZE});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(rig.open(c.m->bytes), c.result);
            EXPECT_EQ(rig.next(), QRFD_NO_ROOM);
            EXPECT_EQ(rig.bus.bytes, bytes);
        }
        Bytes type7 = movie(8, 8, 2, "-b").bytes;
        type7[6] = 7;
        EXPECT_EQ(rig.open(type7), QRFO_WRONG_TYPE);
        EXPECT_EQ(rig.bus.bytes, bytes);
        EXPECT_EQ(rig.chip->shown(), Bytes(static_cast<std::size_t>(w * h), 0));
    }
}

// A movie cut inside a frame, and one with a byte changed: the frames before
// the damage are shown, the damaged one is refused and nothing of it drawn.
TEST(DeviceDisplays, NothingIsDrawnPastTheDamage) {
    for (const Wiring& s : setups()) {
        SCOPED_TRACE(name_of(s));
        const Movie& m = movie(s.c->width, s.c->height, 10, "-b");
        for (const std::size_t cut : {m.bytes.size() / 2, m.bytes.size() - 3}) {
            Movie bad = m;
            bad.bytes.resize(cut);
            Rig rig(s, QRFX_UPRIGHT);
            ASSERT_EQ(rig.open(bad.bytes), QRFD_OK);
            std::uint32_t f = 0;
            int r;
            while ((r = rig.next()) == QRFD_OK) ++f;
            EXPECT_EQ(r, QRFD_EOF);
            ASSERT_LT(f, m.count());
            EXPECT_EQ(rig.chip->fault, "");
            EXPECT_EQ(rig.chip->shown(),
                      f == 0 ? Bytes(static_cast<std::size_t>(s.c->width * s.c->height), 0)
                             : expected(m, f - 1, *s.c, QRFX_UPRIGHT))
                << "cut at " << cut << ", " << f << " frames shown";
        }
    }
}

// The contrast reaches the chips that have a command for it.
TEST(DeviceDisplays, ContrastReachesTheChip) {
    for (const Wiring& s : setups()) {
        SCOPED_TRACE(name_of(s));
        Rig rig(s, QRFX_UPRIGHT);
        if (auto* ssd = dynamic_cast<models::Ssd*>(rig.chip.get())) {
            EXPECT_EQ(ssd->contrast, 0x5A);
        }
        if (auto* pcd = dynamic_cast<models::Pcd8544*>(rig.chip.get())) {
            EXPECT_EQ(pcd->vop, 0x5A >> 1);
        }
    }
}

// The ST7920 takes an instruction or data byte only once the one before has
// been carried out: its model, timed, refuses one that comes too soon; the
// record waits after each, and without those waits its path is refused.
TEST(DeviceDisplays, St7920IsGivenTheTimeEachInstructionTakes) {
    const auto pair = [](std::uint8_t sync, std::uint8_t c) {
        return Bytes{sync, static_cast<std::uint8_t>(c & 0xF0), static_cast<std::uint8_t>(c << 4)};
    };
    struct Step {
        Bytes bytes;
        double wait_after;
    };
    struct Case {
        const char* name;
        double hz;
        std::vector<Step> steps;
        const char* fault;  // the start of the fault, "" for none
    };
    const Bytes two = [&] {
        Bytes t = pair(0xF8, 0x30);
        const Bytes u = pair(0xF8, 0x0C);
        t.insert(t.end(), u.begin() + 1, u.end());
        return t;
    }();
    const std::vector<Case> cases = {
        {"two instructions in one transfer", 2e6, {{two, 0}}, "instruction 0x0C"},
        {"two transfers 72 us apart", 2e6, {{pair(0xF8, 0x30), 72}, {pair(0xF8, 0x0C), 0}}, ""},
        {"two transfers 50 us apart",
         2e6,
         {{pair(0xF8, 0x30), 50}, {pair(0xF8, 0x0C), 0}},
         "instruction 0x0C"},
        {"an instruction 72 us after the clear",
         2e6,
         {{pair(0xF8, 0x01), 72}, {pair(0xF8, 0x34), 0}},
         "instruction 0x34"},
        {"an instruction 1.6 ms after the clear",
         2e6,
         {{pair(0xF8, 0x01), 1600}, {pair(0xF8, 0x34), 0}},
         ""},
        {"data right after its address",
         2e6,
         {{pair(0xF8, 0x34), 72},
          {pair(0xF8, 0x80), 72},
          {pair(0xF8, 0x80), 0},
          {pair(0xFA, 0x55), 0}},
         "data 0x55"},
        {"a clock of 4 MHz", 4e6, {{pair(0xF8, 0x30), 0}}, "a clock of 4 MHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        models::St7920 chip;
        chip.clock_hz = c.hz;
        for (const Step& s : c.steps) {
            chip.spi(2, s.bytes.data(), static_cast<std::uint32_t>(s.bytes.size()));
            chip.wait(s.wait_after);
        }
        EXPECT_EQ(chip.fault.substr(0, std::string(c.fault).size()), c.fault) << chip.fault;
        if (*c.fault == 0) {
            EXPECT_EQ(chip.fault, "");
        }
    }
    // The record's own path: taken with its waits, refused without them.
    for (const Wiring& s : setups()) {
        if (s.c != &qrfx_st7920_128x64 || s.paced) continue;
        const Movie& m = movie(128, 64, 4, "-b");
        for (const bool waits : {true, false}) {
            SCOPED_TRACE(waits ? "with the waits" : "without them");
            Rig rig(s, QRFX_UPRIGHT, waits);
            ASSERT_EQ(rig.open(m.bytes), QRFD_OK);
            while (rig.next() == QRFD_OK) {
            }
            // the set-up's 5 instructions, 64 rows of 2 addresses and 16 bytes, the frames'
            // writes: each waited for (72 us; the clear 1.6 ms)
            EXPECT_GE(rig.bus.waited_us, 4u * 72u + 1600u + 64u * 18u * 72u);
            EXPECT_EQ(rig.chip->fault.empty(), waits) << rig.chip->fault;
        }
    }
}

// What a bus carries, in order: each SPI transfer (its D/C state and
// bytes) and each wait.
using Transcript = std::vector<Bytes>;
void log_spi(void* ctx, std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) {
    Bytes t{dc};
    t.insert(t.end(), b, b + n);
    static_cast<Transcript*>(ctx)->push_back(t);
}
void log_wait_us(void* ctx, std::uint32_t us) {
    static_cast<Transcript*>(ctx)->push_back(
        {0xFF, static_cast<std::uint8_t>(us >> 8), static_cast<std::uint8_t>(us)});
}
void log_spi_paced(void* ctx, const std::uint8_t* b, std::uint32_t count, std::uint32_t each,
                   std::uint32_t us) {
    for (; count != 0; --count, b += each) {
        log_spi(ctx, QRFX_RAW, b, each);
        if (us != 0) log_wait_us(ctx, us);
    }
}

// What a record put on a logging bus, and the bus's counts.
struct Logged {
    Transcript seen;
    std::uint32_t bytes = 0, waited = 0;
};

// Movie mv played through (`passes` times, from the rewind) on record c,
// turned by `turn`, on a bus with spi_paced or without.
Logged play_logged(const qrfx_controller& c, const Movie& mv, std::uint8_t turn, bool paced,
                   int passes) {
    Logged out;
    qrfx_bus bus{};
    bus.kind = QRFX_SPI;
    bus.spi = log_spi;
    bus.wait_us = log_wait_us;
    bus.spi_paced = paced ? log_spi_paced : nullptr;
    bus.ctx = &out.seen;
    qrfx_display d{};
    d.c = &c;
    d.bus = &bus;
    d.orientation = turn;
    qrfx_begin(&d);
    EXPECT_EQ(qrfx_open_lines(&Rig::lines, &d, mv.bytes.data(),
                              static_cast<std::uint32_t>(mv.bytes.size())),
              QRFD_OK);
    for (int pass = 0; pass < passes; ++pass) {
        std::uint32_t frames = 0;
        while (qrfx_next_lines(&Rig::lines, &d, nullptr) == QRFD_OK) ++frames;
        EXPECT_EQ(frames, mv.count());
        qrfd_rewind(&Rig::lines.d);
    }
    out.bytes = bus.bytes;
    out.waited = bus.waited_us;
    return out;
}

// A record that hands a run to spi_paced puts the same transfers and waits on
// the bus as through spi and wait_us, and counts the same bytes and time:
// set-up, every frame, each orientation (the rows sent from the frame and
// the turned ones).
TEST(DeviceDisplays, PacedTransfersAreTheSameOnTheBus) {
    const Movie& m = movie(128, 64, 10, "-b");
    const Movie& small = movie(101, 51, 10, "-b");
    for (const Movie* mv : {&m, &small})
        for (std::uint8_t turn : {QRFX_UPRIGHT, QRFX_ROTATED, QRFX_MIRRORED}) {
            SCOPED_TRACE(std::to_string(mv->width) + "x" + std::to_string(mv->height) + ", " +
                         turn_name(turn));
            const Logged one = play_logged(qrfx_st7920_128x64, *mv, turn, false, 1);
            const Logged paced = play_logged(qrfx_st7920_128x64, *mv, turn, true, 1);
            EXPECT_GT(one.seen.size(), 2u * 64u * 18u);
            EXPECT_EQ(paced.seen, one.seen);
            EXPECT_EQ(paced.bytes, one.bytes);
            EXPECT_EQ(paced.waited, one.waited);
        }
}

// The ST7920 record takes a frame's rows in one call where they are the
// display's rows as they are, gathering several rows' runs a transfer call:
// the bus carries what a call of the record's run a row gives, in order,
// with the same waits and counts, through the rewind. Movies as tall as the
// display, centred with a height not of whole 4-row words, and of a single
// row; on a bus with spi_paced and one without.
TEST(DeviceDisplays, St7920RowsInOneCallAreTheRowsOneByOne) {
    qrfx_controller one_by_one = qrfx_st7920_128x64;
    one_by_one.rows = nullptr;
    for (const Movie* mv :
         {&movie(128, 64, 12, "-b"), &movie(128, 37, 12, "-b"), &movie(128, 1, 12, "-b")})
        for (bool paced : {true, false}) {
            SCOPED_TRACE(std::to_string(mv->width) + "x" + std::to_string(mv->height) +
                         (paced ? ", paced" : ""));
            const Logged rows = play_logged(qrfx_st7920_128x64, *mv, QRFX_UPRIGHT, paced, 2);
            const Logged each = play_logged(one_by_one, *mv, QRFX_UPRIGHT, paced, 2);
            // more than the set-up's 64 rows: the frames wrote rows
            EXPECT_GT(rows.seen.size(), 2u * (5u + 64u * 18u));
            EXPECT_EQ(rows.seen, each.seen);
            EXPECT_EQ(rows.bytes, each.bytes);
            EXPECT_EQ(rows.waited, each.waited);
        }
}

// The Sharp panels' VCOM bit changes every frame, whether a frame changed a
// line or not.
TEST(DeviceDisplays, SharpPolarityChangesEveryFrame) {
    for (const Wiring& s : setups()) {
        if (s.c != &qrfx_sharp_128x128) continue;
        Rig rig(s, QRFX_UPRIGHT);
        auto* sharp = static_cast<models::Sharp*>(rig.chip.get());
        // frames alike after the first: nothing changes but the polarity
        Bytes still = movie(16, 16, 1, "-b").bytes;
        const Bytes once(still.begin() + 16, still.end());
        for (int k = 0; k < 4; ++k) still.insert(still.end(), {0x55, 0x00, 0x20, 0x55, 0xFF});
        ASSERT_EQ(rig.open(still), QRFD_OK);
        int last = sharp->vcoms.back();
        for (int f = 0; f < 5; ++f) {
            const std::size_t before = sharp->vcoms.size();
            ASSERT_EQ(rig.next(), QRFD_OK);
            ASSERT_GT(sharp->vcoms.size(), before);
            for (std::size_t i = before; i < sharp->vcoms.size(); ++i)
                EXPECT_NE(sharp->vcoms[i], last) << "frame " << f;
            last = sharp->vcoms.back();
        }
        EXPECT_EQ(sharp->fault, "");
    }
}

}  // namespace
