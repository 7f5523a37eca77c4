#include "play/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace play {

volatile sig_atomic_t g_resized = 0;

namespace {

extern "C" void on_stop(int sig) {
    g_stop = sig;
}
extern "C" void on_resize(int) {
    g_resized = 1;
}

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

}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_resize;
    sigaction(SIGWINCH, &sa, nullptr);
}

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
    return 0;
}

int play_terminal(Movie& m, const Frame& fb, unsigned fps, bool once, int key_fd, Output& out) {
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
                if (once || !m.restart()) return 0;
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

}  // namespace play
