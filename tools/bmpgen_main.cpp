// bmpgen WIDTH HEIGHT FRAMES SEED [OUTFILE]: writes FRAMES synthetic 24-bit BMP
// files back to back, to OUTFILE (replaced whole, once complete) or to the
// standard output.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bmpgen.h"
#include "file/file.h"
#include "file/replace.h"
#include "io/write.h"

using namespace reviruv;

namespace {

int usage(const char* prg) {
    std::fprintf(stderr,
                 "usage: %s WIDTH HEIGHT FRAMES SEED [OUTFILE]\n"
                 "  writes FRAMES synthetic 24-bit BMP frames of WIDTH x HEIGHT pixels\n"
                 "  (1 to 65536 each), back to back, made from SEED (0 to 2^64-1),\n"
                 "  to OUTFILE or to the standard output\n",
                 prg);
    return 2;
}

// A whole decimal argument in [lo, hi]; false for anything else.
bool parse_number(const char* text, std::uint64_t lo, std::uint64_t hi, std::uint64_t* value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* prg = argc > 0 ? argv[0] : "bmpgen";
    if (argc != 5 && argc != 6) return usage(prg);
    std::uint64_t width = 0, height = 0, frames = 0, seed = 0;
    if (!parse_number(argv[1], 1, 65536, &width) || !parse_number(argv[2], 1, 65536, &height) ||
        !parse_number(argv[3], 0, 1000000, &frames) ||
        !parse_number(argv[4], 0, UINT64_MAX, &seed)) {
        return usage(prg);
    }
    if (width * height * 3 > (std::uint64_t{1} << 31)) {
        std::fprintf(stderr, "%s: a frame of %llux%llu is too large\n", prg,
                     static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(height));
        return 2;
    }

    // A named file is replaced whole once every frame is in it, as reviruv replaces its output.
    const char* name = argc == 6 ? argv[5] : "stdout";
    io::Replacement replacement;
    io::File out = argc == 6 ? replacement.open(argv[5]) : io::File(stdout);
    if (!out) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", prg, name, std::strerror(errno));
        return 1;
    }
    bmpgen::MovieGenerator generator(static_cast<std::int32_t>(width),
                                     static_cast<std::int32_t>(height), seed);
    bool ok = true;
    for (std::uint64_t i = 0; i < frames && ok; ++i) {
        const std::vector<std::uint8_t> bmp = bmpgen::encode_bmp(generator.next());
        ok = write_all(out.get(), bmp);
    }
    if (!out.close()) ok = false;
    if (ok && !replacement.commit()) ok = false;
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", prg, name, std::strerror(errno));
        return 1;
    }
    return 0;
}
