/* ST7920 LCDs (128 x 64, on their serial interface: SPI with the chip
 * selected by a high line), for qrf_display.h. Each transfer starts with a
 * synchronising byte, 0xF8 before instructions and 0xFA before data, and
 * every byte then goes as two, its high nibble and its low nibble each in
 * the top of a byte. In the extended instruction set with the graphic
 * display on (0x36), the graphic memory's address is set by two
 * instructions, 0x80 | row and 0x80 | word (16 pixels, the first of them in
 * bit 7 of the first byte); the word moves on with every two bytes. The
 * memory is 256 x 32: the display's rows 32 to 63 are rows 0 to 31 from
 * word 8. No contrast or orientation commands (the player turns rows). */
#ifndef QRF_DISPLAY_ST7920_H
#define QRF_DISPLAY_ST7920_H

#include "../qrf_display.h"

/* n bytes (even, at most 32) of row `row` from byte `at` (even). */
static inline void qrfx__st7920_run(qrfx_display* d, uint32_t row, uint32_t at,
                                    const uint8_t* bytes, uint32_t n) {
    uint8_t t[6 + 2 * 32];
    uint32_t m = 0, i;
    const uint8_t v = (uint8_t)(0x80u | (row & 31u));
    const uint8_t h = (uint8_t)(0x80u | ((row >= 32u ? 8u : 0u) + at / 2u));
    t[m++] = 0xF8u;
    t[m++] = (uint8_t)(v & 0xF0u);
    t[m++] = (uint8_t)(v << 4);
    t[m++] = (uint8_t)(h & 0xF0u);
    t[m++] = (uint8_t)(h << 4);
    t[m++] = 0xFAu;
    for (i = 0; i < n; ++i) {
        t[m++] = (uint8_t)(bytes[i] & 0xF0u);
        t[m++] = (uint8_t)(bytes[i] << 4);
    }
    qrfx_send_raw(d->bus, t, m);
}

static inline void qrfx__st7920_instructions(qrfx_display* d, const uint8_t* ins, uint32_t n) {
    uint8_t t[1 + 2 * 4];
    uint32_t m = 0, i;
    t[m++] = 0xF8u;
    for (i = 0; i < n; ++i) {
        t[m++] = (uint8_t)(ins[i] & 0xF0u);
        t[m++] = (uint8_t)(ins[i] << 4);
    }
    qrfx_send_raw(d->bus, t, m);
}

static inline void qrfx__st7920_begin(qrfx_display* d) {
    static const uint8_t basic[] = {0x30, 0x0C, 0x01}, graphic[] = {0x34, 0x36};
    static const uint8_t zero[32] = {0};
    uint32_t row;
    qrfx__st7920_instructions(d, basic, sizeof basic); /* basic set, display on, clear */
    qrfx_wait(d->bus, 2);                              /* the clear takes 1.6 ms */
    qrfx__st7920_instructions(d, graphic, sizeof graphic);
    for (row = 0; row < 32u; ++row) { /* the graphic memory, which the clear leaves */
        qrfx__st7920_run(d, row, 0, zero, 16);
        qrfx__st7920_run(d, row + 32u, 0, zero, 16);
    }
}

static const qrfx_controller qrfx_st7920_128x64 = {
    "ST7920 128x64",  128, 64, 0, 0, QRFX_LINES, 2, QRFX_SPI, 1, 0, 0, 0, 0, 0, qrfx__st7920_begin,
    qrfx__st7920_run, 0};

#endif
