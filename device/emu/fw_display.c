/* Firmware for the emulated Cortex-M0: plays the movie of the header FILM_H
 * (from reviruv-header) from flash on one display record, DISPLAY (its
 * header DISPLAY_H, on the bus BUS: QRFX_I2C or QRFX_SPI), its bus a
 * counter (the bus itself takes no time), and prints through semihosting
 *   decode TICKS FRAMES   timer ticks of qrfd_decode alone, over all frames
 *   path TICKS FRAMES     the same for the display's whole path: decode,
 *                         mark, convert, address and frame for the bus
 *   bytes SENT FIRST FRAMES  bus bytes of every frame but the first, of the
 *                         first (a full refresh), and the frames counted
 *   waits SENT FIRST      the microseconds the record waits between
 *                         transfers (qrfx_bus.waited_us), the same way
 *   clock HZ              the record's highest clock on the bus
 *   refused R             a movie the display does not take
 * and ends with the decoder's result. */
#include <stdint.h>

#include "m0_board.h"
#include "qrf_display.h"
#include DISPLAY_H
#include FILM_H

static void no_i2c(void* ctx, uint8_t address, const uint8_t* head, uint32_t head_n,
                   const uint8_t* bytes, uint32_t n) {
    (void)ctx;
    (void)address;
    (void)head;
    (void)head_n;
    (void)bytes;
    (void)n;
}
static void no_spi(void* ctx, uint8_t dc, const uint8_t* bytes, uint32_t n) {
    (void)ctx;
    (void)dc;
    (void)bytes;
    (void)n;
}

static void no_paced(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t each, uint32_t us) {
    (void)ctx;
    (void)bytes;
    (void)count;
    (void)each;
    (void)us;
}

#if LINES
static qrfl_player player;
#define OPEN() qrfx_open_lines(&player, &display, film_qrf, FILM_QRF_LEN)
#define NEXT() qrfx_next_lines(&player, &display, 0)
#else
static qrfo_player player;
#define OPEN() qrfx_open_pages(&player, &display, film_qrf, FILM_QRF_LEN)
#define NEXT() qrfx_next_pages(&player, &display, 0)
#endif

int main(void) {
    static qrfx_bus bus = {BUS, 0x3C, no_i2c, no_spi, 0, 0, 0, 0, 0, no_paced};
    static qrfx_display display = {&DISPLAY, &bus, QRFX_UPRIGHT, 0x7F, {0, 0, 0}, 0, 0};
    qrfd d;
    qrfd_header h;
    uint32_t ticks = 0, frames = 0, t, first = 0, sent = 0, first_us = 0, waited = 0;
    int r;
    board_timer_start();
    r = qrfd_open(&d, &h, film_qrf, FILM_QRF_LEN);
    if (r != QRFD_OK) return r;
    if (h.frame_size <= sizeof player.frame) /* decoded alone, in the player's buffer */
        for (;;) {
            t = board_ticks();
            r = qrfd_decode(&d, (uint8_t*)player.frame, sizeof player.frame, 0, 0);
            ticks += board_ticks() - t;
            if (r != QRFD_OK) break;
            ++frames;
        }
    print_line("decode", ticks, frames, 0, 2);
    qrfx_begin(&display);
    r = OPEN();
    if (r != QRFD_OK) {
        print_line("refused", (uint32_t)r, 0, 0, 1);
        return 0;
    }
    ticks = frames = 0;
    for (;;) {
        const uint32_t before = bus.bytes, before_us = bus.waited_us;
        t = board_ticks();
        r = NEXT();
        ticks += board_ticks() - t;
        if (r != QRFD_OK) break;
        if (frames++ == 0) {
            first = bus.bytes - before;
            first_us = bus.waited_us - before_us;
        } else {
            sent += bus.bytes - before;
            waited += bus.waited_us - before_us;
        }
    }
    if (r != QRFD_END) return r;
    print_line("path", ticks, frames, 0, 2);
    print_line("bytes", sent, first, frames, 3);
    print_line("waits", waited, first_us, 0, 2);
    print_line("clock", BUS == QRFX_I2C ? DISPLAY.i2c_hz : DISPLAY.spi_hz, 0, 0, 1);
    return 0;
}
