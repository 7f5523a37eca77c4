/* qrf_oled.h: plays a reviruv movie on a page display, an SSD1306-style
 * one (pages of 8 rows, one byte a column, the top row in bit 0), on top of
 * qrf_device.h. C99 (also valid C++), no allocation, no library calls: the
 * display itself is a callback of the caller's.
 *
 * Each frame decodes in place; the decoder's ranges mark the groups of 8
 * columns of each page that they wrote, and each stretch of them goes to the
 * display as one call, converted by an 8 x 8 bit transpose (four groups at a
 * time where the rows are of whole words). The display is QRFO_WIDTH x
 * QRFO_HEIGHT pixels (128 x 64 unless defined before this header; those are
 * the largest the player's buffers take), or smaller when opened with
 * qrfo_open_display. A monochrome movie (image type 3 or 4) no larger than
 * the display is centred on it; a semi-graphic one (type 5) is drawn as dots
 * (qrfd_semi_fit: 1:1 on these displays, 2x on one that holds 128 x 96),
 * centred. Anything else is refused before a frame is decoded:
 *   QRFO_WRONG_TYPE  an unknown image type (12)
 *   QRFO_WRONG_SIZE  wider or higher than the display, or empty; a
 *                    semi-graphic movie on a display under 64 x 48 (32)
 * and nothing is drawn. The send callback is given display pages and
 * columns; the display's pixels around the movie are never written.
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

#include "qrf_device.h"

#ifndef QRFO_SHADOW
#define QRFO_SHADOW 0
#endif

/* The largest display the player serves (the buffers' size). */
#ifndef QRFO_WIDTH
#define QRFO_WIDTH 128
#endif
#ifndef QRFO_HEIGHT
#define QRFO_HEIGHT 64
#endif
#define QRFO_PAGES ((QRFO_HEIGHT + 7) / 8)
#if QRFO_WIDTH > 256 || QRFO_HEIGHT > 1024
#error "qrf_oled.h: displays up to 256 x 1024 pixels" /* a row's groups in a word; qrfo__mark */
#endif
#define QRFO_GROUPS ((QRFO_WIDTH + 7) / 8) /* groups of 8 columns in a page */
/* The frame buffer: a whole frame of the display, or a semi-graphic
 * frame's 512 cells and its 64 x 48 dots, whichever is more. */
#define QRFO__MONO_BYTES (QRFO_GROUPS * QRFO_HEIGHT)
#define QRFO__SEMI_BYTES (QRFO_WIDTH >= 64 && QRFO_HEIGHT >= 48 ? 512 + 8 * 48 : 0)
#define QRFO_FRAME_BYTES \
    ((QRFO__MONO_BYTES > QRFO__SEMI_BYTES ? QRFO__MONO_BYTES : QRFO__SEMI_BYTES) + 3) / 4 * 4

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

enum { QRFO_WRONG_TYPE = 12, QRFO_WRONG_SIZE = 32 };

/* Shows n display bytes (n <= 128) in page `page` from column `column` on. */
typedef void (*qrfo_send_fn)(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes,
                             uint8_t n);

typedef struct qrfo_player {
    qrfd d;
    qrfd_header h;
    /* of the picture shown (the movie's frame, or a semi-graphic one's dots):
     * each page's groups written, bit g for group g */
    uint32_t groups[QRFO_PAGES];
    uint32_t row_bytes; /* bytes of a picture row */
    uint32_t inverse;   /* 2^20 / row_bytes, rounded up: rows found by a multiplication */
    /* the previous frame, decoded over (qrfo_frame: its bytes); after a
     * semi-graphic frame's 512 cells, their dots */
    uint32_t frame[QRFO_FRAME_BYTES / 4];
#if QRFO_SHADOW
    uint32_t out[2 * QRFO_GROUPS];            /* a page of display bytes, word-aligned */
    uint32_t shown[QRFO__MONO_BYTES / 4 + 1]; /* the picture the display shows */
    uint8_t fresh;                            /* the display's content is unknown */
#else
    uint32_t out[2 * QRFO_OUT_GROUPS]; /* 8 display bytes a group, word-aligned */
#endif
    uint16_t width, height; /* the display's pixels */
    uint16_t pw, ph;        /* the picture's pixels */
    uint8_t x, y;           /* where its top left pixel goes */
    uint8_t scale;          /* pixels a dot of a semi-graphic movie; 0 for a monochrome one */
} qrfo_player;

/* The frame buffer's bytes: the frame last decoded. */
static inline uint8_t* qrfo_frame(qrfo_player* p) {
    return (uint8_t*)p->frame;
}

/* The picture shown: the frame, or the dots drawn from a semi-graphic one
 * (qrfo_picture_bytes a row, p->pw x p->ph pixels). */
static inline uint8_t* qrfo_picture(qrfo_player* p) {
    return (uint8_t*)p->frame + (p->scale != 0 ? QRFD_SEMI_SIZE : 0u);
}

/* QRFD_OK when a width x height display (at most QRFO_WIDTH x QRFO_HEIGHT)
 * can show the movie whose header is h. */
static inline int qrfo_check_on(const qrfd_header* h, uint32_t width, uint32_t height) {
    qrfd_semi_place sp = {0, 0, 1};
    if (width > QRFO_WIDTH || height > QRFO_HEIGHT) return QRFO_WRONG_SIZE;
    if (h->imagetype == QRFD_SEMI_TYPE)
        return qrfd_semi_fit(&sp, width, height) &&
                       QRFD_SEMI_SIZE + 8u * sp.scale * 48u * sp.scale <= QRFO_FRAME_BYTES
                   ? (int)QRFD_OK
                   : (int)QRFO_WRONG_SIZE;
    if (h->imagetype != 3 && h->imagetype != 4) return QRFO_WRONG_TYPE;
    if (h->width == 0 || h->width > width || h->height == 0 || h->height > height)
        return QRFO_WRONG_SIZE;
    return QRFD_OK;
}

/* QRFD_OK when the display of QRFO_WIDTH x QRFO_HEIGHT can show it. */
static inline int qrfo_check(const qrfd_header* h) {
    return qrfo_check_on(h, QRFO_WIDTH, QRFO_HEIGHT);
}

static inline int qrfo__ready(qrfo_player* p, int r, uint32_t width, uint32_t height) {
    if (r == QRFD_OK) r = qrfo_check_on(&p->h, width, height);
    p->width = (uint16_t)width;
    p->height = (uint16_t)height;
    p->scale = 0;
    p->pw = p->ph = 0;
    if (r == QRFD_OK && p->h.imagetype == QRFD_SEMI_TYPE) {
        qrfd_semi_place sp = {0, 0, 1};
        (void)qrfd_semi_fit(&sp, width, height);
        p->scale = (uint8_t)sp.scale;
        p->pw = (uint16_t)(64u * sp.scale);
        p->ph = (uint16_t)(48u * sp.scale);
    } else if (r == QRFD_OK) {
        p->pw = p->h.width;
        p->ph = p->h.height;
    }
    p->x = (uint8_t)((width - p->pw) >> 1);
    p->y = (uint8_t)((height - p->ph) >> 1);
    p->row_bytes = ((uint32_t)p->pw + 7u) >> 3;
    p->inverse = qrfd__inverse(p->row_bytes);
    if (r != QRFD_OK) p->d.frame_size = sizeof p->frame + 1u; /* every decode: QRFD_NO_ROOM */
#if QRFO_SHADOW
    p->fresh = 1;
#endif
    return r;
}

/* Opens a movie in memory (program memory with QRFD_PROGMEM) for a display
 * of width x height pixels (at most QRFO_WIDTH x QRFO_HEIGHT). */
static inline int qrfo_open_display(qrfo_player* p, uint32_t width, uint32_t height,
                                    const uint8_t* movie, uint32_t len) {
    return qrfo__ready(p, qrfd_open(&p->d, &p->h, movie, len), width, height);
}

/* Opens a movie read through s (at its first byte) for a width x height
 * display. */
static inline int qrfo_open_display_source(qrfo_player* p, uint32_t width, uint32_t height,
                                           qrfd_source* s) {
    return qrfo__ready(p, qrfd_open_source(&p->d, &p->h, s), width, height);
}

/* The same for the display of QRFO_WIDTH x QRFO_HEIGHT. */
static inline int qrfo_open(qrfo_player* p, const uint8_t* movie, uint32_t len) {
    return qrfo_open_display(p, QRFO_WIDTH, QRFO_HEIGHT, movie, len);
}

static inline int qrfo_open_source(qrfo_player* p, qrfd_source* s) {
    return qrfo_open_display_source(p, QRFO_WIDTH, QRFO_HEIGHT, s);
}

/* Where the display writes next: in page addressing mode each data byte
 * moves the column on by one, so a stretch that starts elsewhere needs only
 * the commands for what differs: the page (0xB0 | page), and the column
 * whole, its low nibble (0x00 | low) and its high nibble (0x10 | high): the
 * datasheets set the column from the two commands together, and say
 * nothing of one of them keeping the other half of a pointer that moved. */
typedef struct qrfo_cursor {
    uint8_t page, column;
    uint8_t known; /* 0: unknown (after a reset), every command is needed */
} qrfo_cursor;

/* The commands (at most 3, into cmd) that put the display's cursor at
 * (page, column) for n bytes, on a controller of `columns` columns of
 * memory; returns how many, and moves the cursor past them. qrfo__address
 * is the same with the values whole, inlined where it is on the path of
 * every run. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline uint32_t
qrfo__address(qrfo_cursor* c, uint32_t page, uint32_t column, uint32_t n, uint8_t* cmd,
              uint32_t columns) {
    uint32_t k = 0;
    if (!c->known || c->page != page) cmd[k++] = (uint8_t)(0xB0u | page);
    if (!c->known || c->column != column) {
        cmd[k++] = (uint8_t)(column & 0x0Fu);
        cmd[k++] = (uint8_t)(0x10u | column >> 4);
    }
    c->page = (uint8_t)page;
    c->column = (uint8_t)(column + n);
    c->known = column + n < columns; /* past the last column: where it wraps */
    return k;
}

static inline uint32_t qrfo_address_in(qrfo_cursor* c, uint8_t page, uint8_t column, uint8_t n,
                                       uint8_t* cmd, uint32_t columns) {
    return qrfo__address(c, page, column, n, cmd, columns);
}

/* The same on 128 columns. */
static inline uint32_t qrfo_address(qrfo_cursor* c, uint8_t page, uint8_t column, uint8_t n,
                                    uint8_t* cmd) {
    return qrfo_address_in(c, page, column, n, cmd, 128u);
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
 * command for each of the column's two nibble commands, and the address and
 * control byte that a data transfer then needs anyway). */
static inline int qrfo_join(uint32_t next, uint32_t to) {
    return to - next <= 6u;
}

#if defined(__clang__)
#define QRFO__NOINLINE __attribute__((noinline))
#elif defined(__GNUC__)
#define QRFO__NOINLINE __attribute__((noinline, noclone))
#else
#define QRFO__NOINLINE
#endif

/* The groups of n picture bytes from group `at` of row `row` on, over more
 * than that row: its groups from `at`, the rows after it whole (8 at a
 * time where they fill a page), the last from its start. On AVR, where
 * flash is short, row by row (a third of the code). */
QRFO__NOINLINE static void qrfo__mark_rows(qrfo_player* p, uint32_t row, uint32_t at, uint32_t n) {
    const uint32_t rb = p->row_bytes;
    uint32_t* const groups = p->groups;
#if defined(__AVR__)
    for (;;) {
        const uint32_t k = n < rb - at ? n : rb - at; /* in this row */
        groups[row >> 3] |= (((uint32_t)2 << (k - 1u)) - 1u) << at;
        n -= k;
        if (n == 0) return;
        at = 0;
        ++row;
    }
#else
    const uint32_t full = ((uint32_t)2 << (rb - 1u)) - 1u;
    groups[row >> 3] |= full & (0u - ((uint32_t)1 << at));
    n -= rb - at;
    for (++row; n > rb; n -= rb, ++row) {
        if ((row & 7u) == 0 && n > 8u * rb) { /* a page of whole rows */
            groups[row >> 3] = full;
            n -= 7u * rb;
            row += 7u;
            continue;
        }
        groups[row >> 3] |= full;
    }
    groups[row >> 3] |= ((uint32_t)2 << (n - 1u)) - 1u;
#endif
}

/* A qrfd_changed_fn: marks the groups that the picture bytes [start, end)
 * lie in; ctx is the player. The first byte's row is found by a
 * multiplication by the inverse of the row's bytes (exact while
 * row_bytes^2 x rows stays within 2^20: 256 x 1024 pixels), its group is its
 * place in the row. */
static void qrfo__mark(void* ctx, uint32_t start, uint32_t end) {
    qrfo_player* const p = (qrfo_player*)ctx;
    const uint32_t row = start * p->inverse >> 20, at = start - row * p->row_bytes;
    const uint32_t n = end - start; /* not 0: the decoder reports no empty range */
    if (at + n <= p->row_bytes)     /* within a row: groups at to at + n - 1 */
        p->groups[row >> 3] |= (((uint32_t)2 << (n - 1u)) - 1u) << at;
    else
        qrfo__mark_rows(p, row, at, n);
}

#if QRFO_SHADOW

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
    const uint32_t rb = p->row_bytes, y0 = page * 8u, g0 = first >> 3, g1 = (last >> 3) + 1u;
    uint8_t* const out = (uint8_t*)p->out;
    if (p->ph - y0 >= 8u && g1 * 8u <= p->pw)
        qrfd__columns8(qrfo_picture(p) + y0 * rb + g0, rb, out + g0 * 8u, g1 - g0);
    else
        (void)qrfd_page_columns(qrfo_picture(p), rb, p->pw, p->ph, page, g0, g1, out + g0 * 8u);
    send(ctx, (uint8_t)(page + (p->y >> 3)), (uint8_t)(first + p->x), out + first,
         (uint8_t)(last + 1u - first));
}

/* The written groups of page `page` against the copy: the OR of the XORs
 * of a group's frame bytes is its differing columns (bit 7 the leftmost).
 * Only groups that differ are transposed, and their runs of differing
 * columns sent, joined across a gap of alike columns when that costs fewer
 * bus bytes (qrfo_join). Kept out of qrfo_next,
 * away from the decoder's live values. */
QRFO__NOINLINE static void qrfo__page_copy(qrfo_player* p, uint32_t page, uint32_t groups,
                                           qrfo_send_fn send, void* ctx) {
    const uint32_t rb = p->row_bytes, y0 = page * 8u, width = p->pw;
    const uint32_t rows = p->ph - y0 < 8u ? p->ph - y0 : 8u;
    const uint32_t last_group = (width - 1u) >> 3;
    const uint32_t last_mask = 0xFFu << ((8u - (width & 7u)) & 7u);
    const uint32_t fresh = p->fresh;
    const uint8_t* const f = qrfo_picture(p) + y0 * rb;
    uint8_t* const sh = (uint8_t*)p->shown + y0 * rb;
    /* rows of whole words: 4 groups compared at a time */
    const uint32_t words = (rb & 3u) == 0 ? rb >> 2 : 0;
    const uint32_t* const fw = (const uint32_t*)(const void*)qrfo_picture(p) + y0 * words;
    uint32_t* const sw = p->shown + y0 * words;
    uint32_t diff[(QRFO_GROUPS + 3) / 4]; /* byte g: group g's differing columns */
    uint8_t* const d = (uint8_t*)diff;
    uint32_t g, q, first = 0, last = 0, open = 0;
    for (q = 0; q < (QRFO_GROUPS + 3) / 4; ++q) diff[q] = 0;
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
    for (q = 0; q < (QRFO_GROUPS + 3) / 4; ++q) {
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

/* Groups [from, end) of the display page whose first row is picture row
 * `top` (negative above the picture), rows outside the picture dark, into
 * display bytes at out; returns how many (the columns inside the picture). */
static inline uint32_t qrfo__columns_at(const uint8_t* pic, uint32_t rb, uint32_t width,
                                        uint32_t height, int32_t top, uint32_t from, uint32_t end,
                                        uint8_t* out) {
    uint8_t* o = out;
    uint32_t g, k;
    for (g = from; g < end && g * 8u < width; ++g) {
        uint32_t x = 0, y = 0;
        for (k = 0; k < 8u; ++k) {
            const int32_t row = top + (int32_t)k;
            const uint32_t v =
                row >= 0 && (uint32_t)row < height ? pic[(uint32_t)row * rb + g] : 0u;
            if (k < 4u)
                y |= v << (8u * k);
            else
                x |= v << (8u * (k - 4u));
        }
        QRFD__TRANSPOSE8(x, y);
        for (k = 0; k < 8u && k < width - g * 8u; ++k)
            *o++ = (uint8_t)((k < 4u ? x : y) >> (24u - 8u * (k & 3u)));
    }
    return (uint32_t)(o - out);
}

/* The pages of a picture placed elsewhere than the top left (or drawn from
 * a semi-graphic frame): its columns moved on by x, its pages by y / 8. With y not a multiple of 8
 * each display page takes rows of two of the picture's pages, and the groups written in either are
 * sent whole (with the display copy too). */
QRFO__NOINLINE static void qrfo__pages_placed(qrfo_player* p, qrfo_send_fn send, void* ctx) {
    const uint32_t rb = p->row_bytes, last = ((uint32_t)p->y + p->ph - 1u) >> 3;
    const uint32_t picture_pages = ((uint32_t)p->ph + 7u) >> 3;
    uint8_t* const out = (uint8_t*)p->out;
    uint32_t page, g, end;
    for (page = p->y >> 3; page <= last; ++page) {
        const int32_t top = (int32_t)(page * 8u) - (int32_t)p->y;
        uint32_t from = top < 0 ? 0u : (uint32_t)top >> 3, to = (uint32_t)(top + 7) >> 3,
                 groups = 0;
        if (to >= picture_pages) to = picture_pages - 1u;
        for (; from <= to; ++from) groups |= p->groups[from];
#if QRFO_SHADOW
        if ((p->y & 7u) == 0) {
            if (groups != 0) qrfo__page_copy(p, (uint32_t)top >> 3, groups, send, ctx);
            continue;
        }
#endif
        for (g = 0; qrfd_pages_next(groups, &g, &end); g = end) {
            if (end - g > QRFO_OUT_GROUPS) end = g + QRFO_OUT_GROUPS;
            const uint32_t n =
                (p->y & 7u) == 0
                    ? qrfd_page_columns(qrfo_picture(p), rb, p->pw, p->ph, (uint32_t)top >> 3, g,
                                        end, out)
                    : qrfo__columns_at(qrfo_picture(p), rb, p->pw, p->ph, top, g, end, out);
            if (n > 0) send(ctx, (uint8_t)page, (uint8_t)(g * 8u + p->x), out, (uint8_t)n);
        }
    }
}

/* A semi-graphic frame's cell rows that changed (bits: a bit a row) drawn
 * as dots into the picture, whose bytes they wrote marked. */
QRFO__NOINLINE static void qrfo__semi(qrfo_player* p, const uint8_t* bits) {
    qrfd_semi_place at;
    uint32_t row;
    const uint32_t rb = p->row_bytes, band = 3u * p->scale; /* pixel rows a cell row */
    at.x = at.y = 0;
    at.scale = p->scale;
    for (row = 0; row < QRFD_SEMI_ROWS; ++row) {
        if (!(bits[row >> 3] >> (row & 7u) & 1u)) continue;
        qrfd_semi_draw(&at, qrfo_frame(p), row, row + 1u, qrfo_picture(p), rb);
        qrfo__mark(p, row * band * rb, (row + 1u) * band * rb);
    }
}

#if !QRFO_SHADOW && QRFO_OUT_GROUPS >= QRFO_GROUPS && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QRFO__WHOLE_PAGE 1
#else
#define QRFO__WHOLE_PAGE 0
#endif

#if QRFO__WHOLE_PAGE
/* A block of 4 groups of 8 whole rows from q (words words a row) into 32
 * display bytes at o: the 8 x 8 bit transpose of 4 groups at once, a row's 4
 * frame bytes in a word. Exchanges of bits between rows 4 apart, then 2 and
 * 1, leave row word 7 - c holding column c of each group, a byte each; two
 * exchanges of bytes then gather a group's columns 0 to 3 (from rows 7 to 4)
 * and 4 to 7 (rows 3 to 0) into a word each. Rows 0 to 3 wait in o's odd
 * words (which they end in), so that few values are live at a time. */
#define QRFO__SWAP(lo, hi, s, m)                        \
    do {                                                \
        const uint32_t t_ = ((lo) >> (s) ^ (hi)) & (m); \
        (hi) ^= t_;                                     \
        (lo) ^= t_ << (s);                              \
    } while (0)
/* Rows a, b, c, d (4 apart exchanged) to columns: of group j, the word at
 * byte 8 j of o (its halves stored apart: no value more is needed). */
typedef uint16_t __attribute__((may_alias)) qrfo__half;
#define QRFO__HALF(a, b, c, d, o)                                                       \
    do {                                                                                \
        qrfo__half* const h_ = (qrfo__half*)(void*)(o);                                 \
        QRFO__SWAP(a, c, 2, 0x33333333u);                                               \
        QRFO__SWAP(b, d, 2, 0x33333333u);                                               \
        QRFO__SWAP(a, b, 1, 0x55555555u);                                               \
        QRFO__SWAP(c, d, 1, 0x55555555u);                                               \
        QRFO__SWAP(d, c, 8, 0x00FF00FFu);                                               \
        QRFO__SWAP(b, a, 8, 0x00FF00FFu);                                               \
        h_[0] = (uint16_t)d; /* group 0: the low halves of d and b, group 2 the high */ \
        h_[1] = (uint16_t)b;                                                            \
        h_[8] = (uint16_t)(d >> 16);                                                    \
        h_[9] = (uint16_t)(b >> 16);                                                    \
        h_[4] = (uint16_t)c; /* groups 1 and 3: of c and a */                           \
        h_[5] = (uint16_t)a;                                                            \
        h_[12] = (uint16_t)(c >> 16);                                                   \
        h_[13] = (uint16_t)(a >> 16);                                                   \
    } while (0)
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline void
qrfo__block(const uint32_t* q, uint32_t words, uint32_t* o) {
    uint32_t a, b, c, d;
    a = q[0];
    b = q[4u * words];
    QRFO__SWAP(a, b, 4, 0x0F0F0F0Fu);
    o[1] = a;
    o[0] = b;
    a = q[words];
    b = q[5u * words];
    QRFO__SWAP(a, b, 4, 0x0F0F0F0Fu);
    o[3] = a;
    d = b;
    a = q[2u * words];
    b = q[6u * words];
    QRFO__SWAP(a, b, 4, 0x0F0F0F0Fu);
    o[5] = a;
    c = b;
    a = q[3u * words];
    b = q[7u * words];
    QRFO__SWAP(a, b, 4, 0x0F0F0F0Fu);
    o[7] = a;
#if defined(__GNUC__)
    __asm__ volatile("" ::: "memory"); /* rows 0 to 3 read back from o, not kept in registers */
#endif
    a = o[0];
    QRFO__HALF(a, d, c, b, o); /* rows 4 to 7: columns 0 to 3 */
#if defined(__GNUC__)
    __asm__ volatile("" ::: "memory");
#endif
    a = o[1];
    b = o[3];
    c = o[5];
    d = o[7];
    QRFO__HALF(a, b, c, d, o + 1); /* rows 0 to 3: columns 4 to 7 */
}
#undef QRFO__HALF
#undef QRFO__SWAP

/* n blocks from q into o (8 words a block), rows of `words` words. */
QRFO__NOINLINE static void qrfo__columns32(const uint32_t* q, uint32_t words, uint32_t* o,
                                           uint32_t n) {
    if (words == 4u) /* 128 pixels wide: the rows' places known */
        for (; n != 0; --n, ++q, o += 8) qrfo__block(q, 4u, o);
    else
        for (; n != 0; --n, ++q, o += 8) qrfo__block(q, words, o);
}

/* Where the lowest set bit of a word is (x: that bit alone), by
 * multiplication. */
static inline uint32_t qrfo__bit_at(uint32_t x) {
    static const uint8_t at[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                   31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
    return at[(x * 0x077CB531u) >> 27];
}

/* The written groups of each page of a picture at the top left: each
 * stretch of them converted into its place in p->out (a whole page) and
 * sent, in sends of at most 128 bytes. */
QRFO__NOINLINE static void qrfo__pages_send(qrfo_player* p, qrfo_send_fn send, void* ctx) {
    const uint32_t rb = p->row_bytes, pw = p->pw, ph = p->ph;
    const int words = (rb & 3u) == 0;
    uint8_t* const out = (uint8_t*)p->out;
    uint32_t page, y0;
    for (page = 0, y0 = 0; y0 < ph; ++page, y0 += 8u) {
        const uint8_t* const rows = qrfo_frame(p) + y0 * rb;
        const int whole = ph - y0 >= 8u;
        uint32_t groups = p->groups[page];
        while (groups != 0) {
            const uint32_t low = groups & (0u - groups), past = groups + low;
#if QRFO_GROUPS < 32 /* a stretch ends below bit 31: past is not 0 */
            uint32_t g = qrfo__bit_at(low), end = qrfo__bit_at(past & (0u - past));
#else
            uint32_t g = qrfo__bit_at(low),
                     end = past != 0 ? qrfo__bit_at(past & (0u - past)) : 32u;
#endif
            groups &= past; /* the stretch [g, end) taken off */
            if (!whole) {
                (void)qrfd_page_columns(qrfo_frame(p), rb, pw, ph, page, g, end, out + 8u * g);
            } else {
                uint32_t a = g;
                if (words) { /* the blocks of 4 within the stretch, 4 groups a step */
                    uint32_t b0 = (g + 3u) & ~3u, b1 = end & ~3u;
                    if (b0 - g == 3u) b0 = g - 1u; /* 3 groups: their block (the 4th not sent) */
                    if (end - b1 == 3u) b1 = end + 1u;
                    if (b0 < b1) {
                        if (b0 > g) qrfd__columns8(rows + g, rb, out + 8u * g, b0 - g);
                        qrfo__columns32((const uint32_t*)(const void*)(rows + b0), rb >> 2,
                                        p->out + 2u * b0, (b1 - b0) >> 2);
                        a = b1;
                    }
                }
                if (a < end) qrfd__columns8(rows + a, rb, out + 8u * a, end - a);
            }
#if QRFO_GROUPS > 16
            for (; end - g > 16u; g += 16u) /* at most 128 bytes a send */
                send(ctx, (uint8_t)page, (uint8_t)(8u * g), out + 8u * g, 128u);
#endif
            { /* the columns inside the picture */
                const uint32_t to = 8u * end < pw ? 8u * end : pw;
                send(ctx, (uint8_t)page, (uint8_t)(8u * g), out + 8u * g, (uint8_t)(to - 8u * g));
            }
        }
    }
}
#endif

/* Decodes the next frame (through s, or from memory when s is null) and
 * sends what it changed. Returns the decoder's result; on anything but
 * QRFD_OK nothing is sent. */
static inline int qrfo_next(qrfo_player* p, qrfd_source* s, qrfo_send_fn send, void* ctx) {
    uint32_t page, groups;
    const uint32_t npages = ((uint32_t)p->ph + 7u) >> 3;
    int r;
    for (page = 0; page < QRFO_PAGES; ++page) p->groups[page] = 0;
    {
        /* a semi-graphic frame: the cells, their rows marked, then drawn */
        uint8_t bits[2] = {0, 0};
        qrfd_rowset set;
        const qrfd_changed_fn mark = p->scale != 0 ? qrfd_rows_changed : qrfo__mark;
        void* const marks = p->scale != 0 ? (void*)&set : (void*)p;
        const uint32_t room = p->scale != 0 ? QRFD_SEMI_SIZE : sizeof p->frame;
        set.bits = bits;
        set.row_bytes = QRFD_SEMI_COLUMNS;
        set.row = set.start = 0;
        r = s != NULL ? qrfd_decode_source(&p->d, s, qrfo_frame(p), room, mark, marks)
                      : qrfd_decode(&p->d, qrfo_frame(p), room, mark, marks);
        if (r != QRFD_OK) return r;
        if (p->scale != 0) qrfo__semi(p, bits);
    }
    if ((p->x | p->y | p->scale) != 0) {
        qrfo__pages_placed(p, send, ctx);
#if QRFO_SHADOW
        p->fresh = 0;
#endif
        return QRFD_OK;
    }
#if QRFO__WHOLE_PAGE
    for (page = 0; page < npages && p->groups[page] == 0; ++page) continue;
    if (page < npages) qrfo__pages_send(p, send, ctx); /* (a frame that wrote nothing: no call) */
    (void)groups;
#else
    for (page = 0; page < npages; ++page) {
        groups = p->groups[page];
        if (groups == 0) continue;
#if QRFO_SHADOW
        qrfo__page_copy(p, page, groups, send, ctx);
#else
        uint32_t g, end;
        for (g = 0; qrfd_pages_next(groups, &g, &end); g = end) {
            if (end - g > QRFO_OUT_GROUPS) end = g + QRFO_OUT_GROUPS; /* the rest next time */
            uint8_t* const out = (uint8_t*)p->out;
            const uint32_t n =
                qrfd_page_columns(qrfo_frame(p), p->row_bytes, p->pw, p->ph, page, g, end, out);
            if (n > 0) send(ctx, (uint8_t)page, (uint8_t)(g * 8u), out, (uint8_t)n);
        }
#endif
    }
#endif
#if QRFO_SHADOW
    p->fresh = 0;
#endif
    return QRFD_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* QRF_OLED_H */
