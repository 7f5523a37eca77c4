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
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "qrf_device.h"

namespace {

// Result codes, as the reviruv command line numbers them.
constexpr int kOptionUnknown = 2;
constexpr int kTooManyFiles = 4;
constexpr int kOpenInput = 5;
constexpr int kMalloc = 11;
constexpr int kInterrupted = 130;

volatile sig_atomic_t g_stop = 0;     // a signal asked us to end
volatile sig_atomic_t g_resized = 0;  // the terminal changed size

extern "C" void on_stop(int sig) {
    g_stop = sig;
}
extern "C" void on_resize(int) {
    g_resized = 1;
}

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

// ---------------------------------------------------------------------------
// Output and glyphs.

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The standard output through a fixed buffer: nothing is allocated however
// large the frames, and the buffer goes out whenever a line might not fit.
// After a failed write (the reader went away) the rest is dropped.
class Output {
  public:
    // Room for the longest line: 65535 columns of 3-byte glyphs.
    static constexpr std::size_t kSize = 256 * 1024;

    bool ok() const { return ok_; }
    // Writes out what is held; false once a write failed.
    bool flush() {
        if (ok_ && len_ > 0) ok_ = write_all(STDOUT_FILENO, std::string_view(buf_, len_));
        len_ = 0;
        return ok_;
    }
    // Makes room for `n` more bytes (n <= kSize) and returns where they go.
    char* room(std::size_t n) {
        if (kSize - len_ < n) flush();
        return buf_ + len_;
    }
    // The bytes up to `end` (from room()) are written.
    void commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_); }
    void put(std::string_view s) {
        while (!s.empty()) {
            const std::size_t n = std::min(s.size(), kSize);
            char* at = room(n);
            std::memcpy(at, s.data(), n);
            commit(at + n);
            s.remove_prefix(n);
        }
    }
    void put(char c) {
        char* at = room(1);
        *at = c;
        commit(at + 1);
    }

  private:
    char buf_[kSize];
    std::size_t len_ = 0;
    bool ok_ = true;
};

// A code point below 0x10000 as UTF-8 at `at`; returns the end.
char* put_utf8(char* at, unsigned cp) {
    if (cp < 0x80) {
        *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<char>(0xC0 | cp >> 6);
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<char>(0xE0 | cp >> 12);
        *at++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return at;
}

// How a frame shows as text: columns and lines of characters.
struct Layout {
    bool semi = false;
    std::uint32_t width = 0, height = 0;  // pixels (monochrome) or cells used (semi-graphic)
    std::uint32_t row_bytes = 0;
    std::uint32_t columns = 0, lines = 0;
};

Layout layout_of(const qrfd_header& h) {
    Layout l;
    l.semi = h.imagetype == QRFD_SEMI_TYPE;
    l.row_bytes = qrfd_row_bytes(&h);
    if (l.semi) {
        // The cells the picture covers; the whole grid when it claims more or nothing.
        l.columns = h.width == 0 || h.width > 64 ? 32 : (h.width + 1u) / 2;
        l.lines = h.height == 0 || h.height > 48 ? 16 : (h.height + 2u) / 3;
    } else {
        l.width = h.width;
        l.height = h.height;
        l.columns = h.width;
        l.lines = (h.height + 1u) / 2;
    }
    return l;
}

// Character line `line` of the frame, at most `columns` characters, into
// the output in one piece.
void render_line(const Layout& l, const std::uint8_t* fb, std::uint32_t line, std::uint32_t columns,
                 Output& out) {
    if (columns > l.columns) columns = l.columns;
    if (columns > 65535) columns = 65535;  // a terminal's width: at most 65535 too
    char* at = out.room(3 * static_cast<std::size_t>(columns));
    if (l.semi) {
        // Cell bits 5 4 / 3 2 / 1 0 to braille dots 1 4 / 2 5 / 3 6.
        static const unsigned kDot[6] = {0x20, 0x04, 0x10, 0x02, 0x08, 0x01};
        const std::uint8_t* row = fb + line * 32u;
        for (std::uint32_t x = 0; x < columns; ++x) {
            unsigned dots = 0;
            for (unsigned bit = 0; bit < 6; ++bit)
                if (row[x] >> bit & 1u) dots |= kDot[bit];
            if (dots == 0)
                *at++ = ' ';
            else
                at = put_utf8(at, 0x2800 + dots);
        }
        out.commit(at);
        return;
    }
    const std::uint32_t y = line * 2;
    const std::uint8_t* top = fb + static_cast<std::size_t>(y) * l.row_bytes;
    const std::uint8_t* bottom = y + 1 < l.height ? top + l.row_bytes : nullptr;
    for (std::uint32_t x = 0; x < columns; ++x) {
        const unsigned mask = 0x80u >> (x & 7u);
        const bool t = (top[x >> 3] & mask) != 0;
        const bool b = bottom != nullptr && (bottom[x >> 3] & mask) != 0;
        if (t && b)
            at = put_utf8(at, 0x2588);  // full block
        else if (t)
            at = put_utf8(at, 0x2580);  // upper half
        else if (b)
            at = put_utf8(at, 0x2584);  // lower half
        else
            *at++ = ' ';
    }
    out.commit(at);
}

// The movie's name, size, kind and rate; `bytes` adds the frame size.
struct HeaderLine {
    char text[200];
    std::size_t size;
};
HeaderLine header_line(const char* name, const qrfd_header& h, unsigned fps, bool bytes) {
    const char* kind = h.imagetype == QRFD_SEMI_TYPE ? "semi-graphic" : "monochrome";
    HeaderLine line{};
    int n = std::snprintf(line.text, sizeof line.text, "%.60s: %ux%u %s, %u fps", name, h.width,
                          h.height, kind, fps);
    if (bytes && n > 0)
        n += std::snprintf(line.text + n, sizeof line.text - static_cast<std::size_t>(n),
                           ", %lu bytes a frame", static_cast<unsigned long>(h.frame_size));
    line.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line.text - 1) : 0;
    return line;
}

// ---------------------------------------------------------------------------
// The movie, read through the decoder's callback source.

struct FileFeed {
    int fd = -1;
    int error = 0;
    static std::uint32_t read(void* ctx, std::uint8_t* buf, std::uint32_t max) {
        auto* f = static_cast<FileFeed*>(ctx);
        for (;;) {
            const ssize_t n = ::read(f->fd, buf, max);
            if (n >= 0) return static_cast<std::uint32_t>(n);
            if (errno == EINTR && g_stop == 0) continue;
            if (errno != EINTR) f->error = errno;
            return 0;
        }
    }
};

struct Movie {
    const char* name = "";
    FileFeed feed;
    std::uint8_t buffer[64 * 1024];
    qrfd_source source{};
    qrfd d{};
    qrfd_header h{};
    bool seekable = false;

    int open() {
        source = qrfd_source{FileFeed::read, &feed, buffer, sizeof buffer, 0, 0};
        return qrfd_open_source(&d, &h, &source);
    }
    // Back to the first frame: the only place a movie can start from.
    bool restart() {
        if (!seekable || lseek(feed.fd, 0, SEEK_SET) != 0) return false;
        return open() == QRFD_OK;
    }
};

// Says what went wrong and returns the exit status. A read that failed is
// the whole story: what the decoder made of the bytes before it is not told.
int report(const Movie& m, int r) {
    if (m.feed.error != 0) {
        std::fprintf(stderr, "reviruv-play: cannot read input: %s: %s\n", m.name,
                     std::strerror(m.feed.error));
        return kOpenInput;
    }
    const unsigned long at = qrfd_source_offset(&m.d, &m.source);
    const unsigned long frame = m.d.frames + 1;
    switch (r) {
        case QRFD_READ_HEADER:
            std::fprintf(stderr, "reviruv-play: %s: not a movie: shorter than a movie header\n",
                         m.name);
            break;
        case QRFD_MISMATCH_HEADER:
            std::fprintf(stderr, "reviruv-play: %s: not a movie (no QRFt header)\n", m.name);
            break;
        case QRFD_EOF:
            std::fprintf(stderr,
                         "reviruv-play: %s: the movie ends inside frame %lu, after %lu of its %lu "
                         "bytes (byte %lu of the file)\n",
                         m.name, frame, static_cast<unsigned long>(m.d.pos),
                         static_cast<unsigned long>(m.h.frame_size), at);
            break;
        case QRFD_FRAME:
            std::fprintf(stderr,
                         "reviruv-play: %s: the first frame copies from a frame before it "
                         "(byte %lu of the file)\n",
                         m.name, at);
            break;
        case QRFD_SIZE_OVER:
            std::fprintf(stderr,
                         "reviruv-play: %s: frame %lu is longer than %lu bytes (byte %lu of the "
                         "file)\n",
                         m.name, frame, static_cast<unsigned long>(m.h.frame_size), at);
            break;
        case QRFD_SIZE_SHORT:
            std::fprintf(stderr,
                         "reviruv-play: %s: frame %lu ends after %lu of its %lu bytes (byte %lu "
                         "of the file)\n",
                         m.name, frame, static_cast<unsigned long>(m.d.pos),
                         static_cast<unsigned long>(m.h.frame_size), at);
            break;
        default:
            break;
    }
    return r;
}

// The frame buffer, zeroed by calloc: its pages cost memory only once a
// frame writes them, so a frame that the header claims and the movie never
// fills costs nothing. Empty (null) when the memory cannot be had.
struct Frame {
    explicit Frame(std::uint32_t bytes)
        : data(static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1))), size(bytes) {}
    ~Frame() { std::free(data); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::uint8_t* const data;
    const std::uint32_t size;
};

// ---------------------------------------------------------------------------
// To a pipe: every frame once.

int print_all(Movie& m, const Frame& fb, unsigned fps, Output& out) {
    const Layout l = layout_of(m.h);
    const HeaderLine head = header_line(m.name, m.h, fps, true);
    out.put(std::string_view(head.text, head.size));
    out.put('\n');
    for (;;) {
        const int r = qrfd_decode_source(&m.d, &m.source, fb.data, fb.size, nullptr, nullptr);
        if (r == QRFD_END) break;
        if (r != QRFD_OK) {
            out.flush();
            return report(m, r);
        }
        out.put('\n');
        for (std::uint32_t line = 0; line < l.lines; ++line) {
            render_line(l, fb.data, line, l.columns, out);
            out.put('\n');
            if (!out.ok()) return 0;  // the reader went away
        }
    }
    out.flush();
    return m.feed.error != 0 ? report(m, QRFD_EOF) : 0;
}

// ---------------------------------------------------------------------------
// On a terminal.

// Raw keys and the alternate screen for the life of the object.
class Terminal {
  public:
    explicit Terminal(int key_fd) : key_fd_(key_fd) {
        if (key_fd_ >= 0 && tcgetattr(key_fd_, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            have_saved_ = tcsetattr(key_fd_, TCSANOW, &raw) == 0;
        }
        write_all(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
    }
    ~Terminal() {
        write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?1049l");
        if (have_saved_) tcsetattr(key_fd_, TCSANOW, &saved_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

  private:
    int key_fd_;
    termios saved_{};
    bool have_saved_ = false;
};

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Screen {
    std::uint32_t cols = 80, rows = 24;
    void measure() {
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
    }
};

int play(Movie& m, const Frame& fb, unsigned fps, bool once, int key_fd, Output& out) {
    const Layout l = layout_of(m.h);
    const HeaderLine head = header_line(m.name, m.h, fps, false);
    // A bit for each pixel row of the frame, at most 65535 of them.
    std::uint8_t row_bits[65536 / 8] = {};
    qrfd_rowset rows{row_bits, l.row_bytes, 0, 0};
    Screen screen;
    screen.measure();
    Terminal term(key_fd);

    bool paused = false, step = false, full = true;
    unsigned long shown = 0;  // frames shown since the start of this pass
    const double period = 1.0 / fps;
    double due = now_seconds();
    for (;;) {
        if (g_stop != 0) return kInterrupted;
        if (g_resized != 0) {
            g_resized = 0;
            screen.measure();
            full = true;
            out.put("\x1b[2J");
        }
        const bool advance = (!paused || step) && now_seconds() >= due;
        if (advance) {
            step = false;
            std::memset(row_bits, 0, sizeof row_bits);
            int r = qrfd_decode_source(&m.d, &m.source, fb.data, fb.size, qrfd_rows_changed, &rows);
            if (r == QRFD_END && g_stop == 0) {
                if (once || !m.restart()) return m.feed.error != 0 ? QRFD_EOF : 0;
                shown = 0;
                std::memset(row_bits, 0, sizeof row_bits);
                r = qrfd_decode_source(&m.d, &m.source, fb.data, fb.size, qrfd_rows_changed, &rows);
                if (r == QRFD_END) return 0;  // a movie of no frames
            }
            if (g_stop != 0) return kInterrupted;  // a read cut short by Ctrl-C
            if (r != QRFD_OK) return r;            // reported once the terminal is back
            ++shown;
            due += period;
            const double t = now_seconds();
            if (due < t - period) due = t;  // fell behind (a slow terminal): no burst to catch up
        }
        if (advance || full) {
            // The header line, then the character lines that changed.
            char status[96];
            const int n = std::snprintf(status, sizeof status,
                                        "  frame %lu%s  space: pause  n: step  q: quit", shown,
                                        paused ? "  PAUSED" : "");
            // ASCII: a byte a column.
            const std::size_t head_cols = std::min<std::size_t>(head.size, screen.cols);
            const std::size_t status_cols = std::min<std::size_t>(
                n > 0 ? static_cast<std::size_t>(n) : 0, screen.cols - head_cols);
            out.put("\x1b[H\x1b[1m");
            out.put(std::string_view(head.text, head_cols));
            out.put(std::string_view(status, status_cols));
            out.put("\x1b[0m\x1b[K");
            const std::uint32_t lines = std::min<std::uint32_t>(l.lines, screen.rows - 1);
            for (std::uint32_t y = 0; y < lines; ++y) {
                const std::uint32_t r0 = l.semi ? y : 2 * y;
                const std::uint32_t r1 = l.semi ? y : 2 * y + 1;
                const bool changed = (row_bits[r0 >> 3] >> (r0 & 7) & 1) != 0 ||
                                     (r1 < qrfd_rows(&m.h) && (row_bits[r1 >> 3] >> (r1 & 7) & 1));
                if (!full && !changed) continue;
                char move[24];
                const int k = std::snprintf(move, sizeof move, "\x1b[%lu;1H",
                                            static_cast<unsigned long>(y) + 2);
                out.put(std::string_view(move, k > 0 ? static_cast<std::size_t>(k) : 0));
                render_line(l, fb.data, y, screen.cols, out);
                out.put("\x1b[K");
            }
            full = false;
            out.flush();
        }
        // Wait for a key until the next frame is due (without end when paused).
        int timeout = -1;
        if (!paused || step) {
            const double wait = due - now_seconds();
            timeout = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
        }
        pollfd p{key_fd, POLLIN, 0};
        const int ready = poll(&p, key_fd >= 0 ? 1 : 0, timeout);
        if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
        char keys[32];
        const ssize_t n = ::read(key_fd, keys, sizeof keys);
        if (n <= 0) {
            key_fd = -1;  // no keyboard after all: play on
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char k = keys[i];
            if (k == 'q' || k == 'Q' || (k == 0x1b && n == 1)) return 0;
            if (k == ' ' || k == 'p' || k == 'P') {
                paused = !paused;
                due = now_seconds();
                full = true;  // the status shows it
            } else if (k == 'n' || k == 'N' || k == '.') {
                paused = true;
                step = true;
                due = now_seconds();
            }
        }
    }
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
                return kOptionUnknown;
            }
        } else if (options && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "reviruv-play: unknown option %s (see --help)\n", argv[i]);
            return kOptionUnknown;
        } else if (file != nullptr) {
            std::fprintf(stderr, "reviruv-play: one movie at a time (see --help)\n");
            return kTooManyFiles;
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) {
        usage(stderr);
        return kOptionUnknown;
    }

    Movie m;
    const bool from_stdin = std::string_view(file) == "-";
    m.name = from_stdin ? "stdin" : file;
    m.feed.fd = from_stdin ? STDIN_FILENO : ::open(file, O_RDONLY | O_CLOEXEC);
    if (m.feed.fd < 0) {
        std::fprintf(stderr, "reviruv-play: cannot open %s: %s\n", file, std::strerror(errno));
        return kOpenInput;
    }
    m.seekable = lseek(m.feed.fd, 0, SEEK_CUR) == 0;
    int r = m.open();
    if (r != QRFD_OK) return report(m, r);
    if (fps == 0) fps = m.h.fps != 0 ? m.h.fps : 10;

    const Frame fb(m.h.frame_size);
    if (fb.data == nullptr) {
        std::fprintf(stderr, "reviruv-play: %s: no memory for a frame of %lu bytes\n", m.name,
                     static_cast<unsigned long>(m.h.frame_size));
        return kMalloc;
    }

    static Output out;  // 256 KiB: not on the stack
    if (!isatty(STDOUT_FILENO)) return print_all(m, fb, fps, out);

    // Keys from the terminal: the standard input, or the terminal itself
    // when the movie comes through the standard input.
    int key_fd = -1;
    if (!from_stdin && isatty(STDIN_FILENO))
        key_fd = STDIN_FILENO;
    else
        key_fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_resize;
    sigaction(SIGWINCH, &sa, nullptr);
    r = play(m, fb, fps, once, key_fd, out);
    if (r == kInterrupted) {
        std::fprintf(stderr, "reviruv-play: interrupted\n");
        return r;
    }
    return report(m, r);
}
