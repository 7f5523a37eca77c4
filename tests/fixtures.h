// What the command-line tests share: small hand-drawn frames with the
// monochrome bytes they convert to ('#' white, '.' black), a BMP file of an
// image as a string, the lines the tool prints, and a test fixture that runs
// the built reviruv in a temporary directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "test_util.h"

namespace fixtures {

// The names the command-line tests use most; a test file takes all of them
// with `using namespace fixtures;`.
using testutil::from_hex;
using testutil::RunOptions;
using testutil::RunResult;
using Args = std::vector<std::string>;

inline std::string bmp(const bmpgen::Image& image, const bmpgen::BmpOptions& options = {}) {
    return testutil::to_string(bmpgen::encode_bmp(image, options));
}

// 10 x 2: stored rows of 32 bytes (30 + 2 padding); needed = 32 + 30 = 62.
// Monochrome rows of 2 bytes: 00 40 (x = 9 is bit 6 of byte 1), FF C0.
inline bmpgen::Image frame_a() {
    return bmpgen::from_ascii({
        ".........#",
        "##########",
    });
}
inline const std::string kDataA = testutil::from_hex("00 40  FF C0");

// 9 x 3: the ninth pixel spills into a second byte a row; rwidth 28, needed
// 2 * 28 + 27 = 83.
inline bmpgen::Image frame_b() {
    return bmpgen::from_ascii({
        "#.......#",
        ".#.#.#.#.",
        "#########",
    });
}
inline const std::string kDataB = testutil::from_hex("80 80  55 00  FF 80");

// The mode announcements, the frame count and the no-frames warning.
inline std::string without_compression(const std::string& in, const std::string& out = "stdout") {
    return "converting file without compression:" + in + " to " + out + "\n";
}
inline std::string with_compression(const std::string& in, const std::string& out = "stdout") {
    return "converting file with compression:" + in + " to " + out + "\n";
}
inline std::string decompressing(const std::string& in, const std::string& out = "stdout") {
    return "decompressing file:" + in + " to " + out + "\n";
}
inline std::string total(int n) {
    return "Total frames:" + std::to_string(n) + "\n";
}
inline const std::string kNoFramesWarning = "Warning: no frames in the input\n";
// The lines after the not-a-BMP message for a PNG picture and for a GIF.
inline const std::string kPngHint =
    "hint: this is a PNG picture; convert it to a 24-bit BMP first (ImageMagick: convert in.png "
    "-type TrueColor in.bmp)\n";
inline const std::string kGifHint =
    "hint: this is a GIF; ffmpeg turns its frames into BMP frames: ffmpeg -i in.gif -pix_fmt bgr24 "
    "-f image2pipe -c:v bmp - | reviruv -o film.qrf\n";
// The line after "unknown option" and other option errors, and the one after
// "cannot open ..." for a file that is not there.
inline const std::string kHelpHint = "hint: reviruv --help lists the options\n";
inline const std::string kNoSuchFile = "reason: No such file or directory\n";

// 39,946 bytes that no run of the tests writes: the old contents of an output.
inline std::string old_contents() {
    std::string s;
    for (int i = 0; s.size() < 39946; ++i) s += "old movie " + std::to_string(i) + "\n";
    s.resize(39946);
    return s;
}

// Each test runs reviruv inside a temporary directory of its own.
class RunDir : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "mkdtemp failed"; }

    std::string dir() const { return dir_.path(); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Writes a file into the test directory and returns its absolute path.
    std::string put(const std::string& name, const std::string& bytes) const {
        const std::string p = path(name);
        EXPECT_TRUE(testutil::write_file(p, bytes)) << p;
        return p;
    }

    std::string content(const std::string& name) const { return testutil::read_file(path(name)); }
    bool exists(const std::string& name) const { return testutil::file_exists(path(name)); }

    // The names in the test directory (or one below it), sorted.
    std::vector<std::string> listing(const std::string& sub = "") const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(sub)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs reviruv with the test directory as its working directory.
    testutil::RunResult run(const std::vector<std::string>& args,
                            testutil::RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir_.path();
        testutil::RunResult r = testutil::run_reviruv(args, options);
        EXPECT_TRUE(r.spawn_error.empty()) << r.spawn_error;
        EXPECT_FALSE(r.timed_out) << testutil::describe(args, r);
        EXPECT_EQ(r.signal, 0) << testutil::describe(args, r);
        return r;
    }

    // A run with `bytes` on its standard input.
    testutil::RunResult run_on(const std::vector<std::string>& args,
                               const std::string& bytes) const {
        testutil::RunOptions options;
        options.stdin_data = bytes;
        return run(args, options);
    }

  private:
    testutil::TempDir dir_;
};

}  // namespace fixtures
