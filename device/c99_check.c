/* Every function of qrf_device.h in one translation unit, so that the
 * compile checks (C99 freestanding, and C++20) see all of it. Never run. */
#include "qrf_device.h"

static uint32_t check_read(void* ctx, uint8_t* buf, uint32_t max) {
    (void)ctx;
    if (max > 0) buf[0] = 0x55;
    return max > 0 ? 1u : 0u;
}

int qrfd_check_all(const uint8_t* movie, uint32_t len, uint8_t* fb, uint8_t* rows, uint8_t* pages,
                   uint8_t* page_bits);

int qrfd_check_all(const uint8_t* movie, uint32_t len, uint8_t* fb, uint8_t* rows, uint8_t* pages,
                   uint8_t* page_bits) {
    qrfd d;
    qrfd_header h;
    qrfd_source s;
    qrfd_rowset set;
    uint8_t buf[8];
    int r = qrfd_open(&d, &h, movie, len);
    if (r != QRFD_OK) return r;
    set.bits = rows;
    set.row_bytes = qrfd_row_bytes(&h);
    r = qrfd_decode(&d, fb, len, qrfd_rows_changed, &set);
    qrfd_rewind(&d);
    (void)qrfd_offset(&d);
    (void)qrfd_oled_pack(fb, set.row_bytes, h.width, h.height, rows, pages, page_bits);
    qrfd_oled_page(fb, set.row_bytes, h.width, qrfd_rows(&h), 0, pages);
    s.read = check_read;
    s.ctx = 0;
    s.buf = buf;
    s.size = sizeof buf;
    s.base = 0;
    if (qrfd_open_source(&d, &h, &s) == QRFD_OK) r = qrfd_decode_source(&d, &s, fb, len, 0, 0);
    qrfd_mark_rows(&set, 0, qrfd_source_offset(&d, &s));
    {
        uint32_t written[32] = {0}, g = 0, end = 0, frames = 0;
        qrfd_pages pg;
        qrfd_semi_place place;
        qrfd_clock clock;
        pg.written = written;
        pg.row_bytes = 16;
        pg.height = 64;
        qrfd_pages_changed(&pg, 3, 40);
        while (qrfd_pages_next(qrfd_page_groups(&pg, 1), &g, &end))
            g += qrfd_page_columns(fb, 16, 128, 64, 1, g, end, pages) > 0 ? end - g : 1u;
        if (qrfd_semi_fit(&place, 128, 64)) qrfd_semi_draw(&place, fb, 0, 16, pages, 16);
        qrfd_clock_start(&clock, h.fps, 0);
        r += qrfd_clock_tick(&clock, 100);
        r += qrfd_count_frames(&d, &frames);
    }
    return r;
}
