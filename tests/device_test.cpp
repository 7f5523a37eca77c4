// Tests of the firmware decoder, device/qrf_device.h: held to the tool's
// decoder on every movie of the corpora, on movies the tool makes of the
// bundled example and on the decoder's own cases, each movie also cut at
// every length; worked examples of the changed ranges and of where a bad
// movie stops; the row and OLED page helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "device_diff.h"
#include "qrf_device.h"
#include "test_util.h"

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
    qrfd_source s{devicediff::Feed::read, &feed, buf, 1, 0};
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
    qrfd_rowset set{bits, 3};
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
    qrfd_rowset set{rows, 16};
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

}  // namespace
