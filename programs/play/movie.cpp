#include "play/movie.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace play {

volatile sig_atomic_t g_stop = 0;

std::uint32_t FileFeed::read(void* ctx, std::uint8_t* buf, std::uint32_t max) {
    auto* f = static_cast<FileFeed*>(ctx);
    for (;;) {
        const ssize_t n = ::read(f->fd, buf, max);
        if (n >= 0) return static_cast<std::uint32_t>(n);
        if (errno == EINTR && g_stop == 0) continue;
        if (errno != EINTR) {
            f->error = errno;
            return QRFD_READ_FAILED;
        }
        return 0;  // cut short by a signal that ends the run
    }
}

int Movie::open() {
    source = qrfd_source{FileFeed::read, &feed, buffer, sizeof buffer, 0, 0};
    return qrfd_open_source(&d, &h, &source);
}

bool Movie::restart() {
    if (!seekable || lseek(feed.fd, 0, SEEK_SET) != 0) return false;
    return open() == QRFD_OK;
}

int report(const Movie& m, int r) {
    if (m.feed.error != 0) {
        std::fprintf(stderr, "reviruv-play: cannot read input: %s: %s\n", m.name,
                     std::strerror(m.feed.error));
        return QRFD_READ_ERROR;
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

}  // namespace play
