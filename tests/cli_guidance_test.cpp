// Command-line tests of what the tool tells a user who is stuck: it refuses a
// terminal as its output or its input (run under a pseudo-terminal), names a
// -t or -r that is no number from 0 to 255 and the value it uses, gives a hint
// for a picture or a video given as BMP frames, the reason a file cannot be
// opened, and a hint after an option error. Each text exactly, and silenced
// by -q where -q has taken effect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bmpgen.h"
#include "fixtures.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using namespace fixtures;

const std::string kInputTerminal =
    "Error: the input is a terminal; name a file or pipe the frames in\n";
const std::string kOutputTerminal =
    "Error: the output is a terminal; name a file with -o or redirect the output\n";
const std::string kDitherHint = "hint: --dither=none, --dither=ordered or --dither=diffusion\n";
const std::string kVideoHint =
    "hint: this is a video; ffmpeg turns it into BMP frames: ffmpeg -i in.mp4 -vf scale=128:64 "
    "-pix_fmt bgr24 -f image2pipe -c:v bmp - | reviruv -o film.qrf\n";
const std::string kJpegHint =
    "hint: this is a JPEG picture; convert it to a 24-bit BMP first (ImageMagick: convert in.jpg "
    "-type TrueColor in.bmp)\n";

std::string range_warning(char letter, const std::string& text, int used) {
    return std::string("Warning: -") + letter + " " + text + " is not a number from 0 to 255; " +
           std::to_string(used) + " is used\n";
}

// The text as a terminal shows it: every "\n" as "\r\n".
std::string on_terminal(const std::string& text) {
    std::string s;
    for (const char c : text) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

// `args` with -q put in front and at the end.
std::vector<Args> quiet_variants(const Args& args) {
    Args before = {"-q"};
    before.insert(before.end(), args.begin(), args.end());
    Args after = args;
    after.push_back("-q");
    return {before, after};
}

class Guidance : public fixtures::RunDir {
  protected:
    // `command` run by /bin/sh under a pseudo-terminal (script(1)) as its
    // standard input, output and error; out holds what the terminal showed.
    RunResult on_tty(const std::string& command) const {
        RunOptions options;
        options.cwd = dir();
        return testutil::run_program(
            "/usr/bin/script",
            {"-qec", "R='" + std::string(REVIRUV_EXE) + "'; " + command, "/dev/null"}, options);
    }
};

// --- A terminal as the output or the input ---------------------------------------

TEST_F(Guidance, TerminalIsRefusedAsOutputAndAsInput) {
    if (!testutil::file_exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
    put("clip.bmps", bmp(frame_a()));
    struct Row {
        std::string command;
        int status;
        std::string shown;  // everything the terminal shows
    };
    const Row rows[] = {
        // No input named: the terminal would be read.
        {"$R -o x.qrf", 5, kInputTerminal},
        {"$R -d -o x.raw", 5, kInputTerminal},
        {"$R", 5, kInputTerminal},  // the input is checked first
        {"$R -q -o x.qrf", 5, ""},
        {"$R -o x.qrf -q", 5, ""},
        // No output named: the movie would go to the terminal.
        {"$R clip.bmps", 6, kOutputTerminal},
        {"$R -n -p clip.bmps", 6, kOutputTerminal},
        {"$R < clip.bmps", 6, kOutputTerminal},
        {"$R -q clip.bmps", 6, ""},
        {"$R clip.bmps -q", 6, ""},
        // A named input that cannot be opened is told first, as before.
        {"$R nosuch.bmps", 5,
         "cannot open input: nosuch.bmps\nreason: No such file or directory\n"},
        // -h and --version do not care.
        {"$R --version", 0, "reviruv 1.0.0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const RunResult r = on_tty(row.command);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, on_terminal(row.shown));
        EXPECT_FALSE(exists("x.qrf") || exists("x.raw"));
    }

    // Redirected or piped, the same runs go through, the terminal showing only the messages.
    ASSERT_EQ(run({"-o", "reference.qrf", "clip.bmps"}).status, 0);
    const std::string movie = content("reference.qrf");
    struct Good {
        std::string command;
        std::string file;
        std::string bytes;
    };
    const Good good[] = {
        {"$R -q clip.bmps > out.qrf", "out.qrf", movie},
        {"cat clip.bmps | $R -q -o piped.qrf", "piped.qrf", movie},
        {"$R -q -n < clip.bmps | cat > frames.raw", "frames.raw", kDataA},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.command);
        const RunResult r = on_tty(g.command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(content(g.file), g.bytes);
    }
    const RunResult usage = on_tty("$R -h");
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.out.find(on_terminal("Usage: reviruv [options] [input file]\n")),
              std::string::npos)
        << usage.out;
}

// --- Numbers out of range ------------------------------------------------------------

TEST_F(Guidance, ThresholdAndFrameRateOutOfRangeAreNamed) {
    put("one.bmp", bmp(frame_a()));
    const std::string run_lines = without_compression("one.bmp") + "1\r" + total(1);
    struct Row {
        Args numbers;
        std::string warnings;
    };
    const Row rows[] = {
        {{"-t", "300"}, range_warning('t', "300", 44)},
        {{"-t300"}, range_warning('t', "300", 44)},
        {{"-t", "999"}, range_warning('t', "999", 231)},
        {{"-t", "256"}, range_warning('t', "256", 0)},
        {{"-t", "abc"}, range_warning('t', "abc", 0)},
        {{"-t", ""}, range_warning('t', "", 0)},
        {{"-t", "0255"}, range_warning('t', "0255", 255)},  // four digits
        {{"-t", "-1"}, range_warning('t', "-1", 255)},
        {{"-t", "+5"}, range_warning('t', "+5", 5)},
        {{"-t", " 5"}, range_warning('t', " 5", 5)},
        {{"-t", "5 "}, range_warning('t', "5 ", 5)},
        {{"-t", "1e2"}, range_warning('t', "1e2", 1)},
        {{"-t", "-q"}, range_warning('t', "-q", 0)},  // the argument, whatever it begins with
        {{"-r", "300"}, range_warning('r', "300", 44)},
        {{"-r", "25fps"}, range_warning('r', "25fps", 25)},
        // Plain numbers from 0 to 255 pass.
        {{"-t", "0"}, ""},
        {{"-t", "007"}, ""},
        {{"-t", "255", "-r", "255"}, ""},
        // Only the last of each counts; -t is checked before -r.
        {{"-t", "300", "-t", "44"}, ""},
        {{"-t", "44", "-t", "300"}, range_warning('t', "300", 44)},
        {{"-r", "999", "-t", "999"},
         range_warning('t', "999", 231) + range_warning('r', "999", 231)},
    };
    for (const Row& row : rows) {
        Args args = {"-n"};
        args.insert(args.end(), row.numbers.begin(), row.numbers.end());
        args.push_back("one.bmp");
        SCOPED_TRACE(testutil::join(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, row.warnings + run_lines);
        for (const Args& quiet : quiet_variants(args)) {
            SCOPED_TRACE(testutil::join(quiet));
            const RunResult q = run(quiet);
            EXPECT_EQ(q.status, 0);
            EXPECT_EQ(q.err, "1\r");
            EXPECT_EQ(q.out, r.out);
        }
    }

    // The run goes on with the value named: -t 300 converts as -t 44, -r 300
    // stores 44, and the report prints what was given.
    EXPECT_EQ(run({"-n", "-t", "300", "one.bmp"}).out, run({"-n", "-t", "44", "one.bmp"}).out);
    const RunResult movie = run({"-r", "300", "-o", "film.qrf", "one.bmp"});
    EXPECT_EQ(movie.status, 0);
    const std::string warning = range_warning('r', "300", 44);
    EXPECT_EQ(movie.err.substr(0, warning.size()), warning);
    EXPECT_NE(movie.err.find(", fps=300, cutoff=160, "), std::string::npos) << movie.err;
    EXPECT_EQ(content("film.qrf").at(7), 44);

    // Told once all options are applied, before the files are opened, and not
    // after an option error or -h.
    struct Early {
        Args args;
        int status;
        std::string err;
    };
    const Early early[] = {
        {{"-t", "300", "nosuch.bmp"},
         5,
         range_warning('t', "300", 44) +
             "cannot open input: nosuch.bmp\nreason: No such file or directory\n"},
        {{"-t", "300", "-x"}, 2, "unknown option: x\n" + kHelpHint},
        {{"-t", "300", "a", "b"}, 4, "too much files specified\n"},
    };
    for (const Early& e : early) {
        SCOPED_TRACE(testutil::join(e.args));
        const RunResult r = run(e.args);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.err, e.err);
    }
    const RunResult usage = run({"-t", "300", "-h"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.find("Warning"), std::string::npos);
}

// --- Pictures and videos given as BMP frames ---------------------------------------------

TEST_F(Guidance, OtherFormatsGetAHint) {
    struct Row {
        const char* file;
        std::string head;
        std::string shown;  // the two bytes the message shows
        std::string hint;
    };
    const Row rows[] = {
        {"in.png", from_hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D"), "?P", fixtures::kPngHint},
        {"in.jpg", from_hex("FF D8 FF E0 00 10") + "JFIF", "??", kJpegHint},
        {"in.gif", "GIF87a", "GI", fixtures::kGifHint},
        {"in.gif", "GIF89a", "GI", fixtures::kGifHint},
        {"in.mkv", from_hex("1A 45 DF A3 9F 42 86 81"), "?E", kVideoHint},
        {"in.mp4", from_hex("00 00 00 20") + "ftypisom", "  ", kVideoHint},
        {"in.mov", from_hex("00 00 00 14") + "ftypqt  ", "  ", kVideoHint},
        {"in.avi", "RIFF" + from_hex("24 10 00 00") + "AVI LIST", "RI", kVideoHint},
        {"in.ogv", "OggS" + from_hex("00 02"), "Og", kVideoHint},
        // Near misses: no hint.
        {"in.wav", "RIFF" + from_hex("24 10 00 00") + "WAVEfmt ", "RI", ""},
        {"in.txt", "ftyp is not at the start", "ft", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::hex(row.head));
        put(row.file, row.head + std::string(64, '\0'));
        const RunResult r = run({"-n", row.file});
        EXPECT_EQ(r.status, 18);
        EXPECT_EQ(r.err, without_compression(row.file) + "Error: not a bmp file:[" + row.shown +
                             "]\n" + row.hint + "Error:18:Illegal bitmap file header\n" + total(0));
        for (const Args& quiet : quiet_variants({"-n", row.file})) {
            SCOPED_TRACE(testutil::join(quiet));
            const RunResult q = run(quiet);
            EXPECT_EQ(q.status, 18);
            EXPECT_EQ(q.err, "");
        }
    }
}

// The same with files that ffmpeg makes, when it is installed.
TEST_F(Guidance, OtherFormatsFromFfmpegGetAHint) {
    if (!testutil::file_exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    struct Row {
        const char* file;
        std::string hint;
    };
    const Row rows[] = {
        {"in.png", fixtures::kPngHint}, {"in.jpg", kJpegHint},   {"in.gif", fixtures::kGifHint},
        {"in.mkv", kVideoHint},         {"in.webm", kVideoHint}, {"in.mp4", kVideoHint},
        {"in.mov", kVideoHint},         {"in.avi", kVideoHint},  {"in.ogv", kVideoHint},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const RunResult made = testutil::run_program(
            "/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=64x48:rate=5", "-frames:v", "1", path(row.file)});
        ASSERT_EQ(made.status, 0) << made.err;
        const RunResult r = run({"-n", row.file});
        EXPECT_EQ(r.status, 18);
        const std::string start = without_compression(row.file) + "Error: not a bmp file:[";
        const std::string end =
            "]\n" + row.hint + "Error:18:Illegal bitmap file header\n" + total(0);
        ASSERT_EQ(r.err.size(), start.size() + 2 + end.size()) << r.err;
        EXPECT_EQ(r.err.substr(0, start.size()), start);
        EXPECT_EQ(r.err.substr(start.size() + 2), end);
    }
}

// --- Why a file cannot be opened --------------------------------------------------------

TEST_F(Guidance, ReasonFollowsAFileThatCannotBeOpened) {
    put("one.bmp", bmp(frame_a()));
    const std::string& no_such = fixtures::kNoSuchFile;
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {{"nosuch.bmp"}, 5, "cannot open input: nosuch.bmp\n" + no_such},
        {{""}, 5, "cannot open input: \n" + no_such},
        {{"one.bmp/x"}, 5, "cannot open input: one.bmp/x\nreason: Not a directory\n"},
        {{"-o", "nodir/film.qrf", "one.bmp"}, 6, "cannot open output: nodir/film.qrf\n" + no_such},
        {{"-o", ".", "one.bmp"}, 6, "cannot open output: .\nreason: Is a directory\n"},
        {{"-o", "one.bmp/x", "one.bmp"},
         6,
         "cannot open output: one.bmp/x\nreason: Not a directory\n"},
        {{"-o", "one.bmp", "one.bmp"},
         6,
         "cannot open output: one.bmp\nreason: it is the input file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        for (const Args& quiet : quiet_variants(row.args)) {
            SCOPED_TRACE(testutil::join(quiet));
            const RunResult q = run(quiet);
            EXPECT_EQ(q.status, row.status);
            EXPECT_EQ(q.err, "");
        }
    }
    // The standard input redirected from the output file.
    RunOptions from_one;
    from_one.stdin_file = path("one.bmp");
    const RunResult r = run({"-n", "-o", "one.bmp"}, from_one);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "cannot open output: one.bmp\nreason: it is the input file\n");
    EXPECT_EQ(content("one.bmp"), bmp(frame_a()));
}

// --- Option errors ---------------------------------------------------------------------

TEST_F(Guidance, OptionErrorsComeWithAHint) {
    struct Row {
        Args args;
        std::string err;
    };
    const Row rows[] = {
        {{"-o"}, "unknown option: o\nhint: -o needs a file name\n"},
        {{"-t"}, "unknown option: t\nhint: -t needs a threshold from 0 to 255\n"},
        {{"-r"}, "unknown option: r\nhint: -r needs a frame rate from 0 to 255\n"},
        {{"-n", "-o"}, "unknown option: o\nhint: -o needs a file name\n"},
        {{"-nt"}, "unknown option: t\nhint: -t needs a threshold from 0 to 255\n"},
        {{"-x"}, "unknown option: x\n" + kHelpHint},
        {{"-nx"}, "unknown option: x\n" + kHelpHint},
        {{"-O"}, "unknown option: O\n" + kHelpHint},
        {{"--frobnicate"}, "unknown option: --frobnicate\n" + kHelpHint},
        {{"--output=film.qrf"}, "unknown option: --output\n" + kHelpHint},
        {{"--dither", "ordered"}, "unknown dither: \n" + kDitherHint},
        {{"--dither=Ordered"}, "unknown dither: Ordered\n" + kDitherHint},
        {{"--dither="}, "unknown dither: \n" + kDitherHint},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        RunResult r = run(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, row.err);
        // -q before silences the error; after it, -q is never reached (or is
        // the missing argument itself).
        Args quiet = {"-q"};
        quiet.insert(quiet.end(), row.args.begin(), row.args.end());
        r = run(quiet);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
        if (row.args.back() != "-o" && row.args.back() != "-t" && row.args.back() != "-r" &&
            row.args.back() != "-nt") {
            Args after = row.args;
            after.push_back("-q");
            r = run(after);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, row.err);
        }
    }
}

}  // namespace
