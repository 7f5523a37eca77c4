/* The fewest I2C bytes a frame that page addressing allows, for comparison
 * with what the OLED player sends: for each page, in order, every way of
 * covering its changed display bytes with runs (any start and end column,
 * alike bytes sent where that is cheaper) is tried by dynamic programming,
 * each run priced by qrfo_bus_bytes with the commands that qrfo_address
 * would need from where the last run left the cursor. The first frame is
 * left out (the display before it is unknown). Prints the fewest bytes, the
 * display bytes that changed, the frames, and the bytes the player with its
 * display copy sends over the same frames.
 *   oled_fewest MOVIE.qrf   (monochrome, 128 x 64) */
#include <stdio.h>
#include <string.h>

#define QRFO_SHADOW 1
#include "qrf_oled.h"

static qrfo_player player;
static qrfo_cursor sent_cursor;
static unsigned long sent, counting;

static void count(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    uint8_t cmd[3];
    const uint32_t k = qrfo_address(&sent_cursor, page, column, n, cmd);
    (void)ctx;
    (void)bytes;
    if (counting) sent += qrfo_bus_bytes(k, n);
}

static uint32_t commands(const qrfo_cursor* c, uint32_t page, uint32_t column) {
    if (!c->known) return 3;
    return (c->page != page) + ((c->column & 15u) != (column & 15u)) +
           ((c->column >> 4) != (column >> 4));
}

int main(int argc, char** argv) {
    static uint8_t movie[1 << 24], fb[1024], shown[1024], want[1024];
    static uint32_t best[129][128]; /* changed bytes [0, j) covered, the last run ending at e */
    unsigned long bytes = 0, changed = 0, frames = 0;
    qrfo_cursor cursor = {0, 0, 0};
    qrfd d;
    qrfd_header h;
    FILE* f = argc == 2 ? fopen(argv[1], "rb") : NULL;
    size_t len;
    if (f == NULL) return 2;
    len = fread(movie, 1, sizeof movie, f);
    fclose(f);
    if (qrfd_open(&d, &h, movie, (uint32_t)len) != QRFD_OK || h.width != 128 || h.height != 64 ||
        (h.imagetype != 3 && h.imagetype != 4))
        return 2;
    for (; qrfd_decode(&d, fb, sizeof fb, 0, 0) == QRFD_OK; ++frames) {
        uint32_t p;
        for (p = 0; p < 8; ++p) qrfd_oled_page(fb, 16, 128, 64, p, want + p * 128);
        for (p = 0; frames > 0 && p < 8; ++p) {
            int x[128], n = 0, i, j, a, b, end, e;
            uint32_t least = 0xFFFFFFFFu;
            for (i = 0; i < 128; ++i)
                if (want[p * 128 + i] != shown[p * 128 + i]) x[n++] = i;
            changed += (unsigned long)n;
            if (n == 0) continue;
            for (j = 0; j <= n; ++j)
                for (e = 0; e < 128; ++e) best[j][e] = 0xFFFFFFFFu;
            for (i = 0; i < n; ++i) {
                for (end = i == 0 ? -1 : 0; end < (i == 0 ? 0 : x[i]); ++end) {
                    const uint32_t base = i == 0 ? 0 : best[i][end];
                    qrfo_cursor at = cursor;
                    if (base == 0xFFFFFFFFu) continue;
                    if (i > 0) at.page = (uint8_t)p, at.column = (uint8_t)(end + 1), at.known = 1;
                    for (a = end + 1; a <= x[i]; ++a) {
                        const uint32_t k = commands(&at, p, (uint32_t)a);
                        for (j = i + 1; j <= n; ++j)
                            for (b = x[j - 1]; b <= (j < n ? x[j] - 1 : 127); ++b) {
                                const uint32_t cost =
                                    base + qrfo_bus_bytes(k, (uint32_t)(b - a + 1));
                                if (cost < best[j][b]) best[j][b] = cost;
                            }
                    }
                }
            }
            for (e = 0; e < 128; ++e)
                if (best[n][e] < least) least = best[n][e], end = e;
            bytes += least;
            cursor.page = (uint8_t)p;
            cursor.column = (uint8_t)(end + 1);
            cursor.known = end + 1 < 128;
        }
        memcpy(shown, want, sizeof shown);
    }
    if (frames < 2 || changed == 0) return 2;
    if (qrfo_open(&player, movie, (uint32_t)len) != QRFD_OK) return 2;
    while (qrfo_next(&player, NULL, count, NULL) == QRFD_OK) counting = 1;
    printf("%lu %lu %lu %lu\n", bytes, changed, frames - 1, sent);
    return 0;
}
