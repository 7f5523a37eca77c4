// Command-line tests of the compression run (default mode, -c) and the
// decompression run (-d): each test runs the built reviruv in a temporary
// directory of its own and checks the exit status, every byte of the output
// and the whole standard error stream (mode announcement, progress counter,
// messages, error line and report).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bmpgen.h"
#include "decoder_cases.h"
#include "fixtures.h"
#include "io/le.h"
#include "kit/model.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using testutil::from_hex;
using testutil::run_reviruv;
using testutil::RunOptions;
using testutil::RunResult;

using fixtures::bmp;

// The 16-byte movie header: magic, version, compression, image type, fps,
// width, height, frame size (little-endian), two reserved zero bytes.
std::string movie_header(int imagetype, int fps, int width, int height, int framesize,
                         int version = 1, int compression = 1, std::string_view magic = "QRFt") {
    std::string h(magic);
    h += static_cast<char>(version);
    h += static_cast<char>(compression);
    h += static_cast<char>(imagetype);
    h += static_cast<char>(fps);
    for (int v : {width, height, framesize}) {
        std::uint8_t le[2];
        put_le16(le, static_cast<std::uint16_t>(v & 0xFFFF));
        h.append(reinterpret_cast<const char*>(le), 2);
    }
    h += std::string(2, '\0');
    return h;
}

// The progress counter of a run that completed `frames` frames.
std::string progress(int frames) {
    return testkit::progress(static_cast<std::size_t>(frames));
}

const std::string kNoFrames = "Warning: no frames in the input\n";
const std::string kDepthHint =
    "hint: only 24-bit BMP frames are read (ffmpeg: -pix_fmt bgr24, ImageMagick: -type "
    "TrueColor)\n";

std::string compress_announcement(const std::string& in, const std::string& out) {
    return "converting file with compression:" + in + " to " + out + "\n";
}

std::string decompress_announcement(const std::string& in, const std::string& out) {
    return "decompressing file:" + in + " to " + out + "\n";
}

// The two report lines of a compression run, worked out in single precision
// as the run does: bytes per frame, its share of the frame size, and the
// average white ratio in percent.
std::string compression_report(const std::string& infile, int width, int height, long long total,
                               int frames, long long maxframe, unsigned fps, unsigned cutoff,
                               int framesize, float white_sum) {
    const float bpf = frames != 0 ? static_cast<float>(total) / static_cast<float>(frames) : 0.0f;
    const float ratio = framesize != 0 ? bpf * 100 / static_cast<float>(framesize) : 0.0f;
    const float white = frames != 0 ? white_sum / static_cast<float>(frames) * 100 : 0.0f;
    char line1[512];
    char line2[256];
    std::snprintf(line1, sizeof line1, "file=%s, size=%4dx%4d,%8lld bytes(%6.2f%%),%6d frames\n",
                  infile.c_str(), width, height, total, static_cast<double>(ratio), frames);
    std::snprintf(line2, sizeof line2, "bpf=%8.2f(max:%5lld), fps=%3u, cutoff=%u, white=%6.2f%%\n",
                  static_cast<double>(bpf), maxframe, fps, cutoff, static_cast<double>(white));
    return std::string(line1) + line2;
}

// The plain model of the frame coder (kit/model.h), so that whole movies of
// generated frames can be checked byte for byte.
std::string encode_frame(std::string_view cur, const std::string* prev) {
    return testkit::model_encode(cur, prev);
}

int set_bits(std::string_view frame) {
    int n = 0;
    for (unsigned char c : frame) n += std::popcount(c);
    return n;
}

// Everything a compression run of `frames` should write and report, from the
// raw frames of the same input: the coded frames, the largest one, the total
// and the sum of the white ratios.
struct Expected {
    std::string body;
    long long total = 0;
    long long maxframe = 0;
    float white_sum = 0;
};

Expected expected_movie(const std::vector<std::string>& frames, bool semi) {
    Expected e;
    const std::string* prev = nullptr;
    for (const std::string& f : frames) {
        const std::string code = encode_frame(f, prev);
        e.body += code;
        e.total += static_cast<long long>(code.size());
        e.maxframe = std::max<long long>(e.maxframe, static_cast<long long>(code.size()));
        const double dots = set_bits(f);
        e.white_sum +=
            static_cast<float>(semi ? dots / 3072.0 : dots / static_cast<double>(f.size()) / 8.0);
        prev = &f;
    }
    return e;
}

std::vector<std::string> split_frames(const std::string& raw, std::size_t size) {
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + size <= raw.size() && size > 0; at += size)
        frames.push_back(raw.substr(at, size));
    return frames;
}

#define ASSERT_RAN(r, args)                                              \
    ASSERT_TRUE((r).spawn_error.empty()) << testutil::describe(args, r); \
    ASSERT_FALSE((r).timed_out) << testutil::describe(args, r);          \
    ASSERT_EQ((r).signal, 0) << testutil::describe(args, r)

// Hand-drawn monochrome frames of 17 x 4 pixels: 3 bytes a row, 12 a frame.
//   A = 55 55 00 | 00 00 00 | FF FF 80 | FF FF 80
//   B = 55 55 00 | 00 00 00 | FF FF 80 | 00 FF 80
bmpgen::Image frame_a() {
    return bmpgen::from_ascii({
        ".#.#.#.#.#.#.#.#.",
        ".................",
        "#################",
        "#################",
    });
}

bmpgen::Image frame_b() {
    return bmpgen::from_ascii({
        ".#.#.#.#.#.#.#.#.",
        ".................",
        "#################",
        "........#########",
    });
}

// A coded as a first frame (15 bytes):
//   55 FE 55 FE   escaped escape byte, twice (55 55)
//   55 04 00      run-length code: 00 four times
//   FF FF 80      literal bytes
//   FF FF 80      literal bytes
//   55 FF         end of frame
const char* const kCodeA = "55 FE 55 FE 55 04 00 FF FF 80 FF FF 80 55 FF";
// B against A (8 bytes):
//   55 00 09      frame difference: 9 bytes from A
//   00 FF 80      literal bytes (the 2-byte match FF 80 is too short for a code)
//   55 FF         end of frame
const char* const kCodeBafterA = "55 00 09 00 FF 80 55 FF";
// B against B (5 bytes): 55 00 0C (frame difference, 12 bytes), 55 FF.
const char* const kCodeSame12 = "55 00 0C 55 FF";

// A decompression run: `movie` written to a file in `dir`, decoded with -d
// and the `extra` options into another file there.
struct DecodeRun {
    RunResult result;
    std::string in;
    std::string out;
    std::string output;  // the bytes written to `out`
    std::vector<std::string> args;
};

DecodeRun decompress(const testutil::TempDir& dir, const std::string& movie,
                     std::vector<std::string> extra = {}) {
    DecodeRun d;
    d.in = dir.file("movie.qrf");
    d.out = dir.file("frames.raw");
    if (!testutil::write_file(d.in, movie)) return d;
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", d.out, d.in});
    d.result = run_reviruv(args);
    d.output = testutil::read_file(d.out);
    d.args = args;
    return d;
}

// --------------------------------------------------------------------------
// Compression

// Whole movies of hand-drawn frames: header with its patched frame size,
// every code, and the report.
TEST(CliCompress, WritesHeaderCodesAndReportExactly) {
    // 64 x 48 stripes two pixels wide: semi-graphic cells 3F 00 3F 00 ...
    bmpgen::Image stripes(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            if (x % 4 < 2) stripes.set_grey(x, y, 255);
    const bmpgen::Image black(64, 48);
    // A 9 x 3 frame of grey 50: clear at the default threshold, set at 44 (300 & 0xFF).
    bmpgen::Image grey(9, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x) grey.set_grey(x, y, 50);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int frames;
        std::string movie;          // hex
        std::string report;         // the two lines, with IN for the input's name
        std::string warnings = {};  // before the announcement
    };
    const std::string abb = bmp(frame_a()) + bmp(frame_b()) + bmp(frame_b());
    const std::string abb_movie = std::string(kCodeA) + " " + kCodeBafterA + " " + kCodeSame12;
    const std::string abb_report =
        "file=IN, size=  17x   4,      28 bytes( 77.78%),     3 frames\n"
        "bpf=    9.33(max:   15), fps=  0, cutoff=160, white= 38.19%\n";
    const Case cases[] = {
        {"default mode: raw monochrome, image type 4",
         {},
         abb,
         3,
         "51 52 46 74 01 01 04 00 11 00 04 00 0F 00 00 00 " + abb_movie,
         abb_report},
        {"-c -b: image type 4",
         {"-c", "-b"},
         abb,
         3,
         "51 52 46 74 01 01 04 00 11 00 04 00 0F 00 00 00 " + abb_movie,
         abb_report},
        {"-p: image type 3, fps 7",
         {"-p", "-r", "7"},
         abb,
         3,
         "51 52 46 74 01 01 03 07 11 00 04 00 0F 00 00 00 " + abb_movie,
         "file=IN, size=  17x   4,      28 bytes( 77.78%),     3 frames\n"
         "bpf=    9.33(max:   15), fps=  7, cutoff=160, white= 38.19%\n"},
        // Semi-graphic, 15 fps: 51 52 46 74 01 01 05 0F 40 00 30 00, then the
        // largest frame, 514 = 02 02.
        {"-s -r 15: semi-graphic 64x48",
         {"-s", "-r", "15"},
         bmp(stripes) + bmp(black) + bmp(black),
         3,
         "51 52 46 74 01 01 05 0F 40 00 30 00 02 02 00 00 " +
             [] {
                 std::string s;
                 for (int i = 0; i < 256; ++i) s += "3F 00 ";  // 512 literal bytes
                 return s;
             }() +
             "55 FF "
             // black against stripes: runs of 253, 253 and 6 zeros (the odd
             // cells match, but never 4 in a row)
             "55 FD 00 55 FD 00 55 06 00 55 FF "
             // black against black: one frame difference of 512 = 02 00
             "55 02 00 55 FF",
         "file=IN, size=  64x  48,     530 bytes( 34.51%),     3 frames\n"
         "bpf=  176.67(max:  514), fps= 15, cutoff=160, white= 16.67%\n"},
        // 64 x 48 monochrome, 384 bytes: first 55 FD 00, 55 83 00 (253 + 131
        // zeros), then 55 01 80 (frame difference 384) for each identical frame.
        {"-p: identical 64x48 frames",
         {"-p"},
         bmp(black) + bmp(black) + bmp(black) + bmp(black),
         4,
         "51 52 46 74 01 01 03 00 40 00 30 00 08 00 00 00 "
         "55 FD 00 55 83 00 55 FF  55 01 80 55 FF  55 01 80 55 FF  55 01 80 55 FF",
         "file=IN, size=  64x  48,      23 bytes(  1.50%),     4 frames\n"
         "bpf=    5.75(max:    8), fps=  0, cutoff=160, white=  0.00%\n"},
        // -t 300 compares against 44, so grey 50 is set: FF 80 per row, six
        // literal bytes; the header keeps 300 & 0xFF = 44 = 2C as its fps,
        // the report prints both numbers whole.
        {"-t 300 -r 300",
         {"-t", "300", "-r", "300"},
         bmp(grey),
         1,
         "51 52 46 74 01 01 04 2C 09 00 03 00 08 00 00 00 FF 80 FF 80 FF 80 55 FF",
         "file=IN, size=   9x   3,       8 bytes(133.33%),     1 frames\n"
         "bpf=    8.00(max:    8), fps=300, cutoff=300, white= 56.25%\n",
         "Warning: -t 300 is not a number from 0 to 255; 44 is used\n"
         "Warning: -r 300 is not a number from 0 to 255; 44 is used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string in = dir.file("in.bmps");
        const std::string out = dir.file("movie.qrf");
        ASSERT_TRUE(testutil::write_file(in, c.input));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out, in});
        const RunResult r = run_reviruv(args);
        ASSERT_RAN(r, args);
        EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
        const std::string movie = testutil::read_file(out);
        const std::string want = from_hex(c.movie);
        EXPECT_EQ(movie, want) << testutil::first_difference(movie, want) << "\n"
                               << testutil::hex(movie.substr(0, 64));
        std::string report = c.report;
        report.replace(report.find("IN"), 2, in);
        EXPECT_EQ(r.err, c.warnings + compress_announcement(in, out) + progress(c.frames) + report);
        EXPECT_TRUE(r.out.empty());
    }
}

// The max-frame-size patch needs a seekable output: standard output redirected
// to a file is patched like a named file, a pipe keeps the uncompressed size
// and gets the warning, and the run still succeeds.
TEST(CliCompress, PatchOnSeekableOutputWarningOnPipe) {
    testutil::TempDir dir;
    const std::string input = bmp(frame_a()) + bmp(frame_b()) + bmp(frame_b());
    const std::string codes =
        from_hex(std::string(kCodeA) + " " + kCodeBafterA + " " + kCodeSame12);
    const std::string report =
        "file=stdin, size=  17x   4,      28 bytes( 77.78%),     3 frames\n"
        "bpf=    9.33(max:   15), fps=  0, cutoff=160, white= 38.19%\n";
    {
        SCOPED_TRACE("standard output is a pipe");
        RunOptions options;
        options.stdin_data = input;
        const std::vector<std::string> args;
        const RunResult r = run_reviruv(args, options);
        ASSERT_RAN(r, args);
        EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
        // framesize keeps 12, the uncompressed size
        const std::string want =
            from_hex("51 52 46 74 01 01 04 00 11 00 04 00 0C 00 00 00") + codes;
        EXPECT_EQ(r.out, want) << testutil::first_difference(r.out, want);
        EXPECT_EQ(r.err, compress_announcement("stdin", "stdout") + progress(3) +
                             "Warning: modifying max frame size\n" + report);
    }
    {
        SCOPED_TRACE("standard output is a regular file");
        RunOptions options;
        options.stdin_data = input;
        options.stdout_file = dir.file("redirected.qrf");
        const std::vector<std::string> args = {"-c"};
        const RunResult r = run_reviruv(args, options);
        ASSERT_RAN(r, args);
        EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
        const std::string got = testutil::read_file(options.stdout_file);
        const std::string want =
            from_hex("51 52 46 74 01 01 04 00 11 00 04 00 0F 00 00 00") + codes;
        EXPECT_EQ(got, want) << testutil::first_difference(got, want);
        EXPECT_EQ(r.err, compress_announcement("stdin", "stdout") + progress(3) + report);
    }
}

// A run that codes no frame writes nothing at all (no header, no patch, no
// patch warning on a pipe) and reports zeros rather than divisions of zero by
// zero; without an error it says that the input held no frame.
TEST(CliCompress, NoFrameWritesNothingAndReportsZeros) {
    bmpgen::BmpOptions deep;
    deep.depth = 32;
    struct Case {
        const char* name;
        std::string input;
        std::string messages;  // between the announcement and the report
        int status;
    };
    const Case cases[] = {
        {"empty input", "", kNoFrames, 0},
        {"30 bytes, less than a BMP header", std::string(30, 'B'),
         "Warning: 30 bytes at the end of the input are no frame\n" + kNoFrames, 0},
        {"first frame not a BMP", "GIF89a" + std::string(60, '\0'),
         "Error: not a bmp file:[GI]\n" + fixtures::kGifHint +
             "Error:18:Illegal bitmap file header\n",
         18},
        {"first frame of 32 bits", bmp(frame_a(), deep),
         "Error: color depth=32\n" + kDepthHint + "Error:19:Unsupported bitmap color depth\n", 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string in = dir.file("in.bmps");
        ASSERT_TRUE(testutil::write_file(in, c.input));
        const std::string zeros_named = compression_report(in, 0, 0, 0, 0, 0, 0, 160, 0, 0);
        EXPECT_EQ(zeros_named, "file=" + in +
                                   ", size=   0x   0,       0 bytes(  0.00%),     0 frames\n"
                                   "bpf=    0.00(max:    0), fps=  0, cutoff=160, white=  0.00%\n");
        {
            const std::string out = dir.file("movie.qrf");
            const std::vector<std::string> args = {"-o", out, in};
            const RunResult r = run_reviruv(args);
            ASSERT_RAN(r, args);
            EXPECT_EQ(r.status, c.status) << testutil::describe(args, r);
            EXPECT_FALSE(testutil::file_exists(out));  // nothing written: no file made
            EXPECT_EQ(r.err, compress_announcement(in, out) + c.messages + zeros_named);
        }
        {
            SCOPED_TRACE("from a pipe to a pipe");
            RunOptions options;
            options.stdin_data = c.input;
            const std::vector<std::string> args = {"-s", "-r", "12", "-t", "99"};
            const RunResult r = run_reviruv(args, options);
            ASSERT_RAN(r, args);
            EXPECT_EQ(r.status, c.status) << testutil::describe(args, r);
            EXPECT_EQ(r.out.size(), 0u);
            EXPECT_EQ(r.err,
                      compress_announcement("stdin", "stdout") + c.messages +
                          "file=stdin, size=   0x   0,       0 bytes(  0.00%),     0 frames\n"
                          "bpf=    0.00(max:    0), fps= 12, cutoff=99, white=  0.00%\n");
        }
    }
}

// A step that fails after two frames ends the run with its code: the frames
// before it stay in the file, the header is still patched, and the error line
// and the report (of the frames before) follow.
TEST(CliCompress, FailureAfterSomeFramesKeepsThemAndReports) {
    bmpgen::BmpOptions deep;
    deep.depth = 32;
    const bmpgen::Image small = bmpgen::from_ascii({"#.#.#.#.#", ".........", "#########"});
    struct Case {
        const char* name;
        std::string third;  // what follows the frames A and B
        std::string messages;
        int status;
    };
    const Case cases[] = {
        {"third frame is no BMP", "GIF89a" + std::string(60, '\0'),
         "Error: not a bmp file:[GI]\n" + fixtures::kGifHint +
             "Error:18:Illegal bitmap file header\n",
         18},
        {"third frame of 32 bits", bmp(frame_a(), deep),
         "Error: color depth=32\n" + kDepthHint + "Error:19:Unsupported bitmap color depth\n", 19},
        // 9 x 3 is 6 bytes a frame, the movie's frames are 12
        {"third frame of another size", bmp(small) + bmp(frame_a()),
         "Error: frame size 6 differs from the movie's 12\nError:10:Header mismatch\n", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string in = dir.file("in.bmps");
        const std::string out = dir.file("movie.qrf");
        ASSERT_TRUE(testutil::write_file(in, bmp(frame_a()) + bmp(frame_b()) + c.third));
        const std::vector<std::string> args = {"-o", out, in};
        const RunResult r = run_reviruv(args);
        ASSERT_RAN(r, args);
        EXPECT_EQ(r.status, c.status) << testutil::describe(args, r);
        const std::string movie = testutil::read_file(out);
        const std::string want = from_hex("51 52 46 74 01 01 04 00 11 00 04 00 0F 00 00 00 " +
                                          std::string(kCodeA) + " " + kCodeBafterA);
        EXPECT_EQ(movie, want) << testutil::first_difference(movie, want);
        // total 15 + 8 = 23 over 2 frames; white (42 + 34) / 96 / 2
        EXPECT_EQ(r.err, compress_announcement(in, out) + progress(2) + c.messages + "file=" + in +
                             ", size=  17x   4,      23 bytes( 95.83%),     2 frames\n"
                             "bpf=   11.50(max:   15), fps=  0, cutoff=160, white= 39.58%\n");
    }
}

// A frame of another size as the second frame: the report describes the first
// frame, which `current` keeps.
TEST(CliCompress, SecondFrameOfAnotherSize) {
    testutil::TempDir dir;
    const std::string in = dir.file("in.bmps");
    const std::string out = dir.file("movie.qrf");
    ASSERT_TRUE(testutil::write_file(in, bmp(frame_a()) + bmp(bmpgen::Image(9, 3))));
    const std::vector<std::string> args = {"-p", "-o", out, in};
    const RunResult r = run_reviruv(args);
    ASSERT_RAN(r, args);
    EXPECT_EQ(r.status, 10) << testutil::describe(args, r);
    const std::string report = "file=" + in +
                               ", size=  17x   4,      15 bytes(125.00%),     1 frames\n"
                               "bpf=   15.00(max:   15), fps=  0, cutoff=160, white= 43.75%\n";
    EXPECT_EQ(testutil::read_file(out),
              from_hex("51 52 46 74 01 01 03 00 11 00 04 00 0F 00 00 00 " + std::string(kCodeA)));
    EXPECT_EQ(r.err, compress_announcement(in, out) + progress(1) +
                         "Error: frame size 6 differs from the movie's 12\n"
                         "Error:10:Header mismatch\n" +
                         report);
}

// A frame that codes to more than 65535 bytes: the header gets 65535, the
// report the whole maximum, and the movie still decodes.
TEST(CliCompress, LargestFrameAbove16Bits) {
    // Each 32 pixels ".#.#.#.#" three times and "........": 55 55 55 00, which
    // codes as 55 FE 55 FE 55 FE 00, 7 bytes for 4.
    bmpgen::Image image(2048, 160);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 2048; ++x)
            if (x % 32 < 24 && x % 2 == 1) image.set_grey(x, y, 255);
    testutil::TempDir dir;
    const std::string in = dir.file("in.bmps");
    const std::string out = dir.file("movie.qrf");
    ASSERT_TRUE(testutil::write_file(in, bmp(image)));
    const std::vector<std::string> args = {"-o", out, in};
    const RunResult r = run_reviruv(args);
    ASSERT_RAN(r, args);
    EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
    std::string frame;
    for (int i = 0; i < 40960 / 4; ++i) frame += from_hex("55 55 55 00");
    std::string codes;
    for (int i = 0; i < 40960 / 4; ++i) codes += from_hex("55 FE 55 FE 55 FE 00");
    codes += from_hex("55 FF");  // 71682 bytes
    const std::string want = from_hex("51 52 46 74 01 01 04 00 00 08 A0 00 FF FF 00 00") + codes;
    const std::string movie = testutil::read_file(out);
    EXPECT_EQ(movie, want) << testutil::first_difference(movie, want);
    EXPECT_EQ(r.err, compress_announcement(in, out) + progress(1) + "file=" + in +
                         ", size=2048x 160,   71682 bytes(175.00%),     1 frames\n"
                         "bpf=71682.00(max:71682), fps=  0, cutoff=160, white= 37.50%\n");

    const DecodeRun d = decompress(dir, movie);
    ASSERT_RAN(d.result, d.args);
    EXPECT_EQ(d.result.status, 0) << testutil::describe(d.args, d.result);
    EXPECT_EQ(d.output, frame) << testutil::first_difference(d.output, frame);
    EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) +
                                "ver=1, comp=1, image=4, size=2048x160, bpf=65535, fps=0\n" +
                                progress(1) + "Total frames:1\n");
}

// An output that refuses every write: the run ends with code 20, the write
// message, the error line and the report of the frames coded until the
// failure showed (buffered output may show it some frames late).
TEST(CliCompress, OutputThatRefusesWrites) {
    if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testutil::TempDir dir;
    const std::string in = dir.file("in.bmps");
    const std::vector<std::uint8_t> stream = bmpgen::make_stream(64, 48, 6, 11);
    ASSERT_TRUE(bmpgen::write_file(in, stream));
    const std::vector<std::string> args = {"-s", "-o", "/dev/full", in};
    const RunResult r = run_reviruv(args);
    ASSERT_RAN(r, args);
    EXPECT_EQ(r.status, 20) << testutil::describe(args, r);

    // The raw frames give the expected report for each possible count.
    const std::vector<std::string> none_args = {"-n", "-s", in};
    const RunResult raw = run_reviruv(none_args);
    ASSERT_EQ(raw.status, 0) << testutil::describe(none_args, raw);
    const std::vector<std::string> frames = split_frames(raw.out, 512);
    ASSERT_EQ(frames.size(), 6u);

    const std::string tail =
        "Error: cannot write output: /dev/full\nError:20:Error on writing bitmap file\n";
    bool matched = false;
    for (int k = 0; k <= 6 && !matched; ++k) {
        const Expected e = expected_movie({frames.begin(), frames.begin() + k}, true);
        const std::string report = compression_report(in, k ? 64 : 0, k ? 48 : 0, e.total, k,
                                                      e.maxframe, 0, 160, k ? 512 : 0, e.white_sum);
        const std::string head = compress_announcement(in, "/dev/full") + progress(k);
        // A failed output is the run's error; the header patch then adds no warning.
        matched = r.err == head + tail + report;
    }
    EXPECT_TRUE(matched) << testutil::describe(args, r);
}

// The trace of a compression run with -v: per pass the conversion line, per
// frame its size, the header before the first frame, one line per code, the
// progress counter and the frame line.
TEST(CliCompress, VerboseTrace) {
    testutil::TempDir dir;
    const std::string in = dir.file("in.bmps");
    const std::string out = dir.file("movie.qrf");
    ASSERT_TRUE(testutil::write_file(in, bmp(frame_a()) + bmp(frame_b())));
    const std::vector<std::string> args = {"-v", "-o", out, in};
    const RunResult r = run_reviruv(args);
    ASSERT_RAN(r, args);
    EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
    const std::string report = "file=" + in +
                               ", size=  17x   4,      23 bytes( 95.83%),     2 frames\n"
                               "bpf=   11.50(max:   15), fps=  0, cutoff=160, white= 39.58%\n";
    EXPECT_EQ(r.err, compress_announcement(in, out) +
                         "converting to pbm\n"
                         "source bitmap size=12\n"
                         "writing header\n"
                         "single sequence:55 (2 times)\n"
                         "single sequence:00 (4 times)\n"
                         "single sequence:ff (2 times)\n"
                         "single sequence:80 (1 times)\n"
                         "single sequence:ff (2 times)\n"
                         "single sequence:80 (1 times)\n"
                         "1\r"
                         "frame=1, code=0\n"
                         "converting to pbm\n"
                         "source bitmap size=12\n"
                         "same sequence:9\n"
                         "single sequence:00 (1 times)\n"
                         "single sequence:ff (1 times)\n"
                         "single sequence:80 (1 times)\n"
                         "2\r"
                         "frame=2, code=0\n"
                         "converting to pbm\n" +
                         report);
}

// --------------------------------------------------------------------------
// Decompression

// The frame size comes from the header alone: 512 for image type 5, else
// ceil(width / 8) * height; no other field is checked, and every field is
// shown as an unsigned number. Each movie holds two frames of that size: a
// first frame and a changed copy coded against it.
TEST(CliDecompress, FrameSizeFromHeader) {
    struct Case {
        const char* name;
        std::string header;
        std::size_t size;
        const char* info;
    };
    const Case cases[] = {
        {"type 4, 100x64", movie_header(4, 15, 100, 64, 832), 832,
         "ver=1, comp=1, image=4, size=100x64, bpf=832, fps=15\n"},
        {"type 3, 96x64", movie_header(3, 0, 96, 64, 700), 768,
         "ver=1, comp=1, image=3, size=96x64, bpf=700, fps=0\n"},
        {"type 4, 9x3", movie_header(4, 25, 9, 3, 6), 6,
         "ver=1, comp=1, image=4, size=9x3, bpf=6, fps=25\n"},
        {"type 5, 64x48", movie_header(5, 15, 64, 48, 300), 512,
         "ver=1, comp=1, image=5, size=64x48, bpf=300, fps=15\n"},
        {"type 5, 0x0", movie_header(5, 0, 0, 0, 0), 512,
         "ver=1, comp=1, image=5, size=0x0, bpf=0, fps=0\n"},
        {"type 5, 9x3", movie_header(5, 0, 9, 3, 6), 512,
         "ver=1, comp=1, image=5, size=9x3, bpf=6, fps=0\n"},
        {"version 7, compression 9, type 200", movie_header(200, 1, 17, 4, 999, 7, 9), 12,
         "ver=7, comp=9, image=200, size=17x4, bpf=999, fps=1\n"},
        {"type 4, width 0", movie_header(4, 0, 0, 5, 2), 0,
         "ver=1, comp=1, image=4, size=0x5, bpf=2, fps=0\n"},
        {"all high bits", movie_header(255, 255, 65535, 1, 65535, 255, 255), 8192,
         "ver=255, comp=255, image=255, size=65535x1, bpf=65535, fps=255\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) first[i] = static_cast<char>((i * 37 / 5) & 0xFF);
        std::string second = first;
        for (std::size_t i = 0; i < c.size; i += 97) second[i] = '\x55';
        const std::string movie =
            c.header + encode_frame(first, nullptr) + encode_frame(second, &first);
        testutil::TempDir dir;
        const DecodeRun d = decompress(dir, movie);
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, 0) << testutil::describe(d.args, d.result);
        EXPECT_EQ(d.output, first + second) << testutil::first_difference(d.output, first + second);
        EXPECT_EQ(d.result.err,
                  decompress_announcement(d.in, d.out) + c.info + progress(2) + "Total frames:2\n");
    }
}

// The header and nothing else: no frame, success; a header that cannot be
// read or does not begin with the magic ends the run before any frame.
TEST(CliDecompress, HeaderOnlyShortAndWrongMagic) {
    const std::string good = movie_header(4, 15, 100, 64, 832);
    struct Case {
        const char* name;
        std::string movie;
        std::string messages;  // after the announcement
        int status;
    };
    const Case cases[] = {
        {"header only", good,
         "ver=1, comp=1, image=4, size=100x64, bpf=832, fps=15\nTotal frames:0\n", 0},
        {"empty file", "", "Error:8:Error on reading header\nTotal frames:0\n", 8},
        {"15 bytes", good.substr(0, 15), "Error:8:Error on reading header\nTotal frames:0\n", 8},
        {"lower-case q", movie_header(4, 15, 100, 64, 832, 1, 1, "qRFt") + "\x55\xFF",
         "header mismatch\nError:10:Header mismatch\nTotal frames:0\n", 10},
        {"upper-case T", movie_header(4, 15, 100, 64, 832, 1, 1, "QRFT"),
         "header mismatch\nError:10:Header mismatch\nTotal frames:0\n", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const DecodeRun d = decompress(dir, c.movie);
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, c.status) << testutil::describe(d.args, d.result);
        EXPECT_FALSE(testutil::file_exists(d.out));  // nothing written: no file made
        EXPECT_EQ(d.output.size(), 0u);
        EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) + c.messages);
    }
}

// Valid codes beyond what the encoder writes, decoded in place: runs of the
// escape byte, copies of 0, 2 and 1023 bytes, frames of 0 bytes.
TEST(CliDecompress, DecodesEveryCode) {
    struct Case {
        const char* name;
        std::string movie;
        std::string frames;
        int count;
        const char* info;
    };
    std::string wide;  // 1023 bytes, every seventh 0x55
    for (int i = 0; i < 1023; ++i) wide += static_cast<char>(i % 7 == 3 ? 0x55 : (i * 13) & 0xFF);
    std::string wide_changed = wide;
    wide_changed[1022] = '\x99';
    const Case cases[] = {
        {"64x2: runs of 55, copies of 2, 0 and 13",
         movie_header(4, 0, 64, 2, 16) +
             from_hex("55 06 55"           // run-length code: 55 six times
                      " 55 FE"             // escaped escape byte
                      " 01 02"             // literal bytes
                      " 55 04 41"          // run-length code: 41 four times
                      " 03 04 05"          // literal bytes
                      " 55 FF"             // end of frame (16 bytes)
                      " 55 00 02"          // frame difference: 2 bytes
                      " AA"                // literal byte
                      " 55 00 00"          // frame difference of 0 bytes: nothing
                      " 55 00 0D"          // frame difference: the other 13 bytes
                      " 55 FF"             // end of frame
                      " 55 00 10 55 FF"),  // the whole frame again
         from_hex("55 55 55 55 55 55 55 01 02 41 41 41 41 03 04 05"
                  "55 55 AA 55 55 55 55 01 02 41 41 41 41 03 04 05"
                  "55 55 AA 55 55 55 55 01 02 41 41 41 41 03 04 05"),
         3, "ver=1, comp=1, image=4, size=64x2, bpf=16, fps=0\n"},
        {"8x1023: copies of 1023",
         movie_header(3, 0, 8, 1023, 5) + encode_frame(wide, nullptr) +
             from_hex("55 03 FF 55 FF"        // frame difference 1023
                      " 55 03 FE 99 55 FF"),  // 1022 copied, one literal
         wide + wide + wide_changed, 3, "ver=1, comp=1, image=3, size=8x1023, bpf=5, fps=0\n"},
        {"0x5: frames of 0 bytes", movie_header(4, 0, 0, 5, 2) + from_hex("55 FF 55 FF 55 FF"), "",
         3, "ver=1, comp=1, image=4, size=0x5, bpf=2, fps=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const DecodeRun d = decompress(dir, c.movie);
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, 0) << testutil::describe(d.args, d.result);
        EXPECT_EQ(d.output, c.frames) << testutil::first_difference(d.output, c.frames);
        EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) + c.info + progress(c.count) +
                                    "Total frames:" + std::to_string(c.count) + "\n");
    }
}

// Damaged movies: the frame that fails is not written, the frames before it
// are, and the run ends with the decoder's message, the error line, the count
// of frames written and the code as its exit status.
TEST(CliDecompress, DamagedFrames) {
    const std::string header = movie_header(4, 0, 8, 8, 8);  // 8-byte frames
    const std::string first = std::string(kFirstFrameCodesHex) + " ";
    const std::string first_frame = from_hex("01 02 03 04 05 06 07 08");
    const std::string eof = "Error:13:Unexpected end of file\n";
    const std::string over = "Error:15:Frame size over on decoding\n";
    const std::string shortage = "Error:16:Frame size shortage on decoding\n";
    struct Case {
        const char* name;
        std::string body;  // hex, after the header
        int frames_written;
        std::string message;  // the decoder's line, then the error line
        int status;
    };
    // The shared cases of the decoder, each the last frame of a movie.
    std::vector<Case> cases;
    for (const DamagedFrame& f : kDamagedFrames) {
        const char* line = f.code == R_QRF_EOF         ? eof.c_str()
                           : f.code == R_QRF_DEC_FRAME ? "Error:14:Attempted frame expansion on "
                                                         "the first frame\n"
                           : f.code == R_QRF_DEC_SIZE_OVER ? over.c_str()
                                                           : shortage.c_str();
        cases.push_back({f.name, (f.second ? first : std::string()) + f.codes, f.second ? 1 : 0,
                         std::string(f.message) + line, static_cast<int>(f.code)});
    }
    cases.push_back({"third frame damaged", first + "55 00 08 55 FF 55 00 07 55 FF", 2,
                     "warning: size shortage: 7, expected=8\n" + shortage, 16});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const DecodeRun d = decompress(dir, header + from_hex(c.body));
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, c.status) << testutil::describe(d.args, d.result);
        std::string want;
        for (int i = 0; i < c.frames_written; ++i) want += first_frame;
        EXPECT_EQ(d.output, want) << testutil::first_difference(d.output, want);
        EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) +
                                    "ver=1, comp=1, image=4, size=8x8, bpf=8, fps=0\n" +
                                    progress(c.frames_written) + c.message +
                                    "Total frames:" + std::to_string(c.frames_written) + "\n");
    }
}

// A copy of length 0 where the frame is already full is no damage.
TEST(CliDecompress, EmptyCopyAtTheEndOfAFrame) {
    testutil::TempDir dir;
    const DecodeRun d =
        decompress(dir, movie_header(4, 0, 8, 8, 8) +
                            from_hex("01 02 03 04 05 06 07 08 55 FF"  // first frame
                                     " 55 00 08 55 00 00 55 FF"));    // full, then copy 0
    ASSERT_RAN(d.result, d.args);
    EXPECT_EQ(d.result.status, 0) << testutil::describe(d.args, d.result);
    EXPECT_EQ(d.output, from_hex("01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08"));
}

// The trace with -v: the frame size after the header line, one line per
// run-length and frame-difference code with the stream position after the
// code (header included), then the frame's progress and frame lines.
TEST(CliDecompress, VerboseTrace) {
    {
        SCOPED_TRACE("two frames");
        testutil::TempDir dir;
        const std::string movie = movie_header(4, 0, 17, 4, 12) +
                                  from_hex(
                                      "55 04 41 01 02 03 04 05 06 07 08 55 FF"  // 13 bytes
                                      " 55 00 04 55 08 42 55 FF");
        const DecodeRun d = decompress(dir, movie, {"-v"});
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, 0) << testutil::describe(d.args, d.result);
        EXPECT_EQ(
            d.output,
            from_hex("41 41 41 41 01 02 03 04 05 06 07 08 41 41 41 41 42 42 42 42 42 42 42 42"));
        EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) +
                                    "ver=1, comp=1, image=4, size=17x4, bpf=12, fps=0\n"
                                    "source bitmap size=12\n"
                                    "run-length: byte=0x41, length=0x04, current=0, filepos=19\n"
                                    "1\r"
                                    "frame=1, code=0\n"
                                    "frame difference: length=0004\n"
                                    "run-length: byte=0x42, length=0x08, current=4, filepos=35\n"
                                    "2\r"
                                    "frame=2, code=0\n"
                                    "Total frames:2\n");
    }
    {
        SCOPED_TRACE("header cannot be read");
        testutil::TempDir dir;
        const DecodeRun d = decompress(dir, "QRFt", {"-v"});
        ASSERT_RAN(d.result, d.args);
        EXPECT_EQ(d.result.status, 8) << testutil::describe(d.args, d.result);
        EXPECT_EQ(d.result.err, decompress_announcement(d.in, d.out) +
                                    "source bitmap size=0\n"
                                    "Error:8:Error on reading header\n"
                                    "Total frames:0\n");
    }
}

TEST(CliDecompress, OutputThatRefusesWrites) {
    if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testutil::TempDir dir;
    const std::string in = dir.file("movie.qrf");
    std::string frame(512, '\x3F');
    std::string movie = movie_header(5, 0, 64, 48, 11) + encode_frame(frame, nullptr);
    for (int i = 0; i < 4; ++i) movie += encode_frame(frame, &frame);
    ASSERT_TRUE(testutil::write_file(in, movie));
    const std::vector<std::string> args = {"-d", "-o", "/dev/full", in};
    const RunResult r = run_reviruv(args);
    ASSERT_RAN(r, args);
    EXPECT_EQ(r.status, 20) << testutil::describe(args, r);
    bool matched = false;
    for (int k = 0; k <= 5 && !matched; ++k) {
        matched = r.err == decompress_announcement(in, "/dev/full") +
                               "ver=1, comp=1, image=5, size=64x48, bpf=11, fps=0\n" + progress(k) +
                               "Error: cannot write output: /dev/full\n"
                               "Error:20:Error on writing bitmap file\n"
                               "Total frames:" +
                               std::to_string(k) + "\n";
    }
    EXPECT_TRUE(matched) << testutil::describe(args, r);
}

// --------------------------------------------------------------------------
// Round trips through the command line

// Generated movies at odd sizes: the compression run writes exactly the
// header and the codes of the raw frames that -n gives for the same input,
// with the exact report; decompressing it, to a file or a pipe and whatever
// conversion options are given, gives those raw frames back byte for byte.
TEST(CliRoundTrip, CompressThenDecompressGivesTheUncompressedFrames) {
    struct Case {
        int width, height;
        const char* conversion;
        int imagetype;
        int frames;
        std::uint64_t seed;
    };
    const Case cases[] = {
        {65, 49, "-p", 3, 40, 1}, {65, 49, "-b", 4, 40, 2}, {9, 3, "-b", 4, 40, 3},
        {64, 48, "-s", 5, 40, 4}, {9, 3, "-s", 5, 32, 5},   {1, 1, "-p", 3, 31, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.conversion);
        const bool semi = c.imagetype == 5;
        testutil::TempDir dir;
        const std::string in = dir.file("in.bmps");
        const std::vector<std::uint8_t> stream =
            bmpgen::make_stream(c.width, c.height, c.frames, c.seed);
        ASSERT_TRUE(bmpgen::write_file(in, stream));

        // The uncompressed frames, always raw.
        const std::vector<std::string> none_args = {"-n", semi ? "-s" : "-b", in};
        const RunResult raw = run_reviruv(none_args);
        ASSERT_RAN(raw, none_args);
        ASSERT_EQ(raw.status, 0) << testutil::describe(none_args, raw);
        const int size = semi ? 512 : (c.width + 7) / 8 * c.height;
        const std::vector<std::string> frames =
            split_frames(raw.out, static_cast<std::size_t>(size));
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames));
        ASSERT_EQ(raw.out.size(), static_cast<std::size_t>(size) * frames.size());
        const Expected e = expected_movie(frames, semi);

        // Compression to a named file: patched header, exact codes, exact report.
        const std::string movie_path = dir.file("movie.qrf");
        const std::vector<std::string> compress_args = {c.conversion, "-r",       "25",
                                                        "-o",         movie_path, in};
        const RunResult comp = run_reviruv(compress_args);
        ASSERT_RAN(comp, compress_args);
        EXPECT_EQ(comp.status, 0) << testutil::describe(compress_args, comp);
        const std::string movie = testutil::read_file(movie_path);
        const std::string want =
            movie_header(c.imagetype, 25, c.width, c.height,
                         static_cast<int>(std::min<long long>(e.maxframe, 65535))) +
            e.body;
        EXPECT_EQ(movie, want) << testutil::first_difference(movie, want);
        EXPECT_EQ(comp.err, compress_announcement(in, movie_path) + progress(c.frames) +
                                compression_report(in, c.width, c.height, e.total, c.frames,
                                                   e.maxframe, 25, 160, size, e.white_sum));

        // Compression from a pipe to a pipe: the same codes, the uncompressed size in the header.
        RunOptions piped;
        piped.stdin_data = testutil::to_string(stream);
        const std::vector<std::string> pipe_args = {"-c", c.conversion, "-r", "25"};
        const RunResult comp_pipe = run_reviruv(pipe_args, piped);
        ASSERT_RAN(comp_pipe, pipe_args);
        EXPECT_EQ(comp_pipe.status, 0) << testutil::describe(pipe_args, comp_pipe);
        const std::string want_pipe =
            movie_header(c.imagetype, 25, c.width, c.height, size) + e.body;
        EXPECT_EQ(comp_pipe.out, want_pipe) << testutil::first_difference(comp_pipe.out, want_pipe);
        EXPECT_NE(comp_pipe.err.find(progress(c.frames) +
                                     "Warning: modifying max frame size\nfile=stdin, "),
                  std::string::npos)
            << comp_pipe.err;

        // Decompression to a file.
        const std::string frames_path = dir.file("frames.raw");
        const std::vector<std::string> dec_args = {"-d", "-o", frames_path, movie_path};
        const RunResult dec = run_reviruv(dec_args);
        ASSERT_RAN(dec, dec_args);
        EXPECT_EQ(dec.status, 0) << testutil::describe(dec_args, dec);
        const std::string decoded = testutil::read_file(frames_path);
        EXPECT_EQ(decoded, raw.out) << testutil::first_difference(decoded, raw.out);
        char info[128];
        std::snprintf(info, sizeof info, "ver=1, comp=1, image=%d, size=%dx%d, bpf=%lld, fps=25\n",
                      c.imagetype, c.width, c.height, std::min<long long>(e.maxframe, 65535));
        EXPECT_EQ(dec.err, decompress_announcement(movie_path, frames_path) + info +
                               progress(c.frames) + "Total frames:" + std::to_string(c.frames) +
                               "\n");

        // Decompression to a pipe with conversion options, which play no part:
        // still the raw frames, no PBM headers.
        const std::vector<std::string> dec_pipe_args = {"-p", "-t", "0",       "-r",
                                                        "9",  "-d", movie_path};
        const RunResult dec_pipe = run_reviruv(dec_pipe_args);
        ASSERT_RAN(dec_pipe, dec_pipe_args);
        EXPECT_EQ(dec_pipe.status, 0) << testutil::describe(dec_pipe_args, dec_pipe);
        EXPECT_EQ(dec_pipe.out, raw.out) << testutil::first_difference(dec_pipe.out, raw.out);

        // The piped movie decodes to the same frames: its header's frame size
        // is not used.
        RunOptions movie_in;
        movie_in.stdin_data = comp_pipe.out;
        const std::vector<std::string> dec_stdin_args = {"-d", "-s"};
        const RunResult dec_stdin = run_reviruv(dec_stdin_args, movie_in);
        ASSERT_RAN(dec_stdin, dec_stdin_args);
        EXPECT_EQ(dec_stdin.status, 0) << testutil::describe(dec_stdin_args, dec_stdin);
        EXPECT_EQ(dec_stdin.out, raw.out) << testutil::first_difference(dec_stdin.out, raw.out);
    }
}

// A movie of repeated frames codes every later frame as one copy of the whole
// frame: 64 x 48 monochrome frames of 384 bytes give 55 01 80 55 FF.
TEST(CliRoundTrip, RepeatedGeneratedFrameIsOneCopyPerFrame) {
    testutil::TempDir dir;
    bmpgen::MovieGenerator generator(64, 48, 77);
    const std::string frame = bmp(generator.next());
    std::string input;
    for (int i = 0; i < 5; ++i) input += frame;
    const std::string in = dir.file("in.bmps");
    ASSERT_TRUE(testutil::write_file(in, input));
    const std::vector<std::string> none_args = {"-n", "-b", in};
    const RunResult raw = run_reviruv(none_args);
    ASSERT_EQ(raw.status, 0) << testutil::describe(none_args, raw);
    ASSERT_EQ(raw.out.size(), 5u * 384);
    const std::string first = encode_frame(raw.out.substr(0, 384), nullptr);
    ASSERT_GT(first.size(), 5u);

    const std::string out = dir.file("movie.qrf");
    const std::vector<std::string> args = {"-p", "-o", out, in};
    const RunResult r = run_reviruv(args);
    ASSERT_EQ(r.status, 0) << testutil::describe(args, r);
    std::string want = movie_header(3, 0, 64, 48, static_cast<int>(first.size())) + first;
    for (int i = 1; i < 5; ++i) want += from_hex("55 01 80 55 FF");
    const std::string movie = testutil::read_file(out);
    EXPECT_EQ(movie, want) << testutil::first_difference(movie, want);
}

}  // namespace
