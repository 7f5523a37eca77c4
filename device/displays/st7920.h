/* ST7920 LCDs (128 x 64, on their serial interface: SPI with the chip
 * selected by a high line), for qrf_display.h. Each transfer starts with a
 * synchronising byte, 0xF8 before instructions and 0xFA before data, and
 * every byte then goes as two, its high nibble and its low nibble each in
 * the top of a byte. In the extended instruction set with the graphic
 * display on (0x36), the graphic memory's address is set by two
 * instructions, 0x80 | row and 0x80 | word (16 pixels, the first of them in
 * bit 7 of the first byte); the word moves on with every two bytes. The
 * memory is 256 x 32: the display's rows 32 to 63 are rows 0 to 31 from
 * word 8. The chip takes each instruction or data byte only after the one
 * before has been carried out: each goes as a transfer of its own, waited
 * for (qrfx_bus.wait_us; the runs of a frame's rows gathered into calls of
 * qrfx_bus.spi_paced where the bus has it). No contrast or orientation
 * commands (the player turns rows). */
#ifndef QRF_DISPLAY_ST7920_H
#define QRF_DISPLAY_ST7920_H

#include "../qrf_display.h"

/* Byte `byte` as the chip takes it: the synchronising byte (0xF8 an
 * instruction, 0xFA data) and its two nibbles, into t[0..3). */
static inline void qrfx__st7920_frame(uint8_t* t, uint32_t sync, uint32_t byte) {
    t[0] = (uint8_t)sync;
    t[1] = (uint8_t)(byte & 0xF0u);
    t[2] = (uint8_t)(byte << 4);
}

/* The transfers framed at t, up to o (3 bytes each), handed to the bus,
 * each waited for `wait` microseconds after it. */
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static void
qrfx__st7920_send(qrfx_display* d, const uint8_t* t, const uint8_t* o, uint32_t wait) {
    /* (o - t) / 3 without a division: o - t is a multiple of 3, below 384 */
    qrfx_send_paced(d->bus, t, (unsigned)(o - t) * 86u >> 8, 3, wait);
}

/* One instruction (rs 0) or data byte (rs 1): a transfer of its own, then
 * the time it takes to carry out (the chip has no buffer, and its busy
 * flag cannot be read on the serial interface). */
static inline void qrfx__st7920_put(qrfx_display* d, uint32_t rs, uint32_t byte, uint32_t wait) {
    uint8_t t[3];
    qrfx__st7920_frame(t, rs != 0 ? 0xFAu : 0xF8u, byte);
    qrfx__st7920_send(d, t, t + 3, wait);
}

/* Row `row`'s two address instructions, framed, into o[0..6): 0x80 | row
 * (of 32) and 0x80 | word, rows 32 to 63 from word 8; `at` (even) the
 * row's first byte written. */
static inline void qrfx__st7920_address(uint8_t* o, uint32_t row, uint32_t at) {
    o[0] = 0xF8u;
    o[1] = (uint8_t)(0x80u | (row & 0x10u));
    o[2] = (uint8_t)(row << 4);
    o[3] = 0xF8u;
    o[4] = 0x80u;
    o[5] = (uint8_t)((row & 32u) << 2 | at << 3); /* at even: its word in the top nibble */
}

/* n data bytes (even, at least 2), framed, into o: two a step (a 16-pixel
 * word). Returns the end. */
static inline uint8_t* qrfx__st7920_data(uint8_t* o, const uint8_t* bytes, uint32_t n) {
    uint8_t* const end = o + 3u * n;
    do {
        uint32_t a = bytes[0];
        o[0] = 0xFAu;
        o[2] = (uint8_t)(a << 4);
        o[1] = (uint8_t)(a & 0xF0u);
        a = bytes[1];
        o[3] = 0xFAu;
        o[5] = (uint8_t)(a << 4);
        o[4] = (uint8_t)(a & 0xF0u);
        bytes += 2;
        o += 6;
    } while (o != end);
    return end;
}

/* Bytes of a whole row's run: its 2 address instructions and 16 data
 * bytes, 3 bytes each on the bus. */
#define QRFX__ST7920_ROW (3u * (2u + 16u))

/* n bytes (even, 2 to 16) of row `row` from byte `at` (even): the two
 * address instructions and the data bytes, each a transfer of its own
 * waited for, handed to the bus in one call. */
static inline void qrfx__st7920_run(qrfx_display* d, uint32_t row, uint32_t at,
                                    const uint8_t* bytes, uint32_t n) {
    uint8_t t[QRFX__ST7920_ROW];
    qrfx__st7920_address(t, row, at);
    qrfx__st7920_send(d, t, qrfx__st7920_data(t + 6, bytes, n), d->c->wait_us);
}

/* Whole rows' runs a frame's rows gather before they go to the bus: three,
 * one on AVR (2 KB of RAM: the stack kept as short as a row's run). */
#ifndef QRFX_ST7920_GATHER
#if defined(__AVR__)
#define QRFX_ST7920_GATHER 1
#else
#define QRFX_ST7920_GATHER 3
#endif
#endif
#if QRFX_ST7920_GATHER < 1 || QRFX_ST7920_GATHER > 7
#error "st7920.h: QRFX_ST7920_GATHER is 1 to 7 (qrfx__st7920_send counts up to 383 bytes)"
#endif

/* A frame's rows at once (qrfx_controller.rows; 16 bytes a row): each
 * written row's span widened to 16-pixel words, the runs of rows gathered
 * while another whole row's run fits and handed to the bus in one call, in
 * the order and with the waits that a call a row would give. */
static inline void qrfx__st7920_rows(qrfx_display* d, uint32_t line, const uint8_t* bytes,
                                     const uint32_t* lo_w, const uint32_t* hi_w, uint32_t n) {
    uint8_t t[QRFX_ST7920_GATHER * QRFX__ST7920_ROW];
    uint8_t* o = t;
    const uint8_t* const lo = (const uint8_t*)lo_w;
    const uint8_t* const hi = (const uint8_t*)hi_w;
    uint32_t i;
    for (i = 0; i < n; i += 4u) {
        uint32_t k;
        if (hi_w[i >> 2] == 0) continue; /* 4 rows not written */
        for (k = i; k != i + 4u; ++k) {  /* the rows past n: not written */
            const uint32_t b1 = hi[k];
            uint32_t b0;
            if (b1 == 0) continue;                     /* not written */
            if (o > t + sizeof t - QRFX__ST7920_ROW) { /* a whole row might not fit */
                qrfx__st7920_send(d, t, o, d->c->wait_us);
                o = t;
            }
            b0 = lo[k] & ~1u;
            qrfx__st7920_address(o, line + k, b0);
            o = qrfx__st7920_data(o + 6, bytes + 16u * k + b0, ((b1 + 1u) & ~1u) - b0);
        }
    }
    if (o != t) { /* a row was written (each send is followed by one) */
        qrfx__st7920_send(d, t, o, d->c->wait_us);
        d->sent = 1;
    }
}

static inline void qrfx__st7920_begin(qrfx_display* d) {
    static const uint8_t zero[16] = {0}; /* a row's run of 128 pixels */
    const uint32_t wait = d->c->wait_us;
    uint32_t row;
    qrfx__st7920_put(d, 0, 0x30, wait);           /* the basic set */
    qrfx__st7920_put(d, 0, 0x0C, wait);           /* display on */
    qrfx__st7920_put(d, 0, 0x01, d->c->clear_us); /* clear */
    qrfx__st7920_put(d, 0, 0x34, wait);           /* the extended set */
    qrfx__st7920_put(d, 0, 0x36, wait);           /* the graphic display on */
    for (row = 0; row < 32u; ++row) {             /* the graphic memory, which the clear leaves */
        qrfx__st7920_run(d, row, 0, zero, 16);
        qrfx__st7920_run(d, row + 32u, 0, zero, 16);
    }
}

/* Serial clock: a cycle of 400 ns at least (200 ns high, 200 ns low) at
 * 4.5 to 5.5 V: 2.5 MHz. 72 us an instruction or data write, 1.6 ms the
 * clear (the internal oscillator at 540 kHz). */
static const qrfx_controller qrfx_st7920_128x64 = {"ST7920 128x64",
                                                   128,
                                                   64,
                                                   0,
                                                   0,
                                                   QRFX_LINES,
                                                   2,
                                                   QRFX_SPI,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   qrfx__st7920_begin,
                                                   qrfx__st7920_run,
                                                   0,
                                                   2500000,
                                                   0,
                                                   72,
                                                   1600,
                                                   0,
                                                   0,
                                                   qrfx__st7920_rows};

#endif
