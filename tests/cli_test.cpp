// Command-line tests of the front end and of runs without compression: each
// test runs the built reviruv in a temporary directory of its own and checks
// the exit status, the output bytes, the files left behind and the whole
// standard error stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpgen.h"
#include "fixtures.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using namespace fixtures;

// --- Fixture frames, '#' white, '.' black ----------------------------------

// 6 x 5, an asymmetric "F", so that a flipped row order shows.
bmpgen::Image frame_c() {
    return bmpgen::from_ascii({
        "######",
        "#.....",
        "####..",
        "#.....",
        "#.....",
    });
}
const std::string kDataC = from_hex("FC 80 F0 80 80");

// The three fixture frames back to back.
std::string three_frames() {
    return bmp(frame_a()) + bmp(frame_b()) + bmp(frame_c());
}

// What -n -p makes of them: three complete P4 images.
std::string three_pbms() {
    return "P4\n10 2\n" + kDataA + "P4\n9 3\n" + kDataB + "P4\n6 5\n" + kDataC;
}
// What -n -b (or -n alone) makes of them: the bare frames.
std::string three_raw() {
    return kDataA + kDataB + kDataC;
}

// --- Expected standard error texts ------------------------------------------

// The progress counter after n frames: "1\r2\r...n\r".
std::string progress(int n) {
    return testkit::progress(static_cast<std::size_t>(n));
}

// With -v: n passes that each converted a frame, then the pass that met the
// end of the input (when `final_pass`).
std::string verbose_passes(int n, bool final_pass = true) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        s += "converting to pbm\n" + std::to_string(i) + "\rframe=" + std::to_string(i) +
             ", code=0\n";
    }
    if (final_pass) s += "converting to pbm\n";
    return s;
}

const char kNonPbmWarning[] = "Warning: non-pbm with no compression\n";
// The lines after "unknown option" and after "cannot open ...".
const std::string& kHelp = fixtures::kHelpHint;
const std::string& kNoSuch = fixtures::kNoSuchFile;
const std::string kSameFile = "reason: it is the input file\n";
// The end of a run that read no frame and found no error.
const std::string kNoFrames = fixtures::kNoFramesWarning + total(0);

// Lines 3 to 21 of the usage text; line 1 names the program, line 2 is the
// copyright notice.
const std::vector<std::string> kUsageTail = {
    "Usage: reviruv [options] [input file]",
    "General options:",
    "  -h show usage",
    "  -q quiet mode",
    "  -v verbose output",
    "Compression options:",
    "  -c compress",
    "  -d decompress",
    "  -n no compression (pbm)",
    "Conversion options:",
    "  -p pbm",
    "  -b raw bitmap",
    "  -s semi graphic",
    "  -t <0-255> b/w threshold (higher makes darker)",
    "  -r <0-255> frame rate, 0 if not specified",
    "File handling:",
    "  -o <file> output file",
    "default input: <stdin>, default output: <stdout>",
    "default options: -c -b -t 160 -r 0",
};

// Checks that `err` is exactly the usage text for program name `prg`.
void expect_usage(const std::string& err, const std::string& prg) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t nl = err.find('\n', start);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "usage text does not end with a line feed: " << err.substr(start);
            return;
        }
        lines.push_back(err.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 21u) << err;
    EXPECT_EQ(lines[0], prg + ": Quro movie maker, version 1.0.0 20080714");
    EXPECT_FALSE(lines[1].empty()) << "the copyright line is empty";
    for (std::size_t i = 0; i < kUsageTail.size(); ++i) {
        EXPECT_EQ(lines[i + 2], kUsageTail[i]) << "usage line " << i + 3;
    }
}

class Cli : public fixtures::RunDir {
  protected:
    RunOptions stdin_from(const std::string& name) const {
        RunOptions o;
        o.stdin_file = path(name);
        return o;
    }
};

// --- Configuration -----------------------------------------------------------

TEST_F(Cli, ModeAnnouncementNamesModeInputAndOutput) {
    put("empty.bmp", "");
    struct Row {
        Args args;
        std::string first_line;
    };
    const Row rows[] = {
        // No arguments: a compression run from the standard input to the standard output.
        {{}, "converting file with compression:stdin to stdout\n"},
        {{"-n"}, "converting file without compression:stdin to stdout\n"},
        {{"-d"}, "decompressing file:stdin to stdout\n"},
        {{"empty.bmp"}, "converting file with compression:empty.bmp to stdout\n"},
        {{"-o", "out.bin"}, "converting file with compression:stdin to out.bin\n"},
        // A later option of a group overrides an earlier one.
        {{"-c", "-d", "-n"}, "converting file without compression:stdin to stdout\n"},
        {{"-n", "-c"}, "converting file with compression:stdin to stdout\n"},
        {{"-n", "-d"}, "decompressing file:stdin to stdout\n"},
        {{"-dc"}, "converting file with compression:stdin to stdout\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), row.first_line) << r.err;
    }
}

TEST_F(Cli, HelpPrintsUsageAndOpensNothing) {
    put("kept.pbm", "old contents");
    struct Row {
        Args args;
    };
    const Row rows[] = {
        {{"-h"}},
        {{"-q", "-h"}},  // the usage text bypasses the log stream
        {{"-vh"}},
        {{"-o", "new.pbm", "-h"}},   // an earlier -o creates nothing
        {{"-o", "kept.pbm", "-h"}},  // ... and truncates nothing
        {{"a", "b", "-h"}},          // every option is applied before the second name is noticed
        {{"-h", "-x"}},              // -h returns at once
        {{"nosuch.bmp", "-h"}},      // the input is not opened
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        RunOptions options;
        options.argv0 = "path/to/my-reviruv";
        const RunResult r = run(row.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expect_usage(r.err, "path/to/my-reviruv");
        EXPECT_EQ(listing(), std::vector<std::string>{"kept.pbm"});
        EXPECT_EQ(content("kept.pbm"), "old contents");
    }
}

TEST_F(Cli, OptionErrorsEndTheRunBeforeAnyFileIsOpened) {
    struct Row {
        Args args;
        std::string err;
        int status;
    };
    const Row rows[] = {
        {{"-x"}, "unknown option: x\n" + kHelp, 2},
        {{"a", "b", "-x"}, "unknown option: x\n" + kHelp, 2},  // options before the second name
        {{"a", "b"}, "too much files specified\n", 4},
        {{"a", "-n", "b", "c"}, "too much files specified\n", 4},
        {{"-", "-"}, "too much files specified\n", 4},
        // An option standing last without its argument.
        {{"-t"}, "unknown option: t\nhint: -t needs a threshold from 0 to 255\n", 2},
        {{"-n", "-r"}, "unknown option: r\nhint: -r needs a frame rate from 0 to 255\n", 2},
        {{"in.bmp", "-o"}, "unknown option: o\nhint: -o needs a file name\n", 2},
        {{"-nt"}, "unknown option: t\nhint: -t needs a threshold from 0 to 255\n", 2},
        // -q takes effect where it stands.
        {{"-x", "-q"}, "unknown option: x\n" + kHelp, 2},
        {{"-q", "-x"}, "", 2},
        {{"-qx"}, "", 2},
        {{"-q", "a", "b"}, "", 4},
        {{"-x", "-h"}, "unknown option: x\n" + kHelp, 2},
        {{"-nx"}, "unknown option: x\n" + kHelp, 2},
        // Letters that are no options, including the option string's own ':'.
        {{"-?"}, "unknown option: ?\n" + kHelp, 2},
        {{"-:"}, "unknown option: :\n" + kHelp, 2},
        {{"-o", "out.pbm", "-x"}, "unknown option: x\n" + kHelp, 2},
        {{"-o", "out.pbm", "a", "b"}, "too much files specified\n", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        // Neither an error line nor a run report follows.
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(listing().empty()) << "a file was created";
    }
}

TEST_F(Cli, MissingInputLeavesTheOutputAlone) {
    put("kept.pbm", "old contents");
    struct Row {
        Args args;
        std::string err;
    };
    const Row rows[] = {
        {{"-n", "-o", "new.pbm", "nosuch.bmp"}, "cannot open input: nosuch.bmp\n" + kNoSuch},
        {{"-o", "kept.pbm", "nosuch.bmp"}, "cannot open input: nosuch.bmp\n" + kNoSuch},
        {{"-n", "sub/../nosuch.bmp"}, "cannot open input: sub/../nosuch.bmp\n" + kNoSuch},
        {{"-q", "nosuch.bmp"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), std::vector<std::string>{"kept.pbm"});
        EXPECT_EQ(content("kept.pbm"), "old contents");
    }
}

TEST_F(Cli, UncreatableOutputIsRefused) {
    put("in.bmp", three_frames());
    struct Row {
        Args args;
        std::string err;
    };
    const Row rows[] = {
        {{"-n", "-o", "nodir/out.pbm", "in.bmp"}, "cannot open output: nodir/out.pbm\n" + kNoSuch},
        {{"-o", ".", "in.bmp"}, "cannot open output: .\nreason: Is a directory\n"},  // a directory
        {{"-n", "-o", "nodir/out.pbm"}, "cannot open output: nodir/out.pbm\n" + kNoSuch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(), std::vector<std::string>{"in.bmp"});
    }
}

TEST_F(Cli, SameFileForInputAndOutputIsRefusedUntouched) {
    const std::string original = three_frames();
    put("f.bmp", original);
    put("copy.bmp", original);
    ASSERT_EQ(::link(path("f.bmp").c_str(), path("link.bmp").c_str()), 0);
    struct Row {
        Args args;
        bool stdin_from_f;
        std::string err;
    };
    const Row rows[] = {
        {{"-n", "-o", "f.bmp", "f.bmp"}, false, "cannot open output: f.bmp\n" + kSameFile},
        {{"-o", "f.bmp", "f.bmp"},
         false,
         "cannot open output: f.bmp\n" + kSameFile},  // compression too
        {{"-n", "-o", "./f.bmp", "f.bmp"}, false, "cannot open output: ./f.bmp\n" + kSameFile},
        {{"-n", "-o", "link.bmp", "f.bmp"}, false, "cannot open output: link.bmp\n" + kSameFile},
        // The standard input redirected from the output file.
        {{"-n", "-o", "f.bmp"}, true, "cannot open output: f.bmp\n" + kSameFile},
        {{"-o", "link.bmp"}, true, "cannot open output: link.bmp\n" + kSameFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args, row.stdin_from_f ? stdin_from("f.bmp") : RunOptions{});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(content("f.bmp"), original) << "the input was changed";
    }

    // An equal file of its own is no conflict.
    const RunResult r = run({"-n", "-p", "-o", "copy.bmp", "f.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("copy.bmp"), three_pbms());
    EXPECT_EQ(content("f.bmp"), original);

    // With the standard output closed, the input takes its descriptor: that is
    // no output onto the input but an output that refuses every write.
    RunOptions closed;
    closed.cwd = path("");
    const RunResult c =
        testutil::run_program("/bin/sh", {"-c", "exec \"$0\" -n f.bmp >&-", REVIRUV_EXE}, closed);
    EXPECT_EQ(c.status, 20) << c.err;
    EXPECT_NE(c.err.find("Error: cannot write output: stdout\nError:20:"), std::string::npos)
        << c.err;
    EXPECT_EQ(content("f.bmp"), original);
}

TEST_F(Cli, FileNameAndOptionsMayStandInEitherOrder) {
    put("in.bmp", three_frames());
    const RunResult before = run({"-n", "-p", "in.bmp"});
    const RunResult after = run({"in.bmp", "-n", "-p"});
    const RunResult between = run({"-n", "in.bmp", "-p"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, three_pbms());
    EXPECT_EQ(before.err, without_compression("in.bmp", "stdout") + progress(3) + total(3));
    for (const RunResult* r : {&after, &between}) {
        EXPECT_EQ(r->status, before.status);
        EXPECT_EQ(r->out, before.out);
        EXPECT_EQ(r->err, before.err);
    }
}

TEST_F(Cli, DoubleDashEndsTheOptionsOfOnePass) {
    // "-n" after "--" is a file name.
    RunResult r = run({"--", "-n"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "cannot open input: -n\n" + kNoSuch);

    put("-n", three_frames());
    r = run({"-n", "-p", "--", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_pbms());
    EXPECT_EQ(r.err, without_compression("-n", "stdout") + progress(3) + total(3));

    // Behind the name taken, options are parsed again.
    put("a", three_frames());
    r = run({"--", "a", "-n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_raw());
    EXPECT_EQ(r.err, without_compression("a", "stdout") + progress(3) + total(3));
}

TEST_F(Cli, LoneDashIsAFileNotTheStandardInput) {
    RunOptions junk_stdin;
    junk_stdin.stdin_data = bmp(frame_a());
    RunResult r = run({"-n", "-"}, junk_stdin);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "cannot open input: -\n" + kNoSuch);
    EXPECT_EQ(r.out, "");

    put("-", three_frames());
    r = run({"-n", "-p", "-"}, junk_stdin);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_pbms());
    EXPECT_EQ(r.err, without_compression("-", "stdout") + progress(3) + total(3));
}

TEST_F(Cli, OnlyTheLastOutputNameIsOpened) {
    put("in.bmp", three_frames());
    const RunResult r = run({"-n", "-p", "-o", "x", "-o", "y", "in.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("x"));
    EXPECT_EQ(content("y"), three_pbms());
    EXPECT_EQ(r.err, without_compression("in.bmp", "y") + progress(3) + total(3));
}

TEST_F(Cli, OptionArgumentsAttachedOrSeparate) {
    put("in.bmp", three_frames());
    struct Row {
        Args args;
        std::string out_file;  // where the frames go
    };
    const Row rows[] = {
        {{"-np", "-oout.pbm", "in.bmp"}, "out.pbm"},
        // The next argument is the option's argument, whatever it begins with.
        {{"-np", "-o", "-q", "in.bmp"}, "-q"},
        {{"-pno", "-v", "in.bmp"}, "-v"},
        {{"-n", "-p", "-o", "--", "in.bmp"}, "--"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(content(row.out_file), three_pbms());
        EXPECT_EQ(r.err, without_compression("in.bmp", row.out_file) + progress(3) + total(3));
    }
}

TEST_F(Cli, ThresholdKeepsOnlyItsLowEightBits) {
    // One row of eight pixels with luminances 0, 1, 44, 45, 160, 161, 254, 255.
    bmpgen::Image ramp(8, 1);
    ramp.set(0, 0, 1, 1, 0);  // (1 + 1 + 0) / 3 = 0
    const std::uint8_t greys[] = {1, 44, 45, 160, 161, 254, 255};
    for (int x = 1; x < 8; ++x) ramp.set_grey(x, 0, greys[x - 1]);
    put("ramp.bmp", bmp(ramp));

    struct Row {
        Args threshold;
        int expected;  // the frame's one byte, -1 for any
        int warned;    // the value a warning names; -1: no warning, -2: a warning of any value
    };
    const Row rows[] = {
        {{}, 0x07, -1},  // default 160: 161, 254, 255; 160 itself stays clear
        {{"-t", "160"}, 0x07, -1},
        {{"-t", "44"}, 0x1F, -1},  // 45 and up
        {{"-t44"}, 0x1F, -1},
        {{"-t", "300"}, 0x1F, 44},   // 300 = 256 + 44
        {{"-t", "-212"}, 0x1F, 44},  // two's complement ...FF2C, low byte 44
        {{"-t", " 44"}, 0x1F, 44},   // leading white space
        {{"-t", "+45"}, 0x0F, 45},
        {{"-t", "45abc"}, 0x0F, 45},  // digits up to the first other character
        {{"-t", "0"}, 0x7F, -1},      // all but the pixel of luminance 0
        {{"-t", "abc"}, 0x7F, 0},     // no leading digits: 0
        {{"-t", ""}, 0x7F, 0},
        {{"-t", "256"}, 0x7F, 0},
        {{"-t", "255"}, 0x00, -1},
        {{"-t", "-1"}, 0x00, 255},                    // 0xFFFFFFFF
        {{"-t", "99999999999999999999999"}, -1, -2},  // past 32 bits: any value, but a clean run
    };
    for (const Row& row : rows) {
        Args args = {"-n", "-b"};
        args.insert(args.end(), row.threshold.begin(), row.threshold.end());
        args.push_back("ramp.bmp");
        SCOPED_TRACE(testutil::join(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        const std::string run_lines =
            without_compression("ramp.bmp", "stdout") + progress(1) + total(1);
        if (row.warned == -1) {
            EXPECT_EQ(r.err, run_lines);
        } else {
            const std::string text = row.threshold.size() == 2 ? row.threshold[1] : "";
            const std::string warning = "Warning: -t " + text + " is not a number from 0 to 255; ";
            if (row.warned >= 0) {
                EXPECT_EQ(r.err, warning + std::to_string(row.warned) + " is used\n" + run_lines);
            } else {
                EXPECT_EQ(r.err.substr(0, warning.size()), warning);
                EXPECT_NE(r.err.find(" is used\n" + run_lines), std::string::npos) << r.err;
            }
        }
        ASSERT_EQ(r.out.size(), 1u);
        if (row.expected >= 0) {
            EXPECT_EQ(static_cast<unsigned char>(r.out[0]), row.expected) << testutil::hex(r.out);
        }
    }
}

TEST_F(Cli, FrameRateTakesTheLeadingDigits) {
    put("in.bmp", three_frames());
    // Without compression the frame rate changes nothing.
    const std::string warning = "Warning: -r 25fps is not a number from 0 to 255; 25 is used\n";
    RunResult r = run({"-n", "-p", "-r", "25fps", "in.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_pbms());
    EXPECT_EQ(r.err, warning + without_compression("in.bmp", "stdout") + progress(3) + total(3));

    // A movie keeps it in its header (byte 7) and its report.
    put("one.bmp", bmp(frame_a()));
    r = run({"-r", "25fps", "-o", "movie.qrf", "one.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string movie = content("movie.qrf");
    ASSERT_GE(movie.size(), 16u);
    EXPECT_EQ(movie.substr(0, 4), "QRFt");
    EXPECT_EQ(movie[7], 25);
    EXPECT_EQ(r.err.substr(0, warning.size()), warning);
    EXPECT_NE(r.err.find(", fps= 25, cutoff=160, "), std::string::npos) << r.err;
}

TEST_F(Cli, NonPbmWarningGoesToTheDebugStream) {
    put("a", "");
    const std::string empty_run =
        without_compression("stdin", "stdout") + verbose_passes(0) + kNoFrames;
    struct Row {
        Args args;
        std::string err;
    };
    const Row rows[] = {
        {{"-v", "-n"}, kNonPbmWarning + empty_run},
        {{"-n", "-v"}, kNonPbmWarning + empty_run},
        {{"-v", "-n", "-b"}, kNonPbmWarning + empty_run},
        {{"-v", "-n", "-p"}, empty_run},
        {{"-v", "-p", "-n"}, empty_run},
        // Without -v the debug stream is discarded.
        {{"-n"}, without_compression("stdin", "stdout") + kNoFrames},
        // One warning per parsing pass: the first pass's goes to the discarded
        // stream, since -v comes only in the second.
        {{"-n", "--", "a", "-v"},
         kNonPbmWarning + without_compression("a", "stdout") + verbose_passes(0) + kNoFrames},
        {{"-v", "-n", "--", "a", "-b"},
         std::string(kNonPbmWarning) + kNonPbmWarning + without_compression("a", "stdout") +
             verbose_passes(0) + kNoFrames},
        {{"-v", "-n", "--", "a", "-p"},
         kNonPbmWarning + without_compression("a", "stdout") + verbose_passes(0) + kNoFrames},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
}

// --- The frame loop without compression ---------------------------------------

TEST_F(Cli, EmptyInputWritesNothingAndSaysSo) {
    RunOptions piped;
    piped.stdin_data = "";
    for (const RunOptions& options : {RunOptions{}, piped}) {
        const RunResult r = run({"-n"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, without_compression("stdin", "stdout") + kNoFrames);
    }
}

TEST_F(Cli, ThreeFramesFromEverySource) {
    put("in.bmp", three_frames());
    RunOptions piped;
    piped.stdin_data = three_frames();
    struct Row {
        Args args;
        RunOptions options;
        std::string in_name;
        std::string out;
    };
    const Row rows[] = {
        {{"-n", "-p", "in.bmp"}, {}, "in.bmp", three_pbms()},
        {{"-n", "-p"}, stdin_from("in.bmp"), "stdin", three_pbms()},
        {{"-n", "-p"}, piped, "stdin", three_pbms()},
        {{"-n", "-b", "in.bmp"}, {}, "in.bmp", three_raw()},
        {{"-n", "in.bmp"}, {}, "in.bmp", three_raw()},  // raw is the default conversion
        {{"-n"}, piped, "stdin", three_raw()},
        {{"-p", "-t", "160", "-n", "-r", "0", "in.bmp"}, {}, "in.bmp", three_pbms()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        const RunResult r = run(row.args, row.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out) << testutil::first_difference(r.out, row.out);
        EXPECT_EQ(r.err, without_compression(row.in_name, "stdout") + progress(3) + total(3));
    }
}

TEST_F(Cli, QuietShowsOnlyTheProgressCounter) {
    put("in.bmp", three_frames());
    for (const Args& args : {Args{"-q", "-n", "-p", "in.bmp"}, Args{"-nqp", "in.bmp"},
                             Args{"-n", "-p", "in.bmp", "-q"}}) {
        SCOPED_TRACE(testutil::join(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, three_pbms());
        EXPECT_EQ(r.err, progress(3));
    }
}

TEST_F(Cli, VerboseTracesEveryPass) {
    put("in.bmp", three_frames());
    // Frames that end exactly at the end of the input: one more pass finds nothing.
    RunResult r = run({"-v", "-n", "-p", "in.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_pbms());
    EXPECT_EQ(r.err, without_compression("in.bmp", "stdout") + verbose_passes(3) + total(3));

    // Trace lines without the log lines.
    r = run({"-v", "-q", "-n", "in.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_raw());
    EXPECT_EQ(r.err, kNonPbmWarning + verbose_passes(3));

    // 1 to 53 bytes after the last frame are no frame and no error, only a warning.
    put("tail.bmp", three_frames() + std::string(53, 'B'));
    r = run({"-v", "-n", "-p", "tail.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, three_pbms());
    EXPECT_EQ(r.err, without_compression("tail.bmp", "stdout") + verbose_passes(3) +
                         "Warning: 53 bytes at the end of the input are no frame\n" + total(3));
}

TEST_F(Cli, InputEndingInsideTheLastFrameEndsTheLoop) {
    // The last frame loses its top row's last pixel (3 bytes) and padding (2):
    // the missing bytes read as black, and the end of the input met while
    // reading them ends the loop without another pass. A warning tells of it,
    // before the frame's counter.
    std::string stream = three_frames();
    stream.resize(stream.size() - 5);
    put("cut.bmp", stream);
    const std::string expected = "P4\n10 2\n" + kDataA + "P4\n9 3\n" + kDataB + "P4\n6 5\n" +
                                 from_hex("F8 80 F0 80 80");  // top row ##### + missing pixel
    const RunResult r = run({"-v", "-n", "-p", "cut.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected) << testutil::first_difference(r.out, expected);
    EXPECT_EQ(r.err, without_compression("cut.bmp", "stdout") + verbose_passes(2) +
                         "Warning: input ends inside frame 3: 95 of 98 pixel bytes read\n"
                         "3\rframe=3, code=0\n" +
                         total(3));
}

TEST_F(Cli, BadSecondFrameEndsTheRunWithItsCode) {
    bmpgen::BmpOptions depth32;
    depth32.depth = 32;
    struct Row {
        std::string second;
        std::string messages;  // the reader's message and the error line
        int status;
    };
    const Row rows[] = {
        {"GIF89a" + std::string(60, '\0'),
         "Error: not a bmp file:[GI]\n" + fixtures::kGifHint +
             "Error:18:Illegal bitmap file header\n",
         18},
        // A NUL byte ends the string; %2s pads it to two places.
        {std::string("B\0", 2) + std::string(60, 'x'),
         "Error: not a bmp file:[ B]\nError:18:Illegal bitmap file header\n", 18},
        // Bytes outside printable ASCII show as '?': nothing reaches a terminal raw.
        {std::string("\x1b\x7f", 2) + std::string(60, 'x'),
         "Error: not a bmp file:[??]\nError:18:Illegal bitmap file header\n", 18},
        {std::string("\xff[", 2) + std::string(60, 'x'),
         "Error: not a bmp file:[?[]\nError:18:Illegal bitmap file header\n", 18},
        {bmp(frame_b(), depth32),
         "Error: color depth=32\n"
         "hint: only 24-bit BMP frames are read (ffmpeg: -pix_fmt bgr24, ImageMagick: -type "
         "TrueColor)\n"
         "Error:19:Unsupported bitmap color depth\n",
         19},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::hex(row.second.substr(0, 2)));
        put("in.bmp", bmp(frame_a()) + row.second + bmp(frame_c()));

        RunResult r = run({"-n", "in.bmp"});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, kDataA);  // the first frame is written, nothing after the bad one
        EXPECT_EQ(r.err,
                  without_compression("in.bmp", "stdout") + progress(1) + row.messages + total(1));

        // -q hides the messages, not the status.
        r = run({"-q", "-n", "in.bmp"});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, kDataA);
        EXPECT_EQ(r.err, progress(1));

        // -v: the failing pass has its conversion line but no frame line.
        r = run({"-v", "-n", "-p", "in.bmp"});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, without_compression("in.bmp", "stdout") + verbose_passes(1) +
                             row.messages + total(1));
    }
}

TEST_F(Cli, WriteFailureIsAnError) {
    put("in.bmp", three_frames());
    struct Row {
        Args args;
        std::string stdout_file;
        std::string out_name;
    };
    const Row rows[] = {
        {{"-n", "-p", "-o", "/dev/full", "in.bmp"}, "", "/dev/full"},
        {{"-n", "in.bmp"}, "/dev/full", "stdout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        RunOptions options;
        options.stdout_file = row.stdout_file;
        const RunResult r = run(row.args, options);
        EXPECT_EQ(r.status, 20);
        // Buffered output may notice the failure a few frames late, or only at
        // the final flush: k frames are counted, 0 <= k <= 3, and the progress
        // counter and the report agree on k.
        const std::size_t at = r.err.rfind("Total frames:");
        ASSERT_NE(at, std::string::npos) << r.err;
        const int k = std::atoi(r.err.c_str() + at + 13);
        EXPECT_GE(k, 0);
        EXPECT_LE(k, 3);
        EXPECT_EQ(r.err, without_compression("in.bmp", row.out_name) + progress(k) +
                             "Error: cannot write output: " + row.out_name + "\n" +
                             "Error:20:Error on writing bitmap file\n" + total(k));
    }

    // Nothing to write, nothing to fail.
    RunOptions options;
    options.stdout_file = "/dev/full";
    const RunResult r = run({"-n"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, without_compression("stdin", "stdout") + kNoFrames);
}

TEST_F(Cli, UnreadableInputIsAnErrorNotAnEmptyRun) {
    // A directory opens like a file but every read of it fails: that is no
    // clean end of the input, and the run must not report success.
    std::filesystem::create_directory(path("frames"));
    const RunResult r = run({"-n", "frames"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, without_compression("frames", "stdout") +
                         "Error: cannot read input: frames\n"
                         "Error:5:File open error for input\n" +
                         total(0));

    // The same when the movie header is read from it, not "Error on reading header".
    const RunResult d = run({"-d", "frames"});
    EXPECT_EQ(d.status, 5);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err,
              "decompressing file:frames to stdout\n"
              "Error: cannot read input: frames\n"
              "Error:5:File open error for input\n" +
                  total(0));
}

}  // namespace
