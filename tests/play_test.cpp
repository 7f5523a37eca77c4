// Tests of reviruv-play, the terminal player: under tmux with a UTF-8 locale
// (the first frame on the screen, pause, step, quit and Ctrl-C, the terminal
// restored), to a pipe (every frame once, in the same glyphs as the frames
// the tool decodes), and its exit status on bad input. The expected screens
// come from the tool's own decompression of the movie, drawn here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "play/text.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using testutil::RunResult;

const std::string kClip = std::string(REVIRUV_SOURCE_DIR) + "/examples/clip.bmps";

void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Lines of a decoded frame as the player should draw them: monochrome with
// half blocks (top pixel row: upper half), semi-graphic cells as braille.
std::vector<std::string> draw(const std::string& frame, int width, int height, bool semi) {
    std::vector<std::string> lines;
    auto bit = [&](int x, int y) {
        const int row = (width + 7) / 8;
        return (static_cast<unsigned char>(frame[y * row + x / 8]) >> (7 - x % 8) & 1) != 0;
    };
    if (semi) {
        for (int cy = 0; cy < (height + 2) / 3; ++cy) {
            std::string s;
            for (int cx = 0; cx < (width + 1) / 2; ++cx) {
                const auto c = static_cast<unsigned char>(frame[cy * 32 + cx]);
                // Left column top to bottom: bits 5, 3, 1 -> dots 1, 2, 3;
                // right column: bits 4, 2, 0 -> dots 4, 5, 6.
                const unsigned dots = (c >> 5 & 1) | (c >> 3 & 1) << 1 | (c >> 1 & 1) << 2 |
                                      (c >> 4 & 1) << 3 | (c >> 2 & 1) << 4 | (c & 1) << 5;
                if (dots == 0)
                    s += ' ';
                else
                    put_utf8(s, 0x2800 + dots);
            }
            lines.push_back(s);
        }
        return lines;
    }
    for (int y = 0; y < height; y += 2) {
        std::string s;
        for (int x = 0; x < width; ++x) {
            const bool t = bit(x, y), b = y + 1 < height && bit(x, y + 1);
            if (t && b)
                put_utf8(s, 0x2588);
            else if (t)
                put_utf8(s, 0x2580);
            else if (b)
                put_utf8(s, 0x2584);
            else
                s += ' ';
        }
        lines.push_back(s);
    }
    return lines;
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The text rendering on its own, no terminal: random frames of odd sizes,
// monochrome and semi-graphic, line by line against the drawing above; lines
// cut at fewer columns; the header line.
TEST(PlayText, RendersFramesLineByLineAsTheReferenceDrawsThem) {
    std::uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>(seed >> 16);
    };
    struct Case {
        int width, height, type;
    };
    for (const Case c : {Case{1, 1, 4}, Case{9, 3, 4}, Case{17, 6, 3}, Case{130, 5, 4},
                         Case{64, 48, 5}, Case{13, 7, 5}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                     std::to_string(c.type));
        const std::string header_bytes =
            std::string("QRFt\x01\x01", 6) + static_cast<char>(c.type) + '\x07' +
            static_cast<char>(c.width) + static_cast<char>(c.width >> 8) +
            static_cast<char>(c.height) + '\0' + std::string(4, '\0');
        qrfd_header h{};
        ASSERT_EQ(
            qrfd_parse_header(&h, reinterpret_cast<const std::uint8_t*>(header_bytes.data()), 16),
            QRFD_OK);
        std::string frame(h.frame_size, '\0');
        for (char& b : frame) b = c.type == 5 ? static_cast<char>(next() & 0x3F) : next();
        const play::Layout l = play::layout_of(h);
        const auto want = draw(frame, c.width, c.height, c.type == 5);
        ASSERT_EQ(l.lines, want.size());
        std::vector<char> buf(play::kLineBytes);
        const char* const at0 = buf.data();
        const auto* fb = reinterpret_cast<const std::uint8_t*>(frame.data());
        for (std::uint32_t line = 0; line < l.lines; ++line) {
            const char* end = play::render_line(l, fb, line, 65535, buf.data());
            EXPECT_EQ(std::string(at0, end), want[line]) << "line " << line;
            // Cut at 3 columns: the first 3 characters of the same line.
            end = play::render_line(l, fb, line, 3, buf.data());
            std::string cut = want[line], got(at0, end);
            std::size_t chars = 0, at = 0;
            while (at < cut.size() && chars < 3) {
                at += (cut[at] & 0x80) == 0 ? 1 : 3;
                ++chars;
            }
            EXPECT_EQ(got, cut.substr(0, at)) << "line " << line << " cut at 3";
        }
        const play::HeaderLine head = play::header_line("m.qrf", h, 7, true);
        const std::string kind = c.type == 5 ? "semi-graphic" : "monochrome";
        EXPECT_EQ(std::string(head.text, head.size),
                  "m.qrf: " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                      kind + ", 7 fps, " + std::to_string(h.frame_size) + " bytes a frame");
    }
}

// The bundled example made into a movie by the tool, and its frames as the
// tool decodes them.
struct Movie {
    std::string path;
    std::vector<std::string> frames;
};

Movie make_movie(const testutil::TempDir& dir, const char* mode, const char* name) {
    Movie m;
    m.path = dir.file(name);
    RunResult r = testutil::run_reviruv({"-q", mode, "-r", "4", "-o", m.path, kClip});
    EXPECT_EQ(r.status, 0) << r.err;
    r = testutil::run_reviruv({"-q", "-d", m.path});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t size = mode[1] == 's' ? 512 : 8 * 48;
    for (std::size_t at = 0; at + size <= r.out.size(); at += size)
        m.frames.push_back(r.out.substr(at, size));
    EXPECT_EQ(m.frames.size(), 24u);
    return m;
}

TEST(PlayPipe, PrintsEveryFrameOnceInTheGlyphsOfItsKind) {
    testutil::TempDir dir;
    for (const char* mode : {"-b", "-p", "-s"}) {
        SCOPED_TRACE(mode);
        const Movie m = make_movie(dir, mode, "film.qrf");
        const RunResult r = testutil::run_program(PLAY_EXE, {m.path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const bool semi = mode[1] == 's';
        std::string expected = m.path + ": 64x48 " + (semi ? "semi-graphic" : "monochrome") +
                               ", 4 fps, " + (semi ? "512" : "384") + " bytes a frame\n";
        for (const std::string& f : m.frames) {
            expected += "\n";
            for (const std::string& line : draw(f, 64, 48, semi)) expected += line + "\n";
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        // From the standard input the same frames, named stdin.
        testutil::RunOptions in;
        in.stdin_file = m.path;
        const RunResult s = testutil::run_program(PLAY_EXE, {"-"}, in);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.out.substr(s.out.find('\n')), r.out.substr(r.out.find('\n')));
    }
}

TEST(PlayPipe, TenFramesASecondWhenTheMovieGivesNoRate) {
    testutil::TempDir dir;
    const std::string movie = dir.file("norate.qrf");
    ASSERT_EQ(testutil::run_reviruv({"-q", "-b", "-o", movie, kClip}).status, 0);
    const RunResult r = testutil::run_program(PLAY_EXE, {movie});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              movie + ": 64x48 monochrome, 10 fps, 384 bytes a frame");
    const RunResult f = testutil::run_program(PLAY_EXE, {"--fps=25", movie});
    EXPECT_EQ(f.out.substr(0, f.out.find('\n')),
              movie + ": 64x48 monochrome, 25 fps, 384 bytes a frame");
}

TEST(PlayPipe, BadInputGivesAMessageAndTheToolsResultCode) {
    testutil::TempDir dir;
    const Movie m = make_movie(dir, "-b", "film.qrf");
    const std::string good = testutil::read_file(m.path);
    const std::string head = good.substr(0, 16);  // 64 x 48: 384-byte frames
    struct Case {
        const char* name;
        std::string bytes;  // written to the movie file, unless args say otherwise
        std::vector<std::string> args;
        int status;
        std::string message;  // a part of the message
    };
    const std::string kFpsMessage = "--fps takes a whole number from 1 to 1000";
    const Case cases[] = {
        {"no such file", "", {dir.file("none.qrf")}, 5, "cannot open"},
        {"a directory", "", {dir.path()}, 5, "cannot read input: " + dir.path() + ": "},
        {"short header", head.substr(0, 10), {}, 8, "shorter than a movie header"},
        {"not a movie", "QRFx" + head.substr(4), {}, 10, "not a movie"},
        {"cut inside a frame", good.substr(0, good.size() - 3), {}, 13, "ends inside frame 24"},
        {"a copy in the first frame",
         head + testutil::from_hex("55 00 10"),
         {},
         14,
         "first frame copies"},
        {"a frame too long",
         head + testutil::from_hex("55 FD 00 55 FD 00 55 10 00"),
         {},
         15,
         "frame 1 is longer than 384 bytes"},
        {"a frame too short",
         head + testutil::from_hex("55 FD 00 55 FF"),
         {},
         16,
         "frame 1 ends after 253 of its 384 bytes"},
        {"unknown option", good, {"--loud"}, 2, "unknown option"},
        {"bad frame rate", good, {"--fps=0"}, 2, kFpsMessage},
        {"frame rate past 1000", good, {"--fps=1001"}, 2, kFpsMessage},
        {"frame rate not a number", good, {"--fps=4x"}, 2, kFpsMessage},
        {"no frame rate after =", good, {"--fps="}, 2, kFpsMessage},
        {"no = after --fps", good, {"--fps"}, 2, kFpsMessage},
        {"two movies", good, {"a.qrf", "b.qrf"}, 4, "one movie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("bad.qrf");
        ASSERT_TRUE(testutil::write_file(file, c.bytes));
        std::vector<std::string> args = c.args;
        if (args.empty() || args[0].starts_with("--")) args.push_back(file);
        const RunResult r = testutil::run_program(PLAY_EXE, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("reviruv-play: ", 0), 0u) << r.err;
        // One message: the fault, and nothing the decoder made of it after.
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    }
    const RunResult help = testutil::run_program(PLAY_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: reviruv-play [--once] [--fps=N] MOVIE.qrf"), std::string::npos);
}

// A movie header of `width` x `height` monochrome pixels.
std::string mono_header(int width, int height) {
    std::string h = testutil::from_hex("51 52 46 74 01 01 04 00");
    for (const int v : {width, height, 0, 0}) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8 & 0xFF);
    }
    return h;
}

// `bytes` as literal codes (the escape byte escaped).
std::string literals(const std::string& bytes) {
    std::string s;
    for (const char c : bytes) s += c == '\x55' ? std::string("\x55\xFE") : std::string(1, c);
    return s;
}

// Text far longer than the player's output buffer, and lines of thousands
// of characters, come out whole and in order; the second frame decodes in
// place over the first (a long stretch copied, the rest written).
TEST(PlayPipe, FramesOfManyLongLinesComeOutWhole) {
    testutil::TempDir dir;
    constexpr int kWidth = 2000, kHeight = 301, kCopied = 24000;
    const std::size_t size = (kWidth + 7) / 8 * kHeight;
    std::string first(size, '\0'), second(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        first[i] = static_cast<char>(i * 37 + i / 250);
        second[i] = static_cast<char>(i * 11 + 0x55);
    }
    std::string movie = mono_header(kWidth, kHeight) + literals(first) + "\x55\xFF";
    for (int n = 0; n < kCopied; n += 1000) movie += testutil::from_hex("55 03 E8");
    second.replace(0, kCopied, first, 0, kCopied);
    movie += literals(second.substr(kCopied)) + "\x55\xFF";
    const std::string file = dir.file("wide.qrf");
    ASSERT_TRUE(testutil::write_file(file, movie));

    const RunResult r = testutil::run_program(PLAY_EXE, {file});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = file + ": 2000x301 monochrome, 10 fps, 75250 bytes a frame\n";
    for (const std::string* f : {&first, &second}) {
        expected += "\n";
        for (const std::string& line : draw(*f, kWidth, kHeight, false)) expected += line + "\n";
    }
    ASSERT_GT(expected.size(), 2u * 256 * 1024);
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);  // (not printed: a megabyte)
}

// ---------------------------------------------------------------------------
// Memory: the frame buffer, and what the movie fills of it.

// The run's peak resident set in KiB under tests/peak.cpp (standard output
// to /dev/null), -1 when it could not be measured; its exit status in *status.
long peak_kib(const std::vector<std::string>& args, int* status) {
    return testutil::peak_kib(REVIRUV_PEAK, PLAY_EXE, args, status);
}

// A header claiming 65535 x 65535 pixels (512 MiB frames) costs only what
// the movie writes before it fails; and a frame of 65535 x 4096 pixels
// (32 MiB), all lit, prints as 400 MB of text, a line at a time, in about
// the frame's memory. (The limit leaves room for AddressSanitizer.)
TEST(PlayMemory, FollowsTheFrameNotTheHeaderOrTheText) {
    testutil::TempDir dir;
    const std::string claim = dir.file("claim.qrf");
    ASSERT_TRUE(testutil::write_file(
        claim, mono_header(65535, 65535) + testutil::from_hex("55 FD 00 55 FD 00 55 FF")));
    std::string lit = mono_header(65535, 4096);
    const std::size_t size = 8192 * 4096;
    for (std::size_t n = 0; n < size; n += 253) {
        const std::size_t k = std::min<std::size_t>(253, size - n);
        lit += k >= 4 ? std::string{'\x55', static_cast<char>(k), '\xFF'} : std::string(k, '\xFF');
    }
    lit += "\x55\xFF";
    const std::string big = dir.file("lit.qrf");
    ASSERT_TRUE(testutil::write_file(big, lit));

    constexpr long kLimitKiB = 128 * 1024;
    const struct {
        std::string file;
        int status;
    } rows[] = {{claim, 16}, {big, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        int status = -1;
        const long peak = peak_kib({"--once", row.file}, &status);
        EXPECT_EQ(status, row.status);
        ASSERT_GT(peak, 0) << "no measure";
        EXPECT_LT(peak, kLimitKiB) << "peak resident set in KiB";
    }
}

// A frame buffer that cannot be had is the tool's out-of-memory code, 11,
// with a message. (AddressSanitizer reserves more address space than any
// limit that would show it.)
TEST(PlayMemory, NoRoomForTheFrameGivesElevenAndAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "under AddressSanitizer";
#endif
#endif
    testutil::TempDir dir;
    const std::string claim = dir.file("claim.qrf");
    ASSERT_TRUE(testutil::write_file(claim, mono_header(65535, 65535) + "\x55\xFF"));
    // 256 MiB of address space: the player fits, a 512 MiB frame does not.
    const RunResult r = testutil::run_program(
        "/bin/sh", {"-c", "ulimit -v 262144 && exec \"$0\" \"$1\"", PLAY_EXE, claim});
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_EQ(r.err, "reviruv-play: " + claim + ": no memory for a frame of 536862720 bytes\n");
    EXPECT_EQ(r.out, "");
}

// A tmux server of this test's own, on its own socket, with a UTF-8 locale.
class Tmux {
  public:
    Tmux() : socket_("reviruv-play-test-" + std::to_string(::getpid())) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"-L", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_program("/usr/bin/env", with_locale(all));
    }
    // Starts `command` in a new 100 x 40 session.
    bool start(const std::string& command) const {
        return run({"new-session", "-d", "-x", "100", "-y", "40", "-e", "LC_ALL=C.UTF-8", command})
                   .status == 0;
    }
    std::vector<std::string> screen() const { return split_lines(run({"capture-pane", "-p"}).out); }
    std::string show(const char* format) const {
        const auto lines = split_lines(run({"display-message", "-p", format}).out);
        return lines.empty() ? "(no pane)" : rstrip(lines[0]);
    }
    void keys(const std::string& k) const { run({"send-keys", k}); }

  private:
    std::string socket_;
    static std::vector<std::string> with_locale(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-u", "TMUX", "LC_ALL=C.UTF-8", "tmux"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// Waits up to 10 s for the screen to satisfy `ok`; returns the last screen.
template <class F>
std::vector<std::string> wait_for(const Tmux& t, F ok) {
    std::vector<std::string> s;
    for (int i = 0; i < 200; ++i) {
        s = t.screen();
        if (!s.empty() && ok(s)) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

// The frame number in the header line, 0 if none.
int shown_frame(const std::vector<std::string>& s) {
    if (s.empty()) return 0;
    const std::size_t at = s[0].find("  frame ");
    return at == std::string::npos ? 0 : std::atoi(s[0].c_str() + at + 8);
}

// The screen's picture lines are the frame's lines, trailing blanks aside.
void expect_frame(const std::vector<std::string>& screen, const std::string& frame) {
    const std::vector<std::string> lines = draw(frame, 64, 48, false);
    ASSERT_GE(screen.size(), lines.size() + 1);
    for (std::size_t y = 0; y < lines.size(); ++y)
        EXPECT_EQ(rstrip(screen[y + 1]), rstrip(lines[y])) << "line " << y;
}

bool have_tmux() {
    return ::access("/usr/bin/tmux", X_OK) == 0;
}

// CI installs tmux: there its absence is a failure, elsewhere a skip.
#define SKIP_WITHOUT_TMUX()                                          \
    do {                                                             \
        if (std::getenv("CI") != nullptr) FAIL() << "no tmux in CI"; \
        GTEST_SKIP() << "no tmux";                                   \
    } while (0)

// The shell line around the player: the terminal's settings before and
// after, and the exit status, into files of the test's directory.
std::string wrapped(const testutil::TempDir& dir, const std::string& args) {
    // The shell catches Ctrl-C (the player gets it as it would from a shell prompt) and goes on.
    return "sh -c 'trap : INT; stty -g > " + dir.file("before") + "; " + PLAY_EXE + " " + args +
           "; echo $? > " + dir.file("status") + "; stty -g > " + dir.file("after") + "; sleep 30'";
}

std::string wait_file(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        if (testutil::file_exists(path)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return rstrip(split_lines(testutil::read_file(path)).at(0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "(none)";
}

TEST(PlayTerminal, ShowsTheFirstFramePausesStepsAndQuits) {
    if (!have_tmux()) SKIP_WITHOUT_TMUX();
    testutil::TempDir dir;
    const Movie m = make_movie(dir, "-b", "film.qrf");
    Tmux t;
    ASSERT_TRUE(t.start(wrapped(dir, "--fps=1 " + m.path)));
    // The header line and the first frame.
    auto s = wait_for(t, [](const auto& s) { return shown_frame(s) >= 1; });
    ASSERT_EQ(shown_frame(s), 1) << s[0];
    EXPECT_EQ(s[0].rfind(m.path + ": 64x48 monochrome, 1 fps  frame 1", 0), 0u) << s[0];
    expect_frame(s, m.frames[0]);
    EXPECT_EQ(t.show("#{alternate_on} #{cursor_flag}"), "1 0");

    // Space pauses: the frame stays on the screen however long we wait.
    t.keys("Space");
    s = wait_for(t, [](const auto& s) { return s[0].find("PAUSED") != std::string::npos; });
    const int paused_at = shown_frame(s);
    ASSERT_GE(paused_at, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto later = t.screen();
    EXPECT_EQ(later, s);
    expect_frame(later, m.frames[static_cast<std::size_t>(paused_at - 1)]);

    // n steps one frame and stays paused.
    t.keys("n");
    s = wait_for(t, [&](const auto& s) { return shown_frame(s) == paused_at + 1; });
    ASSERT_EQ(shown_frame(s), paused_at + 1);
    EXPECT_NE(s[0].find("PAUSED"), std::string::npos);
    expect_frame(s, m.frames[static_cast<std::size_t>(paused_at)]);

    // q quits, with the terminal as it was.
    t.keys("q");
    EXPECT_EQ(wait_file(dir.file("status")), "0");
    EXPECT_EQ(testutil::read_file(dir.file("after")), testutil::read_file(dir.file("before")));
    EXPECT_EQ(t.show("#{alternate_on} #{cursor_flag}"), "0 1");
}

TEST(PlayTerminal, CtrlCRestoresTheTerminal) {
    if (!have_tmux()) SKIP_WITHOUT_TMUX();
    testutil::TempDir dir;
    const Movie m = make_movie(dir, "-s", "film.qrf");
    Tmux t;
    ASSERT_TRUE(t.start(wrapped(dir, m.path)));
    auto s = wait_for(t, [](const auto& s) { return shown_frame(s) >= 2; });
    ASSERT_GE(shown_frame(s), 2);
    EXPECT_NE(s[0].find("semi-graphic, 4 fps"), std::string::npos) << s[0];
    t.keys("C-c");
    EXPECT_EQ(wait_file(dir.file("status")), "130");
    EXPECT_EQ(testutil::read_file(dir.file("after")), testutil::read_file(dir.file("before")));
    EXPECT_EQ(t.show("#{alternate_on} #{cursor_flag}"), "0 1");
}

TEST(PlayTerminal, OnceEndsAfterTheLastFrame) {
    if (!have_tmux()) SKIP_WITHOUT_TMUX();
    testutil::TempDir dir;
    const Movie m = make_movie(dir, "-b", "film.qrf");
    Tmux t;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.start(wrapped(dir, "--once --fps=50 " + m.path)));
    EXPECT_EQ(wait_file(dir.file("status")), "0");
    // 24 frames at 50 a second: about half a second, not the 6 s of the movie's own 4 fps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(testutil::read_file(dir.file("after")), testutil::read_file(dir.file("before")));
}

}  // namespace
