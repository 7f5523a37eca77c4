// Writes lib/convert/dither_tone.inc: the tone curve of the diffusion's default
// tuning (dither_tone_curve), as the initialiser of dither_default_tone; with
// `picture`, lib/convert/dither_picture_tone.inc, that of dither_picture_tuning().
//
//   dither_tone > lib/convert/dither_tone.inc
//   dither_tone picture > lib/convert/dither_picture_tone.inc
//
// Run it again after changing either tuning or the diffusion; the dither
// tests fail while a committed table and its curve differ.
#include <cstdio>
#include <cstring>

#include "convert/dither.h"

using namespace reviruv;

int main(int argc, char** argv) {
    const bool picture = argc > 1 && std::strcmp(argv[1], "picture") == 0;
    std::uint8_t tone[256];
    dither_tone_curve(picture ? dither_picture_tuning() : dither_default_tuning(), tone);
    std::printf("// Made by tools/dither_tone.cpp; do not edit.\n");
    for (int v = 0; v < 256; ++v) std::printf("%3d,%s", tone[v], v % 16 == 15 ? "\n" : " ");
    return 0;
}
