// Host speed of the firmware decoder (qrf_device.h) against the tool's own
// decoder on whole movies held in memory, both decoding every frame in place:
//   device_bench [MOVIE.qrf ...]
// For each movie, and for a synthetic one of literal bytes only: frames, frame size, and the
// decoded megabytes a second of each decoder (best of several timed passes), and their ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "qrf_device.h"
#include "reviruv/movie.h"

using namespace reviruv;

namespace {

using Clock = std::chrono::steady_clock;

// Decodes the whole movie once with the library's movie reader; returns the
// frames, the last one left in `last`.
int tool_pass(const std::vector<std::uint8_t>& movie, std::vector<std::uint8_t>& last) {
    ByteReader in(std::span<const std::uint8_t>(movie.data(), movie.size()));
    MovieReader reader(in);
    if (reader.open() != R_NOERR || reader.start() != R_NOERR) return -1;
    for (;;) {
        const RESULT r = reader.next();
        if (r == R_NOERR) continue;
        if (r != R_END_OF_INPUT) return -1;
        const Monochrome& f = reader.frame();
        last.assign(f.data.get(), f.data.get() + f.size);
        return reader.frames();
    }
}

struct Count {
    std::uint32_t ranges = 0;
    static void add(void* ctx, std::uint32_t, std::uint32_t) { ++static_cast<Count*>(ctx)->ranges; }
};

// The same with qrf_device.h, reporting the changed ranges (counted).
int device_pass(const std::vector<std::uint8_t>& movie, std::vector<std::uint8_t>& fb,
                Count* count) {
    qrfd d;
    qrfd_header h;
    if (qrfd_open(&d, &h, movie.data(), static_cast<std::uint32_t>(movie.size())) != QRFD_OK)
        return -1;
    int frames = 0;
    for (;; ++frames) {
        const int r =
            qrfd_decode(&d, fb.data(), static_cast<std::uint32_t>(fb.size()), Count::add, count);
        if (r != QRFD_OK) return r == QRFD_END ? frames : -1;
    }
}

// Best seconds of one pass over at least ~0.3 s of passes.
template <class F>
double best_seconds(F pass) {
    double best = 1e30, total = 0;
    for (int i = 0; i < 1000 && (i < 5 || total < 0.3); ++i) {
        const auto t0 = Clock::now();
        pass();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        total += s;
        if (s < best) best = s;
    }
    return best;
}

// The worst case for both decoders: 1000 frames of 1024 random bytes, all
// literal (0x55 as its escaped form).
std::vector<std::uint8_t> literal_movie() {
    std::vector<std::uint8_t> m = {'Q', 'R', 'F', 't', 1, 1, 4, 0, 128, 0, 64, 0, 0, 0, 0, 0};
    std::uint32_t x = 12345;
    for (int f = 0; f < 1000; ++f) {
        for (int i = 0; i < 1024; ++i) {
            x = x * 1103515245u + 12345u;
            const auto b = static_cast<std::uint8_t>(x >> 23);
            m.push_back(b);
            if (b == 0x55) m.push_back(0xFE);
        }
        m.push_back(0x55);
        m.push_back(0xFF);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-28s %7s %7s %9s %12s %12s %7s\n", "movie", "frames", "frame", "movie",
                "tool MB/s", "device MB/s", "ratio");
    for (int i = 1; i <= argc; ++i) {
        std::vector<std::uint8_t> movie;
        const char* name = "literals-128x64 (synthetic)";
        if (i < argc) {
            std::ifstream f(argv[i], std::ios::binary);
            movie.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            name = argv[i];
            for (const char* p = argv[i]; *p; ++p)
                if (*p == '/') name = p + 1;
        } else {
            movie = literal_movie();
        }
        qrfd_header h;
        if (qrfd_parse_header(&h, movie.data(), static_cast<std::uint32_t>(movie.size())) !=
            QRFD_OK) {
            std::fprintf(stderr, "%s: not a movie\n", name);
            return 1;
        }
        std::vector<std::uint8_t> a(h.frame_size), b(h.frame_size);
        Count count;
        const int frames = tool_pass(movie, a);
        if (frames < 0 || device_pass(movie, b, &count) != frames || a != b) {
            std::fprintf(stderr, "%s: the decoders disagree or the movie is damaged\n", name);
            return 1;
        }
        const double t = best_seconds([&] { tool_pass(movie, a); });
        const double d = best_seconds([&] { device_pass(movie, b, &count); });
        const double mb = static_cast<double>(frames) * h.frame_size / 1e6;
        std::printf("%-28s %7d %7u %9zu %12.0f %12.0f %6.2fx\n", name, frames, h.frame_size,
                    movie.size(), mb / t, mb / d, d / t);
    }
    return 0;
}
