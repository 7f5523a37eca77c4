// The movie of reviruv-play: a file (or the standard input) read through
// the firmware decoder's callback source, what to say when it fails, and
// the frame buffer.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdlib>

#include "qrf_device.h"

namespace play {

// A signal asked the run to end (set by the terminal loop's handlers).
extern volatile sig_atomic_t g_stop;

// The file behind the read callback; `error` the errno of a failed read.
struct FileFeed {
    int fd = -1;
    int error = 0;
    // A qrfd_read_fn: QRFD_READ_FAILED when the read fails.
    static std::uint32_t read(void* ctx, std::uint8_t* buf, std::uint32_t max);
};

struct Movie {
    const char* name = "";
    FileFeed feed;
    std::uint8_t buffer[64 * 1024];
    qrfd_source source{};
    qrfd d{};
    qrfd_header h{};
    bool seekable = false;

    // Reads the header through the decoder; its result.
    int open();
    // Back to the first frame: the only place a movie can start from.
    bool restart();
};

// Says what went wrong and returns the exit status: r, the decoder's result
// (the tool's code for the same failure). A read that failed is the whole
// story: what the decoder made of the bytes before it is not told.
int report(const Movie& m, int r);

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

}  // namespace play
