// Budget runs (--max-bytes): the value's reading, the size limit over many
// inputs and budgets with the movies decoded by -d, the smallest movie, the
// option's errors, the input read from a pipe through a temporary copy and
// what is left of it when a signal ends the run, and the memory of a long
// input.
#include "fit/fit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fit/pixels.h"
#include "fixtures.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"
#include "reviruv/sink.h"

using namespace reviruv;

namespace {

using Args = std::vector<std::string>;

std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) |
                                      static_cast<std::uint8_t>(s[at + 1]) << 8);
}

std::string stream(int width, int height, int frames, std::uint64_t seed) {
    return testutil::to_string(bmpgen::make_stream(width, height, frames, seed));
}

// The log lines without the progress counter.
std::string log_lines(const std::string& err) {
    std::string out;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find_first_of("\r\n", at);
        if (end == std::string::npos) end = err.size();
        if (end < err.size() && err[end] == '\n') out += err.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

TEST(FitParseBytes, ReadsDigitsWithAnOptionalUnit) {
    struct Row {
        const char* text;
        bool ok;
        std::uint64_t bytes;
    };
    const Row rows[] = {
        {"1", true, 1},
        {"4096", true, 4096},
        {"8K", true, 8192},
        {"2M", true, 2097152},
        {"007", true, 7},
        {"4611686018427387904", true, std::uint64_t{1} << 62},
        {"4611686018427387905", false, 0},
        {"4503599627370496K", true, std::uint64_t{1} << 62},  // 2^52 K: the most
        {"4503599627370497K", false, 0},
        {"4398046511104M", true, std::uint64_t{1} << 62},
        {"4398046511105M", false, 0},
        {"99999999999999999999999", false, 0},
        // 21 digits whose value, taken modulo 2^64 digit by digit, stays below 2^62
        {"206886074030933136724", false, 0},
        {"000000206886074030933136724", false, 0},
        {"", false, 0},
        {"0", false, 0},
        {"0K", false, 0},
        {"K", false, 0},
        {"1k", false, 0},
        {"1m", false, 0},
        {"1KB", false, 0},
        {"1KK", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.5K", false, 0},
        {"0x10", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint64_t bytes = 12345;
        EXPECT_EQ(fit_parse_bytes(row.text, &bytes), row.ok);
        EXPECT_EQ(bytes, row.ok ? row.bytes : 12345u);  // untouched when refused
    }
    std::uint64_t bytes = 0;
    EXPECT_FALSE(fit_parse_bytes(nullptr, &bytes));
}

// The blurred error as it reads: the whole difference picture, blurred
// down the columns then across, on 32 rows evenly spaced.
double plain_dots_error(const std::vector<std::uint8_t>& dots, const std::vector<std::uint8_t>& bgr,
                        std::size_t w, std::size_t h) {
    constexpr int kRadius = 4;
    float k[2 * kRadius + 1];
    double total = 0;
    for (int i = 0; i <= 2 * kRadius; ++i)
        total += std::exp(-(i - kRadius) * (i - kRadius) / (2 * 1.2 * 1.2));
    for (int i = 0; i <= 2 * kRadius; ++i)
        k[i] =
            static_cast<float>(std::exp(-(i - kRadius) * (i - kRadius) / (2 * 1.2 * 1.2)) / total);
    const std::size_t line = (w + 7) / 8;
    std::vector<float> diff(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* px = &bgr[3 * (y * w + x)];
            const float luma = static_cast<float>(px[0] + px[1] + px[2]) / 3;
            diff[y * w + x] = ((dots[y * line + x / 8] >> (7 - x % 8)) & 1 ? 255.0f : 0.0f) - luma;
        }
    const std::size_t step = std::max<std::size_t>(1, h / 32);
    double error = 0;
    std::size_t rows = 0;
    for (std::size_t y = step / 2; y < h; y += step, ++rows) {
        std::vector<float> column(w, 0.0f);
        for (int i = 0; i <= 2 * kRadius; ++i) {
            const long from =
                std::clamp<long>(static_cast<long>(y) + i - kRadius, 0, static_cast<long>(h) - 1);
            for (std::size_t x = 0; x < w; ++x)
                column[x] += k[i] * diff[static_cast<std::size_t>(from) * w + x];
        }
        for (std::size_t x = 0; x < w; ++x) {
            float sum = 0;
            for (int i = 0; i <= 2 * kRadius; ++i) {
                const long at = std::clamp<long>(static_cast<long>(x) + i - kRadius, 0,
                                                 static_cast<long>(w) - 1);
                sum += k[i] * column[static_cast<std::size_t>(at)];
            }
            error += static_cast<double>(sum) * sum;
        }
    }
    return rows > 0 ? error * static_cast<double>(h) / static_cast<double>(rows) : 0.0;
}

// The budget run's pixel kernels against their plain sums, number for
// number, on odd sizes (rows of a byte and a bit, fewer rows than the blur's
// reach, more rows than it measures): the blurred error of two pictures
// against one, a stretch's mean of 1 to 64 frames, the sums under samples
// of a band of rows beyond what 16 bits hold.
TEST(FitPixels, KernelsGiveThePlainSums) {
    std::mt19937 random(30);
    const auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1},    {9, 3},    {17, 7}, {65, 49},
                                                         {128, 64}, {40, 300}, {3, 480}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<std::uint8_t> bgr(3 * w * h);
        for (auto& b : bgr) b = byte();
        DotsError error;
        error.set_picture(bgr.data(), w, h);
        for (int picture = 0; picture < 2; ++picture) {
            std::vector<std::uint8_t> dots((w + 7) / 8 * h);
            for (auto& b : dots) b = byte();
            EXPECT_EQ(error.error(dots.data()), plain_dots_error(dots, bgr, w, h));
        }
        for (int frames : {1, 2, 3, 64}) {
            std::vector<std::uint32_t> sum(bgr.size(), 0);
            StretchMean mean;
            mean.start(bgr.size());
            for (int f = 0; f < frames; ++f) {
                std::vector<std::uint8_t> frame(bgr.size());
                for (auto& b : frame) b = f % 7 == 6 ? 255 : byte();
                for (std::size_t y = 0; y < h; ++y) mean.add(3 * y * w, &frame[3 * y * w], 3 * w);
                mean.next();
                for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += frame[i];
            }
            const std::vector<std::uint8_t>& got = mean.mean();
            ASSERT_EQ(got.size(), sum.size());
            const auto n = static_cast<std::uint32_t>(frames);
            for (std::size_t i = 0; i < sum.size(); ++i)
                ASSERT_EQ(got[i], (sum[i] + n / 2) / n) << frames << " frames, byte " << i;
        }
        const std::uint32_t column[] = {0, static_cast<std::uint32_t>(w / 3),
                                        static_cast<std::uint32_t>(w)};
        BandSums band;
        band.start(3 * w);
        std::uint64_t sums[2] = {0, 0};
        std::uint32_t counts[2] = {0, 0};
        std::uint64_t want[2] = {0, 0};
        std::vector<std::uint8_t> bright(3 * w);  // 480 rows of them pass 16 bits
        for (std::size_t y = 0; y < h; ++y) {
            for (auto& b : bright) b = static_cast<std::uint8_t>(255 - (byte() & 15));
            const std::uint8_t* row = bright.data();
            band.add(row);
            for (std::size_t sx = 0; sx < 2; ++sx)
                for (std::size_t i = 3 * column[sx]; i < 3 * column[sx + 1]; ++i)
                    want[sx] += row[i];
        }
        band.flush(column, 2, sums, counts);
        EXPECT_TRUE(band.empty());
        for (std::size_t sx = 0; sx < 2; ++sx) {
            EXPECT_EQ(sums[sx], want[sx]);
            EXPECT_EQ(counts[sx], (column[sx + 1] - column[sx]) * h);
        }
    }
}

// The BMP frames of a budget run, whatever the row order and padding of
// their files: each one's BGR pixels, rows from the top, with every byte of
// the file consumed; frames of other dimensions as they come. The same
// pictures kept in memory (from BGR or RGBA pixels) read back alike, twice.
TEST(FitSources, GiveEachFrameAsItsPixels) {
    struct Row {
        const char* name;
        int width, height, frames;
        bmpgen::BmpOptions options;
    };
    const Row rows[] = {
        {"one frame", 8, 4, 1, {}},
        {"bottom-up, padded rows", 9, 3, 3, {}},
        {"top-down", 9, 3, 4, {0, false, true}},
        {"a gap before the pixels", 5, 7, 2, {12}},
        {"many frames", 3, 2, 250, {}},
        {"wide, bottom-up", 70, 51, 3, {}},
        {"wide, top-down", 66, 50, 2, {0, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> bytes;
        std::vector<std::vector<std::uint8_t>> greys;
        FitMemorySource kept;
        for (int f = 0; f < row.frames; ++f) {
            bmpgen::Image image(row.width, row.height);
            for (std::size_t i = 0; i < image.bgr.size(); ++i)
                image.bgr[i] = static_cast<std::uint8_t>((i * 37 + f * 101 + (f & 1) * 200) % 256);
            std::vector<std::uint8_t> rgba(4 * std::size_t(row.width) * row.height);
            for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
                const std::uint8_t* px = &image.bgr[3 * p];
                rgba[4 * p] = px[2];
                rgba[4 * p + 1] = px[1];
                rgba[4 * p + 2] = px[0];
                rgba[4 * p + 3] = static_cast<std::uint8_t>(f);
            }
            PixelRows pixels;
            pixels.format = f % 2 == 0 ? PIXELS_BGR : PIXELS_RGBA;
            pixels.data = f % 2 == 0 ? image.bgr.data() : rgba.data();
            pixels.width = std::size_t(row.width);
            pixels.height = std::size_t(row.height);
            ASSERT_TRUE(kept.add(pixels));
            greys.push_back(image.bgr);
            const std::vector<std::uint8_t> file = bmpgen::encode_bmp(image, row.options);
            bytes.insert(bytes.end(), file.begin(), file.end());
        }
        ByteReader in(bytes);
        FitBmpSource source(&in);
        for (FitSource* from : {static_cast<FitSource*>(&source), static_cast<FitSource*>(&kept),
                                static_cast<FitSource*>(&kept)}) {
            if (from == &kept) {
                ASSERT_EQ(kept.rewind(nullptr), R_NOERR);
            }
            for (int f = 0; f < row.frames; ++f) {
                FitFrame frame;
                ASSERT_EQ(from->next(&frame, nullptr), R_NOERR) << f;
                EXPECT_GE(frame.info.held, frame.info.needed);
                ASSERT_EQ(frame.rows.format, PIXELS_BGR);
                ASSERT_EQ(frame.rows.width, std::size_t(row.width));
                ASSERT_EQ(frame.rows.height, std::size_t(row.height));
                ASSERT_EQ(frame.rows.stride, 0u);
                ASSERT_EQ(
                    std::vector<std::uint8_t>(frame.rows.data, frame.rows.data + greys[f].size()),
                    greys[f])
                    << "frame " << f;
            }
            FitFrame end;
            EXPECT_EQ(from->next(&end, nullptr), R_END_OF_INPUT);
        }
        EXPECT_EQ(in.position(), bytes.size());
    }
    // Other dimensions, one after the other.
    std::vector<std::uint8_t> two = bmpgen::encode_bmp(bmpgen::Image(5, 4));
    bmpgen::Image grey(4, 5);
    std::fill(grey.bgr.begin(), grey.bgr.end(), 90);
    const std::vector<std::uint8_t> other = bmpgen::encode_bmp(grey);
    two.insert(two.end(), other.begin(), other.end());
    ByteReader in(two);
    FitBmpSource source(&in);
    FitFrame frame;
    ASSERT_EQ(source.next(&frame, nullptr), R_NOERR);
    EXPECT_EQ(frame.rows.width, 5u);
    ASSERT_EQ(source.next(&frame, nullptr), R_NOERR);
    ASSERT_EQ(frame.rows.width, 4u);
    ASSERT_EQ(frame.rows.height, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.rows.data, frame.rows.data + 60), grey.bgr);
}

class Fit : public fixtures::RunDir {
  protected:
    // A stream of `frames` frames of 64 x 32 pixels, each byte of pixel (x, y)
    // of frame f being `level(f, x, y)`.
    template <class Level>
    static std::string stream_of(int frames, Level level) {
        std::string input;
        for (int f = 0; f < frames; ++f) {
            bmpgen::Image image(64, 32);
            for (std::size_t i = 0; i < image.bgr.size(); ++i)
                image.bgr[i] = static_cast<std::uint8_t>(level(f, i / 3 % 64, i / 3 / 64));
            input += fixtures::bmp(image);
        }
        return input;
    }

    // The movie of `input` made with `args` and no budget.
    std::string unbudgeted(const std::string& input, const Args& args) {
        Args all = args;
        all.insert(all.end(), {"-q", "-o", "plain.qrf", input});
        EXPECT_EQ(run(all).status, 0);
        return content("plain.qrf");
    }

    // The frames -d gives of the movie of `input` made with the diffusion
    // dither and a budget of `share` of `plain` bytes (none when a run fails).
    std::string shown_within(const std::string& input, std::size_t plain, double share) {
        const std::string budget = std::to_string(static_cast<std::uint64_t>(share * plain));
        const int made =
            run({"--dither=diffusion", "--max-bytes=" + budget, "-o", "fit.qrf", input}).status;
        EXPECT_EQ(made, 0);
        if (made != 0) return {};
        const int decoded = run({"-d", "-o", "frames.raw", "fit.qrf"}).status;
        EXPECT_EQ(decoded, 0);
        return decoded == 0 ? content("frames.raw") : std::string();
    }
};

// Many inputs, conversions, dithers and budgets: the movie is never larger
// than the budget, it has the input's frame count, dimensions and rate, -d
// decodes it like any other movie, and a budget that the movie without one
// fits makes that movie byte for byte. Below that, the bytes go to the
// picture: 90 % of the budget or more is used, or less than a coded frame
// is left.
TEST_F(Fit, MovieFitsTheBudgetAndDecodes) {
    struct Clip {
        int width, height, frames;
        std::uint64_t seed;
        Args args;
    };
    const Clip clips[] = {
        {64, 48, 60, 1, {"--dither=diffusion"}},
        {64, 48, 60, 2, {"--dither=ordered", "-r", "25"}},
        {40, 30, 45, 3, {}},
        {128, 64, 40, 4, {"--dither=diffusion", "-p"}},
        {64, 48, 50, 5, {"-s", "--dither=diffusion"}},
        {80, 60, 30, 6, {"-s", "--dither=ordered"}},
        {33, 17, 25, 7, {"--dither=diffusion", "-t", "100"}},
        {320, 240, 12, 8, {"--dither=diffusion"}},
        {64, 48, 1, 9, {"--dither=diffusion"}},
    };
    const double fractions[] = {0.12, 0.25, 0.4, 0.5, 0.75, 0.9, 0.99, 1.0, 1.7};
    for (const Clip& clip : clips) {
        const std::string input =
            put("in.bmps", stream(clip.width, clip.height, clip.frames, clip.seed));
        const std::string plain = unbudgeted(input, clip.args);
        ASSERT_GT(plain.size(), 16u);
        const bool semi = std::find(clip.args.begin(), clip.args.end(), "-s") != clip.args.end();
        const std::size_t frame = semi ? 512 : (clip.width + 7) / 8 * std::size_t(clip.height);
        for (const double fraction : fractions) {
            const auto budget = static_cast<std::uint64_t>(fraction * plain.size());
            SCOPED_TRACE(testutil::join(clip.args) + " " + std::to_string(clip.width) + "x" +
                         std::to_string(clip.height) + ", budget " + std::to_string(budget) +
                         " of " + std::to_string(plain.size()));
            std::filesystem::remove(path("fit.qrf"));
            Args args = clip.args;
            args.insert(args.end(),
                        {"--max-bytes=" + std::to_string(budget), "-o", "fit.qrf", input});
            const testutil::RunResult r = run(args);
            if (r.status == 3) {  // below the smallest movie: the 12 %, or any cut of one frame
                EXPECT_TRUE(fraction < 0.2 || (clip.frames == 1 && budget < plain.size())) << r.err;
                EXPECT_FALSE(exists("fit.qrf") && !content("fit.qrf").empty());
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string movie = content("fit.qrf");
            EXPECT_LE(movie.size(), budget);
            if (budget >= plain.size()) {
                EXPECT_EQ(movie, plain);
            } else {
                // 90 % or more is used, unless what is left would not pay for
                // a whole coded frame (a frame is coded in part only at the end).
                const std::size_t largest = movie.size() >= 16 ? le16(movie, 12) : 0;
                EXPECT_TRUE(movie.size() >= 0.9 * static_cast<double>(budget) ||
                            budget - movie.size() < largest)
                    << movie.size() << " bytes, the largest frame " << largest;
            }
            ASSERT_GE(movie.size(), 16u);
            EXPECT_EQ(movie.substr(0, 12), plain.substr(0, 12));  // magic, type, rate, size
            const testutil::RunResult d = run({"-d", "-o", "frames.raw", "fit.qrf"});
            ASSERT_EQ(d.status, 0) << d.err;
            EXPECT_EQ(content("frames.raw").size(), frame * clip.frames);
            EXPECT_NE(log_lines(r.err).find("max-bytes: "), std::string::npos) << r.err;
            // The header's largest frame is that of the movie written.
            EXPECT_LE(le16(movie, 12), movie.size() - 16);
        }
    }
}

// A picture that flickers between two greys from frame to frame: a frame
// shown for a stretch of them stands for both, and shows the grey between
// them, not one of the two.
TEST_F(Fit, StretchShowsTheMeanOfItsFrames) {
    const int frames = 60;
    put("in.bmps",
        stream_of(frames, [](int f, std::size_t, std::size_t) { return f % 2 == 0 ? 48 : 208; }));
    for (const char* dither : {"--dither=diffusion", "--dither=ordered"}) {
        SCOPED_TRACE(dither);
        const std::string plain = unbudgeted("in.bmps", {dither});
        const std::string budget = std::to_string(plain.size() / 5);
        const testutil::RunResult r =
            run({dither, "--max-bytes=" + budget, "-o", "fit.qrf", "in.bmps"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run({"-d", "-o", "frames.raw", "fit.qrf"}).status, 0);
        const std::string raw = content("frames.raw");
        ASSERT_EQ(raw.size(), 256u * frames);
        int between = 0;
        for (int f = 0; f < frames; ++f) {
            int dots = 0;
            for (int i = 0; i < 256; ++i)
                dots += std::popcount(
                    static_cast<unsigned>(static_cast<std::uint8_t>(raw[f * 256 + i])));
            const double share = dots / 2048.0;
            if (share > 0.4 && share < 0.6) ++between;
        }
        EXPECT_GT(between, frames / 2) << log_lines(r.err);
    }
}

// Frames of other dimensions that a run takes (as many bytes of frame, or
// any picture for a semi-graphic one) are taken by a budget run too, within
// a stretch as anywhere.
TEST_F(Fit, FramesOfOtherDimensionsWithTheSameFrameSize) {
    struct Clip {
        const char* name;
        int w1, h1, w2, h2;
        Args args;
        std::size_t frame;
    };
    const Clip clips[] = {
        {"monochrome 64x4 and 32x8", 64, 4, 32, 8, {"--dither=diffusion"}, 32},
        {"semi-graphic 64x48 and 90x70", 64, 48, 90, 70, {"-s", "--dither=diffusion"}, 512},
        {"semi-graphic 40x30 and 64x48", 40, 30, 64, 48, {"-s", "--dither=ordered"}, 512},
    };
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.name);
        const int frames = 40;
        const std::string a = stream(clip.w1, clip.h1, frames, 11);
        const std::string b = stream(clip.w2, clip.h2, frames, 12);
        // Frame f from the one stream or the other: cut at the sizes of their BMP files.
        const std::size_t size_a = a.size() / frames;
        const std::size_t size_b = b.size() / frames;
        std::string input;
        for (int f = 0; f < frames; ++f)
            input += f % 3 == 1 ? b.substr(f * size_b, size_b) : a.substr(f * size_a, size_a);
        put("in.bmps", input);
        const std::string plain = unbudgeted("in.bmps", clip.args);
        const std::uint64_t budget = plain.size() / 3;
        Args args = clip.args;
        args.insert(args.end(),
                    {"--max-bytes=" + std::to_string(budget), "-o", "fit.qrf", "in.bmps"});
        const testutil::RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LE(content("fit.qrf").size(), budget);
        ASSERT_EQ(run({"-d", "-o", "frames.raw", "fit.qrf"}).status, 0);
        EXPECT_EQ(content("frames.raw").size(), clip.frame * frames);
    }
}

// The smallest movie: the first frame, then every frame held. A budget below
// it writes nothing, keeps an existing output and names the size; the size
// named is a budget that works, and makes a movie of at most that size
// (the first stretch's mean may cost less than the first frame), its
// pictures held throughout.
TEST_F(Fit, BudgetBelowTheSmallestMovie) {
    const std::string input = put("in.bmps", stream(64, 48, 30, 11));
    for (const char* dither : {"--dither=diffusion", "--dither=none"}) {
        SCOPED_TRACE(dither);
        put("old.qrf", "keep me");
        const testutil::RunResult r = run({dither, "--max-bytes=200", "-o", "old.qrf", input});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(content("old.qrf"), "keep me");
        const std::string lines = log_lines(r.err);
        const std::string head = "Error: max-bytes 200 is below the smallest movie of this input: ";
        const std::size_t at = lines.find(head);
        ASSERT_NE(at, std::string::npos) << lines;
        const unsigned long smallest = std::stoul(lines.substr(at + head.size()));
        EXPECT_NE(lines.find("\nError:3:Conflict options\n"), std::string::npos) << lines;
        // Nothing was made: no figures of an empty movie.
        EXPECT_EQ(lines.find("size="), std::string::npos) << lines;
        EXPECT_EQ(lines.find("max-bytes: "), std::string::npos) << lines;
        // Through the standard output too: not a byte.
        const testutil::RunResult o = run({dither, "--max-bytes=200", input});
        EXPECT_EQ(o.status, 3);
        EXPECT_TRUE(o.out.empty());

        const std::string exact = "--max-bytes=" + std::to_string(smallest);
        ASSERT_EQ(run({dither, exact, "-o", "small.qrf", input}).status, 0);
        const std::string movie = content("small.qrf");
        EXPECT_LE(movie.size(), smallest);
        ASSERT_EQ(run({"-d", "-o", "small.raw", "small.qrf"}).status, 0);
        const std::string frames = content("small.raw");
        ASSERT_EQ(frames.size(), 30u * 8 * 48);
        // Held throughout, but for what the first stretch's mean saved: a few pictures more.
        int changes = 0;
        for (int f = 1; f < 30; ++f)
            if (frames.substr(f * 384, 384) != frames.substr((f - 1) * 384, 384)) ++changes;
        EXPECT_LE(changes, 3);
        const std::string less = "--max-bytes=" + std::to_string(smallest - 1);
        EXPECT_EQ(run({dither, less, "-o", "less.qrf", input}).status, 3);
    }
}

// An input of no frames (an empty file, an empty pipe) ends as it does without
// a budget: the warning, the movie's header alone, status 0, and the report
// line of a movie that fits.
TEST_F(Fit, InputOfNoFrames) {
    const std::string input = put("empty.bmps", "");
    const testutil::RunResult plain = run({"-o", "plain.qrf", input});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "piped" : "a file");
        std::filesystem::remove(path("fit.qrf"));
        const Args args = {"--dither=diffusion", "--max-bytes=1000", "-o", "fit.qrf"};
        Args with_input = args;
        with_input.push_back(input);
        const testutil::RunResult r = piped ? run_on(args, "") : run(with_input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content("fit.qrf"), content("plain.qrf"));
        EXPECT_NE(r.err.find("Warning: no frames in the input"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("max-bytes: 16 of 1000 bytes: the movie without a budget fits"),
                  std::string::npos)
            << r.err;
    }
}

// The option's errors, each with its line and status 2, and with a hint
// where one helps: a budget given as the next argument, a budget for a run
// that makes no movie.
TEST_F(Fit, OptionErrors) {
    const std::string input = put("in.bmps", stream(16, 8, 3, 12));
    const std::string compression = "hint: --max-bytes is for compression runs\n";
    struct Row {
        Args args;
        std::string err;
    };
    const Row rows[] = {
        {{"--max-bytes"}, "unknown max-bytes: \n"},
        {{"--max-bytes="}, "unknown max-bytes: \n"},
        {{"--max-bytes", "16K"},
         "unknown max-bytes: \nhint: --max-bytes=16K: the value follows an equals sign\n"},
        {{"--max-bytes=", "16K"}, "unknown max-bytes: \n"},
        {{"--max-bytes", "sixteen"}, "unknown max-bytes: \n"},
        {{"--max-bytes=0"}, "unknown max-bytes: 0\n"},
        {{"--max-bytes=0M"}, "unknown max-bytes: 0M\n"},
        {{"--max-bytes=ten"}, "unknown max-bytes: ten\n"},
        {{"--max-bytes=10kb"}, "unknown max-bytes: 10kb\n"},
        {{"--max-bytes=-4K"}, "unknown max-bytes: -4K\n"},
        {{"--max-bytes=8K", "-n"}, "unknown max-bytes: 8K\n" + compression},
        {{"-n", "--max-bytes=8K", "-p"}, "unknown max-bytes: 8K\n" + compression},
        {{"--max-bytes=8K", "-d"}, "unknown max-bytes: 8K\n" + compression},
        {{"-d", "--max-bytes=1"}, "unknown max-bytes: 1\n" + compression},
        {{"-n", "--max-bytes=0"}, "unknown max-bytes: 0\n"},
    };
    for (const Row& row : rows) {
        Args args = row.args;
        args.insert(args.end(), {"-o", "out.qrf", input});
        SCOPED_TRACE(testutil::join(args));
        const testutil::RunResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, row.err);
        EXPECT_FALSE(exists("out.qrf"));
    }
    // -n then -c: a compression run after all, and the budget holds.
    EXPECT_EQ(run({"-n", "--max-bytes=8K", "-c", "-o", "out.qrf", input}).status, 0);
    EXPECT_EQ(run({"--max-bytes=8K", "--max-bytes=1M", "-o", "out.qrf", input}).status, 0);
}

// The report: one line more, after the two of every compression run.
TEST_F(Fit, ReportLine) {
    const std::string input = put("in.bmps", stream(64, 48, 40, 13));
    const std::string plain = unbudgeted(input, {"--dither=diffusion"});
    const std::string n = std::to_string(plain.size());
    testutil::RunResult r = run({"--dither=diffusion", "--max-bytes=1M", "-o", "a.qrf", input});
    std::string lines = log_lines(r.err);
    EXPECT_NE(
        lines.find("\nmax-bytes: " + n + " of 1048576 bytes: the movie without a budget fits\n"),
        std::string::npos)
        << lines;
    const std::string half = std::to_string(plain.size() / 2);
    r = run({"--dither=diffusion", "--max-bytes=" + half, "-o", "b.qrf", input});
    lines = log_lines(r.err);
    const std::string used = std::to_string(content("b.qrf").size());
    const std::size_t at = lines.find("max-bytes: " + used + " of " + half + " bytes (");
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_GT(at, lines.find("bpf=")) << "after the report";
    EXPECT_NE(lines.find(" of 40 frames coded", at), std::string::npos) << lines;
    EXPECT_NE(lines.find("without a budget " + n + ", smallest ", at), std::string::npos) << lines;
    EXPECT_EQ(lines.substr(at).find('\n'), lines.size() - at - 1) << "the last line";
}

// Frames in memory whose second reading may differ from the first, as an
// input that changes between its two readings does: from its second reading
// on, `more` frames after the first reading's, each frame brighter by
// `shift` and with noise by `noise`, and frame `resize` (0: none) of
// another width.
class ChangingSource : public FitSource {
  public:
    ChangingSource(int frames, int more, int shift, int noise, int resize)
        : frames_(frames), more_(more), shift_(shift), noise_(noise), resize_(resize) {}
    RESULT rewind(Log&) override {
        ++reading_;
        at_ = 0;
        return R_NOERR;
    }
    RESULT next(FitFrame* frame, Log&) override {
        const int count = reading_ > 0 ? frames_ + more_ : frames_;
        if (at_ >= count) return R_END_OF_INPUT;
        const int f = at_++;
        const bool other = reading_ > 0 && resize_ != 0 && f == resize_;
        const int w = other ? 40 : 64;
        pixels_.assign(3 * std::size_t(w) * 32, 0);
        for (std::size_t i = 0; i < pixels_.size(); ++i) {
            const std::size_t x = i / 3 % std::size_t(w);
            int v = static_cast<int>((x * 4 + std::size_t(f) * 3) % 256);
            if (reading_ > 0)
                v += shift_ + static_cast<int>((i * 2654435761u + f) % 97) * noise_ / 97;
            pixels_[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
        }
        frame->rows = PixelRows{PIXELS_BGR, pixels_.data(), std::size_t(w), 32, 0};
        frame->info = BmpReadInfo{};
        return R_NOERR;
    }

  private:
    int frames_, more_, shift_, noise_, resize_;
    int reading_ = 0;
    int at_ = 0;
    std::vector<std::uint8_t> pixels_;
};

// The figures of a run on `source` with a budget that anything fits, and
// the bytes of its movie.
FitFigures without_a_budget(FitSource& source, const ConvertSettings& settings,
                            std::uint64_t* bytes = nullptr) {
    FitMemoryStore store;
    MemorySink sink;
    MovieWriter writer(sink, CONVERT_PBMRAW, 25);
    FitFigures figures;
    EXPECT_EQ(
        fit_run(source, store, settings, std::uint64_t{1} << 40, &writer, FitOptions{}, &figures),
        R_NOERR);
    EXPECT_EQ(writer.finish(), R_NOERR);
    if (bytes != nullptr) *bytes = sink.size();
    return figures;
}

// What `say` writes on a log file it is given.
template <class Say>
std::string logged(Say say) {
    std::FILE* log = std::tmpfile();
    EXPECT_NE(log, nullptr);
    if (log == nullptr) return {};
    say(log);
    std::string said(4096, '\0');
    std::rewind(log);
    said.resize(std::fread(said.data(), 1, said.size(), log));
    std::fclose(log);
    return said;
}

// The library's budget run over frames in memory: the figures it returns
// are those of the movie it wrote, and the budget holds whatever the input
// does between its two readings; frames beyond the first reading's count
// are left out with a warning, a frame of another size is the usual error.
TEST(FitRun, FiguresAndAnInputThatChanges) {
    struct Row {
        const char* name;
        int more, shift, noise, resize;
        RESULT result;
        const char* message;
    };
    const Row rows[] = {
        {"the same frames", 0, 0, 0, 0, R_NOERR, ""},
        {"ten frames more", 10, 0, 0, 0, R_NOERR,
         "Warning: the input changed between its two readings; 60 frames are kept\n"},
        {"brighter and noisy", 0, 40, 120, 0, R_NOERR, ""},
        {"noisy, and frames more", 5, 0, 255, 0, R_NOERR,
         "Warning: the input changed between its two readings; 60 frames are kept\n"},
        {"a frame of another size", 0, 0, 0, 20, R_MISMATCH_HEADER,
         "Error: frame size 160 differs from the movie's 256\n"},
    };
    ConvertSettings settings;
    settings.dither = DITHER_DIFFUSION;
    for (const Row& row : rows) {
        for (const double share : {0.15, 0.4, 0.8, 2.0}) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(share));
            // The budget from the movie without one, over the same frames read the first way.
            ChangingSource plain(60, 0, 0, 0, 0);
            std::uint64_t bytes = 0;
            const FitFigures unlimited = without_a_budget(plain, settings, &bytes);
            ASSERT_TRUE(unlimited.plain);
            const std::uint64_t natural = unlimited.natural;
            ASSERT_EQ(bytes, natural);
            const auto budget = static_cast<std::uint64_t>(share * static_cast<double>(natural));
            ChangingSource source(60, row.more, row.shift, row.noise, row.resize);
            FitMemoryStore store;
            MemorySink sink;
            MovieWriter writer(sink, CONVERT_PBMRAW, 25);
            FitFigures figures;
            RESULT r = R_NOERR;
            const std::string said = logged([&](std::FILE* log) {
                FitOptions options;
                options.log = log;
                r = fit_run(source, store, settings, budget, &writer, options, &figures);
            });
            ASSERT_EQ(writer.finish(), R_NOERR);
            EXPECT_EQ(r, row.result);
            EXPECT_EQ(said, row.message);
            EXPECT_LE(sink.size(), budget);
            EXPECT_EQ(figures.bytes, sink.size());
            EXPECT_EQ(figures.budget, budget);
            EXPECT_EQ(figures.natural, natural);
            EXPECT_EQ(figures.plain, budget >= natural);
            EXPECT_LE(figures.coded, figures.frames);
            EXPECT_LE(figures.in_part, figures.coded);
            if (row.result == R_NOERR) {
                EXPECT_EQ(figures.frames, 60u);
            }
            EXPECT_EQ(std::uint64_t(writer.figures().frames), figures.frames);
        }
    }
}

// What stands still keeps its dots: over a grey ramp that never changes, a
// bright bar moves across the right half. Whatever the budget, and whichever
// dither a stretch takes, the dots of the left half are those of the first
// frame in every frame of the movie.
TEST_F(Fit, StillPartKeepsItsDots) {
    put("in.bmps", stream_of(60, [](int f, std::size_t x, std::size_t y) {
            const bool bar = x >= 32 && (x - 32 + 2 * static_cast<std::size_t>(f)) % 32 < 6;
            return x < 32 ? 40 + 5 * x + 2 * y : bar ? 230 : 60;
        }));
    const std::string plain = unbudgeted("in.bmps", {"--dither=diffusion"});
    for (const double share : {0.2, 0.5, 0.8}) {
        SCOPED_TRACE(share);
        const std::string raw = shown_within("in.bmps", plain.size(), share);
        ASSERT_EQ(raw.size(), 256u * 60);
        int changed = 0;  // bytes of the left half (4 of each row of 8) unlike the first frame's
        for (int f = 1; f < 60; ++f)
            for (int i = 0; i < 256; ++i)
                if (i % 8 < 4 && raw[f * 256 + i] != raw[i]) ++changed;
        EXPECT_EQ(changed, 0);
        int moved = 0;  // and the right half does show the bar moving
        for (int f = 1; f < 60; ++f)
            for (int i = 0; i < 256; ++i)
                if (i % 8 >= 4 && raw[f * 256 + i] != raw[(f - 1) * 256 + i]) ++moved;
        EXPECT_GT(moved, 0);
    }
}

// A budget the run cannot meet writes nothing and says nothing itself: the
// figures tell why, and the command line's texts (which name its option)
// come from them.
TEST(FitRun, BudgetItCannotMeetIsRefusedWithItsReason) {
    ConvertSettings settings;  // the threshold: a smooth first frame codes in few bytes
    ChangingSource plain(30, 0, 0, 0, 0);
    const std::uint64_t smallest = without_a_budget(plain, settings).smallest;
    struct Row {
        const char* name;
        std::uint64_t budget;
        int noise;  // on the second reading: the first frame codes in many more bytes
        RESULT result;
        FitRefusal refused;
        std::string said;
    };
    const Row rows[] = {
        {"the smallest movie", smallest, 0, R_NOERR, FIT_REFUSED_NONE, ""},
        {"a byte below it", smallest - 1, 0, R_OPTION_CONFLICT, FIT_REFUSED_SMALLEST,
         "Error: max-bytes " + std::to_string(smallest - 1) +
             " is below the smallest movie of this input: " + std::to_string(smallest) +
             " bytes (its first frame, then every frame held)\n"},
        {"a first frame that grew", smallest, 255, R_OPTION_CONFLICT, FIT_REFUSED_CHANGED,
         "Error: the input changed between its two readings: its first frame no longer fits "
         "max-bytes " +
             std::to_string(smallest) + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChangingSource source(30, 0, 0, row.noise, 0);
        FitMemoryStore store;
        MemorySink sink;
        MovieWriter writer(sink, CONVERT_PBMRAW, 25);
        FitFigures figures;
        const std::string library_said = logged([&](std::FILE* log) {
            FitOptions options;
            options.log = log;
            EXPECT_EQ(fit_run(source, store, settings, row.budget, &writer, options, &figures),
                      row.result);
        });
        EXPECT_EQ(figures.refused, row.refused);
        EXPECT_EQ(library_said, "") << "the library said something";
        EXPECT_EQ(logged([&](std::FILE* log) { fit_refusal(figures, log); }), row.said);
        if (row.result != R_NOERR) {
            EXPECT_EQ(sink.size(), 0u);
        }
    }
}

// A scene cut begins a stretch: with a third of the bytes or more (a fifth
// pays for little more than the first frame and the holds), the first frame
// of the new scene already shows it.
TEST_F(Fit, NewSceneShowsFromItsFirstFrame) {
    // A dark scene with a slow drift, then a bright one.
    put("in.bmps", stream_of(80, [](int f, std::size_t x, std::size_t) {
            const std::size_t drift = (x + static_cast<std::size_t>(f)) % 20;
            return f < 47 ? 30 + drift : 220 - drift;
        }));
    const std::string plain = unbudgeted("in.bmps", {"--dither=diffusion"});
    for (const double share : {0.3, 0.5, 0.8}) {
        SCOPED_TRACE(share);
        const std::string raw = shown_within("in.bmps", plain.size(), share);
        ASSERT_EQ(raw.size(), 256u * 80);
        const auto share_set = [&](int f) {
            int dots = 0;
            for (int i = 0; i < 256; ++i)
                dots += std::popcount(
                    static_cast<unsigned>(static_cast<std::uint8_t>(raw[f * 256 + i])));
            return dots / 2048.0;
        };
        EXPECT_LT(share_set(46), 0.3) << "the last frame of the dark scene";
        EXPECT_GT(share_set(47), 0.7) << "the first frame of the bright one";
    }
}

// The end of the movie is shown: after a dark scene, a cross-fade into a
// bright picture of fine detail (whose coded frames cost far more than the
// dark one's) and that picture held to the end. Whatever the budget, the
// movie's last frame is of the bright picture (the fade's middle sets about
// 45 % of the dots, the picture itself about 78 %), also when it is coded in
// part for want of room.
// With room for the bright picture's frame whole, it shows for half its
// frames at least (the stretch over the fade does not take its bytes).
TEST(FitRun, EndShowsTheLastScene) {
    constexpr std::size_t kW = 64;
    constexpr std::size_t kH = 32;
    std::vector<std::uint8_t> dark(3 * kW * kH);
    std::vector<std::uint8_t> bright(3 * kW * kH);
    std::uint32_t seed = 5;
    for (std::size_t p = 0; p < kW * kH; ++p) {
        seed = seed * 1103515245u + 12345u;
        for (std::size_t c = 0; c < 3; ++c) {
            dark[3 * p + c] = static_cast<std::uint8_t>(20 + p % kW / 8 * 4);
            bright[3 * p + c] = static_cast<std::uint8_t>(150 + (seed >> 16) % 106);
        }
    }
    struct Row {
        int dark, fade, bright;
    };
    const Row rows[] = {{50, 10, 20}, {40, 16, 34}};
    ConvertSettings settings;
    settings.dither = DITHER_DIFFUSION;
    for (const Row& row : rows) {
        FitMemorySource source;
        const int frames = row.dark + row.fade + row.bright;
        std::vector<std::uint8_t> pixels(dark.size());
        for (int f = 0; f < frames; ++f) {
            const double t = f < row.dark ? 0.0
                             : f < row.dark + row.fade
                                 ? static_cast<double>(f - row.dark + 1) / (row.fade + 1)
                                 : 1.0;
            for (std::size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = static_cast<std::uint8_t>(dark[i] * (1 - t) + bright[i] * t);
            ASSERT_TRUE(source.add(PixelRows{PIXELS_BGR, pixels.data(), kW, kH, 0}));
        }
        const FitFigures unlimited = without_a_budget(source, settings);
        // What the bright picture's frame takes after the dark one's.
        FitMemorySource dark_alone;
        FitMemorySource dark_bright;
        ASSERT_TRUE(dark_alone.add(PixelRows{PIXELS_BGR, dark.data(), kW, kH, 0}));
        ASSERT_TRUE(dark_bright.add(PixelRows{PIXELS_BGR, dark.data(), kW, kH, 0}));
        ASSERT_TRUE(dark_bright.add(PixelRows{PIXELS_BGR, bright.data(), kW, kH, 0}));
        const std::uint64_t whole = without_a_budget(dark_bright, settings).natural -
                                    without_a_budget(dark_alone, settings).natural;
        for (const double share : {0.3, 0.35, 0.45, 0.6, 0.9}) {
            SCOPED_TRACE(std::to_string(row.dark) + " dark frames, " + std::to_string(share));
            const auto budget =
                static_cast<std::uint64_t>(share * static_cast<double>(unlimited.natural));
            ASSERT_EQ(source.rewind(nullptr), R_NOERR);
            FitMemoryStore store;
            MemorySink sink;
            MovieWriter writer(sink, CONVERT_PBMRAW, 25);
            FitFigures figures;
            ASSERT_EQ(fit_run(source, store, settings, budget, &writer, FitOptions{}, &figures),
                      R_NOERR);
            ASSERT_EQ(writer.finish(), R_NOERR);
            ASSERT_EQ(figures.frames, std::uint64_t(frames));
            ASSERT_LE(sink.size(), budget);
            ByteReader codes(std::span<const std::uint8_t>(sink.data() + QRF_HEADER_SIZE,
                                                           sink.size() - QRF_HEADER_SIZE));
            std::vector<std::uint8_t> shown(kW / 8 * kH);
            int bright_from = 0;  // the first frame of the bright picture shown to the end
            double last_set = 0;
            for (int f = 0; f < frames; ++f) {
                ASSERT_EQ(qrf_decode(codes, shown.data(), shown.size(),
                                     f > 0 ? shown.data() : nullptr, nullptr, nullptr),
                          R_NOERR);
                int set = 0;
                for (const std::uint8_t byte : shown) set += std::popcount(unsigned{byte});
                last_set = set / static_cast<double>(kW * kH);
                if (last_set <= 0.6) bright_from = f + 1;
            }
            const std::string told = std::to_string(figures.coded) + " frames coded, " +
                                     std::to_string(figures.in_part) + " in part";
            EXPECT_GT(last_set, 0.6) << told;
            // With room for its frame whole, the picture the movie ends on
            // shows for half its frames at least.
            if (budget >= figures.smallest + whole) {
                EXPECT_LE(bright_from, row.dark + row.fade + row.bright / 2) << told;
            }
        }
    }
}

// The bytes the layout leaves over go to more coded frames in the last
// stretch: the room for them is the budget less what was spent (the header
// with it) and the holds after them. On this movie of one scene, budgets
// in these ranges of 16 bytes split the last stretch once more, and the
// movie spends all but a few bytes (with the header counted twice, 53 to
// 87 were left over).
TEST_F(Fit, LastStretchSpendsTheRoomLeftOver) {
    const std::string input = put("in.bmps", stream(64, 32, 12, 7));
    for (const std::uint64_t from : {606, 741, 1003}) {
        for (std::uint64_t budget = from; budget < from + 16; ++budget) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            const testutil::RunResult r =
                run({"-q", "--dither=diffusion", "--max-bytes=" + std::to_string(budget), "-o",
                     "fit.qrf", input});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string movie = content("fit.qrf");
            EXPECT_LE(movie.size(), budget);
            EXPECT_GE(movie.size() + 8, budget);
        }
    }
}

// A frame whose header claims many rows and that the input ends inside
// costs no memory for the rows it only claims: a budget run says and makes
// what a run without one does (a frame of another size for a monochrome
// movie; a semi-graphic movie's frame is its top-left part, read as 0 where
// the input ends), within the memory of a run on the first frame alone.
TEST_F(Fit, FrameTheInputEndsInsideCostsWhatItHolds) {
    bmpgen::Image image(10, 4);
    for (std::size_t i = 0; i < image.bgr.size(); ++i)
        image.bgr[i] = static_cast<std::uint8_t>(i * 7);
    const std::string first = fixtures::bmp(image);
    put("one.bmp", first);
    for (const std::uint32_t rows : {1600000u, 16778240u}) {
        // The next frame claims `rows` rows (and the pixel bytes they need), then ends.
        std::string cut = first.substr(0, 54 + 100);
        const std::uint32_t length = rows * 32;
        for (int b = 0; b < 4; ++b) {
            cut[22 + b] = static_cast<char>(rows >> (8 * b));
            cut[34 + b] = static_cast<char>(length >> (8 * b));
        }
        put("in.bmps", first + cut);
        for (const char* kind : {"-b", "-s"}) {
            SCOPED_TRACE(std::string(kind) + ", " + std::to_string(rows) + " rows");
            const testutil::RunResult plain = run({kind, "-o", "out.qrf", "in.bmps"});
            const std::string movie = content("out.qrf");
            const testutil::RunResult fit =
                run({kind, "--max-bytes=100000", "-o", "out.qrf", "in.bmps"});
            EXPECT_EQ(fit.status, plain.status);
            EXPECT_EQ(content("out.qrf"), movie);
            std::string lines = log_lines(fit.err);
            const std::size_t report = lines.find("max-bytes: ");
            ASSERT_NE(report, std::string::npos) << lines;
            lines.erase(report, lines.find('\n', report) + 1 - report);
            EXPECT_EQ(lines, log_lines(plain.err));
            int status = -1;
            const long alone = testutil::peak_kib(
                REVIRUV_PEAK, REVIRUV_EXE,
                {kind, "--max-bytes=100000", "-o", path("a.qrf"), path("one.bmp")}, &status);
            const long peak = testutil::peak_kib(
                REVIRUV_PEAK, REVIRUV_EXE,
                {kind, "--max-bytes=100000", "-o", path("b.qrf"), path("in.bmps")}, &status);
            EXPECT_EQ(status, plain.status);
            EXPECT_LT(peak, alone + 8 * 1024) << "KiB";
        }
    }
}

// A stream that is not BMP frames is refused at its first bytes, through a
// pipe as from a file, with the messages and status of a run without a
// budget, and nothing is copied into the temporary directory.
TEST_F(Fit, NotBmpIsRefusedBeforeTheCopy) {
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string text(200000, 'x');
    put("text.bmps", text);
    const testutil::RunResult plain = run({"-o", "out.qrf", "text.bmps"});
    const testutil::RunResult plain_pipe = run_on({"-o", "out.qrf"}, text);
    ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
    const testutil::RunResult budget_pipe = run_on({"--max-bytes=4K", "-o", "out.qrf"}, text);
    ::unsetenv("TMPDIR");
    const testutil::RunResult budget_file = run({"--max-bytes=4K", "-o", "out.qrf", "text.bmps"});
    EXPECT_NE(plain.status, 0);
    EXPECT_EQ(budget_file.status, plain.status);
    EXPECT_EQ(budget_pipe.status, plain_pipe.status);
    EXPECT_EQ(log_lines(budget_file.err), log_lines(plain.err));
    EXPECT_EQ(log_lines(budget_pipe.err), log_lines(plain_pipe.err));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A pipe is read through a temporary copy: the same movie as from the file,
// and no file left in the temporary directory.
TEST_F(Fit, PipeIsSpooled) {
    const std::string bytes = stream(64, 48, 50, 14);
    const std::string input = put("in.bmps", bytes);
    const std::string from_file =
        (run({"--dither=diffusion", "--max-bytes=3000", "-o", "file.qrf", input}),
         content("file.qrf"));
    ASSERT_FALSE(from_file.empty());
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
    testutil::RunOptions piped;
    piped.stdin_data = bytes;
    const testutil::RunResult r =
        run({"--dither=diffusion", "--max-bytes=3000", "-o", "pipe.qrf"}, piped);
    // A regular file on the standard input is read again from where it stood.
    testutil::RunOptions redirected;
    redirected.stdin_file = input;
    const testutil::RunResult f =
        run({"--dither=diffusion", "--max-bytes=3000", "-o", "redirected.qrf"}, redirected);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("pipe.qrf"), from_file);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(content("redirected.qrf"), from_file);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// The run is stopped by a signal while it reads a pipe: nothing of the
// temporary copy is left in the temporary directory, where it was made (it is
// open there as a file without a name), and the output is not written.
TEST_F(Fit, SignalLeavesNoTemporaryFile) {
    const std::string bytes = stream(64, 48, 20, 15);
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        put("out.qrf", "old movie");
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const std::string tmpdir = "TMPDIR=" + tmp;
        std::vector<std::string> args = {REVIRUV_EXE, "--max-bytes=4K", "-q", "-o",
                                         path("out.qrf")};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {tmpdir, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, REVIRUV_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        // Half the stream, and the pipe kept open: the run waits in its copy.
        ASSERT_EQ(::write(in[1], bytes.data(), bytes.size() / 2),
                  static_cast<ssize_t>(bytes.size() / 2));
        bool spooling = false;
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        for (int i = 0; i < 500 && !spooling; ++i) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
                std::error_code ignored;
                const std::string target = std::filesystem::read_symlink(entry.path(), ignored);
                if (target.rfind(tmp + "/", 0) == 0 &&
                    target.find("(deleted)") != std::string::npos)
                    spooling = true;
            }
            if (!spooling) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(spooling) << "no nameless temporary file in " << tmp;
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(in[1]);
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        EXPECT_EQ(content("out.qrf"), "old movie");
    }
}

// Memory stays that of a frame or two, whatever the movie's length: 20 and
// 600 frames of 320 x 240 (the frame sizes of the first reading are kept in
// a temporary file, not in memory).
TEST_F(Fit, MemoryFlatOverTheMovie) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator takes about 1.4 MB more between 20 and 100
    // frames and then stays (its caches of small blocks fill up), so there the
    // shorter movie is 100 frames; without it 20 and 600 frames peak alike.
    const int short_frames = 100;
#else
    const int short_frames = 20;
#endif
    const std::string shorter = put("short.bmps", stream(320, 240, short_frames, 16));
    const std::string longer = put("long.bmps", stream(320, 240, 600, 16));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks aside for a while: they would count as growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(),
             1);
#endif
    long peaks[2] = {0, 0};
    const std::string inputs[2] = {shorter, longer};
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        peaks[i] = testutil::peak_kib(
            REVIRUV_PEAK, REVIRUV_EXE,
            {"--dither=diffusion", "--max-bytes=40K", "-o", path("out.qrf"), inputs[i]}, &status);
        EXPECT_EQ(status, 0);
        ASSERT_GT(peaks[i], 0);
    }
#if defined(__SANITIZE_ADDRESS__)
    if (asan != nullptr) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
#endif
    EXPECT_LT(peaks[1], peaks[0] + 1024)
        << "KiB: " << peaks[0] << " for " << short_frames << " frames, " << peaks[1] << " for 600";
}

}  // namespace
