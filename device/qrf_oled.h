/* qrf_oled.h: plays a reviruv movie on a 128 x 64 SSD1306-style display
 * (pages of 8 rows, one byte a column, the top row in bit 0), on top of
 * qrf_device.h. C99 (also valid C++), no allocation, no library calls but
 * memset: the display itself is a callback of the caller's.
 *
 * Each frame decodes in place; the decoder's ranges mark the frame bytes
 * written (qrfd_pages), folded into the groups of 8 columns of each page
 * that changed, and each stretch of them goes to the display as one call,
 * converted by an 8 x 8 bit transpose. The movie must be monochrome (image type 3 or 4) and at most
 * 128 x 64 pixels; it is drawn from the top left corner. Anything else is
 * refused before a frame is decoded:
 *   QRFO_WRONG_TYPE  a semi-graphic movie, or an unknown image type (12)
 *   QRFO_WRONG_SIZE  wider than 128 or higher than 64 pixels, or empty (32)
 * and nothing is drawn.
 *
 *   static qrfo_player p;
 *   if (qrfo_open(&p, film_qrf, FILM_QRF_LEN) != QRFD_OK) ...;  // refused
 *   for (;;) {
 *       int r = qrfo_next(&p, NULL, send, ctx);   // send(ctx, page, column, bytes, n)
 *       if (r == QRFD_END) qrfd_rewind(&p.d);     // again from the first frame
 *       else if (r != QRFD_OK) ...;               // a damaged movie
 *   }
 *
 * From a read callback (an SD card) open with qrfo_open_source and pass the
 * source to qrfo_next.
 *
 * A group is sent whole when its frame bytes were written, even if only
 * one of its 8 columns changed. With QRFO_SHADOW defined as 1 the player
 * keeps a copy of the frame the display shows (1024 bytes more, too many
 * for a 2 KB AVR): only the written groups whose frame bytes differ from
 * the copy are transposed, and only their differing columns sent, a run of
 * them joined across a gap of alike columns when the gap costs fewer bus
 * bytes than the addressing of a new run would (qrfo_join).
 */
#ifndef QRF_OLED_H
#define QRF_OLED_H

#include <string.h>

#include "qrf_device.h"

#ifndef QRFO_SHADOW
#define QRFO_SHADOW 0
#endif

/* Groups converted and sent at a time: a stretch longer than that goes as
 * several sends, the later ones with no addressing (the display's cursor is
 * already there). 3 groups (24 bytes, one Wire transfer) on AVR, where RAM
 * is short; a whole page elsewhere. The player with its display copy
 * converts into a whole page (128 bytes) whatever this says. */
#ifndef QRFO_OUT_GROUPS
#if defined(__AVR__)
#define QRFO_OUT_GROUPS 3
#else
#define QRFO_OUT_GROUPS 16
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QRFO_WIDTH = 128,
    QRFO_HEIGHT = 64,
    QRFO_PAGES = QRFO_HEIGHT / 8,
    QRFO_GROUPS = QRFO_WIDTH / 8, /* groups of 8 columns in a page */
    QRFO_WRONG_TYPE = 12,
    QRFO_WRONG_SIZE = 32
};

/* Shows n display bytes (n <= 128) in page `page` from column `column` on. */
typedef void (*qrfo_send_fn)(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes,
                             uint8_t n);

typedef struct qrfo_player {
    qrfd d;
    qrfd_header h;
    qrfd_pages pages;
    uint32_t written[QRFO_WIDTH * QRFO_HEIGHT / 8 / 32]; /* a bit a frame byte */
    /* the previous frame, decoded over (qrfo_frame: its bytes) */
    uint32_t frame[QRFO_WIDTH * QRFO_HEIGHT / 8 / 4];
#if QRFO_SHADOW
    uint32_t out[2 * QRFO_GROUPS];                    /* a page of display bytes, word-aligned */
    uint32_t shown[QRFO_WIDTH * QRFO_HEIGHT / 8 / 4]; /* the frame the display shows */
    uint8_t fresh;                                    /* the display's content is unknown */
#else
    uint32_t out[2 * QRFO_OUT_GROUPS]; /* 8 display bytes a group, word-aligned */
#endif
} qrfo_player;

/* The frame buffer's bytes: the frame last decoded. */
static inline uint8_t* qrfo_frame(qrfo_player* p) {
    return (uint8_t*)p->frame;
}

/* QRFD_OK when the display can show the movie whose header is h. */
static inline int qrfo_check(const qrfd_header* h) {
    if (h->imagetype != 3 && h->imagetype != 4) return QRFO_WRONG_TYPE;
    if (h->width == 0 || h->width > QRFO_WIDTH || h->height == 0 || h->height > QRFO_HEIGHT)
        return QRFO_WRONG_SIZE;
    return QRFD_OK;
}

static inline int qrfo__ready(qrfo_player* p, int r) {
    if (r == QRFD_OK) r = qrfo_check(&p->h);
    p->pages.written = p->written;
    p->pages.row_bytes = r == QRFD_OK ? qrfd_row_bytes(&p->h) : 0;
    p->pages.height = r == QRFD_OK ? p->h.height : 0;
    if (r != QRFD_OK) p->d.frame_size = sizeof p->frame + 1u; /* every decode: QRFD_NO_ROOM */
#if QRFO_SHADOW
    p->fresh = 1;
#endif
    return r;
}

/* Opens a movie in memory (program memory with QRFD_PROGMEM). */
static inline int qrfo_open(qrfo_player* p, const uint8_t* movie, uint32_t len) {
    return qrfo__ready(p, qrfd_open(&p->d, &p->h, movie, len));
}

/* Opens a movie read through s (at its first byte). */
static inline int qrfo_open_source(qrfo_player* p, qrfd_source* s) {
    return qrfo__ready(p, qrfd_open_source(&p->d, &p->h, s));
}

/* Where the display writes next: in page addressing mode each data byte
 * moves the column on by one, so a stretch that starts elsewhere needs only
 * the commands for what differs: the page (0xB0 | page), the column's low
 * nibble (0x00 | low), its high nibble (0x10 | high). */
typedef struct qrfo_cursor {
    uint8_t page, column;
    uint8_t known; /* 0: unknown (after a reset), every command is needed */
} qrfo_cursor;

/* The commands (at most 3, into cmd) that put the display's cursor at
 * (page, column) for n bytes; returns how many, and moves the cursor past
 * them. */
static inline uint32_t qrfo_address(qrfo_cursor* c, uint8_t page, uint8_t column, uint8_t n,
                                    uint8_t* cmd) {
    uint32_t k = 0;
    if (!c->known || c->page != page) cmd[k++] = (uint8_t)(0xB0u | page);
    if (!c->known || (c->column & 0x0Fu) != (column & 0x0Fu)) cmd[k++] = (uint8_t)(column & 0x0Fu);
    if (!c->known || (c->column >> 4) != (column >> 4)) cmd[k++] = (uint8_t)(0x10u | column >> 4);
    c->page = page;
    c->column = (uint8_t)(column + n);
    c->known = (uint32_t)column + n < QRFO_WIDTH; /* past the last column: where it wraps */
    return k;
}

/* I2C transfers to an SSD1306 are the address and then control bytes: 0x80
 * (Co = 1) is followed by one command byte and another control byte, 0x00
 * (Co = 0) by commands to the end of the transfer, 0x40 by data to the end.
 * A send of n data bytes with k addressing commands goes as:
 *   k = 0      the data in transfers of 0x40 and at most 31 bytes;
 *   k = 1, 2   one transfer of 0x80 and a command each, 0x40 and the first
 *              31 - 2k data bytes (Wire's buffer holds 32), the rest as for 0;
 *   k = 3      0x00 and the commands (5 bus bytes, one fewer than with
 *              0x80 each), then the data as for 0.
 * Returns the bytes on the bus, addresses included. */
static inline uint32_t qrfo_bus_bytes(uint32_t k, uint32_t n) {
    uint32_t bytes = 0;
    if (k == 1u || k == 2u) {
        const uint32_t first = n < 31u - 2u * k ? n : 31u - 2u * k;
        bytes = 2u + 2u * k + first;
        n -= first;
    } else if (k != 0) {
        bytes = 2u + k;
    }
    while (n > 31u) {
        bytes += 33u;
        n -= 31u;
    }
    return n != 0 ? bytes + 2u + n : bytes;
}

/* Whether a stretch that ends before column `next` (the cursor's column)
 * had better go on to column `to` of the same page, sending the gap of
 * to - next alike bytes, than a new stretch start there: 1 when the gap is
 * no more bytes than the new stretch's addressing (a control byte and a
 * command for each nibble that differs, and the address and control byte
 * that a data transfer then needs anyway). */
static inline int qrfo_join(uint32_t next, uint32_t to) {
    const uint32_t k = ((next ^ to) & 0x0Fu ? 1u : 0u) + ((next ^ to) >> 4 ? 1u : 0u);
    return to - next <= 2u + 2u * k;
}

#if QRFO_SHADOW
#if defined(__clang__)
#define QRFO__NOINLINE __attribute__((noinline))
#elif defined(__GNUC__)
#define QRFO__NOINLINE __attribute__((noinline, noclone))
#else
#define QRFO__NOINLINE
#endif

/* The columns of a group that differ from the copy (rows frame bytes at a,
 * the copy's at b, rb apart), which takes the frame's bytes; qrfo__differ4
 * the same for 4 groups a word (words apart), their bytes in the word's. */
QRFO__NOINLINE static uint32_t qrfo__differ4(const uint32_t* a, uint32_t* b, uint32_t words,
                                             uint32_t rows) {
    uint32_t x = 0;
    if (words == 4u && rows == 8u) { /* 128 pixels wide, a whole page: unrolled */
#define QRFO__ROW(k)                    \
    do {                                \
        const uint32_t v_ = a[4 * (k)]; \
        x |= v_ ^ b[4 * (k)];           \
        b[4 * (k)] = v_;                \
    } while (0)
        QRFO__ROW(0);
        QRFO__ROW(1);
        QRFO__ROW(2);
        QRFO__ROW(3);
        QRFO__ROW(4);
        QRFO__ROW(5);
        QRFO__ROW(6);
        QRFO__ROW(7);
#undef QRFO__ROW
        return x;
    }
    do {
        const uint32_t v = *a;
        x |= v ^ *b;
        *b = v;
        a += words;
        b += words;
    } while (--rows != 0);
    return x;
}

QRFO__NOINLINE static uint32_t qrfo__differ(const uint8_t* a, uint8_t* b, uint32_t rb,
                                            uint32_t rows) {
    uint32_t x = 0;
    do {
        const uint32_t v = *a;
        x |= v ^ *b;
        *b = (uint8_t)v;
        a += rb;
        b += rb;
    } while (--rows != 0);
    return x;
}

/* Sends columns [first, last] of page `page`, their groups transposed at
 * once into their place in p->out (the groups of a run all differ: a gap
 * joined is shorter than a group). */
static inline void qrfo__send_run(qrfo_player* p, uint32_t page, uint32_t first, uint32_t last,
                                  qrfo_send_fn send, void* ctx) {
    const uint32_t rb = p->pages.row_bytes, y0 = page * 8u, g0 = first >> 3, g1 = (last >> 3) + 1u;
    uint8_t* const out = (uint8_t*)p->out;
    if (p->h.height - y0 >= 8u && g1 * 8u <= p->h.width)
        qrfd__columns8(qrfo_frame(p) + y0 * rb + g0, rb, out + g0 * 8u, g1 - g0);
    else
        (void)qrfd_page_columns(qrfo_frame(p), rb, p->h.width, p->h.height, page, g0, g1,
                                out + g0 * 8u);
    send(ctx, (uint8_t)page, (uint8_t)first, out + first, (uint8_t)(last + 1u - first));
}

/* The written groups of page `page` against the copy: the OR of the XORs
 * of a group's frame bytes is its differing columns (bit 7 the leftmost).
 * Only groups that differ are transposed, and their runs of differing
 * columns sent, joined across a gap of alike columns when that costs fewer
 * bus bytes (qrfo_join). Kept out of qrfo_next,
 * away from the decoder's live values. */
QRFO__NOINLINE static void qrfo__page_copy(qrfo_player* p, uint32_t page, uint32_t groups,
                                           qrfo_send_fn send, void* ctx) {
    const uint32_t rb = p->pages.row_bytes, y0 = page * 8u, width = p->h.width;
    const uint32_t rows = p->h.height - y0 < 8u ? p->h.height - y0 : 8u;
    const uint32_t last_group = (width - 1u) >> 3;
    const uint32_t last_mask = 0xFFu << ((8u - (width & 7u)) & 7u);
    const uint32_t fresh = p->fresh;
    const uint8_t* const f = qrfo_frame(p) + y0 * rb;
    uint8_t* const sh = (uint8_t*)p->shown + y0 * rb;
    /* rows of whole words: 4 groups compared at a time */
    const uint32_t words = (rb & 3u) == 0 ? rb >> 2 : 0;
    const uint32_t* const fw = p->frame + y0 * words;
    uint32_t* const sw = p->shown + y0 * words;
    uint32_t diff[QRFO_GROUPS / 4]; /* byte g: group g's differing columns */
    uint8_t* const d = (uint8_t*)diff;
    uint32_t g, q, first = 0, last = 0, open = 0;
    for (q = 0; q < QRFO_GROUPS / 4; ++q) diff[q] = 0;
    if (words != 0) {
        for (q = 0; q < words; ++q)
            if (groups >> 4u * q & 0xFu) diff[q] = qrfo__differ4(fw + q, sw + q, words, rows);
    } else {
        for (g = 0; g < rb; ++g)
            if (groups >> g & 1u) d[g] = (uint8_t)qrfo__differ(f + g, sh + g, rb, rows);
    }
    if (fresh)
        for (g = 0; g < rb; ++g)
            if (groups >> g & 1u) d[g] = 0xFFu;
    d[last_group] &= (uint8_t)last_mask;
    for (q = 0; q < QRFO_GROUPS / 4; ++q) {
        if (diff[q] == 0) continue; /* 4 groups alike */
        for (g = 4u * q; g < 4u * q + 4u; ++g) {
            uint32_t col = g * 8u, lo, hi, bits = d[g];
            if (bits == 0) continue;
            /* the group's first and last differing columns; a gap between
             * them goes with them (at most 6 columns, where a new run would
             * cost 4 to 7 bus bytes) */
            {
                /* of a nibble, counted from its top bit: the first set bit's place, and
                 * in the high nibble the last's */
                static const uint8_t ends[16] = {0,    0x33, 0x22, 0x32, 0x11, 0x31, 0x21, 0x31,
                                                 0x00, 0x30, 0x20, 0x30, 0x10, 0x30, 0x20, 0x30};
                const uint32_t top = ends[bits >> 4], low = ends[bits & 15u];
                lo = col + (bits >> 4 ? top & 15u : 4u + (low & 15u));
                hi = col + (bits & 15u ? 4u + (low >> 4) : top >> 4);
            }
            if (open && !qrfo_join(last + 1u, lo)) {
                qrfo__send_run(p, page, first, last, send, ctx);
                open = 0;
            }
            if (!open) first = lo;
            open = 1;
            last = hi;
        }
    }
    if (open) qrfo__send_run(p, page, first, last, send, ctx);
}
#endif

/* Decodes the next frame (through s, or from memory when s is null) and
 * sends what it changed. Returns the decoder's result; on anything but
 * QRFD_OK nothing is sent. */
static inline int qrfo_next(qrfo_player* p, qrfd_source* s, qrfo_send_fn send, void* ctx) {
    uint32_t page, groups;
    const uint32_t npages = ((uint32_t)p->h.height + 7u) >> 3;
    int r;
    for (page = 0; page < sizeof p->written / sizeof p->written[0]; page += 4u) {
        p->written[page] = p->written[page + 1u] = 0; /* 4 words a step (32 of them) */
        p->written[page + 2u] = p->written[page + 3u] = 0;
    }
    r = s != NULL
            ? qrfd_decode_source(&p->d, s, qrfo_frame(p), sizeof p->frame, qrfd_pages_changed,
                                 &p->pages)
            : qrfd_decode(&p->d, qrfo_frame(p), sizeof p->frame, qrfd_pages_changed, &p->pages);
    if (r != QRFD_OK) return r;
    for (page = 0; page < npages; ++page) {
        groups = qrfd_page_groups(&p->pages, page);
#if QRFO_SHADOW
        if (groups != 0) qrfo__page_copy(p, page, groups, send, ctx);
#else
        uint32_t g, end;
        for (g = 0; qrfd_pages_next(groups, &g, &end); g = end) {
            if (end - g > QRFO_OUT_GROUPS) end = g + QRFO_OUT_GROUPS; /* the rest next time */
            uint8_t* const out = (uint8_t*)p->out;
            const uint32_t n = qrfd_page_columns(qrfo_frame(p), p->pages.row_bytes, p->h.width,
                                                 p->h.height, page, g, end, out);
            if (n > 0) send(ctx, (uint8_t)page, (uint8_t)(g * 8u), out, (uint8_t)n);
        }
#endif
    }
#if QRFO_SHADOW
    p->fresh = 0;
#endif
    return QRFD_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* QRF_OLED_H */
