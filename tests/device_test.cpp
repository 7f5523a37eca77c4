// Tests of the firmware decoder, device/qrf_device.h: held to the tool's
// decoder on every movie of the corpora, on movies the tool makes of the
// bundled example and on the decoder's own cases, each movie also cut at
// every length; worked examples of the changed ranges and of where a bad
// movie stops; the row and OLED page helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "device_diff.h"
#include "emu/placed.h"
#include "qrf_oled.h"
#include "reviruv/boards.h"
#include "reviruv/c_header.h"
#include "test_util.h"

using namespace reviruv;

// device_flash.c: the decoder built with a reader of its own for movie bytes.
extern "C" int flash_decode_all(const std::uint8_t* scrambled, std::uint32_t len,
                                std::uint8_t* frames, std::uint32_t room, std::uint32_t* count,
                                std::uint32_t* reads);
extern "C" int flash_count(const std::uint8_t* scrambled, std::uint32_t len, std::uint32_t* count);
// example_oled.c, the firmware loop, with this file's display and clock.
extern "C" int play_movie(const std::uint8_t* movie, std::uint32_t len, std::uint32_t loops);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes header(int type, int width, int height, int fps = 0) {
    Bytes h = {
        'Q', 'R', 'F', 't', 1, 1, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(fps)};
    for (int v : {width, height, 0}) {
        h.push_back(static_cast<std::uint8_t>(v & 0xFF));
        h.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    h.push_back(0);
    h.push_back(0);
    return h;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes hex(const char* s) {
    return bytes_of(testutil::from_hex(s));
}

// The movie, then every prefix of it, with a few buffer sizes of the
// chunked source: all must agree with the tool.
void check_all_cuts(const Bytes& movie, const std::string& name) {
    for (std::size_t n = 0; n <= movie.size(); ++n) {
        for (std::uint32_t seed : {1u, 8u, 64u}) {
            const devicediff::Verdict v = devicediff::check_movie(movie.data(), n, seed);
            ASSERT_EQ(v, "") << name << " cut at " << n << " of " << movie.size() << ", seed "
                             << seed;
        }
    }
}

std::vector<std::filesystem::path> corpus_movies() {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"fuzz/corpus/fuzz_movie", "fuzz/corpus/fuzz_device"}) {
        for (const auto& e :
             std::filesystem::directory_iterator(std::string(REVIRUV_SOURCE_DIR) + "/" + dir))
            files.push_back(e.path());
    }
    return files;
}

TEST(DeviceDifferential, EveryCorpusMovieAndEveryCutOfIt) {
    const auto files = corpus_movies();
    ASSERT_GE(files.size(), 10u);
    for (const auto& f : files) {
        const Bytes movie = bytes_of(testutil::read_file(f.string()));
        int frames = 0, last = 0;
        ASSERT_EQ(devicediff::check_movie(movie.data(), movie.size(), 1, &frames, &last), "") << f;
        check_all_cuts(movie, f.filename().string());
    }
}

TEST(DeviceDifferential, TheToolsMoviesOfTheBundledExample) {
    testutil::TempDir dir;
    const std::string clip = std::string(REVIRUV_SOURCE_DIR) + "/examples/clip.bmps";
    for (const char* mode : {"-p", "-b", "-s"}) {
        const std::string out = dir.file(std::string("clip") + mode + ".qrf");
        const testutil::RunResult r =
            testutil::run_reviruv({"-q", mode, "-r", "12", "-o", out, clip});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes movie = bytes_of(testutil::read_file(out));
        int frames = 0, last = 0;
        ASSERT_EQ(devicediff::check_movie(movie.data(), movie.size(), 5, &frames, &last), "")
            << mode;
        EXPECT_EQ(frames, 24) << mode;
        EXPECT_EQ(last, QRFD_END) << mode;
        // Cuts at every length of the first frames (the whole movie is long).
        check_all_cuts(
            Bytes(movie.begin(), movie.begin() + std::min<std::size_t>(movie.size(), 700)), mode);
    }
}

// The decoder's cases of one frame, as movies: an 8-byte frame (width 8,
// height 8), first or after a first frame of literals A0..A7.
TEST(DeviceDifferential, TheDecodersCasesAsMovies) {
    const Bytes first = hex("A0 A1 A2 A3 A4 A5 A6 A7 55 FF");
    const char* frames[] = {
        "55 08 55 55 FF",
        "55 FE 55 FE 55 06 00 55 FF",
        "55 00 02 01 55 00 02 55 04 09 55 FF",
        "55 00 00 01 55 00 00 55 07 02 55 FF",
        "55 00 08 55 FF",
        "55 03 FF 55 FF",
        "01 02 55 04 07",
        "01 02 03",
        "55 08 00",
        "01 55",
        "55",
        "55 00",
        "01 55 04",
        "55 00 00",
        "01 02 03 04 05 06 07 55 FF",
        "55 FF",
        "01 02 03 04 05 06 07 08 09",
        "01 02 03 04 05 06 07 08 55 FE",
        "01 55 08 00 55 FF",
        "01 55 00 08 55 FF",
        "01 02 03 04 05 06 07 08 55 00 00 55 FF",
        "55 02 00",
        "55 FD 01 55 FF",
    };
    for (const char* f : frames) {
        const Bytes codes = hex(f);
        const Bytes as_first = cat(header(4, 8, 8), codes);
        const Bytes as_later = cat(cat(header(4, 8, 8), first), codes);
        SCOPED_TRACE(f);
        for (const Bytes& movie : {as_first, as_later}) {
            ASSERT_EQ(devicediff::check_movie(movie.data(), movie.size(), 3), "");
        }
        // Frames of 0 bytes too, where every byte of code is too much.
        const Bytes empty = cat(header(4, 0, 5), codes);
        ASSERT_EQ(devicediff::check_movie(empty.data(), empty.size(), 9), "");
    }
}

struct Stop {
    const char* name;
    Bytes movie;
    int result;         // of the last decode
    int frames;         // frames decoded before it
    std::uint32_t at;   // byte of the movie where it stopped
    std::uint32_t pos;  // bytes of the frame decoded by then
};

TEST(Device, ResultsAndStopPositions) {
    const Bytes h = header(4, 32, 2);        // 8-byte frames
    const Bytes f1 = hex("55 08 11 55 FF");  // 5 bytes: frame 1 at 16..20
    const Stop stops[] = {
        {"the clean end after two frames", cat(cat(h, f1), f1), QRFD_END, 2, 26, 0},
        {"header only", h, QRFD_END, 0, 16, 0},
        {"cut inside the second frame", cat(cat(h, f1), hex("01 02 55 04")), QRFD_EOF, 1, 25, 2},
        {"a copy in the first frame", cat(h, hex("01 55 00 07 55 FF")), QRFD_FRAME, 0, 19, 1},
        {"a run past the frame", cat(h, hex("01 02 55 07 00 55 FF")), QRFD_SIZE_OVER, 0, 21, 2},
        {"a copy past the frame", cat(cat(h, f1), hex("55 00 09")), QRFD_SIZE_OVER, 1, 24, 0},
        {"a literal past the frame", cat(h, hex("55 08 00 01 55 FF")), QRFD_SIZE_OVER, 0, 20, 8},
        {"end of frame too soon", cat(h, hex("55 07 00 55 FF")), QRFD_SIZE_SHORT, 0, 21, 7},
    };
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.name);
        qrfd d{};
        qrfd_header hd{};
        ASSERT_EQ(qrfd_open(&d, &hd, s.movie.data(), static_cast<std::uint32_t>(s.movie.size())),
                  QRFD_OK);
        EXPECT_EQ(hd.frame_size, 8u);
        Bytes fb(8, 0);
        int r = QRFD_OK;
        int frames = 0;
        while ((r = qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                nullptr)) == QRFD_OK)
            ++frames;
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(frames, s.frames);
        EXPECT_EQ(d.frames, static_cast<std::uint32_t>(s.frames));
        EXPECT_EQ(qrfd_offset(&d), s.at);
        EXPECT_EQ(d.pos, s.pos);
        ASSERT_EQ(devicediff::check_movie(s.movie.data(), s.movie.size()), "");
    }
}

TEST(Device, AFrameBufferSmallerThanAFrameIsRefusedBeforeAnyRead) {
    const Bytes movie = cat(header(4, 16, 4), hex("55 08 01 55 FF"));  // 8-byte frames
    qrfd d{};
    qrfd_header h{};
    ASSERT_EQ(qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size())), QRFD_OK);
    Bytes fb(8, 0xEE);
    EXPECT_EQ(qrfd_decode(&d, fb.data(), 7, nullptr, nullptr), QRFD_NO_ROOM);
    EXPECT_EQ(qrfd_offset(&d), 16u);
    EXPECT_EQ(fb, Bytes(8, 0xEE));
    EXPECT_EQ(qrfd_decode(&d, fb.data(), 8, nullptr, nullptr), QRFD_OK);
    EXPECT_EQ(fb, Bytes(8, 0x01));
}

TEST(Device, HeaderFieldsAndRefusals) {
    Bytes h = header(5, 40, 30, 15);
    h[4] = 7;  // version and compression are given, not refused
    h[5] = 9;
    h[12] = 0x34;
    h[13] = 0x12;
    qrfd_header f{};
    ASSERT_EQ(qrfd_parse_header(&f, h.data(), 16), QRFD_OK);
    EXPECT_EQ(f.version, 7);
    EXPECT_EQ(f.compression, 9);
    EXPECT_EQ(f.imagetype, 5);
    EXPECT_EQ(f.fps, 15);
    EXPECT_EQ(f.width, 40);
    EXPECT_EQ(f.height, 30);
    EXPECT_EQ(f.framesize, 0x1234);
    EXPECT_EQ(f.frame_size, 512u);  // semi-graphic: always 512
    const Bytes widest = header(3, 65535, 65535);
    ASSERT_EQ(qrfd_parse_header(&f, widest.data(), 16), QRFD_OK);
    EXPECT_EQ(f.frame_size, 8192u * 65535u);
    const Bytes odd = header(4, 9, 3);
    ASSERT_EQ(qrfd_parse_header(&f, odd.data(), 16), QRFD_OK);
    EXPECT_EQ(f.frame_size, 6u);
    EXPECT_EQ(qrfd_parse_header(&f, h.data(), 15), QRFD_READ_HEADER);
    h[3] = 'T';
    EXPECT_EQ(qrfd_parse_header(&f, h.data(), 16), QRFD_MISMATCH_HEADER);
}

struct Collect {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    static void add(void* ctx, std::uint32_t s, std::uint32_t e) {
        static_cast<Collect*>(ctx)->ranges.emplace_back(s, e);
    }
};

TEST(Device, ChangedRangesOfAWorkedExample) {
    // 16-byte frames: the first all written; the second copies 4, writes 2,
    // copies 0 (no break), writes 1 by escape, copies 2, runs 5, copies 2.
    const Bytes movie = cat(cat(header(4, 128, 1), hex("55 10 AA 55 FF")),
                            hex("55 00 04 01 02 55 00 00 55 FE 55 00 02 55 05 07 55 00 02 55 FF"));
    qrfd d{};
    qrfd_header h{};
    ASSERT_EQ(qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size())), QRFD_OK);
    Bytes fb(16, 0);
    Collect c1, c2;
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), Collect::add, &c1),
              QRFD_OK);
    EXPECT_EQ(c1.ranges, (decltype(c1.ranges){{0, 16}}));
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), Collect::add, &c2),
              QRFD_OK);
    EXPECT_EQ(c2.ranges, (decltype(c2.ranges){{4, 7}, {9, 14}}));
    EXPECT_EQ(testutil::hex(std::string(fb.begin(), fb.end())),
              testutil::hex(testutil::from_hex("AA AA AA AA 01 02 55 AA AA 07 07 07 07 07 AA AA")));
    // Only the reported ranges need reach the display.
    ASSERT_EQ(devicediff::check_movie(movie.data(), movie.size()), "");
}

TEST(Device, ReadCallbackOfOneByteACallAndBufferOfOneByte) {
    const Bytes movie =
        cat(cat(header(4, 16, 2), hex("55 04 F0 55 FF")), hex("55 00 02 0F 55 FE 55 FF"));
    devicediff::Feed feed{movie.data(), movie.size(), 0, 1, 0};
    std::uint8_t buf[1];
    qrfd_source s{devicediff::Feed::read, &feed, buf, 1, 0, 0};
    qrfd d{};
    qrfd_header h{};
    ASSERT_EQ(qrfd_open_source(&d, &h, &s), QRFD_OK);
    EXPECT_EQ(qrfd_source_offset(&d, &s), 16u);
    Bytes fb(4, 0);
    ASSERT_EQ(qrfd_decode_source(&d, &s, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                 nullptr),
              QRFD_OK);
    EXPECT_EQ(qrfd_source_offset(&d, &s), 21u);
    ASSERT_EQ(qrfd_decode_source(&d, &s, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                 nullptr),
              QRFD_OK);
    EXPECT_EQ(fb, hex("F0 F0 0F 55"));
    EXPECT_EQ(qrfd_decode_source(&d, &s, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                 nullptr),
              QRFD_END);
    EXPECT_EQ(qrfd_source_offset(&d, &s), static_cast<std::uint32_t>(movie.size()));
    // Starting over: the file back at its first byte, then open again.
    feed.at = 0;
    ASSERT_EQ(qrfd_open_source(&d, &h, &s), QRFD_OK);
    fb.assign(4, 0);
    ASSERT_EQ(qrfd_decode_source(&d, &s, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                 nullptr),
              QRFD_OK);
    EXPECT_EQ(fb, hex("F0 F0 F0 F0"));
}

TEST(Device, RewindStartsOverFromTheFirstFrame) {
    const Bytes movie = cat(cat(header(4, 8, 2), hex("01 02 55 FF")), hex("55 00 01 03 55 FF"));
    qrfd d{};
    qrfd_header h{};
    ASSERT_EQ(qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size())), QRFD_OK);
    Bytes fb(2, 0);
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr, nullptr),
              QRFD_OK);
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr, nullptr),
              QRFD_OK);
    EXPECT_EQ(fb, hex("01 03"));
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr, nullptr),
              QRFD_END);
    qrfd_rewind(&d);
    EXPECT_EQ(qrfd_offset(&d), 16u);
    ASSERT_EQ(qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr, nullptr),
              QRFD_OK);
    EXPECT_EQ(fb, hex("01 02"));
}

TEST(DeviceHelpers, ChangedRowsFromRanges) {
    // 20 pixels wide: 3 bytes a row, 10 rows.
    std::uint8_t bits[2] = {0, 0};
    qrfd_rowset set{bits, 3, 0, 0};
    qrfd_mark_rows(&set, 4, 5);  // row 1
    EXPECT_EQ(bits[0], 0x02);
    qrfd_mark_rows(&set, 8, 10);  // rows 2 and 3
    EXPECT_EQ(bits[0], 0x0E);
    qrfd_mark_rows(&set, 5, 5);  // empty: nothing
    EXPECT_EQ(bits[0], 0x0E);
    qrfd_rows_changed(&set, 27, 30);  // row 9
    EXPECT_EQ(bits[1], 0x02);
    const Bytes semi = header(5, 64, 48);
    qrfd_header h{};
    ASSERT_EQ(qrfd_parse_header(&h, semi.data(), 16), QRFD_OK);
    EXPECT_EQ(qrfd_row_bytes(&h), 32u);
    EXPECT_EQ(qrfd_rows(&h), 16u);
}

TEST(DeviceHelpers, OledPagesOfChangedRows) {
    // 128 x 64: 16 bytes a row; 8 pages of 128 columns, the top row in bit 0.
    Bytes fb(16 * 64, 0);
    fb[13 * 16 + 0] = 0x04;   // pixel (5, 13): page 1, column 5, bit 5
    fb[63 * 16 + 15] = 0x01;  // pixel (127, 63): page 7, column 127, bit 7
    std::uint8_t rows[8] = {0};
    qrfd_rowset set{rows, 16, 0, 0};
    qrfd_mark_rows(&set, 13 * 16, 13 * 16 + 1);
    qrfd_mark_rows(&set, 63 * 16 + 15, 64 * 16);
    Bytes pages(128 * 8, 0xEE);
    std::uint8_t page_bits[1] = {0};
    EXPECT_EQ(qrfd_oled_pack(fb.data(), 16, 128, 64, rows, pages.data(), page_bits), 2u);
    EXPECT_EQ(page_bits[0], 0x82);
    EXPECT_EQ(pages[128 * 1 + 5], 0x20);
    EXPECT_EQ(pages[128 * 1 + 4], 0x00);
    EXPECT_EQ(pages[128 * 7 + 127], 0x80);
    EXPECT_EQ(pages[0], 0xEE);  // unchanged pages are left alone
    // A 128 x 30 frame: the rows past it are dark in its last page.
    Bytes small(16 * 30, 0xFF);
    std::uint8_t page[128];
    qrfd_oled_page(small.data(), 16, 128, 30, 3, page);
    EXPECT_EQ(page[0], 0x3F);
    qrfd_oled_page(small.data(), 16, 128, 30, 0, page);
    EXPECT_EQ(page[127], 0xFF);
}

// ---- Display helpers against plain loops ----------------------------------

bool pixel(const Bytes& frame, std::uint32_t row_bytes, std::uint32_t x, std::uint32_t y) {
    return (frame[y * row_bytes + (x >> 3)] >> (7 - (x & 7)) & 1) != 0;
}

// Random ascending, disjoint, non-empty ranges inside [0, size).
std::vector<std::pair<std::uint32_t, std::uint32_t>> random_ranges(std::mt19937& rng,
                                                                   std::uint32_t size) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::uint32_t at = 0;
    const std::uint32_t step = size / 4 + 2;
    for (;;) {
        at += rng() % step;
        if (at >= size) break;
        const std::uint32_t end = std::min(size, at + 1 + static_cast<std::uint32_t>(rng() % step));
        ranges.emplace_back(at, end);
        at = end + 1;
    }
    return ranges;
}

// Every frame size from 1 x 1 to 136 x 72, a random frame and random ranges
// each: the rows and the groups marked, the stretches and the converted
// columns, all in buffers of the exact size (ASan sees any byte outside).
TEST(DeviceHelpers, RowsPagesAndColumnsOfEverySizeAgainstPlainLoops) {
    std::mt19937 rng(2024);
    for (std::uint32_t w = 1; w <= 136; ++w) {
        for (std::uint32_t h = 1; h <= 72; ++h) {
            const std::uint32_t rb = (w + 7) / 8, pages = (h + 7) / 8;
            Bytes frame(rb * h);
            for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
            const auto ranges = random_ranges(rng, rb * h);
            Bytes rows((h + 7) / 8, 0);
            std::vector<std::uint32_t> written((rb * h + 31) / 32, 0);
            qrfd_rowset set{rows.data(), rb, 0, 0};
            qrfd_pages pg{written.data(), rb, h};
            Bytes want_rows(rows.size(), 0);
            std::vector<std::uint32_t> want_written(written.size(), 0), want_groups(pages, 0);
            for (const auto& [start, end] : ranges) {
                qrfd_rows_changed(&set, start, end);
                qrfd_pages_changed(&pg, start, end);
                for (std::uint32_t i = start; i < end; ++i) {
                    const std::uint32_t row = i / rb, g = i % rb, p = row / 8;
                    want_rows[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
                    want_written[i / 32] |= 1u << (i % 32);
                    want_groups[p] |= 1u << g;
                }
            }
            ASSERT_EQ(rows, want_rows) << w << "x" << h;
            ASSERT_EQ(written, want_written) << w << "x" << h;
            for (std::uint32_t p = 0; p < pages; ++p) {
                // The stretches: the runs of marked groups, in order, nothing else.
                ASSERT_EQ(qrfd_page_groups(&pg, p), want_groups[p])
                    << w << "x" << h << " page " << p;
                const std::uint32_t groups = want_groups[p];
                Bytes seen(rb, 0);
                std::uint32_t g = 0, end = 0, last_end = 0;
                bool first = true;
                while (qrfd_pages_next(groups, &g, &end)) {
                    ASSERT_LT(g, end);
                    ASSERT_LE(end, rb);
                    if (!first) {
                        ASSERT_GT(g, last_end) << "stretches touch: one run split";
                    }
                    first = false;
                    for (std::uint32_t k = g; k < end; ++k) seen[k] = 1;
                    const std::uint32_t x0 = 8 * g, n = std::min(8 * end, w) - x0;
                    Bytes out(n, 0xEE);
                    ASSERT_EQ(qrfd_page_columns(frame.data(), rb, w, h, p, g, end, out.data()), n);
                    for (std::uint32_t j = 0; j < n; ++j) {
                        std::uint8_t v = 0;
                        for (std::uint32_t k = 0; k < 8; ++k)
                            if (8 * p + k < h && pixel(frame, rb, x0 + j, 8 * p + k))
                                v |= static_cast<std::uint8_t>(1u << k);
                        ASSERT_EQ(out[j], v)
                            << w << "x" << h << " page " << p << " column " << x0 + j;
                    }
                    last_end = end;
                    g = end;
                }
                for (std::uint32_t k = 0; k < rb; ++k)
                    ASSERT_EQ(seen[k], want_groups[p] >> k & 1)
                        << w << "x" << h << " page " << p << " group " << k;
                // The whole page, as qrfd_oled_page gives it.
                Bytes page(w);
                qrfd_oled_page(frame.data(), rb, w, h, p, page.data());
                for (std::uint32_t x = 0; x < w; ++x) {
                    std::uint8_t v = 0;
                    for (std::uint32_t k = 0; k < 8; ++k)
                        if (8 * p + k < h && pixel(frame, rb, x, 8 * p + k))
                            v |= static_cast<std::uint8_t>(1u << k);
                    ASSERT_EQ(page[x], v) << w << "x" << h << " page " << p << " x " << x;
                }
            }
        }
    }
}

// The decoder's own ranges on movies, marking rows and groups while it
// decodes: the groups must cover every display byte that changed.
TEST(DeviceHelpers, GroupsCoverEveryChangedDisplayByteOfAMovie) {
    testutil::TempDir dir;
    for (const auto& [w, h] : {std::pair{128, 64}, std::pair{37, 21}, std::pair{136, 72}}) {
        const std::string in = dir.file("m.bmps"), out = dir.file("m.qrf");
        ASSERT_TRUE(bmpgen::write_file(in, bmpgen::make_stream(w, h, 30, 11)));
        ASSERT_EQ(testutil::run_reviruv({"-q", "-b", "-o", out, in}).status, 0);
        const Bytes movie = bytes_of(testutil::read_file(out));
        qrfd d;
        qrfd_header hd{};
        ASSERT_EQ(qrfd_open(&d, &hd, movie.data(), static_cast<std::uint32_t>(movie.size())),
                  QRFD_OK);
        const std::uint32_t rb = qrfd_row_bytes(&hd), pages = (hd.height + 7u) / 8;
        Bytes fb(hd.frame_size), display(pages * hd.width, 0);
        std::vector<std::uint32_t> written((hd.frame_size + 31) / 32);
        qrfd_pages pg{written.data(), rb, hd.height};
        int frames = 0;
        for (;; ++frames) {
            std::fill(written.begin(), written.end(), 0);
            const int r = qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()),
                                      qrfd_pages_changed, &pg);
            if (r == QRFD_END) break;
            ASSERT_EQ(r, QRFD_OK);
            Bytes shown = display;
            for (std::uint32_t p = 0; p < pages; ++p)
                for (std::uint32_t g = 0, end = 0, groups = qrfd_page_groups(&pg, p);
                     qrfd_pages_next(groups, &g, &end); g = end)
                    qrfd_page_columns(fb.data(), rb, hd.width, hd.height, p, g, end,
                                      shown.data() + p * hd.width + 8 * g);
            Bytes want(display.size());
            for (std::uint32_t p = 0; p < pages; ++p)
                qrfd_oled_page(fb.data(), rb, hd.width, hd.height, p, want.data() + p * hd.width);
            ASSERT_EQ(shown, want) << w << "x" << h << " frame " << frames;
            display = shown;
        }
        EXPECT_EQ(frames, 30);
    }
}

TEST(DeviceHelpers, SemiGraphicDotsOnPixelDisplays) {
    struct Case {
        std::uint32_t w, h;
        int fits;
        std::uint32_t x, y, scale;
    };
    const Case cases[] = {
        {64, 48, 1, 0, 0, 1},   {128, 64, 1, 32, 8, 1},  {128, 96, 1, 0, 0, 2},
        {133, 101, 1, 2, 2, 2}, {127, 96, 1, 31, 24, 1}, {63, 48, 0, 0, 0, 0},
        {64, 47, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 0},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        qrfd_semi_place p{};
        ASSERT_EQ(qrfd_semi_fit(&p, c.w, c.h), c.fits);
        if (!c.fits) continue;
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.scale, c.scale);
        const std::uint32_t rb = (c.w + 7) / 8;
        Bytes cells(512), mono(rb * c.h);
        for (auto& b : cells) b = static_cast<std::uint8_t>(rng() & 0x3F);
        for (auto& b : mono) b = static_cast<std::uint8_t>(rng());
        const Bytes before = mono;
        const std::uint32_t first = 3, end = 11;
        qrfd_semi_draw(&p, cells.data(), first, end, mono.data(), rb);
        for (std::uint32_t y = 0; y < c.h; ++y) {
            for (std::uint32_t x = 0; x < c.w; ++x) {
                bool want = pixel(before, rb, x, y);
                if (x >= p.x && x < p.x + 64 * p.scale && y >= p.y + 3 * p.scale * first &&
                    y < p.y + 3 * p.scale * end) {
                    const std::uint32_t dx = (x - p.x) / p.scale, dy = (y - p.y) / p.scale;
                    const std::uint8_t cell = cells[(dy / 3) * 32 + dx / 2];
                    want = (cell >> (5 - 2 * (dy % 3) - dx % 2) & 1) != 0;
                }
                ASSERT_EQ(pixel(mono, rb, x, y), want) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST(DeviceHelpers, FrameClockKeepsTheRateWithoutDrift) {
    struct Case {
        std::uint32_t fps, start_ms;
    };
    for (const Case c : {Case{24, 0}, Case{25, 1000}, Case{7, 0xFFFFF000u}, Case{0, 5}}) {
        SCOPED_TRACE(c.fps);
        qrfd_clock clock;
        qrfd_clock_start(&clock, c.fps, c.start_ms);
        const std::uint32_t fps = c.fps ? c.fps : 10;
        // Polled every millisecond for 60 s: frame k at ceil(k * 1000 / fps) ms.
        std::uint32_t ticks = 0;
        for (std::uint32_t t = 0; t < 60000; ++t) {
            if (!qrfd_clock_tick(&clock, c.start_ms + t)) continue;
            ASSERT_EQ(t, (ticks * 1000 + fps - 1) / fps) << "frame " << ticks;
            ++ticks;
        }
        EXPECT_EQ(ticks, 60 * fps);
    }
    // Late by more than a frame (a slow display): the next one a period after
    // the late one, no burst to catch up.
    qrfd_clock clock;
    qrfd_clock_start(&clock, 10, 0);
    EXPECT_EQ(qrfd_clock_tick(&clock, 0), 1);
    EXPECT_EQ(qrfd_clock_tick(&clock, 500), 1);
    EXPECT_EQ(qrfd_clock_tick(&clock, 501), 0);
    EXPECT_EQ(qrfd_clock_tick(&clock, 599), 0);
    EXPECT_EQ(qrfd_clock_tick(&clock, 600), 1);
}

// After a gap between ticks of any length the next frame comes at once, and
// the rate goes on from there: gaps past 2^31 / fps ms (where units of
// 1 / fps ms wrap), a day, across the wrap of the millisecond clock.
TEST(DeviceHelpers, FrameClockAfterLongGaps) {
    struct Case {
        std::uint32_t fps, start_ms, gap_ms;
    };
    for (const Case c : {Case{250, 0, (1u << 31) / 250 + 1}, Case{25, 7, 24u * 3600 * 1000},
                         Case{25, 0xFFFF0000u, (1u << 31) / 25 + 5}, Case{1, 3, 0xFFFFFFF0u},
                         Case{255, 123, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, a gap of " + std::to_string(c.gap_ms) + " ms");
        qrfd_clock clock;
        qrfd_clock_start(&clock, c.fps, c.start_ms);
        ASSERT_EQ(qrfd_clock_tick(&clock, c.start_ms), 1);
        const std::uint32_t back = c.start_ms + c.gap_ms;
        EXPECT_EQ(qrfd_clock_tick(&clock, back), 1);
        // then a period later, not before
        const std::uint32_t period = (1000 + c.fps - 1) / c.fps;
        for (std::uint32_t t = 1; t < period; ++t) EXPECT_EQ(qrfd_clock_tick(&clock, back + t), 0);
        EXPECT_EQ(qrfd_clock_tick(&clock, back + period), 1);
    }
}

// ---- Read failures, counting, flash ---------------------------------------

struct FailingFeed {
    Bytes movie;
    std::size_t fail_at;  // the read that reaches this byte fails
    std::size_t at = 0;
    int reads_after_failure = 0;
    bool failed = false;
    static std::uint32_t read(void* ctx, std::uint8_t* buf, std::uint32_t max) {
        auto* f = static_cast<FailingFeed*>(ctx);
        if (f->failed) ++f->reads_after_failure;
        if (f->at >= f->fail_at && f->at < f->movie.size()) {
            f->failed = true;
            return QRFD_READ_FAILED;
        }
        std::size_t n =
            std::min<std::size_t>({max, 3, f->fail_at - f->at, f->movie.size() - f->at});
        if (f->at >= f->movie.size()) n = 0;
        std::copy_n(f->movie.begin() + static_cast<std::ptrdiff_t>(f->at), n, buf);
        f->at += n;
        return static_cast<std::uint32_t>(n);
    }
};

TEST(Device, AFailedReadIsAResultOfItsOwnNotTheEnd) {
    // Two frames of 8 bytes: bytes 16..25 and 26..35.
    const Bytes movie = cat(header(4, 8, 8), hex("A0 A1 A2 A3 A4 A5 A6 A7 55 FF 55 00 08 55 FF"));
    struct Case {
        const char* name;
        std::size_t fail_at;
        int open, first, second;
    };
    const Case cases[] = {
        {"in the header", 9, QRFD_READ_ERROR, QRFD_READ_ERROR, QRFD_READ_ERROR},
        {"inside the first frame", 20, QRFD_OK, QRFD_READ_ERROR, QRFD_READ_ERROR},
        {"at the frame boundary", 26, QRFD_OK, QRFD_OK, QRFD_READ_ERROR},
        {"at the movie's end", 31, QRFD_OK, QRFD_OK, QRFD_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingFeed feed{movie, c.fail_at};
        std::uint8_t buf[4];
        qrfd_source s{FailingFeed::read, &feed, buf, sizeof buf, 0, 0};
        qrfd d;
        qrfd_header h{};
        Bytes fb(8);
        EXPECT_EQ(qrfd_open_source(&d, &h, &s), c.open);
        EXPECT_EQ(qrfd_decode_source(&d, &s, fb.data(), 8, nullptr, nullptr), c.first);
        EXPECT_EQ(qrfd_decode_source(&d, &s, fb.data(), 8, nullptr, nullptr), c.second);
        const int third = qrfd_decode_source(&d, &s, fb.data(), 8, nullptr, nullptr);
        EXPECT_EQ(third, feed.failed ? QRFD_READ_ERROR : QRFD_END);
        EXPECT_EQ(feed.reads_after_failure, 0) << "read again after it failed";
    }
    // A fresh open starts over with a working card.
    FailingFeed feed{movie, movie.size()};
    std::uint8_t buf[4];
    qrfd_source s{FailingFeed::read, &feed, buf, sizeof buf, 0, 1};
    qrfd d;
    qrfd_header h{};
    Bytes fb(8);
    ASSERT_EQ(qrfd_open_source(&d, &h, &s), QRFD_OK);
    EXPECT_EQ(qrfd_decode_source(&d, &s, fb.data(), 8, nullptr, nullptr), QRFD_OK);
}

// What decoding a movie in memory to its end gives: the frames and the last result.
std::pair<std::uint32_t, int> decode_to_end(const Bytes& movie) {
    qrfd d;
    qrfd_header h{};
    int r = qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size()));
    if (r != QRFD_OK) return {0, r};
    Bytes fb(h.frame_size + 1);
    while ((r = qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                            nullptr)) == QRFD_OK) {
    }
    return {d.frames, r == QRFD_END ? QRFD_OK : r};
}

// Counting without a frame buffer agrees with decoding, on every corpus movie
// and every cut of it; and so does the decoder reading through a flash hook.
TEST(Device, CountingAndFlashReadingAgreeWithDecoding) {
    for (const auto& f : corpus_movies()) {
        const Bytes whole = bytes_of(testutil::read_file(f.string()));
        for (std::size_t n = 16; n <= whole.size(); ++n) {
            const Bytes movie(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            const auto [frames, result] = decode_to_end(movie);
            SCOPED_TRACE(f.filename().string() + " cut at " + std::to_string(n));
            qrfd d;
            qrfd_header h{};
            ASSERT_EQ(qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(n)), QRFD_OK);
            std::uint32_t counted = 99;
            ASSERT_EQ(qrfd_count_frames(&d, &counted), result);
            ASSERT_EQ(counted, frames);
            if (h.frame_size > 4096) continue;
            // The flash copy is scrambled: only the hook reads it right.
            Bytes scrambled = movie;
            for (auto& b : scrambled) b ^= 0xA5;
            Bytes want, got((frames + 1) * std::size_t{h.frame_size} + 1);
            {
                Bytes fb(h.frame_size + 1, 0);
                qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(n));
                while (qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), nullptr,
                                   nullptr) == QRFD_OK)
                    want.insert(want.end(), fb.begin(), fb.begin() + h.frame_size);
            }
            std::uint32_t flash_frames = 0, reads = 0;
            ASSERT_EQ(
                flash_decode_all(scrambled.data(), static_cast<std::uint32_t>(n), got.data(),
                                 static_cast<std::uint32_t>(got.size()), &flash_frames, &reads),
                result);
            ASSERT_EQ(flash_frames, frames);
            ASSERT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())),
                      want);
            ASSERT_GE(reads, result == QRFD_OK ? n : 16u);
            ASSERT_EQ(flash_count(scrambled.data(), static_cast<std::uint32_t>(n), &counted),
                      result);
            ASSERT_EQ(counted, frames);
        }
    }
}

// ---- The firmware loop (example_oled.c, qrf_oled.h) -------------------------

// The display the example draws on: 8 pages of 128 columns, and a clock.
struct Oled {
    Bytes ram = Bytes(8 * 128, 0);
    std::uint32_t sends = 0, bytes = 0, now = 0;
    qrfo_cursor cursor{};
    std::vector<std::uint32_t> send_times;
    bool bad = false;
    void send(std::uint8_t page, std::uint8_t column, const std::uint8_t* b, std::uint8_t n) {
        if (page >= 8 || column + n > 128 || n == 0) {
            bad = true;
            return;
        }
        std::copy_n(b, n, ram.begin() + page * 128 + column);
        ++sends;
        std::uint8_t cmd[3];
        bytes += qrfo_bus_bytes(qrfo_address(&cursor, page, column, n, cmd), n);
        send_times.push_back(now);
    }
};
Oled g_oled;

extern "C" void display_send(std::uint8_t page, std::uint8_t column, const std::uint8_t* bytes,
                             std::uint8_t n) {
    g_oled.send(page, column, bytes, n);
}
extern "C" std::uint32_t millis(void) {
    return g_oled.now++;  // a millisecond a call: the example polls
}

void oled_send(void* ctx, std::uint8_t page, std::uint8_t column, const std::uint8_t* b,
               std::uint8_t n) {
    static_cast<Oled*>(ctx)->send(page, column, b, n);
}

// The display a frame should give (emu/placed.h: centred, dark elsewhere).
Bytes display_of(const std::uint8_t* frame, const qrfd_header& h) {
    Bytes px(128 * 64), ram(8 * 128, 0);
    if (placed_pixels(frame, h.width, h.height, h.imagetype, 128, 64, px.data()))
        placed_pages(px.data(), 128, 64, ram.data());
    return ram;
}

Bytes tool_movie(testutil::TempDir& dir, int w, int h, int frames, const char* mode, int fps) {
    const std::string in = dir.file("e.bmps"), out = dir.file("e.qrf");
    bmpgen::write_file(in, bmpgen::make_stream(w, h, frames, 5));
    const testutil::RunResult r =
        testutil::run_reviruv({"-q", mode, "-r", std::to_string(fps), "-o", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    return bytes_of(testutil::read_file(out));
}

TEST(DeviceOled, EveryFrameOfTheMovieReachesTheDisplay) {
    testutil::TempDir dir;
    // Whole, centred between pages, a pixel; a semi-graphic movie as dots.
    struct Case {
        int w, h;
        const char* mode;
    };
    for (const Case& c :
         {Case{128, 64, "-b"}, Case{100, 37, "-b"}, Case{1, 1, "-b"}, Case{80, 60, "-s"}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + c.mode);
        const Bytes movie = tool_movie(dir, c.w, c.h, 40, c.mode, 25);
        const std::string frames_file = dir.file("e.raw");
        ASSERT_EQ(testutil::run_reviruv({"-q", "-d", "-o", frames_file, dir.file("e.qrf")}).status,
                  0);
        const Bytes frames = bytes_of(testutil::read_file(frames_file));
        static qrfo_player p;
        ASSERT_EQ(qrfo_open(&p, movie.data(), static_cast<std::uint32_t>(movie.size())), QRFD_OK);
        Oled oled;
        const std::uint32_t size = p.h.frame_size;
        for (int pass = 0; pass < 2; ++pass) {  // again after the rewind: from a full frame buffer
            for (std::uint32_t f = 0; f < 40; ++f) {
                ASSERT_EQ(qrfo_next(&p, nullptr, oled_send, &oled), QRFD_OK);
                ASSERT_FALSE(oled.bad);
                ASSERT_EQ(oled.ram, display_of(frames.data() + f * size, p.h)) << "frame " << f;
            }
            ASSERT_EQ(qrfo_next(&p, nullptr, oled_send, &oled), QRFD_END);
            qrfd_rewind(&p.d);
        }
    }
}

// The example plays what fits and refuses the rest before drawing anything,
// with its own results; paced at the movie's rate.
TEST(DeviceOled, TheExampleRefusesWhatItCannotShow) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        Bytes movie;
        int result;
    };
    const std::vector<Case> cases = {
        {"256 x 32, a frame of 1024 bytes", tool_movie(dir, 256, 32, 3, "-b", 0), QRFO_WRONG_SIZE},
        {"64 x 128, a frame of 1024 bytes", tool_movie(dir, 64, 128, 3, "-b", 0), QRFO_WRONG_SIZE},
        {"129 x 8", tool_movie(dir, 129, 8, 3, "-b", 0), QRFO_WRONG_SIZE},
        {"128 x 65", tool_movie(dir, 128, 65, 3, "-b", 0), QRFO_WRONG_SIZE},
        {"0 x 0", header(4, 0, 0), QRFO_WRONG_SIZE},
        {"image type 7", header(7, 128, 64), QRFO_WRONG_TYPE},
        {"not a movie", hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
         QRFD_MISMATCH_HEADER},
        {"short", hex("51 52 46"), QRFD_READ_HEADER},
        {"damaged", cat(header(4, 8, 8), hex("01 02 55 FF")), QRFD_SIZE_SHORT},
        {"no frames", header(3, 128, 64), QRFD_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_oled = Oled{};
        EXPECT_EQ(play_movie(c.movie.data(), static_cast<std::uint32_t>(c.movie.size()), 1),
                  c.result);
        EXPECT_EQ(g_oled.sends, 0u);
    }
    // A good one at 24 fps, twice through: frame k no earlier than k * 1000 / 24 ms,
    // and the whole in 80 frame times, give or take the polling.
    const Bytes movie = tool_movie(dir, 128, 64, 40, "-b", 24);
    g_oled = Oled{};
    ASSERT_EQ(play_movie(movie.data(), static_cast<std::uint32_t>(movie.size()), 2), QRFD_OK);
    EXPECT_FALSE(g_oled.bad);
    const std::uint32_t elapsed = g_oled.now;
    EXPECT_GE(elapsed, 79u * 1000 / 24);
    EXPECT_LE(elapsed, 80u * 1000 / 24 + 60);
    qrfd d;
    qrfd_header h{};
    qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size()));
    Bytes fb(h.frame_size);
    while (qrfd_decode(&d, fb.data(), h.frame_size, nullptr, nullptr) == QRFD_OK) {
    }
    EXPECT_EQ(g_oled.ram, display_of(fb.data(), h));
}

// ---- reviruv-header ---------------------------------------------------------

TEST(DeviceHeaderTool, WritesTheBytesAndTheFiguresOfAMovieThatDecodes) {
    testutil::TempDir dir;
    const Bytes movie = tool_movie(dir, 100, 37, 12, "-b", 15);
    const std::string qrf = dir.file("e.qrf"), h = dir.file("my film.h");
    ASSERT_EQ(testutil::run_program(HEADER_EXE, {"-o", h, qrf}).status, 0);
    const std::string text = testutil::read_file(h);
    for (const char* line :
         {"#define E_QRF_LEN ", "#define E_QRF_WIDTH 100u\n", "#define E_QRF_HEIGHT 37u\n",
          "#define E_QRF_FPS 15u\n", "#define E_QRF_FRAMES 12u\n", "#define E_QRF_IMAGETYPE 4u\n",
          "#define E_QRF_FLASH PROGMEM\n", "__attribute__((weak))\n",
          "const unsigned char e_qrf[E_QRF_LEN] E_QRF_FLASH = {"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("#define E_QRF_LEN " + std::to_string(movie.size()) + "u\n"),
              std::string::npos);
    // The bytes, in order.
    Bytes bytes;
    for (std::size_t at = text.find("= {"); (at = text.find("0x", at)) != std::string::npos;
         at += 4)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at + 2, 2), nullptr, 16)));
    EXPECT_EQ(bytes, movie);
    // --name, and the SD card image: the length in block 0, the movie from block 1.
    ASSERT_EQ(testutil::run_program(HEADER_EXE, {"--name=clip", "-o", h, qrf}).status, 0);
    EXPECT_NE(testutil::read_file(h).find("const unsigned char clip[CLIP_LEN] CLIP_FLASH"),
              std::string::npos);
    const std::string img = dir.file("card.img");
    ASSERT_EQ(testutil::run_program(HEADER_EXE, {"--card", "-o", img, qrf}).status, 0);
    const Bytes card = bytes_of(testutil::read_file(img));
    ASSERT_EQ(card.size() % 512, 0u);
    ASSERT_GE(card.size(), 512 + movie.size());
    EXPECT_EQ(card[0] | card[1] << 8 | card[2] << 16 | card[3] << 24,
              static_cast<int>(movie.size()));
    EXPECT_EQ(
        Bytes(card.begin() + 512, card.begin() + 512 + static_cast<std::ptrdiff_t>(movie.size())),
        movie);
}

// --board: a movie the board holds is written; one it does not is refused
// with what would fit (the boards it fits, and by how much it is too large).
TEST(DeviceHeaderTool, BoardsTakeWhatTheirFlashHolds) {
    testutil::TempDir dir;
    const Bytes large = tool_movie(dir, 128, 64, 200, "-b", 0);
    const std::string qrf = dir.file("e.qrf"), h = dir.file("e.h");
    const reviruv_board* uno = reviruv_board_named("uno");
    ASSERT_NE(uno, nullptr);
    ASSERT_GT(large.size(), reviruv_board_room(uno));
    ASSERT_LE(large.size(), reviruv_board_room(reviruv_board_named("mega")));
    EXPECT_EQ(testutil::run_program(HEADER_EXE, {"--board=mega", "-o", h, qrf}).status, 0);
    const testutil::RunResult r = testutil::run_program(HEADER_EXE, {"--board=nano", qrf});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find(std::to_string(large.size() - reviruv_board_room(reviruv_board_named("nano"))) +
                   " bytes smaller would"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("it fits the mega."), std::string::npos) << r.err;
    // a small one fits them all
    tool_movie(dir, 16, 8, 3, "-b", 0);
    for (const reviruv_board& b : reviruv_boards)
        EXPECT_EQ(testutil::run_program(HEADER_EXE, {std::string("--board=") + b.name, qrf}).status,
                  0)
            << b.name;
}

// The array name a file name gives: never a name the standards reserve.
TEST(DeviceHeaderTool, NamesFromFileNames) {
    struct Case {
        const char* file;
        const char* name;
    };
    for (const Case c :
         {Case{"film.qrf", "film_qrf"}, Case{"dir/sub/e.qrf", "e_qrf"},
          Case{"7 raw.qrf", "movie_7_raw_qrf"}, Case{"_Film.qrf", "movie_Film_qrf"},
          Case{"__init.qrf", "movie_init_qrf"}, Case{"my  film.qrf", "my_film_qrf"},
          Case{"film_.qrf_", "film_qrf"}, Case{"int", "movie_int"},
          Case{"\xc3\xa9t\xc3\xa9.qrf", "movie_t_qrf"}, Case{"...", "movie"}, Case{"", "movie"}}) {
        SCOPED_TRACE(c.file);
        const std::string name = reviruv::c_header_name(c.file);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(reviruv::c_header_name_fault(name), "");
    }
}

TEST(DeviceHeaderTool, RefusesBadMoviesAndOptionsAndWritesNothing) {
    testutil::TempDir dir;
    const Bytes large = tool_movie(dir, 128, 64, 200, "-b", 0);  // more than an Uno holds
    const Bytes movie = tool_movie(dir, 16, 8, 3, "-b", 0);
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> options;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"cut inside a frame", Bytes(movie.begin(), movie.begin() + 20), {}, 13, "does not decode"},
        {"not a movie",
         hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
         {},
         10,
         "is not a movie: its header does not start with QRFt"},
        {"a header cut short", hex("51 52 46 74 01 01 04"), {}, 8, "its header is cut short"},
        {"a header and no frames", header(4, 8, 8), {}, 13, "the movie has no frames"},
        {"copy in the first frame",
         cat(header(4, 8, 1), hex("55 00 01 55 FF")),
         {},
         14,
         "does not decode"},
        {"a bad name", movie, {"--name=9lives"}, 2, "--name takes a C name"},
        {"a reserved name", movie, {"--name=_Film"}, 2, "reserve"},
        {"a name with __", movie, {"--name=my__film"}, 2, "reserve"},
        {"a name the macros would make reserved", movie, {"--name=film_"}, 2, "reserve"},
        {"a keyword", movie, {"--name=register"}, 2, "keyword"},
        {"a board it does not know", movie, {"--board=pdp11"}, 2, "--board takes one of uno"},
        {"too large for the board", large, {"--board=uno"}, 11, "does not fit the uno"},
        {"an unknown option", movie, {"--frobnicate"}, 2, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("bad.qrf"), out = dir.file("bad.h");
        std::remove(out.c_str());
        ASSERT_TRUE(bmpgen::write_file(in, c.input));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", out, in});
        const testutil::RunResult r = testutil::run_program(HEADER_EXE, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::file_exists(out));
    }
}

}  // namespace
