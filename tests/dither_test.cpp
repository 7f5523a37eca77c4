// Tests of the dithered conversions: the ordered map, the frame-stable error
// diffusion, their vector kernels against the plain loops, and --dither on the
// command line.
#include "convert/dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "kit/convert_one.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::file_exists;
using testutil::read_file;
using testutil::run_reviruv;
using testutil::RunResult;
using testutil::TempDir;

// A BMP stream of `frames` copies of a flat grey picture.
Bytes flat_stream(int w, int h, std::uint8_t grey, int frames) {
    bmpgen::Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.set_grey(x, y, grey);
    const Bytes one = bmpgen::encode_bmp(img);
    Bytes all;
    for (int i = 0; i < frames; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Converts every frame of `stream` with one converter, as a run does.
std::vector<Bytes> convert_all(const Bytes& stream, DitherMode mode, int threshold,
                               BmpRowKernel kernel = bmp_row_kernel(), bool semi = false,
                               std::vector<float>* whites = nullptr) {
    ByteReader in(stream);
    ConvertSettings settings = settings_of(semi, threshold, kernel);
    settings.dither = mode;
    Converter converter(settings);
    std::vector<Bytes> frames;
    for (;;) {
        Monochrome m;
        const RESULT r = converter.next_bmp(in, &m);
        if (r != R_NOERR) break;
        frames.emplace_back(m.data.get(), m.data.get() + m.size);
        if (whites != nullptr) whites->push_back(m.white);
        bmp_free_mono(&m);
    }
    return frames;
}

// Set bits among the first `width` pixels of each row.
double dot_share(const Bytes& frame, int width, int height) {
    const int line = (width + 7) / 8;
    long set = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) set += (frame[y * line + x / 8] >> (7 - x % 8)) & 1;
    return static_cast<double>(set) / (static_cast<double>(width) * height);
}

int shifted(int grey, int threshold) {
    return std::min(255, std::max(0, grey + 160 - threshold));
}

std::vector<BmpRowKernel> kernels() {
    std::vector<BmpRowKernel> all;
    for (BmpRowKernel k : {BMP_ROW_PLAIN, BMP_ROW_SSE2, BMP_ROW_AVX2})
        if (bmp_row_kernel_available(k)) all.push_back(k);
    return all;
}

// ---------------------------------------------------------------------------
// The ordered map.

TEST(OrderedDither, MapHoldsEachStepOnce) {
    std::vector<int> seen(64, 0);
    for (const auto& row : dither_map)
        for (std::uint8_t m : row) {
            ASSERT_EQ(m % 4, 2);
            ++seen[m / 4];
        }
    for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(OrderedDither, FlatGreyGivesItsShareOfDots) {
    // 64 x 16: every map place eight times over and a half.
    const int w = 64;
    const int h = 16;
    for (int threshold : {160, 100, 200, 0, 255}) {
        for (int grey : {0, 1, 30, 64, 100, 128, 160, 200, 254, 255}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", grey " +
                         std::to_string(grey));
            const int v = shifted(grey, threshold);
            int below = 0;  // map places under v'
            for (const auto& row : dither_map)
                for (std::uint8_t m : row) below += m < v ? 1 : 0;
            std::vector<float> whites;
            const auto frames =
                convert_all(flat_stream(w, h, static_cast<std::uint8_t>(grey), 1), DITHER_ORDERED,
                            threshold, bmp_row_kernel(), false, &whites);
            ASSERT_EQ(frames.size(), 1u);
            const double share = dot_share(frames[0], w, h);
            EXPECT_DOUBLE_EQ(share, below / 64.0);
            EXPECT_NEAR(share, v / 255.0, 1.0 / 64);  // within one step of the map
            EXPECT_FLOAT_EQ(whites[0], static_cast<float>(share));
        }
    }
}

TEST(OrderedDither, StillPictureGivesTheSameFramesAndFollowsThePosition) {
    const Bytes one = bmpgen::make_stream(37, 21, 1, 5);
    Bytes stream;
    for (int i = 0; i < 4; ++i) stream.insert(stream.end(), one.begin(), one.end());
    const auto frames = convert_all(stream, DITHER_ORDERED, 160);
    ASSERT_EQ(frames.size(), 4u);
    for (const Bytes& f : frames) EXPECT_EQ(f, frames[0]);
    // A pixel's dot compares it with the map at its place in the frame, from the top left.
    bmpgen::Image img(16, 8);
    img.set_grey(3, 2, 100);  // map[2][3] = 146: clear; its neighbour map[2][2] = 18: set
    img.set_grey(2, 2, 100);
    const auto f = convert_all(bmpgen::encode_bmp(img), DITHER_ORDERED, 160);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0][2 * 2], 0x20);  // row 2: only x = 2
}

// ---------------------------------------------------------------------------
// The diffusion.

TEST(DiffusionDither, CommittedToneCurvesAreTheirTuningsCurves) {
    const struct {
        const char* name;
        DiffusionTuning tuning;
        const std::uint8_t* committed;
    } curves[] = {{"default", dither_default_tuning(), dither_default_tone},
                  {"picture", dither_picture_tuning(), dither_picture_tone}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.name);
        std::uint8_t tone[256];
        dither_tone_curve(c.tuning, tone);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(tone[v], c.committed[v]) << "level " << v;
        EXPECT_EQ(tone[0], 0);
        EXPECT_EQ(tone[255], 255);
        for (int v = 1; v < 256; ++v) EXPECT_LE(tone[v - 1], tone[v]);
    }
}

TEST(DiffusionDither, FlatGreyGivesItsShareOfDots) {
    const int w = 96;
    const int h = 64;
    for (int threshold : {160, 120, 220}) {
        for (int grey : {0, 10, 40, 77, 128, 180, 230, 255}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", grey " +
                         std::to_string(grey));
            const int v = shifted(grey, threshold);
            const auto frames = convert_all(flat_stream(w, h, static_cast<std::uint8_t>(grey), 3),
                                            DITHER_DIFFUSION, threshold);
            ASSERT_EQ(frames.size(), 3u);
            for (const Bytes& f : frames) EXPECT_NEAR(dot_share(f, w, h), v / 255.0, 0.01);
        }
    }
}

TEST(DiffusionDither, RepeatedFrameGivesIdenticalFramesAfterTheFirst) {
    for (bool semi : {false, true}) {
        SCOPED_TRACE(semi ? "semi-graphic" : "monochrome");
        // A moving clip, then its last frame held.
        Bytes stream = bmpgen::make_stream(60, 45, 6, 11);
        Bytes last(stream.end() - static_cast<std::ptrdiff_t>(stream.size() / 6), stream.end());
        for (int i = 0; i < 4; ++i) stream.insert(stream.end(), last.begin(), last.end());
        const auto frames = convert_all(stream, DITHER_DIFFUSION, 160, bmp_row_kernel(), semi);
        ASSERT_EQ(frames.size(), 10u);
        for (int i = 7; i < 10; ++i) EXPECT_EQ(frames[i], frames[6]) << "frame " << i;
        EXPECT_EQ(frames[6], frames[5]);  // not one pixel changed: every dot is kept
        EXPECT_NE(frames[1], frames[0]);  // the clip itself moves
    }
}

TEST(DiffusionDither, FrameOfOtherSizeStartsAfresh) {
    // The same picture after a frame of another size dithers as it does first in a run.
    const Bytes a = bmpgen::make_stream(40, 30, 1, 3);
    const Bytes b = bmpgen::make_stream(24, 30, 1, 4);
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), a.begin(), a.end());
    const auto frames = convert_all(stream, DITHER_DIFFUSION, 160);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], frames[0]);
}

TEST(DiffusionDither, SemiGraphicDithersTheTopLeftCorner) {
    // A picture larger than the grid: only its top-left 64 x 48 pixels count,
    // so a change outside them changes nothing.
    bmpgen::Image img(90, 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 90; ++x)
            img.set_grey(x, y, static_cast<std::uint8_t>((x * 3 + y) % 256));
    bmpgen::Image other = img;
    for (int y = 0; y < 60; ++y)
        for (int x = 64; x < 90; ++x) other.set_grey(x, y, 255);
    bmpgen::Image cut(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            cut.set_grey(x, y, static_cast<std::uint8_t>((x * 3 + y) % 256));
    for (DitherMode mode : {DITHER_ORDERED, DITHER_DIFFUSION}) {
        const auto a = convert_all(bmpgen::encode_bmp(img), mode, 160, bmp_row_kernel(), true);
        const auto b = convert_all(bmpgen::encode_bmp(other), mode, 160, bmp_row_kernel(), true);
        const auto c = convert_all(bmpgen::encode_bmp(cut), mode, 160, bmp_row_kernel(), true);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], b[0]);
        EXPECT_EQ(a[0], c[0]);
        for (std::uint8_t cell : a[0]) EXPECT_LT(cell, 64);
    }
}

TEST(DiffusionDither, FrameCutShortDithersTheRowsItHolds) {
    // 20 x 10, bottom row first: the input ends inside the fourth stored row,
    // or right after the third (at a row's start).
    bmpgen::Image img(20, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) img.set_grey(x, y, 140);
    const std::size_t rwidth = 3 * 20 + 20 % 4;
    for (std::size_t cut : {3 * rwidth + 10, 3 * rwidth}) {
        SCOPED_TRACE("pixel bytes " + std::to_string(cut));
        Bytes bmp = bmpgen::encode_bmp(img);
        bmp.resize(54 + cut);
        for (BmpRowKernel k : kernels()) {
            const auto frames = convert_all(bmp, DITHER_DIFFUSION, 160, k);
            ASSERT_EQ(frames.size(), 1u);
            const int line = 3;
            for (int y = 0; y < 7; ++y)
                for (int i = 0; i < line; ++i) EXPECT_EQ(frames[0][y * line + i], 0) << "row " << y;
            EXPECT_GT(dot_share(Bytes(frames[0].begin() + 7 * line, frames[0].end()), 20, 3), 0.3);
        }
    }
}

// ---------------------------------------------------------------------------
// Vector kernels against the plain loops.

TEST(DitherKernels, OrderedAndLuminanceRowsEqualThePlainLoops) {
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t width : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 257u}) {
        Bytes px(3 * width);
        for (std::uint8_t& b : px) b = static_cast<std::uint8_t>(next() >> 24);
        for (unsigned y = 0; y < 8; ++y) {
            for (int threshold : {0, 77, 160, 255}) {
                std::int16_t limits[8];
                dither_ordered_limits(y, static_cast<std::uint8_t>(threshold), limits);
                Bytes want((width + 7) / 8);
                const std::uint64_t n =
                    bmp_ordered_row(BMP_ROW_PLAIN, px.data(), width, limits, want.data());
                Bytes want_luma(width);
                bmp_luma_row(BMP_ROW_PLAIN, px.data(), width, 160 - threshold, want_luma.data());
                for (BmpRowKernel k : kernels()) {
                    SCOPED_TRACE(std::string(bmp_row_kernel_name(k)) + " width " +
                                 std::to_string(width));
                    Bytes got(want.size(), 0xAA);
                    EXPECT_EQ(bmp_ordered_row(k, px.data(), width, limits, got.data()), n);
                    EXPECT_EQ(got, want);
                    Bytes luma(width, 0xAA);
                    bmp_luma_row(k, px.data(), width, 160 - threshold, luma.data());
                    EXPECT_EQ(luma, want_luma);
                }
            }
        }
    }
}

TEST(DitherKernels, ToneRowsEqualThePlainLoop) {
    // The default curve, one that wraps (steps of more than 128), and random
    // ones, on every level at every offset of the 32-byte steps.
    std::uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<Bytes> curves = {Bytes(dither_default_tone, dither_default_tone + 256)};
    Bytes wrap(256);
    for (int v = 0; v < 256; ++v) wrap[v] = static_cast<std::uint8_t>(255 - v * 77);
    curves.push_back(wrap);
    for (int n = 0; n < 4; ++n) {
        Bytes curve(256);
        for (std::uint8_t& b : curve) b = static_cast<std::uint8_t>(next() >> 24);
        curves.push_back(curve);
    }
    Bytes row(300);
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (const Bytes& curve : curves) {
        for (std::size_t width : {0u, 1u, 31u, 32u, 33u, 256u, 300u}) {
            Bytes want(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width));
            for (std::uint8_t& b : want) b = curve[b];
            for (BmpRowKernel k : kernels()) {
                Bytes got(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width));
                dither_tone_row(k, curve.data(), got.data(), width);
                EXPECT_EQ(got, want) << bmp_row_kernel_name(k) << " width " << width;
            }
        }
    }
}

TEST(DitherKernels, DiffusionEqualsThePlainLoopFrameAfterFrame) {
    // Sizes around the 16- and 32-row bands and the 8- and 16-pixel steps, a moving
    // clip (dots kept, leaned, decided anew), thresholds that shift it.
    for (auto [w, h] :
         {std::pair{1, 1}, {5, 3}, {16, 16}, {17, 33}, {64, 48}, {130, 47}, {40, 97}, {200, 64}}) {
        for (int threshold : {160, 90}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " threshold " +
                         std::to_string(threshold));
            const Bytes stream = bmpgen::make_stream(w, h, 5, static_cast<std::uint64_t>(w + h));
            std::vector<float> want_white;
            const auto want =
                convert_all(stream, DITHER_DIFFUSION, threshold, BMP_ROW_PLAIN, false, &want_white);
            ASSERT_EQ(want.size(), 5u);
            for (BmpRowKernel k : kernels()) {
                std::vector<float> white;
                EXPECT_EQ(convert_all(stream, DITHER_DIFFUSION, threshold, k, false, &white), want)
                    << bmp_row_kernel_name(k);
                EXPECT_EQ(white, want_white);
                EXPECT_EQ(convert_all(stream, DITHER_DIFFUSION, threshold, k, true),
                          convert_all(stream, DITHER_DIFFUSION, threshold, BMP_ROW_PLAIN, true));
            }
        }
    }
}

TEST(DitherKernels, DiffusionBandsEqualThePlainLoopOnRandomFrames) {
    // Random frames of every width up to 40 and of widths around the 8- and
    // 16-pixel steps and the switch to 32-row bands, heights around the 16-
    // and 32-row bands: noise, then frames that move most pixels by a step or
    // two (kept, leaned, decided anew), black and white (the error at its
    // cap), and a frame whose top rows are missing, after which the next is
    // dithered on its own. Rows `line` bytes apart, one more than they need.
    const DiffusionTuning tunings[] = {
        dither_default_tuning(), {0, 0, 0, 255, 16}, {3, 12, 256, 64, 4}};
    std::vector<std::size_t> widths;
    for (std::size_t w = 1; w <= 40; ++w) widths.push_back(w);
    for (std::size_t w :
         {63u, 64u, 65u, 127u, 128u, 129u, 136u, 143u, 144u, 145u, 200u, 255u, 256u, 257u, 1000u})
        widths.push_back(w);
    const std::size_t heights[] = {1, 2, 15, 16, 17, 31, 32, 33, 48, 65};
    std::uint32_t seed = 2024;
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (const DiffusionTuning& tuning : tunings) {
        for (BmpRowKernel k : kernels()) {
            if (k == BMP_ROW_PLAIN) continue;
            // One state of each through all the sizes, as a run whose frames change size.
            DitherState plain;
            DitherState fast;
            plain.tuning = tuning;
            fast.tuning = tuning;
            std::size_t n = 0;
            for (std::size_t width : widths) {
                const std::size_t height = heights[n++ % std::size(heights)];
                const std::size_t line = (width + 7) / 8 + 1;
                SCOPED_TRACE(std::string(bmp_row_kernel_name(k)) + " " + std::to_string(width) +
                             "x" + std::to_string(height) + " tuning " +
                             std::to_string(&tuning - tunings));
                std::uint32_t frame_seed = static_cast<std::uint32_t>(width * 131 + height);
                Bytes frame(width * height);
                for (std::uint8_t& v : frame) v = static_cast<std::uint8_t>(next());
                for (int f = 0; f < 7; ++f) {
                    if (f == 3) {
                        for (std::uint8_t& v : frame)
                            v = (frame_seed = frame_seed * 69069u + 1u) >> 31 ? 255u : 0u;
                    } else if (f > 0) {
                        for (std::uint8_t& v : frame) {
                            frame_seed = frame_seed * 69069u + 1u;
                            const int r = static_cast<int>(frame_seed >> 24);
                            if (r < 16)
                                v = static_cast<std::uint8_t>(frame_seed >> 8);
                            else if (r < 200)
                                v = static_cast<std::uint8_t>(std::clamp(v + (r % 5) - 2, 0, 255));
                        }
                    }
                    const std::size_t first = f == 5 ? height / 3 : 0;
                    Bytes want(line * height, 0);
                    Bytes got(line * height, 0);
                    std::uint8_t* a = plain.begin_frame(width, height);
                    std::uint8_t* b = fast.begin_frame(width, height);
                    ASSERT_NE(a, nullptr);
                    ASSERT_NE(b, nullptr);
                    std::memcpy(a, frame.data(), frame.size());
                    std::memcpy(b, frame.data(), frame.size());
                    const std::uint64_t count =
                        plain.diffuse(want.data(), line, BMP_ROW_PLAIN, first, height);
                    EXPECT_EQ(fast.diffuse(got.data(), line, k, first, height), count)
                        << "frame " << f;
                    ASSERT_EQ(got, want) << "frame " << f;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The command line.

class DitherCli : public ::testing::Test {
  protected:
    TempDir dir;
    std::string clip;  // a moving 64 x 48 clip
    void SetUp() override {
        clip = dir.file("clip.bmps");
        ASSERT_TRUE(testutil::write_file(clip, bmpgen::make_stream(64, 48, 8, 21)));
    }
    RunResult run(std::vector<std::string> args) { return run_reviruv(args); }
    std::string out(const std::string& name) { return dir.file(name); }
};

TEST_F(DitherCli, NoneIsTheThresholdByteForByteInEveryMode) {
    const std::vector<std::vector<std::string>> modes = {{"-n", "-p"},
                                                         {"-n", "-b"},
                                                         {"-n", "-s"},
                                                         {"-c", "-p"},
                                                         {"-c", "-b"},
                                                         {"-c", "-s"},
                                                         {"-n", "-b", "-t", "90"}};
    for (const auto& mode : modes) {
        std::vector<std::string> plain = mode;
        plain.insert(plain.end(), {"-o", out("out"), clip});
        const RunResult a = run(plain);
        const std::string plain_bytes = read_file(out("out"));
        std::vector<std::string> none = mode;
        none.insert(none.end(), {"--dither=none", "-o", out("out"), clip});
        const RunResult b = run(none);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(plain_bytes, read_file(out("out"))) << mode[0] << " " << mode[1];
        EXPECT_EQ(a.err, b.err);
        const std::string ordered_out = out("ordered");
        std::vector<std::string> ordered = mode;
        ordered.insert(ordered.end(), {"--dither=ordered", "-o", ordered_out, clip});
        EXPECT_EQ(run(ordered).status, 0);
        EXPECT_NE(read_file(ordered_out), plain_bytes);
    }
}

TEST_F(DitherCli, DecodedDitheredMovieEqualsTheUncompressedFrames) {
    for (const std::string dither : {"ordered", "diffusion"}) {
        for (const std::string kind : {"-b", "-s"}) {
            SCOPED_TRACE(dither + " " + kind);
            ASSERT_EQ(run({kind, "--dither=" + dither, "-o", out("m.qrf"), clip}).status, 0);
            ASSERT_EQ(run({"-d", "-o", out("d.raw"), out("m.qrf")}).status, 0);
            ASSERT_EQ(run({"-n", kind, "--dither=" + dither, "-o", out("n.raw"), clip}).status, 0);
            EXPECT_EQ(read_file(out("d.raw")), read_file(out("n.raw")));
            EXPECT_EQ(read_file(out("n.raw")).size(), (kind == "-s" ? 512u : 8u * 48) * 8);
        }
    }
}

TEST_F(DitherCli, ReportKeepsCutoffAndWhite) {
    ASSERT_TRUE(testutil::write_file(clip, flat_stream(64, 48, 128, 3)));
    const RunResult r = run({"--dither=diffusion", "-t", "160", "-o", out("m.qrf"), clip});
    EXPECT_EQ(r.status, 0);
    const std::size_t at = r.err.find("cutoff=160, white=");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NEAR(std::stod(r.err.substr(at + 18)), 50.0, 1.0) << r.err;
    const RunResult dark = run({"--dither=ordered", "-t", "224", "-o", out("m.qrf"), clip});
    EXPECT_NE(dark.err.find("cutoff=224, white= 25.00%"), std::string::npos) << dark.err;
}

TEST_F(DitherCli, BadDitherIsRefused) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"--dither=blue"}, "unknown dither: blue\n"},
        {{"--dither="}, "unknown dither: \n"},
        {{"--dither"}, "unknown dither: \n"},
        {{"--dither=Ordered"}, "unknown dither: Ordered\n"},
        {{"-n", "--dither=diffusion:3"}, "unknown dither: diffusion:3\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-o", out("x"), clip});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << row.args[0];
        EXPECT_EQ(r.err,
                  row.message + "hint: --dither=none, --dither=ordered or --dither=diffusion\n");
        EXPECT_FALSE(file_exists(out("x")));
    }
    // Accepted anywhere an option may stand; the last one counts; -q silences the refusal.
    EXPECT_EQ(run({"-n", "-b", clip, "--dither=ordered", "--dither=none", "-o", out("a")}).status,
              0);
    EXPECT_EQ(run({"-n", "-b", clip, "-o", out("b")}).status, 0);
    EXPECT_EQ(read_file(out("a")), read_file(out("b")));
    const RunResult quiet = run({"-q", "--dither=x", clip});
    EXPECT_EQ(quiet.status, 2);
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
