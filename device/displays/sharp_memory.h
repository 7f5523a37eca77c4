/* Sharp memory LCDs (SPI, the chip selected by a high line, the first bit
 * of each byte its most significant), for qrf_display.h:
 *   qrfx_sharp_128x128, qrfx_sharp_400x240
 * Written a line at a time: a mode byte (0x80 write, 0x40 the VCOM bit,
 * 0x20 clear all), the line's number from 1 with its bits sent least
 * significant first, the line's pixels (the first in bit 7; 1 white, that
 * is lit), and a byte of 0; a transfer ends with one more byte of 0. The
 * VCOM bit must change at least once a second: it changes every frame, a
 * frame that changed no line sending the mode byte alone. No contrast or
 * orientation commands (the player turns rows). */
#ifndef QRF_DISPLAY_SHARP_MEMORY_H
#define QRF_DISPLAY_SHARP_MEMORY_H

#include "../qrf_display.h"

static inline void qrfx__sharp_run(qrfx_display* d, uint32_t line, uint32_t at,
                                   const uint8_t* bytes, uint32_t n) {
    uint8_t t[2 + 50 + 2];
    uint32_t m = 0;
    (void)at; /* whole lines */
    t[m++] = (uint8_t)(0x80u | d->vcom);
    t[m++] = qrfx_reverse(line + 1u);
    qrfx_copy(t + m, bytes, n);
    m += n;
    t[m++] = 0;
    t[m++] = 0;
    qrfx_send_raw(d->bus, t, m);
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
    static const uint8_t dark[50] = {0};
    uint32_t line;
    for (line = 0; line < d->c->height; ++line) qrfx__sharp_run(d, line, 0, dark, d->c->width / 8u);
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
                                                   qrfx__sharp_frame_end};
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
                                                   qrfx__sharp_frame_end};

#endif
