/* Sharp memory LCDs (SPI, the chip selected by a high line, the first bit
 * of each byte its most significant), for qrf_display.h:
 *   qrfx_sharp_128x128, qrfx_sharp_400x240
 * Written a line at a time: a mode byte (0x80 write, 0x40 the VCOM bit,
 * 0x20 clear all), the line's number from 1 with its bits sent least
 * significant first, the line's pixels (the first in bit 7; 1 white, that
 * is lit), and a byte of 0; a transfer ends with one more byte of 0. The
 * VCOM bit must change at least once a second: it changes every frame, a
 * frame that changed no line sending the mode byte alone. No contrast or
 * orientation commands (the player turns rows). The serial clock: 1.1 MHz
 * at most on the 128 x 128 panel (LS013B7DH03), 2 MHz on the 400 x 240
 * (LS027B7DH01); the chip select held 6 us before a transfer's first clock
 * and 2 us after its last (the 128 x 128's times, taken for both). */
#ifndef QRF_DISPLAY_SHARP_MEMORY_H
#define QRF_DISPLAY_SHARP_MEMORY_H

#include "../qrf_display.h"

static inline void qrfx__sharp_run(qrfx_display* d, uint32_t line, uint32_t at,
                                   const uint8_t* bytes, uint32_t n) {
    /* the transfer from byte 2, its line's pixels from byte 4: on a word */
    uint32_t w[(4 + 50 + 2 + 3) / 4];
    uint8_t* const t = (uint8_t*)w;
    (void)at; /* whole lines */
    t[2] = (uint8_t)(0x80u | d->vcom);
    t[3] = qrfx_reverse(line + 1u);
    if (((uintptr_t)bytes & 3u) == 0) { /* a word at a time (the frame is of words) */
        const uint32_t* from = (const uint32_t*)(const void*)bytes;
        uint32_t i;
        for (i = 0; i < n / 4u; ++i) w[1u + i] = from[i];
        if ((n & 3u) != 0) qrfx__copy(t + 4u + 4u * i, bytes + 4u * i, n & 3u);
    } else {
        qrfx__copy(t + 4, bytes, n);
    }
    t[4u + n] = 0;
    t[5u + n] = 0;
    qrfx_send_raw(d->bus, t + 2, n + 4u);
}

static inline void qrfx__sharp_frame_end(qrfx_display* d) {
    if (!d->sent) { /* the polarity alone */
        const uint8_t t[2] = {d->vcom, 0};
        qrfx_send_raw(d->bus, t, 2);
    }
    d->vcom ^= 0x40u;
}

/* Set-up: every line written dark (the clear command makes them white). */
static inline void qrfx__sharp_begin(qrfx_display* d) {
    static const uint32_t dark[13] = {0}; /* words, as the frame's rows are */
    uint32_t line;
    for (line = 0; line < d->c->height; ++line)
        qrfx__sharp_run(d, line, 0, (const uint8_t*)dark, d->c->width / 8u);
    d->vcom ^= 0x40u;
}

static const qrfx_controller qrfx_sharp_128x128 = {"Sharp memory LCD 128x128",
                                                   128,
                                                   128,
                                                   0,
                                                   0,
                                                   QRFX_LINES,
                                                   0,
                                                   QRFX_SPI,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   qrfx__sharp_begin,
                                                   qrfx__sharp_run,
                                                   qrfx__sharp_frame_end,
                                                   1100000,
                                                   0,
                                                   0,
                                                   0,
                                                   6,
                                                   2,
                                                   0};
static const qrfx_controller qrfx_sharp_400x240 = {"Sharp memory LCD 400x240",
                                                   400,
                                                   240,
                                                   0,
                                                   0,
                                                   QRFX_LINES,
                                                   0,
                                                   QRFX_SPI,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   qrfx__sharp_begin,
                                                   qrfx__sharp_run,
                                                   qrfx__sharp_frame_end,
                                                   2000000,
                                                   0,
                                                   0,
                                                   0,
                                                   6,
                                                   2,
                                                   0};

#endif
