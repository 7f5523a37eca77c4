/* The firmware's player (qrf_oled.h) as one board build runs it, for the
 * page's display simulator (WebAssembly) and its host twin. This file is
 * compiled once for each build, with the build's settings:
 *   SIM_BUILD        the name in the functions' names (sim_<build>_open ...)
 *   QRFO_OUT_GROUPS  groups of 8 columns sent at a time (3 as on AVR)
 *   QRFO_SHADOW      1: the player with its copy of the display
 * and the display's transport as the firmware's sketch drives it (the
 * Arduino library's, through transports.cpp); every byte it sends goes
 * into the recorder (recorder.h). */
#include <stddef.h>
#include <stdint.h>

#include "qrf_oled.h"

#ifndef SIM_BUILD
#error "SIM_BUILD names the build"
#endif

#define SIM_CAT2(a, b, c) a##b##c
#define SIM_CAT(a, b, c) SIM_CAT2(a, b, c)
#define SIM_FN(name) SIM_CAT(sim_, SIM_BUILD, _##name)

void sim_ssd1306_begin(uint8_t address);
void sim_ssd1306_send(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n);

static qrfo_player player;

/* Wakes and clears the display, as the sketch's setup does, then opens the
 * movie at `movie` (len bytes, kept by the caller while it plays); the
 * player's result (QRFD_OK, QRFO_WRONG_TYPE, ...). */
int SIM_FN(open)(const uint8_t* movie, uint32_t len) {
    sim_ssd1306_begin(0x3C);
    return qrfo_open(&player, movie, len);
}

/* Decodes and sends the next frame; at the movie's end, again from the
 * first frame as the sketch loops. The decoder's result. */
int SIM_FN(next)(void) {
    int r = qrfo_next(&player, NULL, sim_ssd1306_send, NULL);
    if (r == QRFD_END && player.d.frames > 0) {
        qrfd_rewind(&player.d);
        r = qrfo_next(&player, NULL, sim_ssd1306_send, NULL);
    }
    return r;
}

/* The frame last decoded and its bytes. */
const uint8_t* SIM_FN(frame)(void) {
    return qrfo_frame(&player);
}

uint32_t SIM_FN(frame_bytes)(void) {
    return player.h.frame_size;
}

/* Frames decoded since the first (1 after the first frame). */
uint32_t SIM_FN(frames)(void) {
    return player.d.frames;
}
