/* A firmware that plays a movie from flash on a 128 x 64 OLED, paced at the
 * movie's frame rate without drift (the firmware loop of doc/device.md).
 * The board gives the two functions declared below; the tests build this
 * file with their own, and for a Cortex-M0 with -pedantic-errors. */
#include <stdint.h>

#include "qrf_oled.h"

/* The board's: show n bytes of page `page` from column `column`, and the
 * milliseconds since start (wrapping at 2^32). */
void display_send(uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n);
uint32_t millis(void);

int play_movie(const uint8_t* movie, uint32_t len, uint32_t loops);

static void send(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    (void)ctx;
    display_send(page, column, bytes, n);
}

static qrfo_player player;

/* Plays the movie `loops` times (0: for ever). Returns QRFD_OK after the
 * last loop; QRFO_WRONG_TYPE or QRFO_WRONG_SIZE for a movie the display
 * cannot show (nothing drawn); QRFD_END for a movie of no frames; else the
 * decoder's failure (the frames before it were shown). */
int play_movie(const uint8_t* movie, uint32_t len, uint32_t loops) {
    qrfd_clock clock;
    int r = qrfo_open(&player, movie, len);
    if (r != QRFD_OK) return r;
    qrfd_clock_start(&clock, player.h.fps, millis());
    for (;;) {
        while (!qrfd_clock_tick(&clock, millis())) {
        }
        r = qrfo_next(&player, NULL, send, NULL);
        if (r == QRFD_END) { /* the end: again from the first frame */
            if (player.d.frames == 0) return QRFD_END;
            if (loops != 0 && --loops == 0) return QRFD_OK;
            qrfd_rewind(&player.d);
            r = qrfo_next(&player, NULL, send, NULL);
        }
        if (r != QRFD_OK) return r;
    }
}

#ifndef EXAMPLE_NO_MAIN
#ifdef FILM_H
#include FILM_H /* from reviruv-header: film_qrf[], FILM_QRF_LEN */
#else
static const unsigned char film_qrf[16] = {'Q', 'R', 'F', 't', 1, 1, 4, 0, 128, 0, 64};
#define FILM_QRF_LEN 16u
#endif

int main(void) {
    return play_movie(film_qrf, FILM_QRF_LEN, 0);
}
#endif
