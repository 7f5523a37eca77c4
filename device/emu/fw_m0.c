/* Firmware for the emulated Cortex-M0: plays the movie of the header FILM_H
 * (from reviruv-header) from flash and prints, through semihosting,
 *   frame N CRC          the CRC-32 of each decoded frame (first pass)
 *   decode TICKS FRAMES  timer ticks of qrfd_decode alone, over all frames
 *   marked TICKS FRAMES  the same with the written bytes marked (qrfd_pages_changed)
 *   path TICKS FRAMES    the same for the whole path: decode, mark the
 *                        changed groups, transpose them, send them
 *   bytes SENT CHANGED FULL  bus bytes sent, display bytes that changed, and
 *                        the bus bytes of full refreshes, over all frames
 * and ends with the decoder's result (0: the movie decoded to its end). */
#include <stdint.h>

#include "crc32.h"
#include "m0_board.h"
#include "qrf_oled.h"
#include FILM_H

const uint8_t* film_other(void); /* film_other.c: the same header included again */

static uint8_t display[8 * 128], before[8 * 128];
static uint32_t sent;
static qrfo_cursor cursor;

/* The bus bytes of one send, with the commands it needs. */
static uint32_t bus(uint8_t page, uint8_t column, uint8_t n) {
    uint8_t cmd[3];
    return qrfo_bus_bytes(qrfo_address(&cursor, page, column, n, cmd), n);
}

/* The bus, for the timed pass: takes the bytes (the bus itself is not timed). */
static void count(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    (void)ctx;
    (void)page;
    (void)column;
    (void)bytes;
    (void)n;
}

/* The display, for the checked pass: keeps what it was sent. */
static void show(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    uint8_t* to = display + page * 128u + column;
    (void)ctx;
    sent += bus(page, column, n);
    while (n--) *to++ = *bytes++;
}

static uint8_t fb[QRFO_WIDTH * QRFO_HEIGHT / 8];
static qrfo_player player;

int main(void) {
    qrfd d;
    qrfd_header h;
    uint32_t ticks = 0, frames = 0, changed = 0, i, t;
    int r;
    if (film_other() != film_qrf) return 99;
    board_timer_start();
    r = qrfd_open(&d, &h, film_qrf, FILM_QRF_LEN);
    if (r != QRFD_OK) return r;
    if (h.frame_size > sizeof fb) return QRFD_NO_ROOM;
    for (;;) {
        t = board_ticks();
        r = qrfd_decode(&d, fb, sizeof fb, 0, 0);
        ticks += board_ticks() - t;
        if (r != QRFD_OK) break;
        print_line("frame", frames++, emu_crc32(fb, h.frame_size), 0, 2);
    }
    if (r != QRFD_END) return r;
    print_line("decode", ticks, frames, 0, 2);

    t = board_ticks(); /* counting the frames: every movie byte read once */
    r = qrfd_count_frames(&d, &i);
    ticks = board_ticks() - t;
    if (r != QRFD_OK || i != frames) return 98;
    print_line("count", ticks, FILM_QRF_LEN, 0, 2);

    if (h.frame_size <= sizeof player.frame) { /* the decoding with the marks the player makes */
        static uint32_t written[sizeof fb / 32u + 1u];
        qrfd_pages pg;
        pg.written = written;
        pg.row_bytes = qrfd_row_bytes(&h);
        pg.height = h.height;
        qrfd_rewind(&d);
        ticks = frames = 0;
        for (;;) {
            t = board_ticks();
            for (i = 0; i < sizeof written / sizeof written[0]; ++i) written[i] = 0;
            r = qrfd_decode(&d, fb, sizeof fb, qrfd_pages_changed, &pg);
            ticks += board_ticks() - t;
            if (r != QRFD_OK) break;
            ++frames;
        }
        if (r != QRFD_END) return r;
        print_line("marked", ticks, frames, 0, 2);
    }

    r = qrfo_open(&player, film_qrf, FILM_QRF_LEN);
    if (r != QRFD_OK) { /* a movie the display cannot show: only the decoding above */
        print_line("refused", (uint32_t)r, 0, 0, 1);
        return 0;
    }
    ticks = frames = 0;
    for (;;) {
        t = board_ticks();
        r = qrfo_next(&player, NULL, count, NULL);
        ticks += board_ticks() - t;
        if (r != QRFD_OK) break;
        ++frames;
    }
    if (r != QRFD_END) return r;
    print_line("path", ticks, frames, 0, 2);

    /* Again, untimed, onto a display: what it shows after each frame. */
    r = qrfo_open(&player, film_qrf, FILM_QRF_LEN);
    sent = frames = 0;
    cursor.known = 0;
    while (r == QRFD_OK) {
        for (i = 0; i < sizeof display; ++i) before[i] = display[i];
        r = qrfo_next(&player, NULL, show, NULL);
        if (r != QRFD_OK) break;
        for (i = 0; i < sizeof display; ++i) changed += display[i] != before[i];
        print_line("shown", frames++, emu_crc32(display, sizeof display), 0, 2);
    }
    if (r != QRFD_END) return r;
    /* A full refresh as the library sends it: 8 pages of 128 bytes, each with
     * its 3 commands. */
    print_line("bytes", sent, changed, frames * 8u * qrfo_bus_bytes(3, 128), 3);
    return 0;
}
