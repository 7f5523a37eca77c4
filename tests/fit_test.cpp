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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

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

// The mean of a stretch of frames, whatever the row order and padding of
// their BMP files: each byte the rounded mean of that byte in every frame,
// rows from the top; for a semi-graphic movie, of the top-left 64 x 48
// pixels alone. A frame of other dimensions starts the mean anew.
TEST(FitMean, AveragesEveryPixelOfTheFrames) {
    struct Row {
        const char* name;
        int width, height, frames;
        bmpgen::BmpOptions options;
        bool semi;
    };
    const Row rows[] = {
        {"one frame", 8, 4, 1, {}, false},
        {"bottom-up, padded rows", 9, 3, 3, {}, false},
        {"top-down", 9, 3, 4, {0, false, true}, false},
        {"a gap before the pixels", 5, 7, 2, {12}, false},
        {"many frames", 3, 2, 250, {}, false},
        {"semi-graphic, bottom-up", 70, 51, 3, {}, true},
        {"semi-graphic, top-down", 66, 50, 2, {0, false, true}, true},
        {"semi-graphic, smaller", 30, 20, 2, {}, true},
    };
    FitMean mean;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int width = row.semi ? std::min(row.width, 64) : row.width;
        const int height = row.semi ? std::min(row.height, 48) : row.height;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> sums(3 * std::size_t(width) * height, 0);
        for (int f = 0; f < row.frames; ++f) {
            bmpgen::Image image(row.width, row.height);
            for (std::size_t i = 0; i < image.bgr.size(); ++i) {
                image.bgr[i] = static_cast<std::uint8_t>((i * 37 + f * 101 + (f & 1) * 200) % 256);
                const std::size_t x = i / 3 % row.width;
                const std::size_t y = i / 3 / row.width;
                if (x < std::size_t(width) && y < std::size_t(height))
                    sums[(y * width + x) * 3 + i % 3] += image.bgr[i];
            }
            const std::vector<std::uint8_t> file = bmpgen::encode_bmp(image, row.options);
            bytes.insert(bytes.end(), file.begin(), file.end());
        }
        ByteReader in(bytes);
        mean.clear();
        for (int f = 0; f < row.frames; ++f) {
            BmpReadInfo info;
            ASSERT_EQ(mean.add(in, nullptr, &info, row.semi), R_NOERR) << f;
            EXPECT_GE(info.held, info.needed);
        }
        EXPECT_EQ(in.position(), bytes.size());
        const PixelRows got = mean.mean();
        ASSERT_EQ(got.format, PIXELS_BGR);
        ASSERT_EQ(got.width, std::size_t(width));
        ASSERT_EQ(got.height, std::size_t(height));
        ASSERT_EQ(got.stride, 0u);
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const auto n = static_cast<std::uint32_t>(row.frames);
            ASSERT_EQ(got.data[i], (sums[i] + n / 2) / n) << "byte " << i;
        }
    }
    // Other dimensions within a mean: it is the last frame's alone.
    bmpgen::Image grey(4, 5);
    std::fill(grey.bgr.begin(), grey.bgr.end(), 90);
    std::vector<std::uint8_t> two = bmpgen::encode_bmp(bmpgen::Image(5, 4));
    const std::vector<std::uint8_t> other = bmpgen::encode_bmp(grey);
    two.insert(two.end(), other.begin(), other.end());
    ByteReader in(two);
    mean.clear();
    BmpReadInfo info;
    ASSERT_EQ(mean.add(in, nullptr, &info, false), R_NOERR);
    ASSERT_EQ(mean.add(in, nullptr, &info, false), R_NOERR);
    const PixelRows got = mean.mean();
    ASSERT_EQ(got.width, 4u);
    ASSERT_EQ(got.height, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.data, got.data + 60), grey.bgr);
}

class Fit : public fixtures::RunDir {
  protected:
    // The movie of `input` made with `args` and no budget.
    std::string unbudgeted(const std::string& input, const Args& args) {
        Args all = args;
        all.insert(all.end(), {"-q", "-o", "plain.qrf", input});
        EXPECT_EQ(run(all).status, 0);
        return content("plain.qrf");
    }
};

// Many inputs, conversions, dithers and budgets: the movie is never larger
// than the budget, it has the input's frame count, dimensions and rate, -d
// decodes it like any other movie, and a budget that the movie without one
// fits makes that movie byte for byte. Below that, the bytes go to the
// picture: 90 % of the budget or more is used.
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
                EXPECT_GE(movie.size(), 0.9 * static_cast<double>(budget));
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
    std::string input;
    const int frames = 60;
    for (int f = 0; f < frames; ++f) {
        bmpgen::Image image(64, 32);
        std::fill(image.bgr.begin(), image.bgr.end(), f % 2 == 0 ? 48 : 208);
        input += fixtures::bmp(image);
    }
    put("in.bmps", input);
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
// named is a budget that works, and makes a movie of exactly that size.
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
        EXPECT_NE(lines.find(" 0 bytes(  0.00%),     0 frames\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("max-bytes: "), std::string::npos) << lines;
        // Through the standard output too: not a byte.
        const testutil::RunResult o = run({dither, "--max-bytes=200", input});
        EXPECT_EQ(o.status, 3);
        EXPECT_TRUE(o.out.empty());

        const std::string exact = "--max-bytes=" + std::to_string(smallest);
        ASSERT_EQ(run({dither, exact, "-o", "small.qrf", input}).status, 0);
        const std::string movie = content("small.qrf");
        EXPECT_EQ(movie.size(), smallest);
        ASSERT_EQ(run({"-d", "-o", "small.raw", "small.qrf"}).status, 0);
        const std::string frames = content("small.raw");
        ASSERT_EQ(frames.size(), 30u * 8 * 48);
        for (int f = 1; f < 30; ++f)  // every frame shows the first
            EXPECT_EQ(frames.substr(f * 384, 384), frames.substr(0, 384)) << "frame " << f;
        const std::string less = "--max-bytes=" + std::to_string(smallest - 1);
        EXPECT_EQ(run({dither, less, "-o", "less.qrf", input}).status, 3);
    }
}

TEST_F(Fit, OptionErrors) {
    const std::string input = put("in.bmps", stream(16, 8, 3, 12));
    struct Row {
        Args args;
        std::string value;
    };
    const Row rows[] = {
        {{"--max-bytes"}, ""},
        {{"--max-bytes="}, ""},
        {{"--max-bytes=0"}, "0"},
        {{"--max-bytes=0M"}, "0M"},
        {{"--max-bytes=ten"}, "ten"},
        {{"--max-bytes=10kb"}, "10kb"},
        {{"--max-bytes=-4K"}, "-4K"},
        {{"--max-bytes=8K", "-n"}, "8K"},
        {{"-n", "--max-bytes=8K", "-p"}, "8K"},
        {{"--max-bytes=8K", "-d"}, "8K"},
        {{"-d", "--max-bytes=1"}, "1"},
        {{"-n", "--max-bytes=0"}, "0"},
    };
    for (const Row& row : rows) {
        Args args = row.args;
        args.insert(args.end(), {"-o", "out.qrf", input});
        SCOPED_TRACE(testutil::join(args));
        const testutil::RunResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "unknown max-bytes: " + row.value + "\n");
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
    const std::string shorter = put("short.bmps", stream(320, 240, 20, 16));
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
        << "KiB: " << peaks[0] << " for 20 frames, " << peaks[1] << " for 600";
}

}  // namespace
