/* The fewest I2C bytes a frame that the display's addressing allows, for
 * comparison with what the OLED player sends. The first frame is left out
 * (the display before it is unknown).
 *
 * Page addressing: for each page, in order, every way of covering its
 * changed display bytes with runs (any start and end column, alike bytes
 * sent where that is cheaper) is tried by dynamic programming, each run
 * priced by qrfo_bus_bytes with the commands that qrfo_address would need
 * from where the last run left the cursor.
 *
 * Windowed addressing (horizontal or vertical mode): a window is a column
 * range (0x21 start end) and a page range (0x22 start end), 6 commands in a
 * command transfer, after which the data fills the window row by row
 * (horizontal) or column by column (vertical). The search covers the
 * changed bytes with windows in slabs of columns: the columns are cut into
 * ranges (every cut tried, by dynamic programming), and each range's pages
 * into page ranges (every way, top to bottom), alike bytes inside a window
 * sent where that beats a new window. A window after the first of its
 * column range needs only the page range (3 commands: the column pointer is
 * back at the range's start once a window is filled), and the last window
 * of a range may stop after its last changed byte in the mode's order.
 * Each frame may go in page, horizontal or vertical mode; a change of mode
 * costs its 2 commands (0x20 mode) in the first command transfer, and 5
 * bytes more on the way back to page mode, where the page cursor is
 * unknown (at most what the first run's full addressing costs over the
 * cursor the page search assumed). The windowed search is over that family
 * of covers, so its figure is one that can be sent, not a proof that
 * fewer cannot.
 *
 * The search also tries, within a frame, each slab in page mode instead (a
 * run a page from its first to its last changed column, fully addressed),
 * a change of mode between slabs 2 bytes more.
 *
 * Prints the fewest bytes of page addressing, the display bytes that
 * changed, the frames, the bytes the player with its display copy sends
 * over the same frames, then the fewest found with horizontal windows only,
 * with vertical windows only, with the mode chosen frame by frame, and with
 * page-mode slabs and horizontal windows mixed within frames.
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

/* The addressing commands a run at (page, column) needs, as qrfo_address
 * sends them: the page when it differs, the column whole (both nibbles)
 * when it differs. */
static uint32_t commands(const qrfo_cursor* c, uint32_t page, uint32_t column) {
    if (!c->known) return 3;
    return (c->page != page) + (c->column != column ? 2u : 0u);
}

/* The fewest bytes found for the changed bytes chg[page][column] with
 * windows in horizontal (vertical = 0) or vertical mode, the window state
 * unknown at the start. With mix, a slab may instead go in page mode, a
 * run a page from its first to its last changed column with its full
 * addressing, each change of mode between slabs 2 bytes more; out[s][e]
 * is then the fewest starting in mode s and ending in mode e (0 page, 1
 * windows). Returns the fewest with windows alone. */
static uint32_t windowed(uint8_t chg[8][128], int vertical, int mix, uint32_t out[2][2]) {
    static uint32_t best[129], bestm[2][129][2];
    uint32_t a, b, st;
    best[0] = 0;
    for (b = 0; b < 128; ++b) best[b + 1] = 0xFFFFFFFFu;
    for (st = 0; st < 2; ++st) {
        for (b = 0; b <= 128; ++b) bestm[st][b][0] = bestm[st][b][1] = 0xFFFFFFFFu;
        bestm[st][0][st] = 0;
    }
    for (a = 0; a < 128; ++a) {
        /* the slab [a, b], grown column by column: in each page its first
         * and last changed columns (firstc, lastc; -1 for none), and for
         * each page range [i, j] the last changed byte in column order
         * (its column lc and page lp) */
        int lastc[8], lc[8][8], lp[8][8];
        uint32_t i, j;
        int firstc[8];
        if (best[a] == 0xFFFFFFFFu && !mix) continue;
        for (i = 0; i < 8; ++i) {
            lastc[i] = firstc[i] = -1;
            for (j = 0; j < 8; ++j) lc[i][j] = -1, lp[i][j] = -1;
        }
        for (b = a; b < 128; ++b) {
            const uint32_t w = b - a + 1;
            uint32_t dp[9][2], any = 0;
            for (i = 0; i < 8; ++i)
                if (chg[i][b]) {
                    lastc[i] = (int)b;
                    if (firstc[i] < 0) firstc[i] = (int)b;
                }
            for (i = 0; i < 8; ++i)
                for (j = i; j < 8; ++j) {
                    int q;
                    for (q = (int)j; q >= (int)i; --q)
                        if (chg[q][b]) break;
                    if (q >= (int)i) lc[i][j] = (int)b, lp[i][j] = q;
                }
            for (i = 0; i < 8; ++i) any |= lastc[i] >= 0;
            if (!any) { /* nothing changed in the slab: skipped */
                uint32_t e;
                if (best[a] < best[b + 1]) best[b + 1] = best[a];
                for (st = 0; mix && st < 2; ++st)
                    for (e = 0; e < 2; ++e)
                        if (bestm[st][a][e] < bestm[st][b + 1][e])
                            bestm[st][b + 1][e] = bestm[st][a][e];
                continue;
            }
            /* dp[i][s]: pages before i handled, s: a window of the slab sent */
            for (i = 0; i <= 8; ++i) dp[i][0] = dp[i][1] = 0xFFFFFFFFu;
            dp[0][0] = 0;
            for (i = 0; i < 8; ++i) {
                uint32_t s, q;
                for (s = 0; s < 2; ++s) {
                    if (dp[i][s] == 0xFFFFFFFFu) continue;
                    if (lastc[i] < 0 && dp[i][s] < dp[i + 1][s]) dp[i + 1][s] = dp[i][s];
                    for (j = i; j < 8; ++j) {
                        uint32_t n = w * (j - i + 1), cost;
                        for (q = j + 1; q < 8 && lastc[q] < 0; ++q) {
                        }
                        if (q == 8) { /* the slab's last window: may stop early */
                            uint32_t stop;
                            if (!vertical && lastc[j] >= 0)
                                stop = w * (j - i) + (uint32_t)(lastc[j] - (int)a) + 1u;
                            else if (vertical && lc[i][j] >= 0)
                                stop = (uint32_t)(lc[i][j] - (int)a) * (j - i + 1) +
                                       (uint32_t)(lp[i][j] - (int)i) + 1u;
                            else
                                stop = n;
                            if (stop < n) n = stop;
                        }
                        cost = dp[i][s] + qrfo_bus_bytes(s ? 3u : 6u, n);
                        if (cost < dp[j + 1][1]) dp[j + 1][1] = cost;
                    }
                }
            }
            if (dp[8][1] != 0xFFFFFFFFu && best[a] != 0xFFFFFFFFu &&
                best[a] + dp[8][1] < best[b + 1])
                best[b + 1] = best[a] + dp[8][1];
            if (mix) {
                uint32_t runs = 0, e, m;
                for (i = 0; i < 8; ++i)
                    if (lastc[i] >= 0)
                        runs += qrfo_bus_bytes(3, (uint32_t)(lastc[i] - firstc[i] + 1));
                for (st = 0; st < 2; ++st)
                    for (e = 0; e < 2; ++e) {
                        if (bestm[st][a][e] == 0xFFFFFFFFu) continue;
                        for (m = 0; m < 2; ++m) {
                            const uint32_t c =
                                bestm[st][a][e] + (m ? dp[8][1] : runs) + (m == e ? 0 : 2u);
                            if (c < bestm[st][b + 1][m]) bestm[st][b + 1][m] = c;
                        }
                    }
            }
        }
    }
    if (mix)
        for (st = 0; st < 2; ++st) out[st][0] = bestm[st][128][0], out[st][1] = bestm[st][128][1];
    return best[128];
}

int main(int argc, char** argv) {
    static uint8_t movie[1 << 24], fb[1024], shown[1024], want[1024];
    static uint32_t best[129][128]; /* changed bytes [0, j) covered, the last run ending at e */
    static uint8_t chg[8][128];
    unsigned long bytes = 0, changed = 0, frames = 0, hbytes = 0, vbytes = 0;
    unsigned long inner[2] = {0, 0};
    unsigned long mixed[3] = {0, 0, 0}; /* ending in page, horizontal, vertical mode */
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
        unsigned long page_frame = 0;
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
            page_frame += least;
            cursor.page = (uint8_t)p;
            cursor.column = (uint8_t)(end + 1);
            cursor.known = end + 1 < 128;
        }
        if (frames > 0) {
            /* a change of mode: 0x20 and the mode; back to page mode, the
             * cursor unknown as well */
            static const unsigned long into[3] = {7, 2, 2};
            unsigned long cost[3], next[3];
            int m, from;
            for (p = 0; p < 8 * 128; ++p) chg[p >> 7][p & 127] = want[p] != shown[p];
            cost[0] = page_frame;
            cost[1] = windowed(chg, 0, 0, NULL);
            cost[2] = windowed(chg, 1, 0, NULL);
            { /* slabs in page mode or horizontal windows, the mode carried over */
                uint32_t o[2][2];
                unsigned long nx[2];
                int e2, s2;
                (void)windowed(chg, 0, 1, o);
                for (e2 = 0; e2 < 2; ++e2) {
                    nx[e2] = 0xFFFFFFFFul;
                    for (s2 = 0; s2 < 2; ++s2)
                        if (inner[s2] + o[s2][e2] < nx[e2]) nx[e2] = inner[s2] + o[s2][e2];
                }
                inner[0] = nx[0], inner[1] = nx[1];
            }
            bytes += page_frame;
            hbytes += cost[1];
            vbytes += cost[2];
            for (m = 0; m < 3; ++m) {
                next[m] = 0xFFFFFFFFul;
                for (from = 0; from < 3; ++from) {
                    const unsigned long c = mixed[from] + cost[m] + (from == m ? 0 : into[m]);
                    if (c < next[m]) next[m] = c;
                }
            }
            memcpy(mixed, next, sizeof mixed);
        }
        memcpy(shown, want, sizeof shown);
    }
    if (frames < 2 || changed == 0) return 2;
    if (qrfo_open(&player, movie, (uint32_t)len) != QRFD_OK) return 2;
    while (qrfo_next(&player, NULL, count, NULL) == QRFD_OK) counting = 1;
    printf("%lu %lu %lu %lu %lu %lu %lu %lu\n", bytes, changed, frames - 1, sent, hbytes, vbytes,
           mixed[0] < mixed[1] ? (mixed[0] < mixed[2] ? mixed[0] : mixed[2])
                               : (mixed[1] < mixed[2] ? mixed[1] : mixed[2]),
           inner[0] < inner[1] ? inner[0] : inner[1]);
    return 0;
}
