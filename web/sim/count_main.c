/* web-bus-count: the host's count of the bus bytes a frame of the
 * firmware's player (count.c), for the browser test.
 *   web-bus-count BUILD FRAMES MOVIE     BUILD: avr, arm or copy
 * prints one line a frame played, its bus bytes, and "result R" at the end
 * (0: every frame played). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "count.h"

int main(int argc, char** argv) {
    static uint8_t movie[1 << 24];
    static uint32_t bytes[1 << 16];
    FILE* f;
    size_t len;
    long frames;
    uint32_t k, counted = 0;
    int r;
    if (argc != 4 || (frames = atol(argv[2])) <= 0 ||
        frames > (long)(sizeof bytes / sizeof bytes[0])) {
        fprintf(stderr, "usage: web-bus-count avr|arm|copy FRAMES MOVIE\n");
        return 2;
    }
    if ((f = fopen(argv[3], "rb")) == NULL) {
        perror(argv[3]);
        return 2;
    }
    len = fread(movie, 1, sizeof movie, f);
    fclose(f);
    if (strcmp(argv[1], "avr") == 0)
        r = sim_avr_count(movie, (uint32_t)len, (uint32_t)frames, bytes, &counted);
    else if (strcmp(argv[1], "arm") == 0)
        r = sim_arm_count(movie, (uint32_t)len, (uint32_t)frames, bytes, &counted);
    else if (strcmp(argv[1], "copy") == 0)
        r = sim_copy_count(movie, (uint32_t)len, (uint32_t)frames, bytes, &counted);
    else {
        fprintf(stderr, "web-bus-count: no build %s\n", argv[1]);
        return 2;
    }
    for (k = 0; k < counted; ++k) printf("%lu\n", (unsigned long)bytes[k]);
    printf("result %d\n", r);
    return 0;
}
