/* What the emulated firmware must print for a movie: the CRC-32 of each
 * frame of `reviruv -d` (read from the standard input) and of the 128 x 64
 * page display that shows it from the top left, by plain per-pixel loops.
 *   expect WIDTH HEIGHT IMAGETYPE < frames.raw
 * (semi-graphic frames, image type 5: 512 bytes, and no display). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crc32.h"

int main(int argc, char** argv) {
    static uint8_t frame[65536], display[1024];
    unsigned w, h, x, y, n = 0;
    size_t size;
    if (argc != 4) return 2;
    w = (unsigned)atoi(argv[1]);
    h = (unsigned)atoi(argv[2]);
    size = (size_t)((w + 7) / 8) * h;
    if (atoi(argv[3]) == 5) {
        size = 512;
        w = h = 1000; /* not shown */
    }
    if (size == 0 || size > sizeof frame) return 2;
    while (fread(frame, 1, size, stdin) == size) {
        printf("frame %u %lu\n", n, (unsigned long)emu_crc32(frame, size));
        if (w >= 1 && w <= 128 && h >= 1 && h <= 64) {
            memset(display, 0, sizeof display);
            for (y = 0; y < h; ++y)
                for (x = 0; x < w; ++x)
                    if (frame[y * ((w + 7) / 8) + x / 8] >> (7 - x % 8) & 1)
                        display[(y / 8) * 128 + x] |= (uint8_t)(1u << (y % 8));
            printf("shown %u %lu\n", n, (unsigned long)emu_crc32(display, sizeof display));
        }
        ++n;
    }
    return 0;
}
