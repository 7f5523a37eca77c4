// reviruv-play: plays a reviruv movie in a terminal, as an example of the
// firmware decoder (device/qrf_device.h), which does all of the decoding.
//
// On a terminal: a one-line header display, then the frames at the movie's
// frame rate (10 a second when the header gives none), again and again
// unless --once. Monochrome frames are drawn with half blocks, two pixel rows
// a character; semi-graphic frames with braille, one 2 x 3 cell a character.
// Only the character rows that a frame changed are redrawn, found from the
// decoder's changed ranges. Keys: space or p pauses and resumes, n or .
// steps a frame (and pauses), q or Escape quits. The terminal is restored on
// every way out, Ctrl-C included.
//
// To a pipe or a file: the header line, then every frame once, each after a
// blank line, in the same glyphs, with no pacing and no escape sequences.
//
// Exit status: 0, or the code of what went wrong, as reviruv itself gives it
// (5 the movie cannot be opened or read, 8 its header is short, 10 it is not a
// movie, 11 no memory for a frame, 13 to 16 a damaged frame; 2 a bad option);
// 130 after Ctrl-C. Output goes through a fixed buffer and the frame buffer is
// zeroed memory, so memory stays the size of one frame, however large.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "play/movie.h"
#include "play/terminal.h"
#include "play/text.h"
#include "reviruv/result.h"

using namespace reviruv;

using namespace play;

namespace {

void usage(std::FILE* out) {
    std::fputs(
        "Usage: reviruv-play [--once] [--fps=N] MOVIE.qrf\n"
        "Plays a reviruv movie in the terminal (MOVIE.qrf, or - for the standard input).\n"
        "  --once    play the movie once, then exit (default: again and again)\n"
        "  --fps=N   N frames a second (1 to 1000) instead of the movie's own rate\n"
        "  --help    show this text\n"
        "Keys: space or p pause/resume, n or . next frame, q or Esc quit.\n"
        "To a pipe or a file it prints every frame once, each after a blank line.\n",
        out);
}

bool parse_fps(const char* s, unsigned* fps) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 1 || v > 1000) return false;
    *fps = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool once = false;
    unsigned fps = 0;
    const char* file = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--help") {
            usage(stdout);
            return 0;
        } else if (options && a == "--once") {
            once = true;
        } else if (options && (a == "--fps" || a.starts_with("--fps="))) {
            if (a == "--fps" || !parse_fps(argv[i] + 6, &fps)) {
                std::fprintf(stderr, "reviruv-play: --fps takes a whole number from 1 to 1000\n");
                return R_OPTION_UNKNOW;
            }
        } else if (options && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "reviruv-play: unknown option %s (see --help)\n", argv[i]);
            return R_OPTION_UNKNOW;
        } else if (file != nullptr) {
            std::fprintf(stderr, "reviruv-play: one movie at a time (see --help)\n");
            return R_OPTION_TOOMUCHFILES;
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) {
        usage(stderr);
        return R_OPTION_UNKNOW;
    }

    Movie m;
    const bool from_stdin = std::string_view(file) == "-";
    m.name = from_stdin ? "stdin" : file;
    m.feed.fd = from_stdin ? STDIN_FILENO : ::open(file, O_RDONLY | O_CLOEXEC);
    if (m.feed.fd < 0) {
        std::fprintf(stderr, "reviruv-play: cannot open %s: %s\n", file, std::strerror(errno));
        return R_OPEN_INPUT;
    }
    m.seekable = lseek(m.feed.fd, 0, SEEK_CUR) == 0;
    int r = m.open();
    if (r != QRFD_OK) return report(m, r);
    if (fps == 0) fps = m.h.fps != 0 ? m.h.fps : 10;

    const Frame fb(m.h.frame_size);
    if (fb.data == nullptr) {
        std::fprintf(stderr, "reviruv-play: %s: no memory for a frame of %lu bytes\n", m.name,
                     static_cast<unsigned long>(m.h.frame_size));
        return QRFD_NO_ROOM;
    }

    static Output out(STDOUT_FILENO);  // 256 KiB: not on the stack
    if (!isatty(STDOUT_FILENO)) return print_all(m, fb, fps, out);

    // Keys from the terminal: the standard input, or the terminal itself
    // when the movie comes through the standard input.
    int key_fd = -1;
    if (!from_stdin && isatty(STDIN_FILENO))
        key_fd = STDIN_FILENO;
    else
        key_fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);

    catch_signals();
    r = play_terminal(m, fb, fps, once, key_fd, out);
    if (r == kInterrupted) {
        std::fprintf(stderr, "reviruv-play: interrupted\n");
        return r;
    }
    return report(m, r);
}
