/* The host's count of the bus bytes of the firmware's player, frame by
 * frame: the same player (qrf_oled.h, compiled natively with one build's
 * settings, as player.c is), each send priced by the firmware's own
 * framing rules (qrfo_address, qrfo_bus_bytes) instead of being sent. The
 * browser test holds the simulator's recorded bytes to these. Compiled once
 * for each build, like player.c (SIM_BUILD, QRFO_OUT_GROUPS, QRFO_SHADOW). */
#include "count.h"

#include <stddef.h>
#include <stdint.h>

#include "qrf_oled.h"

#define SIM_CAT2(a, b, c) a##b##c
#define SIM_CAT(a, b, c) SIM_CAT2(a, b, c)
#define SIM_FN(name) SIM_CAT(sim_, SIM_BUILD, _##name)

static qrfo_cursor cursor;
static uint32_t sent;

static void price(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    uint8_t cmd[3];
    (void)ctx;
    (void)bytes;
    sent += qrfo_bus_bytes(qrfo_address(&cursor, page, column, n, cmd), n);
}

int SIM_FN(count)(const uint8_t* movie, uint32_t len, uint32_t frames, uint32_t* bytes,
                  uint32_t* counted) {
    static qrfo_player player;
    uint8_t cmd[3];
    uint32_t k, page;
    int r = qrfo_open(&player, movie, len);
    cursor.known = 0;
    /* the transport's start clears the display a page at a time */
    for (page = 0; page < QRFO_PAGES; ++page)
        (void)qrfo_address(&cursor, (uint8_t)page, 0, 128, cmd);
    for (k = 0; k < frames && r == QRFD_OK; ++k) {
        sent = 0;
        r = qrfo_next(&player, NULL, price, NULL);
        if (r == QRFD_END && player.d.frames > 0) {
            qrfd_rewind(&player.d);
            r = qrfo_next(&player, NULL, price, NULL);
        }
        if (r == QRFD_OK) bytes[k] = sent;
    }
    *counted = r == QRFD_OK || k == 0 ? k : k - 1u; /* the frame that failed is no count */
    return r;
}
