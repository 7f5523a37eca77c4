// The OLED player with its display copy (QRFO_SHADOW=1), built on its own
// since the copy changes the player's layout: every frame of movies of
// several sizes reaches the display, through the rewind, and each run sent
// starts and ends on a column that changed.
#define QRFO_SHADOW 1

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bmpgen.h"
#include "emu/placed.h"
#include "qrf_oled.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Display {
    Bytes ram = Bytes(8 * 128, 0);
    std::uint32_t sends = 0, bytes = 0;
    qrfo_cursor cursor{};
    std::string fault;  // the first thing sent that should not have been
    bool first = true;  // the first frame: everything written goes out
};

void display_send(void* ctx, std::uint8_t page, std::uint8_t column, const std::uint8_t* b,
                  std::uint8_t n) {
    auto& d = *static_cast<Display*>(ctx);
    if (page >= 8 || n == 0 || column + n > 128) {
        if (d.fault.empty()) d.fault = "outside the display";
        return;
    }
    std::uint8_t* at = d.ram.data() + page * 128 + column;
    if (!d.first && (at[0] == b[0] || at[n - 1] == b[n - 1]) && d.fault.empty())
        d.fault = "a run that starts or ends on a column alike, page " + std::to_string(page) +
                  " column " + std::to_string(column);
    std::copy_n(b, n, at);
    ++d.sends;
    std::uint8_t cmd[3];
    d.bytes += qrfo_bus_bytes(qrfo_address(&d.cursor, page, column, n, cmd), n);
}

// The display a frame should give (emu/placed.h: centred, dark elsewhere).
Bytes display_of(const std::uint8_t* frame, const qrfd_header& h) {
    Bytes px(128 * 64), ram(8 * 128, 0);
    if (placed_pixels(frame, h.width, h.height, h.imagetype, 128, 64, px.data()))
        placed_pages(px.data(), 128, 64, ram.data());
    return ram;
}

TEST(DeviceOledCopy, EveryFrameReachesTheDisplayInRunsOfChangedColumns) {
    testutil::TempDir dir;
    // 128 x 64 and 96 x 47 compare 4 groups a word (the last page of 96 x 47 of 7
    // rows); 100 x 31 and 13 x 15 a byte at a time, with a last group of fewer columns.
    // Each is centred on a whole page; 100 x 37 and 1 x 1 are not, and go as the
    // groups written, whole (the runs of alike columns are not checked there).
    for (const auto& [w, h] : {std::pair{128, 64}, std::pair{96, 47}, std::pair{100, 31},
                               std::pair{13, 15}, std::pair{100, 37}, std::pair{1, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const std::string in = dir.file("c.bmps"), movie_file = dir.file("c.qrf"),
                          frames_file = dir.file("c.raw");
        ASSERT_TRUE(bmpgen::write_file(in, bmpgen::make_stream(w, h, 40, 7)));
        ASSERT_EQ(testutil::run_reviruv({"-q", "-b", "-o", movie_file, in}).status, 0);
        ASSERT_EQ(testutil::run_reviruv({"-q", "-d", "-o", frames_file, movie_file}).status, 0);
        const Bytes movie = bytes_of(testutil::read_file(movie_file));
        const Bytes frames = bytes_of(testutil::read_file(frames_file));
        static qrfo_player p;
        ASSERT_EQ(qrfo_open(&p, movie.data(), static_cast<std::uint32_t>(movie.size())), QRFD_OK);
        const std::uint32_t size = p.h.frame_size;
        ASSERT_EQ(frames.size(), 40u * size);
        Display d;
        for (int pass = 0; pass < 2; ++pass) {  // again after the rewind, over the last frame
            for (std::uint32_t f = 0; f < 40; ++f) {
                ASSERT_EQ(qrfo_next(&p, nullptr, display_send, &d), QRFD_OK);
                d.first = p.y % 8 != 0;  // between pages: whole groups
                ASSERT_EQ(d.fault, "") << "frame " << f;
                ASSERT_EQ(d.ram, display_of(frames.data() + f * size, p.h)) << "frame " << f;
            }
            ASSERT_EQ(qrfo_next(&p, nullptr, display_send, &d), QRFD_END);
            qrfd_rewind(&p.d);
        }
    }
}

}  // namespace
