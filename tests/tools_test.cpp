// reviruv among the programs its users already have: ffmpeg writes the BMP
// frames and reads the decoded frames back as 1-bit video, netpbm reads the
// PBM output, and the BMP writers of ImageMagick and netpbm feed the reader.
//
// Every test runs the real program. One that is not installed makes its test
// skip with a note, except under CI (CI set in the environment), where a
// missing program is a failure: the CI script installs them all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bmpgen.h"
#include "io/le.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;

// ---------------------------------------------------------------------------
// Finding the programs.

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 &&
           std::strcmp(ci, "0") != 0;
}

// The first executable called `name` on PATH; empty when there is none.
std::string find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        // Built by appends only: GCC 12 sees a false overlap (-Wrestrict) in
        // assigning a literal or adding strings here.
        std::string candidate(dirs.substr(0, colon));
        if (candidate.empty()) candidate.push_back('.');  // an empty entry is the working directory
        candidate.push_back('/');
        candidate.append(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// ImageMagick's command: `magick` (version 7) or `convert` (version 6), taken
// only when its -version names ImageMagick. Empty when neither is there.
std::string find_imagemagick() {
    for (const char* name : {"magick", "convert"}) {
        const std::string path = find_on_path(name);
        if (path.empty()) continue;
        const RunResult r = testutil::run_program(path, {"-version"});
        if (r.status == 0 && r.out.find("ImageMagick") != std::string::npos) return path;
    }
    return {};
}

// Declares `var` as the path of a program (found by `expr`) or leaves the test:
// skipped outside CI, failed under CI.
#define REQUIRE_PROGRAM(var, expr, what)                                                   \
    const std::string var = (expr);                                                        \
    if (var.empty()) {                                                                     \
        if (in_ci()) FAIL() << what << " is not installed, and CI must install it";        \
        GTEST_SKIP() << what << " is not installed (apt-get install it to run this test)"; \
    }

// Runs a program and insists that it succeeded; the output is returned.
std::string run_ok(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {}) {
    const RunResult r = testutil::run_program(program, args, options);
    EXPECT_EQ(r.status, 0) << program << " failed\n" << testutil::describe(args, r);
    return r.out;
}

// Runs reviruv, which must succeed and report `frames` frames on its log.
std::string reviruv_ok(const std::vector<std::string>& args, int frames,
                       const RunOptions& options = {}) {
    const RunResult r = testutil::run_reviruv(args, options);
    EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
    const bool compressing = r.err.find("converting file with compression:") != std::string::npos;
    char count[48];
    std::snprintf(count, sizeof count, compressing ? ",%6d frames\n" : "Total frames:%d\n", frames);
    EXPECT_NE(r.err.find(count), std::string::npos) << "expected [" << count << "] in the log\n"
                                                    << testutil::describe(args, r);
    return r.out;
}

// The ffmpeg arguments that write `frames` frames of the built-in test picture
// of the given size to the standard output as 24-bit BMP files back to back.
std::vector<std::string> ffmpeg_bmp_args(const std::string& size, int frames,
                                         const std::string& pix_fmt = "bgr24") {
    std::vector<std::string> args = {"-nostdin",  "-hide_banner",
                                     "-loglevel", "error",
                                     "-f",        "lavfi",
                                     "-i",        "testsrc=size=" + size + ":rate=10",
                                     "-frames:v", std::to_string(frames)};
    if (pix_fmt == "gray" || pix_fmt == "rgba") {
        args.insert(args.end(), {"-vf", "format=" + pix_fmt});
    } else {
        args.insert(args.end(), {"-pix_fmt", pix_fmt});
    }
    args.insert(args.end(), {"-f", "image2pipe", "-c:v", "bmp", "-"});
    return args;
}

// Single-quotes a word for sh.
std::string sh_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// ---------------------------------------------------------------------------
// Reference frames, worked out here from the pictures themselves.

std::uint32_t le32(std::string_view b, std::size_t at) {
    return get_le32(testkit::bytes_of(b).data() + at);
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return get_le16(testkit::bytes_of(b).data() + at);
}

// Splits a stream of plain bottom-up 24-bit BMP files (as ffmpeg writes them)
// into pictures. Anything else fails the test.
std::vector<bmpgen::Image> split_bmps(std::string_view stream) {
    std::vector<bmpgen::Image> images;
    std::size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 54 || stream.substr(at, 2) != "BM") {
            ADD_FAILURE() << "no BMP file at offset " << at;
            break;
        }
        const std::string_view h = stream.substr(at, 54);
        const auto width = static_cast<std::int32_t>(le32(h, 18));
        const auto height = static_cast<std::int32_t>(le32(h, 22));
        const std::uint32_t offset = le32(h, 10);
        EXPECT_EQ(le16(h, 28), 24) << "depth of the BMP at offset " << at;
        EXPECT_GT(height, 0) << "a bottom-up BMP at offset " << at;
        const std::size_t rwidth = (3 * static_cast<std::size_t>(width) + 3) / 4 * 4;
        const std::size_t end = at + offset + rwidth * static_cast<std::size_t>(height);
        if (width <= 0 || height <= 0 || end > stream.size()) {
            ADD_FAILURE() << "BMP at offset " << at << " does not fit the stream";
            break;
        }
        bmpgen::Image image(width, height);
        for (int y = 0; y < height; ++y) {
            const std::size_t row = at + offset + static_cast<std::size_t>(height - 1 - y) * rwidth;
            for (int x = 0; x < width; ++x) {
                const std::size_t p = row + 3 * static_cast<std::size_t>(x);
                image.set(x, y, static_cast<std::uint8_t>(stream[p]),
                          static_cast<std::uint8_t>(stream[p + 1]),
                          static_cast<std::uint8_t>(stream[p + 2]));
            }
        }
        images.push_back(std::move(image));
        at = end;
    }
    return images;
}

bool bright(const bmpgen::Image& im, int x, int y, unsigned threshold) {
    const std::size_t p = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(im.width) +
                               static_cast<std::size_t>(x));
    const unsigned lum = (static_cast<unsigned>(im.bgr[p]) + im.bgr[p + 1] + im.bgr[p + 2]) / 3;
    return lum > (threshold & 0xFF);
}

// The monochrome frame of a picture: ⌈width/8⌉ bytes a row from the top, the
// leftmost pixel in the high bit, 1 for a pixel brighter than the threshold.
std::string mono_frame(const bmpgen::Image& im, unsigned threshold = 160) {
    const std::size_t line = (static_cast<std::size_t>(im.width) + 7) / 8;
    std::string out(line * static_cast<std::size_t>(im.height), '\0');
    for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
            if (bright(im, x, y, threshold)) {
                out[static_cast<std::size_t>(y) * line + static_cast<std::size_t>(x) / 8] |=
                    static_cast<char>(0x80 >> (x % 8));
            }
        }
    }
    return out;
}

// The 512-byte semi-graphic frame of a picture of at most 64 x 48: 16 cell
// rows of 32 cells, each cell 2 x 3 dots in bits 5..0 (top left dot in bit 5).
std::string semi_frame(const bmpgen::Image& im, unsigned threshold = 160) {
    std::string out(512, '\0');
    for (int y = 0; y < im.height && y < 48; ++y) {
        for (int x = 0; x < im.width && x < 64; ++x) {
            if (bright(im, x, y, threshold)) {
                out[static_cast<std::size_t>(y / 3 * 32 + x / 2)] |=
                    static_cast<char>(1 << (5 - 2 * (y % 3) - x % 2));
            }
        }
    }
    return out;
}

// The bit of pixel (x, y) in a monochrome frame of the given width.
bool frame_bit(std::string_view frame, int width, int x, int y) {
    const std::size_t line = (static_cast<std::size_t>(width) + 7) / 8;
    const auto byte = static_cast<unsigned char>(
        frame[static_cast<std::size_t>(y) * line + static_cast<std::size_t>(x) / 8]);
    return (byte >> (7 - x % 8) & 1) != 0;
}

// Checks 8-bit grey pictures (one byte a pixel, frames back to back) against
// monochrome frames: 255 where the bit is 1, 0 where it is 0. Names the first
// pixel that differs.
void expect_grey_matches_bits(std::string_view grey, std::string_view frames, int width, int height,
                              int count) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t line = (static_cast<std::size_t>(width) + 7) / 8;
    ASSERT_EQ(grey.size(), pixels * static_cast<std::size_t>(count));
    ASSERT_EQ(frames.size(),
              line * static_cast<std::size_t>(height) * static_cast<std::size_t>(count));
    int ones = 0;
    for (int f = 0; f < count; ++f) {
        const std::string_view frame =
            frames.substr(static_cast<std::size_t>(f) * line * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool bit = frame_bit(frame, width, x, y);
                ones += bit ? 1 : 0;
                const auto v = static_cast<unsigned char>(
                    grey[static_cast<std::size_t>(f) * pixels +
                         static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)]);
                if (v != (bit ? 255 : 0)) {
                    FAIL() << "frame " << f << " pixel (" << x << ", " << y << ") is " << int(v)
                           << ", the frame bit is " << bit;
                }
            }
        }
    }
    // A picture that is all black or all white would prove little.
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, static_cast<int>(pixels) * count);
}

// A binary PPM ("P6") of a picture, for the image tools to read.
std::string ppm(const bmpgen::Image& im) {
    std::string out =
        "P6\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
    for (std::size_t p = 0; p + 2 < im.bgr.size(); p += 3) {
        out += static_cast<char>(im.bgr[p + 2]);
        out += static_cast<char>(im.bgr[p + 1]);
        out += static_cast<char>(im.bgr[p]);
    }
    return out;
}

std::string repeat_frames(const std::vector<bmpgen::Image>& images,
                          std::string (*frame)(const bmpgen::Image&, unsigned),
                          unsigned threshold) {
    std::string out;
    for (const bmpgen::Image& im : images) out += frame(im, threshold);
    return out;
}

// The first `count` pictures of the seeded generator, and their BMP stream.
std::vector<bmpgen::Image> generated(int width, int height, int count, std::uint64_t seed) {
    bmpgen::MovieGenerator gen(width, height, seed);
    std::vector<bmpgen::Image> images;
    for (int i = 0; i < count; ++i) images.push_back(gen.next());
    return images;
}
std::string bmp_stream(const std::vector<bmpgen::Image>& images) {
    std::string out;
    for (const bmpgen::Image& im : images) out += testutil::to_string(bmpgen::encode_bmp(im));
    return out;
}

// The largest compressed frame that the compression report names: "(max:  770)".
int reported_max(const std::string& log) {
    const std::size_t at = log.find("(max:");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 5);
}

// ---------------------------------------------------------------------------
// ffmpeg writes the input.

// A 96 x 64 clip of ffmpeg's test picture through every monochrome mode; the
// frames must be the clip's own pixels against the threshold, whichever way
// they travel.
TEST(FfmpegWritesBmpFrames, MonochromeModesAndTheMovieRoundTrip) {
    REQUIRE_PROGRAM(ffmpeg, find_on_path("ffmpeg"), "ffmpeg");
    TempDir dir;
    const std::string clip_file = dir.file("clip.bmps");
    const std::string clip = run_ok(ffmpeg, ffmpeg_bmp_args("96x64", 12));
    ASSERT_TRUE(testutil::write_file(clip_file, clip));
    // ffmpeg's BMP frames: 54-byte header, 40-byte info header, 24 bits.
    ASSERT_GE(clip.size(), 54u);
    EXPECT_EQ(le32(clip, 10), 54u);
    EXPECT_EQ(le32(clip, 14), 40u);
    const std::vector<bmpgen::Image> images = split_bmps(clip);
    ASSERT_EQ(images.size(), 12u);
    const std::string expected = repeat_frames(images, mono_frame, 160);
    ASSERT_EQ(expected.size(), 12u * 12 * 64);  // 12 bytes a row

    // -n -b from the standard input (a pipe).
    RunOptions piped;
    piped.stdin_data = clip;
    const std::string raw = reviruv_ok({"-n", "-b"}, 12, piped);
    EXPECT_EQ(raw, expected) << testutil::first_difference(raw, expected);

    // -n -p from the file: one "P4" image a frame.
    std::string pbm_expected;
    for (int f = 0; f < 12; ++f)
        pbm_expected += "P4\n96 64\n" + expected.substr(static_cast<std::size_t>(f) * 768, 768);
    const std::string pbm = reviruv_ok({"-n", "-p", clip_file}, 12);
    EXPECT_EQ(pbm, pbm_expected) << testutil::first_difference(pbm, pbm_expected);

    // The default mode: a movie; -d gives back what -n -b wrote.
    const std::string movie_file = dir.file("clip.qrf");
    const RunResult made = testutil::run_reviruv({"-r", "10", "-o", movie_file, clip_file});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.err.find(",    12 frames\n"), std::string::npos) << made.err;
    const std::string movie = testutil::read_file(movie_file);
    ASSERT_GE(movie.size(), 16u);
    // QRFt, version 1, compression 1, image type 4 (-b), 10 fps, 96 x 64.
    EXPECT_EQ(testutil::hex(movie.substr(0, 12)), "51 52 46 74 01 01 04 0A 60 00 40 00");
    EXPECT_EQ(le16(movie, 12), reported_max(made.err)) << made.err;
    EXPECT_EQ(le16(movie, 14), 0);
    EXPECT_LT(movie.size(), expected.size()) << "the movie should be smaller than its frames";
    const std::string decoded = reviruv_ok({"-d", movie_file}, 12);
    EXPECT_EQ(decoded, expected) << testutil::first_difference(decoded, expected);

    // The same through real pipes: ffmpeg | reviruv > movie, then the movie on
    // standard input to reviruv -d.
    const std::string piped_movie = dir.file("piped.qrf");
    std::string command = sh_quote(ffmpeg);
    for (const std::string& a : ffmpeg_bmp_args("96x64", 12)) command += " " + sh_quote(a);
    command += " | " + sh_quote(REVIRUV_EXE) + " -q -r 10 > " + sh_quote(piped_movie);
    run_ok("/bin/sh", {"-c", command});
    EXPECT_EQ(testutil::read_file(piped_movie).substr(0, 12), movie.substr(0, 12));
    RunOptions from_movie;
    from_movie.stdin_file = piped_movie;
    const std::string redecoded = reviruv_ok({"-d"}, 12, from_movie);
    EXPECT_EQ(redecoded, expected) << testutil::first_difference(redecoded, expected);
}

// A 64 x 48 clip, the size of the semi-graphic grid, as -n -s frames and as a
// semi-graphic movie.
TEST(FfmpegWritesBmpFrames, SemiGraphicAt64x48) {
    REQUIRE_PROGRAM(ffmpeg, find_on_path("ffmpeg"), "ffmpeg");
    TempDir dir;
    const std::string clip_file = dir.file("clip.bmps");
    ASSERT_TRUE(testutil::write_file(clip_file, run_ok(ffmpeg, ffmpeg_bmp_args("64x48", 12))));
    const std::vector<bmpgen::Image> images = split_bmps(testutil::read_file(clip_file));
    ASSERT_EQ(images.size(), 12u);
    ASSERT_EQ(images[0].width, 64);
    ASSERT_EQ(images[0].height, 48);
    const std::string expected = repeat_frames(images, semi_frame, 160);

    const std::string semi = reviruv_ok({"-n", "-s", clip_file}, 12);
    EXPECT_EQ(semi.size(), 12u * 512);
    EXPECT_EQ(semi, expected) << testutil::first_difference(semi, expected);

    const std::string movie_file = dir.file("clip.qrf");
    const RunResult made = testutil::run_reviruv({"-s", "-o", movie_file, clip_file});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string movie = testutil::read_file(movie_file);
    ASSERT_GE(movie.size(), 16u);
    // Image type 5 (semi-graphic), no frame rate, 64 x 48.
    EXPECT_EQ(testutil::hex(movie.substr(0, 12)), "51 52 46 74 01 01 05 00 40 00 30 00");
    EXPECT_EQ(le16(movie, 12), reported_max(made.err)) << made.err;
    const std::string decoded = reviruv_ok({"-d", movie_file}, 12);
    EXPECT_EQ(decoded, expected) << testutil::first_difference(decoded, expected);
}

// Without -pix_fmt bgr24 ffmpeg picks the BMP depth from the source: 8 bits
// with a palette for grey pictures, 32 for pictures with alpha. The reader
// takes 24 bits only, and says so.
TEST(FfmpegWritesBmpFrames, OtherPixelFormatsAreRefusedByDepth) {
    REQUIRE_PROGRAM(ffmpeg, find_on_path("ffmpeg"), "ffmpeg");
    struct Case {
        const char* source;
        const char* message;
    };
    for (const Case& c :
         {Case{"gray", "Error: color depth=8\n"}, Case{"rgba", "Error: color depth=32\n"}}) {
        SCOPED_TRACE(c.source);
        RunOptions in;
        in.stdin_data = run_ok(ffmpeg, ffmpeg_bmp_args("64x48", 2, c.source));
        const RunResult r = testutil::run_reviruv({"-n", "-b"}, in);
        EXPECT_EQ(r.status, 19) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Error:19:Unsupported bitmap color depth\n"), std::string::npos)
            << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// ---------------------------------------------------------------------------
// ffmpeg reads the output: a decoded movie is rawvideo "monob" (1-bit rows
// padded to whole bytes, high bit first, 1 = white).

TEST(FfmpegReadsDecodedFrames, MonobToPngAndAnimatedGif) {
    REQUIRE_PROGRAM(ffmpeg, find_on_path("ffmpeg"), "ffmpeg");
    TempDir dir;
    // An odd width, so that the padding bits of every row are in play.
    const int w = 61, h = 37, count = 8;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::vector<bmpgen::Image> images = generated(w, h, count, 7);
    RunOptions in;
    in.stdin_data = bmp_stream(images);
    const std::string movie_file = dir.file("m.qrf");
    reviruv_ok({"-o", movie_file}, count, in);
    const std::string raw_file = dir.file("m.raw");
    ASSERT_TRUE(testutil::write_file(raw_file, reviruv_ok({"-d", movie_file}, count)));
    const std::string frames = testutil::read_file(raw_file);
    ASSERT_EQ(frames, repeat_frames(images, mono_frame, 160));

    const std::vector<std::string> quiet = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), quiet.begin(), quiet.end());
        return args;
    };
    const std::vector<std::string> monob_in = {"-f", "rawvideo",   "-pix_fmt", "monob", "-s",
                                               size, "-framerate", "10",       "-i",    raw_file};
    auto from_monob = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = monob_in;
        args.insert(args.end(), tail.begin(), tail.end());
        return with(args);
    };
    const std::vector<std::string> to_grey = {"-f", "rawvideo", "-pix_fmt", "gray", "-"};

    {
        SCOPED_TRACE("monob straight to 8-bit grey");
        expect_grey_matches_bits(run_ok(ffmpeg, from_monob(to_grey)), frames, w, h, count);
    }
    {
        SCOPED_TRACE("first frame as a PNG, read back");
        const std::string png = dir.file("frame.png");
        run_ok(ffmpeg, from_monob({"-frames:v", "1", png}));
        const std::string bytes = testutil::read_file(png);
        ASSERT_GE(bytes.size(), 24u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        std::vector<std::string> back = {"-i", png};
        back.insert(back.end(), to_grey.begin(), to_grey.end());
        expect_grey_matches_bits(run_ok(ffmpeg, with(back)), frames.substr(0, 8 * h), w, h, 1);
    }
    {
        SCOPED_TRACE("animated GIF, every frame read back");
        const std::string gif = dir.file("clip.gif");
        run_ok(ffmpeg, from_monob({gif}));
        const std::string bytes = testutil::read_file(gif);
        ASSERT_GE(bytes.size(), 13u);
        EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
        EXPECT_EQ(le16(bytes, 6), w);
        EXPECT_EQ(le16(bytes, 8), h);
        std::vector<std::string> back = {"-i", gif};
        back.insert(back.end(), to_grey.begin(), to_grey.end());
        expect_grey_matches_bits(run_ok(ffmpeg, with(back)), frames, w, h, count);
    }
}

// ---------------------------------------------------------------------------
// netpbm reads the PBM output.

// -n -p writes one "P4" image after another: a multi-image PBM stream whose
// every image netpbm finds, splits and reads pixel by pixel. PBM calls a 1 bit
// black, so netpbm sees the bright pixels as 1.
TEST(NetpbmReadsPbmStream, EveryFrameWithItsSizeAndPixels) {
    REQUIRE_PROGRAM(pamfile, find_on_path("pamfile"), "netpbm (pamfile)");
    REQUIRE_PROGRAM(pnmsplit, find_on_path("pnmsplit"), "netpbm (pnmsplit)");
    REQUIRE_PROGRAM(pamtopnm, find_on_path("pamtopnm"), "netpbm (pamtopnm)");
    TempDir dir;
    const int w = 61, h = 37, count = 6;
    const std::vector<bmpgen::Image> images = generated(w, h, count, 11);
    RunOptions in;
    in.stdin_data = bmp_stream(images);
    const std::string pbm_file = dir.file("clip.pbm");
    ASSERT_TRUE(testutil::write_file(pbm_file, reviruv_ok({"-n", "-p"}, count, in)));

    const std::string listing = run_ok(pamfile, {"-allimages", pbm_file});
    std::size_t lines = 0;
    for (char c : listing) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, static_cast<std::size_t>(count)) << listing;
    for (int i = 0; i < count; ++i) {
        const std::string line = "Image " + std::to_string(i) + ":\tPBM raw, 61 by 37";
        EXPECT_NE(listing.find(line), std::string::npos) << "missing [" << line << "] in\n"
                                                         << listing;
    }

    RunOptions in_dir;
    in_dir.cwd = dir.path();
    run_ok(pnmsplit, {pbm_file, "frame%d.pbm"}, in_dir);
    EXPECT_FALSE(testutil::file_exists(dir.file("frame" + std::to_string(count) + ".pbm")));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const std::string plain =
            run_ok(pamtopnm, {"-plain", dir.file("frame" + std::to_string(i) + ".pbm")});
        ASSERT_EQ(plain.rfind("P1\n61 37\n", 0), 0u) << plain.substr(0, 20);
        std::string bits;
        for (char c : plain.substr(9)) {
            if (c == '0' || c == '1') bits += c;
        }
        ASSERT_EQ(bits.size(), static_cast<std::size_t>(w * h));
        const std::string frame = mono_frame(images[static_cast<std::size_t>(i)]);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool expected = frame_bit(frame, w, x, y);
                const bool seen = bits[static_cast<std::size_t>(y * w + x)] == '1';
                ASSERT_EQ(seen, expected) << "pixel (" << x << ", " << y << ")";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The BMP writers of the image tools.

// ImageMagick writes a 24-bit BMP with a 124-byte info header (pixels at 138)
// unless told BMP3:, which has the 40-byte one. Both, one after the other in a
// stream, are the same picture to the reader.
TEST(ImageToolsWriteBmp, ImageMagickTrueColorAndBmp3ConvertAlike) {
    REQUIRE_PROGRAM(magick, find_imagemagick(), "ImageMagick (magick or convert)");
    TempDir dir;
    const bmpgen::Image image = generated(61, 37, 1, 3)[0];
    const std::string source = dir.file("picture.ppm");
    ASSERT_TRUE(testutil::write_file(source, ppm(image)));
    const std::string v5 = dir.file("picture.bmp");
    const std::string v3 = dir.file("picture3.bmp");
    run_ok(magick, {source, "-type", "TrueColor", v5});
    run_ok(magick, {source, "-type", "TrueColor", "BMP3:" + v3});
    const std::string a = testutil::read_file(v5);
    const std::string b = testutil::read_file(v3);
    ASSERT_GE(a.size(), 54u);
    ASSERT_GE(b.size(), 54u);
    EXPECT_EQ(le32(a, 14), 124u) << "info header size of the default writer";
    EXPECT_EQ(le32(a, 10), 138u) << "pixel offset of the default writer";
    EXPECT_EQ(le16(a, 28), 24);
    EXPECT_EQ(le32(b, 14), 40u) << "info header size of BMP3:";
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le16(b, 28), 24);

    for (unsigned threshold : {160u, 90u}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        const std::string t = std::to_string(threshold);
        const std::string mono = mono_frame(image, threshold);
        const std::string semi = semi_frame(image, threshold);
        for (const std::string& file : {v5, v3}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(reviruv_ok({"-n", "-b", "-t", t, file}, 1), mono);
            EXPECT_EQ(reviruv_ok({"-n", "-s", "-t", t, file}, 1), semi);
        }
        RunOptions both;
        both.stdin_data = a + b + a;
        const std::string three = reviruv_ok({"-n", "-b", "-t", t}, 3, both);
        EXPECT_EQ(three, mono + mono + mono)
            << testutil::first_difference(three, mono + mono + mono);
    }
}

// A small ICC profile of our own making: version 2.1, a display profile of RGB
// data with XYZ as its connection space, the primaries and white point of sRGB
// and a gamma of 2.2 on each channel. Nine tags, 496 bytes.
std::string own_icc_profile() {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    };
    auto s15 = [](double v) {  // s15Fixed16Number
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 65536.0 + 0.5));
    };
    auto xyz = [&](double x, double y, double z) {
        std::string t = std::string("XYZ ") + std::string(4, '\0');
        be32(t, s15(x));
        be32(t, s15(y));
        be32(t, s15(z));
        return t;
    };
    auto curve = [&](double gamma) {  // one entry: a gamma as u8Fixed8Number
        std::string t = std::string("curv") + std::string(4, '\0');
        be32(t, 1);
        const auto g = static_cast<unsigned>(gamma * 256.0 + 0.5);
        t += static_cast<char>(g >> 8);
        t += static_cast<char>(g & 0xFF);
        return t + std::string(2, '\0');
    };
    auto desc = [&](const std::string& text) {  // ASCII only, empty Unicode and Script parts
        std::string t = std::string("desc") + std::string(4, '\0');
        be32(t, static_cast<std::uint32_t>(text.size() + 1));
        return t + text + std::string(1, '\0') + std::string(4 + 4 + 2 + 1 + 67, '\0');
    };
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"desc", desc("own sRGB-like")},
        {"cprt",
         std::string("text") + std::string(4, '\0') + "no copyright" + std::string(1, '\0')},
        {"wtpt", xyz(0.9505, 1.0, 1.089)},
        {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
        {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
        {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
        {"rTRC", curve(2.2)},
        {"gTRC", curve(2.2)},
        {"bTRC", curve(2.2)},
    };
    std::string table;
    std::string body;
    const std::size_t data_start = 128 + 4 + 12 * tags.size();
    for (const auto& [signature, data] : tags) {
        while ((data_start + body.size()) % 4 != 0) body += '\0';
        table += signature;
        be32(table, static_cast<std::uint32_t>(data_start + body.size()));
        be32(table, static_cast<std::uint32_t>(data.size()));
        body += data;
    }
    while ((data_start + body.size()) % 4 != 0) body += '\0';
    std::string header;
    be32(header, static_cast<std::uint32_t>(data_start + body.size()));
    header += "none";
    header += std::string("\x02\x10\0\0", 4);  // version 2.1
    header += "mntrRGB XYZ ";
    header += std::string(12, '\0');  // date
    header += "acsp";
    header += std::string(16, '\0');  // platform, flags, device maker and model
    header += std::string(8, '\0');   // attributes
    header += std::string(4, '\0');   // rendering intent: perceptual
    be32(header, s15(0.9642));        // the connection space's illuminant, D50
    be32(header, s15(1.0));
    be32(header, s15(0.8249));
    header += std::string(4 + 16 + 28, '\0');  // creator, ID, reserved
    std::string count;
    be32(count, static_cast<std::uint32_t>(tags.size()));
    return header + count + table + body;
}

// ImageMagick stores a picture's colour profile behind the pixel data, inside
// the BMP (the file size counts it), with "MBED" in the info header's colour
// space. Such BMPs back to back are the frames of the same pictures without
// the profile, in every mode.
TEST(ImageToolsWriteBmp, ImageMagickColourProfilesBehindThePixels) {
    REQUIRE_PROGRAM(magick, find_imagemagick(), "ImageMagick (magick or convert)");
    TempDir dir;
    const std::string icc = own_icc_profile();
    ASSERT_EQ(icc.size(), 496u);
    const std::string icc_file = dir.file("own.icc");
    ASSERT_TRUE(testutil::write_file(icc_file, icc));
    const std::string with =
        run_ok(magick, {"rose:", "-profile", icc_file, "-type", "TrueColor", "bmp:-"});
    const std::string without = run_ok(magick, {"rose:", "-type", "TrueColor", "bmp:-"});
    ASSERT_GE(without.size(), 138u);
    ASSERT_EQ(with.size(), without.size() + icc.size());
    EXPECT_EQ(le32(with, 14), 124u);
    EXPECT_EQ(le32(with, 70), 0x4D424544u) << "colour space: embedded profile";
    EXPECT_EQ(le32(with, 2), with.size()) << "the file size counts the profile";
    EXPECT_EQ(14 + le32(with, 126), without.size()) << "the profile follows the pixels";
    EXPECT_EQ(le32(with, 130), icc.size());
    EXPECT_EQ(with.substr(without.size()), icc);

    const std::vector<bmpgen::Image> pictures = split_bmps(without);
    ASSERT_EQ(pictures.size(), 1u);
    RunOptions profiled;
    profiled.stdin_data = with + with + with;
    RunOptions plain;
    plain.stdin_data = without + without + without;
    auto expect_same = [](const std::string& got, const std::string& want) {
        EXPECT_TRUE(got == want) << testutil::first_difference(got, want);
    };
    const std::string mono = mono_frame(pictures[0]);
    expect_same(reviruv_ok({"-n", "-b"}, 3, profiled), mono + mono + mono);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-n", "-p"}, {"-n", "-s"}, {"-s"}, {"-c"}}) {
        SCOPED_TRACE(testutil::join(mode));
        expect_same(reviruv_ok(mode, 3, profiled), reviruv_ok(mode, 3, plain));
    }
    // The movie decodes to the frames of the pictures.
    const std::string movie = dir.file("rose.qrf");
    std::vector<std::string> args = {"-o", movie};
    reviruv_ok(args, 3, profiled);
    expect_same(reviruv_ok({"-d", movie}, 3), mono + mono + mono);
}

// netpbm's ppmtobmp writes 0 in the size field (allowed for uncompressed
// BMPs); the reader takes the rows from the dimensions then. Its default is
// the smallest depth that holds the colours, so -bpp=24 is needed.
TEST(ImageToolsWriteBmp, NetpbmPpmtobmpWithZeroSizeField) {
    REQUIRE_PROGRAM(ppmtobmp, find_on_path("ppmtobmp"), "netpbm (ppmtobmp)");
    TempDir dir;
    const std::vector<bmpgen::Image> images = generated(61, 37, 2, 5);
    std::string stream;
    for (std::size_t i = 0; i < images.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%zu.ppm", i);
        const std::string source = dir.file(name);
        ASSERT_TRUE(testutil::write_file(source, ppm(images[i])));
        const std::string bmp = run_ok(ppmtobmp, {"-bpp=24", source});
        ASSERT_GE(bmp.size(), 54u);
        EXPECT_EQ(le32(bmp, 34), 0u) << "ppmtobmp's size field";
        EXPECT_EQ(le32(bmp, 14), 40u);
        EXPECT_EQ(le16(bmp, 28), 24);
        // The same picture through the repository's own BMP writer.
        RunOptions own;
        own.stdin_data = testutil::to_string(bmpgen::encode_bmp(images[i]));
        const std::string expected = reviruv_ok({"-n", "-b"}, 1, own);
        EXPECT_EQ(expected, mono_frame(images[i]));
        RunOptions in;
        in.stdin_data = bmp;
        EXPECT_EQ(reviruv_ok({"-n", "-b"}, 1, in), expected);
        stream += bmp;
    }
    // Back to back, the second frame begins where the first one's rows end.
    RunOptions in;
    in.stdin_data = stream;
    EXPECT_EQ(reviruv_ok({"-n", "-b"}, 2, in), repeat_frames(images, mono_frame, 160));
}

}  // namespace
