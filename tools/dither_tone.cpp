// Writes lib/convert/dither_tone.inc: the tone curve of the diffusion's default
// tuning (dither_tone_curve), as the initialiser of dither_default_tone.
//
//   dither_tone > lib/convert/dither_tone.inc
//
// Run it again after changing dither_default_tuning() or the diffusion; the
// dither tests fail while the committed table and the curve differ.
#include <cstdio>

#include "convert/dither.h"

using namespace reviruv;

int main() {
    std::uint8_t tone[256];
    dither_tone_curve(dither_default_tuning(), tone);
    std::printf("// Made by tools/dither_tone.cpp; do not edit.\n");
    for (int v = 0; v < 256; ++v) std::printf("%3d,%s", tone[v], v % 16 == 15 ? "\n" : " ");
    return 0;
}
