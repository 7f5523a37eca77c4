/* What the emulated firmware must print for a movie: the CRC-32 of each
 * frame of `reviruv -d` (read from the standard input) and of the 128 x 64
 * page display that shows it (placed.h: centred, semi-graphic frames as
 * dots), by plain per-pixel loops.
 *   expect WIDTH HEIGHT IMAGETYPE < frames.raw */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "crc32.h"
#include "placed.h"

int main(int argc, char** argv) {
    static uint8_t frame[65536], px[128 * 64], display[1024];
    unsigned w, h, type, n = 0;
    size_t size;
    if (argc != 4) return 2;
    w = (unsigned)atoi(argv[1]);
    h = (unsigned)atoi(argv[2]);
    type = (unsigned)atoi(argv[3]);
    size = type == 5 ? 512 : (size_t)((w + 7) / 8) * h;
    if (size == 0 || size > sizeof frame) return 2;
    while (fread(frame, 1, size, stdin) == size) {
        printf("frame %u %lu\n", n, (unsigned long)emu_crc32(frame, size));
        if (placed_pixels(frame, w, h, type, 128, 64, px)) {
            placed_pages(px, 128, 64, display);
            printf("shown %u %lu\n", n, (unsigned long)emu_crc32(display, sizeof display));
        }
        ++n;
    }
    return 0;
}
