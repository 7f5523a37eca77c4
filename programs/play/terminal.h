// The two ways reviruv-play shows a movie: on a terminal (paced, keys,
// only the changed lines redrawn, the terminal restored on every way out),
// and to a pipe or a file (every frame once, no escape sequences).
#pragma once

#include "play/movie.h"
#include "play/text.h"

namespace play {

// Exit status after Ctrl-C and the like, as shells give it.
inline constexpr int kInterrupted = 130;

// The terminal changed size (set by the SIGWINCH handler).
extern volatile sig_atomic_t g_resized;

// Installs the handlers of SIGINT, SIGTERM, SIGHUP (g_stop) and SIGWINCH.
void catch_signals();

// Every frame once into out, each after a blank line, after the header
// line; returns 0 or report()'s status.
int print_all(Movie& m, const Frame& fb, unsigned fps, Output& out);

// Plays on the terminal (keys from key_fd, -1 for none) at fps frames a
// second, again and again unless `once`; returns 0, kInterrupted, or the
// decoder's result (reported once the terminal is back).
int play_terminal(Movie& m, const Frame& fb, unsigned fps, bool once, int key_fd, Output& out);

}  // namespace play
