// The uniform way to make a movie smaller: every k-th frame of a BMP stream
// kept and repeated for k frames, so that the frame count stays.
//
//   reviruv_hold K IN.bmps OUT.bmps
//
// Frames are cut by the file size in each BMP header (bytes 2 to 5), as the
// streams of the benchmark have them. Exit status 1 on bad input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: %s K IN.bmps OUT.bmps\n", argv[0]);
        return 1;
    }
    const long k = std::atol(argv[1]);
    std::FILE* in = std::fopen(argv[2], "rb");
    std::FILE* out = std::fopen(argv[3], "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    std::vector<unsigned char> kept;
    std::vector<unsigned char> frame;
    for (long n = 0;; ++n) {
        unsigned char head[6];
        const std::size_t got = std::fread(head, 1, sizeof head, in);
        if (got == 0) break;
        const std::uint32_t size =
            head[2] | head[3] << 8 | head[4] << 16 | std::uint32_t{head[5]} << 24;
        if (got != sizeof head || head[0] != 'B' || head[1] != 'M' || size < sizeof head) {
            std::fprintf(stderr, "frame %ld is no BMP\n", n + 1);
            return 1;
        }
        frame.assign(head, head + sizeof head);
        frame.resize(size);
        if (std::fread(frame.data() + sizeof head, 1, size - sizeof head, in) !=
            size - sizeof head) {
            std::fprintf(stderr, "frame %ld is cut short\n", n + 1);
            return 1;
        }
        if (n % k == 0) kept = frame;
        std::fwrite(kept.data(), 1, kept.size(), out);
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
