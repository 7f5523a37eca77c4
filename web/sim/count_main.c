/* web-bus-count: the host's count of the bus bytes a frame of the
 * firmware's display code: the same files as the simulator's (player.c for
 * each build, natively compiled), the bytes as the firmware itself counts
 * them (qrfx_bus.bytes), the bus going nowhere. For the browser test.
 *   web-bus-count BUILD DISPLAY FRAMES MOVIE    BUILD: avr, arm or copy;
 *                                               DISPLAY: an index of displays.h
 * prints the set-up's bus bytes, then one line a frame played, its bus
 * bytes, and "result R" at the end (0: every frame played). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recorder.h"

/* The builds' players (player.c). */
#define SIM_BUILD_FNS(b)                                                    \
    int sim_##b##_open(uint32_t which, const uint8_t* movie, uint32_t len); \
    int sim_##b##_next(void);                                               \
    uint32_t sim_##b##_bus_bytes(void);
SIM_BUILD_FNS(avr)
SIM_BUILD_FNS(arm)
SIM_BUILD_FNS(copy)

/* Nowhere for the bus to go. */
void sim_record_i2c(uint8_t address, const uint8_t* head, uint32_t head_n, const uint8_t* bytes,
                    uint32_t n) {
    (void)address;
    (void)head;
    (void)head_n;
    (void)bytes;
    (void)n;
}
void sim_record_spi(uint8_t dc, const uint8_t* bytes, uint32_t n) {
    (void)dc;
    (void)bytes;
    (void)n;
}
void sim_record_wait_us(uint32_t us) {
    (void)us;
}
void sim_chip_new(uint32_t display) {
    (void)display;
}

int main(int argc, char** argv) {
    static uint8_t movie[1 << 24];
    int (*open)(uint32_t, const uint8_t*, uint32_t) = NULL;
    int (*next)(void) = NULL;
    uint32_t (*bytes)(void) = NULL;
    FILE* f;
    size_t len;
    long frames, k;
    uint32_t before;
    int r;
    if (argc != 5 || (frames = atol(argv[3])) < 0) {
        fprintf(stderr, "usage: web-bus-count avr|arm|copy DISPLAY FRAMES MOVIE\n");
        return 2;
    }
#define SIM_PICK(b)                  \
    if (strcmp(argv[1], #b) == 0) {  \
        open = sim_##b##_open;       \
        next = sim_##b##_next;       \
        bytes = sim_##b##_bus_bytes; \
    }
    SIM_PICK(avr)
    SIM_PICK(arm)
    SIM_PICK(copy)
    if (open == NULL) {
        fprintf(stderr, "web-bus-count: no build %s\n", argv[1]);
        return 2;
    }
    if ((f = fopen(argv[4], "rb")) == NULL) {
        perror(argv[4]);
        return 2;
    }
    len = fread(movie, 1, sizeof movie, f);
    fclose(f);
    r = open((uint32_t)atol(argv[2]), movie, (uint32_t)len);
    printf("%lu\n", (unsigned long)bytes());
    for (k = 0; k < frames && r == 0; ++k) {
        before = bytes();
        r = next();
        if (r == 0) printf("%lu\n", (unsigned long)(bytes() - before));
    }
    printf("result %d\n", r);
    return 0;
}
