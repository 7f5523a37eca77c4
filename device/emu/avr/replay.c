/* Replays the recorder's log of an emulated Arduino run (harness.cpp) into
 * an SSD1306's memory (page addressing) and prints, for each frame shown,
 *   frame N CRC    the CRC-32 the firmware gave of its decoded frame
 *   shown N CRC    the CRC-32 of the display's 8 x 128 bytes then
 * with N modulo FRAMES, in the form of expect.c. Lines that are not the
 * recorder's (the emulator's own) are skipped; a transfer to another address
 * than 0x3C, past Wire's buffer, with an unknown control byte or to a
 * column past 127 fails (status 1).
 *   replay FRAMES < log */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../crc32.h"

/* Commands that take arguments, and how many. */
static int arguments(unsigned c) {
    switch (c) {
        case 0x81:
        case 0xD5:
        case 0xA8:
        case 0xD3:
        case 0x8D:
        case 0x20:
        case 0xDA:
        case 0xD9:
        case 0xDB:
            return 1;
        case 0x21:
        case 0x22:
            return 2;
        default:
            return 0;
    }
}

int main(int argc, char** argv) {
    static uint8_t ram[8 * 128];
    char line[4096];
    unsigned frames, page = 0, column = 0, skip = 0;
    if (argc != 2 || (frames = (unsigned)atoi(argv[1])) == 0) return 2;
    while (fgets(line, sizeof line, stdin)) {
        char* p = strstr(line, "W ");
        char* f = strstr(line, "F ");
        if (p != NULL) {
            unsigned b[40], n = 0, v, i;
            int used;
            p += 2;
            while (n < 40 && sscanf(p, "%2x%n", &v, &used) == 1) {
                b[n++] = v;
                p += used;
                while (*p == ' ') ++p;
            }
            if (strstr(line, "OVER") || n < 2 || b[0] != 0x3C) return 1;
            /* control bytes: 0x80 / 0xC0 (Co = 1) before one command / data
             * byte, 0x00 / 0x40 (Co = 0) before commands / data to the end */
            for (i = 1; i < n;) {
                const unsigned control = b[i++];
                const unsigned end = control & 0x80u ? (i + 1u < n ? i + 1u : n) : n;
                if ((control & 0x3Fu) != 0 || i >= n) return 1;
                for (; i < end; ++i) {
                    if (control & 0x40u) {
                        if (column > 127) return 1;
                        ram[page * 128 + column++] = (uint8_t)b[i];
                    } else if (skip > 0) {
                        --skip; /* a command's argument */
                    } else if (b[i] >= 0xB0 && b[i] <= 0xB7) {
                        page = b[i] - 0xB0;
                    } else if (b[i] <= 0x0F) {
                        column = (column & 0xF0) | b[i];
                    } else if (b[i] >= 0x10 && b[i] <= 0x1F) {
                        column = (column & 0x0F) | (b[i] - 0x10) << 4;
                    } else {
                        skip = (unsigned)arguments(b[i]);
                    }
                }
            }
        } else if (f != NULL) {
            unsigned nframe;
            char crc[16];
            if (sscanf(f + 2, "%u %8s", &nframe, crc) != 2) return 1;
            printf("frame %u %lu\n", nframe % frames, strtoul(crc, NULL, 16));
            printf("shown %u %lu\n", nframe % frames, (unsigned long)emu_crc32(ram, sizeof ram));
        }
    }
    return 0;
}
