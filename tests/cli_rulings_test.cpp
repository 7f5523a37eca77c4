// Command-line tests of what the tool tells and what it keeps: an existing
// output survives a run that writes nothing, a frame cut short, bytes left
// over and an input without frames are reported, a semi-graphic picture too
// large for the grid is reported, the messages that leave the user stuck come
// with a hint, colour profiles stored after the pixels belong to their frame,
// and the long options --help and --version. Every test runs the built
// reviruv in a temporary directory of its own and checks the exit status, the
// whole standard error stream and the output bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "fixtures.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using namespace fixtures;

// --- Frames ------------------------------------------------------------------

// An all-white picture.
bmpgen::Image white(int width, int height) {
    bmpgen::Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.set_grey(x, y, 255);
    return image;
}

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// --- Expected texts -------------------------------------------------------------

std::string progress(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + "\r";
    return s;
}
std::string progress(int n) {
    return progress(1, n);
}
// The two report lines of a compression run that coded no frame.
std::string empty_report(const std::string& in) {
    return "file=" + in +
           ", size=   0x   0,       0 bytes(  0.00%),     0 frames\n"
           "bpf=    0.00(max:    0), fps=  0, cutoff=160, white=  0.00%\n";
}
std::string cut_warning(int frame, unsigned long long held, unsigned long long needed) {
    return "Warning: input ends inside frame " + std::to_string(frame) + ": " +
           std::to_string(held) + " of " + std::to_string(needed) + " pixel bytes read\n";
}
std::string tail_warning(int bytes) {
    return "Warning: " + std::to_string(bytes) + " bytes at the end of the input are no frame\n";
}
const std::string& kNoFrames = fixtures::kNoFramesWarning;
std::string semi_warning(int width, int height) {
    return "Warning: picture " + std::to_string(width) + "x" + std::to_string(height) +
           " is larger than 64x48: only its top-left 64x48 pixels are used\n";
}
const std::string kDepthHint =
    "hint: only 24-bit BMP frames are read (ffmpeg: -pix_fmt bgr24, ImageMagick: -type "
    "TrueColor)\n";
const std::string kMovieHint = "hint: this is a movie; -d decodes it\n";
const std::string kStreamHint = "hint: this is a BMP stream; leave out -d to make a movie of it\n";
const std::string& kNoSuch = fixtures::kNoSuchFile;

class Rulings : public fixtures::RunDir {};

// --- An existing output survives a run that writes nothing ----------------------

TEST_F(Rulings, ExistingOutputIsKeptByARunThatWritesNothing) {
    const std::string old = old_contents();
    bmpgen::BmpOptions depth8;
    depth8.depth = 8;
    put("f01.png", from_hex("89 50 4E 47 0D 0A 1A 0A") + std::string(60, '\0'));
    put("gray.bmp", bmp(frame_a(), depth8));
    put("clip.bmps", bmp(frame_a()) + bmp(frame_b()));
    put("empty", "");
    put("header.qrf", from_hex("51 52 46 74 01 01 04 00 0A 00 02 00 04 00 00 00"));
    std::filesystem::create_directory(path("frames"));
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {{"-o", "keep.qrf", "f01.png"},
         18,
         with_compression("f01.png", "keep.qrf") + "Error: not a bmp file:[?P]\n" +
             fixtures::kPngHint + "Error:18:Illegal bitmap file header\n" +
             empty_report("f01.png")},
        {{"-n", "-o", "keep.qrf", "gray.bmp"},
         19,
         without_compression("gray.bmp", "keep.qrf") + "Error: color depth=8\n" + kDepthHint +
             "Error:19:Unsupported bitmap color depth\n" + total(0)},
        {{"-o", "keep.qrf", "frames"},
         5,
         with_compression("frames", "keep.qrf") +
             "Error: cannot read input: frames\nError:5:File open error for input\n" +
             empty_report("frames")},
        {{"-d", "-o", "keep.qrf", "clip.bmps"},
         10,
         decompressing("clip.bmps", "keep.qrf") + "header mismatch\n" + kStreamHint +
             "Error:10:Header mismatch\n" + total(0)},
        {{"-o", "keep.qrf", "-x", "clip.bmps"}, 2, "unknown option: x\n" + kHelpHint},
        {{"-o", "keep.qrf", "nosuch.bmp"}, 5, "cannot open input: nosuch.bmp\n" + kNoSuch},
        // Runs that end well with nothing to write.
        {{"-o", "keep.qrf", "empty"},
         0,
         with_compression("empty", "keep.qrf") + kNoFrames + empty_report("empty")},
        {{"-n", "-o", "keep.qrf", "empty"},
         0,
         without_compression("empty", "keep.qrf") + kNoFrames + total(0)},
        {{"-d", "-o", "keep.qrf", "empty"},
         8,
         decompressing("empty", "keep.qrf") + "Error:8:Error on reading header\n" + total(0)},
        {{"-d", "-o", "keep.qrf", "header.qrf"},
         0,
         decompressing("header.qrf", "keep.qrf") +
             "ver=1, comp=1, image=4, size=10x2, bpf=4, fps=0\n" + total(0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        put("keep.qrf", old);
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        const std::string kept = content("keep.qrf");
        EXPECT_TRUE(kept == old) << testutil::first_difference(kept, old);
    }

    // A file that did not exist is not created by a run that writes nothing.
    for (const Args& args : {Args{"-o", "new.qrf", "empty"}, Args{"-o", "new.qrf", "f01.png"}}) {
        SCOPED_TRACE(testutil::join(args));
        std::filesystem::remove(path("new.qrf"));
        run(args);
        EXPECT_FALSE(exists("new.qrf"));
    }
}

TEST_F(Rulings, ExistingOutputIsReplacedOnceAFrameIsWritten) {
    const std::string old = old_contents();
    put("clip.bmps", bmp(frame_a()) + bmp(frame_b()));
    put("one.bmp", bmp(frame_a()));

    // Without compression: exactly the frames, nothing of the longer old file behind them.
    put("keep.raw", old);
    RunResult r = run({"-n", "-p", "-o", "keep.raw", "clip.bmps"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("keep.raw"), "P4\n10 2\n" + kDataA + "P4\n9 3\n" + kDataB);

    // A movie: the header is rewritten at the end of the run, and the file ends with the movie.
    put("reference.bmp", bmp(frame_a()));
    r = run({"-o", "fresh.qrf", "one.bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string movie = content("fresh.qrf");
    ASSERT_GT(movie.size(), 16u);
    put("keep.qrf", old);
    r = run({"-o", "keep.qrf", "one.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("keep.qrf"), movie) << testutil::first_difference(content("keep.qrf"), movie);

    // Frames written before a later error stay; the old bytes do not.
    put("bad.bmps", bmp(frame_a()) + "GIF89a" + std::string(60, '\0'));
    put("keep.raw", old);
    r = run({"-n", "-o", "keep.raw", "bad.bmps"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(content("keep.raw"), kDataA);

    // Decoding a movie over an existing file.
    put("keep.raw", old);
    r = run({"-d", "-o", "keep.raw", "keep.qrf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("keep.raw"), kDataA);
}

TEST_F(Rulings, StandardOutputAndDevicesAreWrittenAsBefore) {
    put("one.bmp", bmp(frame_a()));
    // A standard output opened onto a file without truncating it: the frame
    // overwrites the first bytes, and nothing cuts the file.
    put("stdout.txt", "0123456789");
    RunOptions options;
    options.stdout_file = path("stdout.txt");
    RunResult r = run({"-n", "one.bmp"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("stdout.txt"), kDataA + "456789");

    // A device named by -o.
    r = run({"-n", "-o", "/dev/null", "one.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, without_compression("one.bmp", "/dev/null") + progress(1) + total(1));
}

// --- A frame cut short ------------------------------------------------------------

TEST_F(Rulings, FrameCutShortIsReported) {
    const std::string first = bmp(frame_a());
    bmpgen::BmpOptions gap;
    gap.gap = 20;
    bmpgen::BmpOptions surplus;
    surplus.extra_data = 10;
    // Frame 2 is frame_a again, in one of these forms, with `keep` bytes of it
    // left in the input. Bytes that the input did not hold read as black.
    struct Row {
        const char* what;
        std::string second;
        std::size_t keep;
        std::string warning;  // empty: none
        std::string data;     // the second frame converted (raw)
    };
    const Row rows[] = {
        {"in the gap", bmp(frame_a(), gap), 54 + 10, cut_warning(2, 0, 62),
         from_hex("00 00 00 00")},
        {"at the first pixel", bmp(frame_a()), 54, cut_warning(2, 0, 62), from_hex("00 00 00 00")},
        // The bottom row and 8 pixels of the top one.
        {"in the pixels", bmp(frame_a()), 54 + 32 + 24, cut_warning(2, 56, 62),
         from_hex("00 00 FF C0")},
        // The last pixel lacks its red byte: (255, 255, 0) is still bright.
        {"one byte short", bmp(frame_a()), 54 + 61, cut_warning(2, 61, 62), kDataA},
        // All pixels there, only the top row's padding missing.
        {"at needed", bmp(frame_a()), 54 + 62, "", kDataA},
        {"in the surplus data", bmp(frame_a(), surplus), 54 + 70, "", kDataA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        put("cut.bmps", first + row.second.substr(0, row.keep));

        RunResult r = run({"-n", "cut.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kDataA + row.data) << testutil::hex(r.out);
        EXPECT_EQ(r.err,
                  without_compression("cut.bmps") + progress(1) + row.warning + "2\r" + total(2));

        // With -v: after the pass's conversion line, before its progress counter.
        r = run({"-v", "-n", "-p", "cut.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, without_compression("cut.bmps") +
                             "converting to pbm\n1\rframe=1, code=0\n"
                             "converting to pbm\n" +
                             row.warning + "2\rframe=2, code=0\n" + total(2));

        // A compression run: before the frame's "source bitmap size" line.
        r = run({"-v", "-o", "cut.qrf", "cut.bmps"});
        EXPECT_EQ(r.status, 0);
        const std::string pass2 = "converting to pbm\n" + row.warning + "source bitmap size=4\n";
        EXPECT_NE(r.err.find("frame=1, code=0\n" + pass2), std::string::npos) << r.err;
        r = run({"-o", "cut.qrf", "cut.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.substr(0, r.err.find("file=")),
                  with_compression("cut.bmps", "cut.qrf") + progress(1) + row.warning + "2\r");

        // -q discards it.
        r = run({"-q", "-n", "cut.bmps"});
        EXPECT_EQ(r.err, progress(2));
    }

    // The first frame cut short is frame 1.
    put("cut1.bmp", first.substr(0, 70));
    const RunResult r = run({"-n", "cut1.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, from_hex("00 00 F8 00"));  // five white pixels and a red one
    EXPECT_EQ(r.err, without_compression("cut1.bmp") + cut_warning(1, 16, 62) + "1\r" + total(1));
}

// --- Bytes that are no frame, an input with no frame ------------------------------

TEST_F(Rulings, LeftoverBytesAndEmptyInputsAreReported) {
    const std::string two = bmp(frame_a()) + bmp(frame_b());
    for (int n : {1, 30, 53}) {
        SCOPED_TRACE(n);
        put("tail.bmps", two + std::string(static_cast<std::size_t>(n), 'B'));
        RunResult r = run({"-n", "tail.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kDataA + kDataB);
        EXPECT_EQ(r.err,
                  without_compression("tail.bmps") + progress(2) + tail_warning(n) + total(2));
        r = run({"-v", "-n", "-p", "tail.bmps"});
        EXPECT_EQ(r.err, without_compression("tail.bmps") +
                             "converting to pbm\n1\rframe=1, code=0\n"
                             "converting to pbm\n2\rframe=2, code=0\n"
                             "converting to pbm\n" +
                             tail_warning(n) + total(2));
    }
    // 54 bytes are a header: a frame that ends in its gap.
    put("tail.bmps", two + std::string(54, 'B'));
    RunResult r = run({"-n", "tail.bmps"});
    EXPECT_EQ(r.status, 18);

    // `head -c 30 clip.bmps`: no frame, 30 bytes left over.
    r = run_on({"-o", "x.qrf"}, two.substr(0, 30));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, with_compression("stdin", "x.qrf") + tail_warning(30) + kNoFrames +
                         empty_report("stdin"));

    // An empty input in each mode.
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {{}, 0, with_compression("stdin") + kNoFrames + empty_report("stdin")},
        {{"-s"}, 0, with_compression("stdin") + kNoFrames + empty_report("stdin")},
        {{"-n"}, 0, without_compression("stdin") + kNoFrames + total(0)},
        {{"-n", "-p"}, 0, without_compression("stdin") + kNoFrames + total(0)},
        {{"-n", "-s"}, 0, without_compression("stdin") + kNoFrames + total(0)},
        {{"-v", "-n", "-p"},
         0,
         without_compression("stdin") + "converting to pbm\n" + kNoFrames + total(0)},
        {{"-d"}, 8, decompressing("stdin") + "Error:8:Error on reading header\n" + total(0)},
        {{"-q", "-n"}, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        r = run_on(row.args, "");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }

    // No frame because of an error: the error says it, no warning.
    r = run_on({"-n"}, "GIF89a" + std::string(60, '\0'));
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.err, without_compression("stdin") + "Error: not a bmp file:[GI]\n" +
                         fixtures::kGifHint + "Error:18:Illegal bitmap file header\n" + total(0));
}

// --- Semi-graphic pictures larger than the grid -----------------------------------

TEST_F(Rulings, SemiGraphicPictureLargerThanTheGridIsReportedOnce) {
    struct Row {
        int width, height;
        bool top_down;
        std::string warning;
    };
    const Row rows[] = {
        {65, 48, false, semi_warning(65, 48)},
        {64, 49, false, semi_warning(64, 49)},
        {320, 240, false, semi_warning(320, 240)},
        {320, 240, true, semi_warning(320, 240)},
        {64, 48, false, ""},
        {63, 47, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) +
                     (row.top_down ? " top down" : ""));
        bmpgen::BmpOptions options;
        options.top_down = row.top_down;
        const std::string frame = bmp(white(row.width, row.height), options);
        put("big.bmps", frame + frame + frame);
        const std::string grid = std::string(512, '\x3F');
        RunResult r = run({"-n", "-s", "big.bmps"});
        EXPECT_EQ(r.status, 0);
        // Once a run, at the first frame, and the conversion is unchanged.
        EXPECT_EQ(r.err, without_compression("big.bmps") + row.warning + progress(3) + total(3));
        if (row.width >= 64 && row.height >= 48) {
            EXPECT_EQ(r.out, grid + grid + grid);
        }

        r = run({"-v", "-s", "-o", "big.qrf", "big.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(
            r.err.find(with_compression("big.bmps", "big.qrf") + "converting to semi-graphic\n" +
                       row.warning + "source bitmap size=512\n"),
            std::string::npos)
            << r.err;
        // Monochrome frames of any size are no semi-graphic pictures.
        r = run({"-n", "big.bmps"});
        EXPECT_EQ(r.err, without_compression("big.bmps") + progress(3) + total(3));
    }

    // At the first frame that is too large, not before; and after a cut-frame warning.
    const std::string small = bmp(white(64, 48));
    const std::string large = bmp(white(65, 48));
    put("mixed.bmps", small + large + small + large.substr(0, 100));
    const RunResult r = run({"-n", "-s", "mixed.bmps"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, without_compression("mixed.bmps") + "1\r" + semi_warning(65, 48) + "2\r3\r" +
                         cut_warning(4, 46, 47 * 196 + 195) + "4\r" + total(4));
    put("cutbig.bmp", large.substr(0, 100));
    const RunResult c = run({"-n", "-s", "cutbig.bmp"});
    EXPECT_EQ(c.err, without_compression("cutbig.bmp") + cut_warning(1, 46, 47 * 196 + 195) +
                         semi_warning(65, 48) + "1\r" + total(1));
}

// --- Hints --------------------------------------------------------------------------

TEST_F(Rulings, MessagesThatLeaveTheUserStuckComeWithAHint) {
    bmpgen::BmpOptions depth8;
    depth8.depth = 8;
    put("gray.bmp", bmp(frame_a(), depth8));
    bmpgen::MovieGenerator movie(64, 48, 7);
    put("clip.bmps", bmp(movie.next()) + bmp(movie.next()));
    ASSERT_EQ(run({"-o", "film.qrf", "clip.bmps"}).status, 0);
    ASSERT_GE(content("film.qrf").size(), 54u);  // a whole BMP header's worth
    put("qx.bin", "QXFt" + std::string(60, '\0'));
    put("gif.bin", "GIF89a" + std::string(60, '\0'));
    put("bx.bin", "BXFt" + std::string(60, '\0'));
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {{"-n", "gray.bmp"},
         19,
         without_compression("gray.bmp") + "Error: color depth=8\n" + kDepthHint +
             "Error:19:Unsupported bitmap color depth\n" + total(0)},
        {{"-n", "film.qrf"},
         18,
         without_compression("film.qrf") + "Error: not a bmp file:[QR]\n" + kMovieHint +
             "Error:18:Illegal bitmap file header\n" + total(0)},
        {{"film.qrf"},
         18,
         with_compression("film.qrf") + "Error: not a bmp file:[QR]\n" + kMovieHint +
             "Error:18:Illegal bitmap file header\n" + empty_report("film.qrf")},
        {{"-n", "qx.bin"},
         18,
         without_compression("qx.bin") + "Error: not a bmp file:[QX]\n" +
             "Error:18:Illegal bitmap file header\n" + total(0)},
        {{"-d", "clip.bmps"},
         10,
         decompressing("clip.bmps") + "header mismatch\n" + kStreamHint +
             "Error:10:Header mismatch\n" + total(0)},
        {{"-d", "gif.bin"},
         10,
         decompressing("gif.bin") + "header mismatch\nError:10:Header mismatch\n" + total(0)},
        {{"-d", "bx.bin"},
         10,
         decompressing("bx.bin") + "header mismatch\nError:10:Header mismatch\n" + total(0)},
        {{"-q", "-n", "gray.bmp"}, 19, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    // A second frame of another depth: the hint follows its message there too.
    put("then8.bmps", bmp(frame_a()) + bmp(frame_a(), depth8));
    const RunResult r = run({"-n", "then8.bmps"});
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.out, kDataA);
    EXPECT_EQ(r.err, without_compression("then8.bmps") + "1\rError: color depth=8\n" + kDepthHint +
                         "Error:19:Unsupported bitmap color depth\n" + total(1));
}

// --- Colour profiles --------------------------------------------------------------

// A BMP with a 124-byte info header, its colour space field and its profile
// fields set as given, `after` appended behind the pixel data and `before`
// placed between the info header and the pixels, which begin at `pixels` +
// the size of `before`. (With `pixels` below 134 the last profile field
// overwrites the first pixel bytes.)
std::string v5_bmp(const bmpgen::Image& image, std::uint32_t colour_space, std::uint32_t data,
                   std::uint32_t size, const std::string& after, const std::string& before = "",
                   std::uint32_t pixels = 138) {
    bmpgen::BmpOptions options;
    options.gap = static_cast<std::uint32_t>(pixels - 54 + before.size());
    std::string b = bmp(image, options);
    put_le32(b, 14, 124);
    put_le32(b, 70, colour_space);
    put_le32(b, 126, data);
    put_le32(b, 130, size);
    b.replace(pixels, before.size(), before);
    b += after;
    put_le32(b, 2, static_cast<std::uint32_t>(b.size()));
    return b;
}
constexpr std::uint32_t kEmbedded = 0x4D424544;  // "MBED"
constexpr std::uint32_t kLinked = 0x4C494E4B;    // "LINK"
constexpr std::uint32_t kSrgb = 0x73524742;      // "sRGB": no profile

// Profile bytes that would read as a frame header if they were taken as one.
std::string profile_bytes(std::size_t n) {
    std::string p = bmp(frame_b()).substr(0, 54);
    p.resize(n, 'P');
    return p.substr(0, n);
}

TEST_F(Rulings, ColourProfilesAfterThePixelsArePartOfTheFrame) {
    const bmpgen::Image a = frame_a();
    const bmpgen::Image b = frame_b();
    // A frame's pixel data ends at 138 + 64 (a) or 138 + 84 (b); the profile
    // offset counts from the info header, 14 bytes into the frame.
    const std::string p100 = profile_bytes(100);
    const std::string embedded_a = v5_bmp(a, kEmbedded, 138 + 64 - 14, 100, p100);
    const std::string embedded_b = v5_bmp(b, kEmbedded, 138 + 84 - 14, 100, p100);
    const std::string linked_a =
        v5_bmp(a, kLinked, 138 + 64 - 14, 22, std::string("C:\\profiles\\own.icc\0\0\0", 22));
    const std::string plain = bmp(a) + bmp(b) + bmp(a);
    const std::string expected = kDataA + kDataB + kDataA;
    put("plain.bmps", plain);
    const RunResult reference = run({"-n", "plain.bmps"});
    ASSERT_EQ(reference.out, expected);

    struct Row {
        const char* what;
        std::string stream;
    };
    const std::string p40 = profile_bytes(40);
    const Row rows[] = {
        {"embedded", embedded_a + embedded_b + embedded_a},
        {"linked", linked_a + bmp(b) + linked_a},
        // The profile inside the gap before the pixels: skipped with the gap.
        {"before the pixels", v5_bmp(a, kEmbedded, 124, 40, "", p40) + bmp(b) + bmp(a)},
        // A profile that ends inside the pixel data or right at their end: nothing more to drop.
        {"inside the pixels", v5_bmp(a, kEmbedded, 138 - 14, 64, "") + bmp(b) + bmp(a)},
        {"ends with the pixels",
         v5_bmp(a, kEmbedded, 138 + 64 - 14 - 10, 10, "") + bmp(b) + bmp(a)},
        // A profile that begins in the pixel data and ends after it.
        {"straddling",
         v5_bmp(a, kEmbedded, 138 + 60 - 14, 30, std::string(26, 'P')) + bmp(b) + bmp(a)},
        // Past the surplus data, which the frame's length already covers.
        {"after surplus data",
         [&] {
             std::string f = v5_bmp(a, kEmbedded, 138 + 64 + 6 - 14, 10, "");
             put_le32(f, 34, 64 + 6);  // six surplus bytes, then a 10-byte profile
             f += std::string(16, 'P');
             put_le32(f, 2, static_cast<std::uint32_t>(f.size()));
             return f;
         }() +
             bmp(b) + bmp(a)},
        // A profile that would need 17 MiB dropped is damage: nothing is dropped.
        {"17 MiB", v5_bmp(a, kEmbedded, 138 + 64 - 14, 17u << 20, "") + bmp(b) + bmp(a)},
        // Fields whose sum passes 32 bits: 4 GiB away, not the 50 bytes that
        // the sum cut to 32 bits would give.
        {"past 32 bits",
         v5_bmp(a, kEmbedded, 0xFFFFFF00u, 138 + 64 + 50 - 14 + 0x100, "") + bmp(b) + bmp(a)},
        // The pixels begin right after the profile fields.
        {"pixels at 134",
         v5_bmp(a, kEmbedded, 134 + 64 - 14, 100, p100, "", 134) + bmp(b) + bmp(a)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        put("in.bmps", row.stream);
        RunResult r = run({"-n", "in.bmps"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected) << testutil::hex(r.out);
        EXPECT_EQ(r.err, without_compression("in.bmps") + progress(3) + total(3));
    }

    // Only the two profile colour spaces, a 124-byte info header or larger,
    // and profile fields that are header and not pixels: else the profile's
    // bytes are the next frame's header, as before.
    struct Refused {
        const char* what;
        std::string first;
    };
    std::string v4 = v5_bmp(a, kEmbedded, 138 + 64 - 14, 100, p100);
    put_le32(v4, 14, 108);
    const Refused refused[] = {
        {"sRGB colour space", v5_bmp(a, kSrgb, 138 + 64 - 14, 100, p100)},
        {"108-byte info header", v4},
        // The profile size field's last byte is the first pixel byte (its blue
        // 255 becomes 0: still bright).
        {"pixels at 133", v5_bmp(a, kEmbedded, 133 + 64 - 14, 100, p100, "", 133)},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.what);
        put("in.bmps", row.first);
        const RunResult r = run({"-n", "in.bmps"});
        EXPECT_EQ(r.status, 0);
        // The profile's first 54 bytes are frame_b's header: a frame of profile bytes.
        EXPECT_EQ(r.out.substr(0, 4), kDataA);
        EXPECT_EQ(r.out.size(), 10u);
        EXPECT_EQ(r.err, without_compression("in.bmps") + "1\r" + cut_warning(2, 46, 83) + "2\r" +
                             total(2));
    }
    // A larger info header than 124 bytes is taken the same way.
    std::string v6 = v5_bmp(a, kEmbedded, 138 + 64 - 14, 100, p100);
    put_le32(v6, 14, 128);
    put("v6.bmps", v6 + bmp(b) + bmp(a));
    EXPECT_EQ(run({"-n", "v6.bmps"}).out, expected);

    // Exactly 16 MiB to drop is still a profile.
    const std::uint32_t mib16 = 16u << 20;
    put("big.bmps", v5_bmp(a, kLinked, 138 + 64 - 14, mib16, std::string(mib16, 'P')) + bmp(b));
    RunResult r = run({"-n", "big.bmps"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDataA + kDataB);
    EXPECT_EQ(r.err, without_compression("big.bmps") + progress(2) + total(2));

    // An input that ends inside the profile ends cleanly, without a warning.
    const std::string cut = embedded_a + embedded_b + embedded_a.substr(0, embedded_a.size() - 60);
    put("cut.bmps", cut);
    for (const Args& args : {Args{"-n", "cut.bmps"}, Args{"-v", "-n", "-p", "cut.bmps"}}) {
        SCOPED_TRACE(testutil::join(args));
        r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(total(3)), std::string::npos) << r.err;
    }
    EXPECT_EQ(run({"-n", "cut.bmps"}).out, expected);

    // Every mode: the profiles change nothing, in a movie either.
    put("embedded.bmps", embedded_a + embedded_a + embedded_a);
    put("plain.bmps", bmp(a) + bmp(a) + bmp(a));
    for (const Args& mode : {Args{"-n", "-p"}, Args{"-n", "-s"}, Args{"-s"}, Args{}}) {
        SCOPED_TRACE(testutil::join(mode));
        Args with = mode;
        with.insert(with.end(), {"-o", "with.out", "embedded.bmps"});
        Args without = mode;
        without.insert(without.end(), {"-o", "without.out", "plain.bmps"});
        EXPECT_EQ(run(with).status, 0);
        EXPECT_EQ(run(without).status, 0);
        EXPECT_EQ(content("with.out"), content("without.out"));
    }
}

// --- Long options -------------------------------------------------------------------

// Lines 3 to 21 of the usage text (line 1 names the program, line 2 is the copyright).
const char* const kUsageTail =
    "Usage: reviruv [options] [input file]\n"
    "General options:\n"
    "  -h show usage\n"
    "  -q quiet mode\n"
    "  -v verbose output\n"
    "Compression options:\n"
    "  -c compress\n"
    "  -d decompress\n"
    "  -n no compression (pbm)\n"
    "Conversion options:\n"
    "  -p pbm\n"
    "  -b raw bitmap\n"
    "  -s semi graphic\n"
    "  -t <0-255> b/w threshold (higher makes darker)\n"
    "  -r <0-255> frame rate, 0 if not specified\n"
    "File handling:\n"
    "  -o <file> output file\n"
    "default input: <stdin>, default output: <stdout>\n"
    "default options: -c -b -t 160 -r 0\n";

// The lines of a text, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

TEST_F(Rulings, LongHelpAndVersion) {
    put("in.bmp", bmp(frame_a()));
    put("old.qrf", "old contents");
    RunOptions options;
    options.argv0 = "bin/reviruv";

    // -h: its 21 lines on the standard error stream, status 1, as always.
    const RunResult h = run({"-h"}, options);
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.out, "");
    ASSERT_EQ(lines_of(h.err).size(), 21u) << h.err;
    const std::string usage = h.err;
    EXPECT_EQ(usage.substr(0, usage.find('\n') + 1),
              "bin/reviruv: Quro movie maker, version 1.0.0 20080714\n");
    EXPECT_EQ(usage.substr(usage.find("Usage:")), kUsageTail);

    // --help: the same 21 lines and the long options, on the standard output, status 0.
    const std::string help =
        usage +
        "Long options:\n"
        "  --help          show this text on the standard output and exit\n"
        "  --version       show the version number and exit\n"
        "  --dither=MODE   none (the threshold, default), ordered or diffusion\n"
        "  --max-bytes=N   make the movie at most N bytes (K: 1024, M: 1024 * 1024)\n"
        "Files and numbers:\n"
        "  -o FILE         written to a temporary file beside FILE, renamed over it at the end\n"
        "                  of a run that wrote something; a run that writes nothing, fails to\n"
        "                  write or is interrupted leaves FILE as it was (a hard link to FILE\n"
        "                  is not kept)\n"
        "  without -o      the standard output, which must not be a terminal\n"
        "  without a file  the standard input, which must not be a terminal\n"
        "  -t, -r          0 to 255; any other text is warned of, and its low 8 bits are used\n";
    const std::string version = "reviruv 1.0.0\n";
    struct Row {
        Args args;
        std::string out;
    };
    const Row rows[] = {
        {{"--help"}, help},
        {{"--help=whatever"}, help},  // a value is ignored
        {{"--help="}, help},
        {{"-q", "--help"}, help},
        {{"in.bmp", "--help"}, help},              // after a file name
        {{"-n", "--", "in.bmp", "--help"}, help},  // behind the name taken, options again
        {{"in.bmp", "--", "--help"}, help},        // the name before "--" is the one taken
        {{"a", "b", "--help"}, help},              // all options before the second name is noticed
        {{"nosuch.bmp", "--help"}, help},          // nothing is opened
        {{"-o", "new.qrf", "--help"}, help},
        {{"-o", "old.qrf", "--help", "in.bmp"}, help},
        {{"--help", "-x"}, help},  // it ends the parsing at once, as -h does
        {{"--help", "--version"}, help},
        {{"--version"}, version},
        {{"--version=2"}, version},
        {{"in.bmp", "--version", "--help"}, version},
        {{"-v", "--version"}, version},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists("new.qrf"));
        EXPECT_EQ(content("old.qrf"), "old contents");
    }
    // 21 usage lines, the heading, four options, the heading and seven lines on files and numbers
    EXPECT_EQ(lines_of(help).size(), 34u);
}

TEST_F(Rulings, LongOptionsAreOptionsLikeAnyOther) {
    put("in.bmp", bmp(frame_a()));
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {{"--frobnicate"}, 2, "unknown option: --frobnicate\n" + kHelpHint},
        {{"--frobnicate=3"}, 2, "unknown option: --frobnicate\n" + kHelpHint},
        {{"in.bmp", "--frobnicate"}, 2, "unknown option: --frobnicate\n" + kHelpHint},
        {{"--he"}, 2, "unknown option: --he\n" + kHelpHint},  // never abbreviated
        {{"--Help"}, 2, "unknown option: --Help\n" + kHelpHint},
        {{"--=help"}, 2, "unknown option: --\n" + kHelpHint},
        {{"---help"}, 2, "unknown option: ---help\n" + kHelpHint},
        {{"-q", "--frobnicate"}, 2, ""},
        {{"--frobnicate", "-q"}, 2, "unknown option: --frobnicate\n" + kHelpHint},
        {{"-x", "--help"}, 2, "unknown option: x\n" + kHelpHint},
        {{"--frobnicate", "--help"}, 2, "unknown option: --frobnicate\n" + kHelpHint},
        // After a "--" that ends the options, a file name.
        {{"--", "--help"}, 5, "cannot open input: --help\n" + kNoSuch},
        {{"-n", "--", "--version"}, 5, "cannot open input: --version\n" + kNoSuch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }

    // The argument of -o, -t or -r is taken whatever it begins with.
    RunResult r = run({"-n", "-o", "--help", "in.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, without_compression("in.bmp", "--help") + progress(1) + total(1));
    EXPECT_EQ(content("--help"), kDataA);
    bmpgen::Image grey(8, 1);
    for (int x = 0; x < 8; ++x) grey.set_grey(x, 0, 100);
    put("grey.bmp", bmp(grey));
    r = run({"-n", "-t", "--version", "grey.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, from_hex("FF"));  // threshold 0 (no digits): grey 100 is bright

    // "--" alone still ends the options, and a lone "-" is still a file name.
    put("--version", bmp(frame_b()));
    r = run({"-n", "--", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDataB);
}

}  // namespace
