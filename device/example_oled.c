/* The firmware loop of the README ("Playing on a device"), compiled by the
 * tests as C99 for a Cortex-M0 with made-up display calls. */
#include <stdint.h>

void display_page(uint32_t page, const uint8_t* bytes, uint32_t count);
void sleep_ms(uint32_t ms);

#ifdef FILM_H
#include FILM_H /* const unsigned char film_qrf[]; unsigned int film_qrf_len; */
#else
static const unsigned char film_qrf[16] = {0};
static const unsigned int film_qrf_len = 16;
#endif
#include "qrf_device.h"

static uint8_t frame[128 * 64 / 8]; /* the frame buffer: the previous frame, decoded over */
static uint8_t page[128];

int main(void) {
    qrfd d;
    qrfd_header h;
    if (qrfd_open(&d, &h, film_qrf, film_qrf_len) != QRFD_OK) return 1;
    const uint32_t fps = h.fps ? h.fps : 10;
    for (;;) {
        uint8_t rows[64 / 8] = {0}; /* a bit for each changed row */
        qrfd_rowset set = {rows, qrfd_row_bytes(&h)};
        int r = qrfd_decode(&d, frame, sizeof frame, qrfd_rows_changed, &set);
        if (r == QRFD_END) { /* the end: start over from the first frame */
            qrfd_rewind(&d);
            continue;
        }
        if (r != QRFD_OK) return r; /* a damaged movie, or frames larger than the buffer */
        for (uint32_t p = 0; p < 8; ++p) {
            if (rows[p] == 0) continue; /* none of this page's 8 rows changed */
            qrfd_oled_page(frame, set.row_bytes, h.width, h.height, p, page);
            display_page(p, page, h.width);
        }
        sleep_ms(1000 / fps);
    }
}
