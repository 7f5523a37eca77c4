/* What a display must show for a decoded frame, by plain per-pixel loops
 * (none of the player's code): a monochrome frame centred, a semi-graphic
 * one as 64 x 48 dots (each dot 2 x 2 pixels on a display of 128 x 96 or
 * more), centred; the pixels around it dark. C99, for the host's checks. */
#ifndef QRF_PLACED_H
#define QRF_PLACED_H

#include <stdint.h>

/* px: dw * dh bytes, 1 for a lit pixel, row by row. Returns 0 (and leaves
 * px alone) when the frame does not fit the display. */
static inline int placed_pixels(const uint8_t* frame, uint32_t w, uint32_t h, uint32_t type,
                                uint32_t dw, uint32_t dh, uint8_t* px) {
    uint32_t x, y, s = 1, ox, oy;
    if (type == 5) {
        if (dw < 64 || dh < 48) return 0;
        if (dw >= 128 && dh >= 96) s = 2;
        w = 64 * s;
        h = 48 * s;
    } else if (w == 0 || h == 0 || w > dw || h > dh) {
        return 0;
    }
    ox = (dw - w) / 2;
    oy = (dh - h) / 2;
    for (y = 0; y < dh; ++y)
        for (x = 0; x < dw; ++x) px[y * dw + x] = 0;
    for (y = 0; y < h; ++y)
        for (x = 0; x < w; ++x) {
            uint32_t on;
            if (type == 5) {
                const uint32_t dx = x / s, dy = y / s; /* the dot */
                const uint32_t cell = frame[(dy / 3) * 32 + dx / 2];
                on = cell >> (5 - 2 * (dy % 3) - dx % 2) & 1;
            } else {
                on = frame[y * ((w + 7) / 8) + x / 8] >> (7 - x % 8) & 1;
            }
            px[(oy + y) * dw + ox + x] = (uint8_t)on;
        }
    return 1;
}

/* The pixels as a page display's memory: pages of 8 rows, a byte a column,
 * the top row in bit 0 (dw * ceil(dh / 8) bytes at pages). */
static inline void placed_pages(const uint8_t* px, uint32_t dw, uint32_t dh, uint8_t* pages) {
    uint32_t x, y;
    for (x = 0; x < dw * ((dh + 7) / 8); ++x) pages[x] = 0;
    for (y = 0; y < dh; ++y)
        for (x = 0; x < dw; ++x)
            if (px[y * dw + x]) pages[(y / 8) * dw + x] |= (uint8_t)(1u << (y % 8));
}

#endif
