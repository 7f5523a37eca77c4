/* PCD8544 LCDs (the Nokia 5110's, 84 x 48; SPI with a D/C line), for
 * qrf_display.h. Six banks of 8 rows, a byte a column with the top row in
 * bit 0; horizontal addressing: the column moves on with each byte, from
 * the last column to the first of the next bank. Commands in the basic set
 * (0x20): 0x40 | bank, 0x80 | column, 0x0C normal display; in the extended
 * set (0x21): 0x80 | Vop (the contrast), 0x04 temperature, 0x14 bias. The
 * controller cannot turn its picture: the player's runs are turned here.
 * Serial clock up to 4 MHz (a cycle of 250 ns); no waits. */
#ifndef QRF_DISPLAY_PCD8544_H
#define QRF_DISPLAY_PCD8544_H

#include "../qrf_display.h"

static inline void qrfx__pcd8544_run(qrfx_display* d, uint32_t bank, uint32_t column,
                                     const uint8_t* bytes, uint32_t n) {
    uint8_t cmd[2], turned[84];
    uint32_t k = 0, i;
    if (d->orientation != QRFX_UPRIGHT) { /* the run from its other end */
        for (i = 0; i < n; ++i)
            turned[i] = d->orientation == QRFX_ROTATED ? qrfx_reverse(bytes[n - 1u - i])
                                                       : bytes[n - 1u - i];
        bytes = turned;
        column = 84u - column - n;
        if (d->orientation == QRFX_ROTATED) bank = 5u - bank;
    }
    if (!d->cursor.known || d->cursor.page != bank) cmd[k++] = (uint8_t)(0x40u | bank);
    if (!d->cursor.known || d->cursor.column != column) cmd[k++] = (uint8_t)(0x80u | column);
    column += n;
    d->cursor.page = (uint8_t)(column >= 84u ? (bank + 1u) % 6u : bank);
    d->cursor.column = (uint8_t)(column >= 84u ? column - 84u : column);
    d->cursor.known = 1;
    qrfx__send(d->bus, cmd, k, bytes, n);
}

static inline void qrfx__pcd8544_begin(qrfx_display* d) {
    static const uint8_t zero[84] = {0};
    uint8_t cmd[6];
    uint32_t bank;
    cmd[0] = 0x21u;                               /* extended set */
    cmd[1] = (uint8_t)(0x80u | d->contrast >> 1); /* Vop */
    cmd[2] = 0x04u;                               /* temperature coefficient 0 */
    cmd[3] = 0x14u;                               /* bias 1:48 */
    cmd[4] = 0x20u;                               /* basic set, horizontal addressing */
    cmd[5] = 0x0Cu;                               /* normal display */
    qrfx_send(d->bus, cmd, 6, 0, 0);
    d->cursor.known = 0;
    for (bank = 0; bank < 6u; ++bank) {
        const uint8_t o = d->orientation;
        d->orientation = QRFX_UPRIGHT;
        qrfx__pcd8544_run(d, bank, 0, zero, 84);
        d->orientation = o;
    }
}

static const qrfx_controller qrfx_pcd8544_84x48 = {"PCD8544 84x48",
                                                   84,
                                                   48,
                                                   84,
                                                   0,
                                                   QRFX_PAGES,
                                                   0,
                                                   QRFX_SPI,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   48,
                                                   0,
                                                   qrfx__pcd8544_begin,
                                                   qrfx__pcd8544_run,
                                                   0,
                                                   4000000,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0};

#endif
