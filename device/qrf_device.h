/* qrf_device.h: plays reviruv movies (.qrf) on a microcontroller.
 *
 * One header, C99 (also valid C++), freestanding: no library calls (the
 * compiler may emit memset or memcpy for a run), no allocation, no global
 * state. Every function is static inline: include it where it is used.
 *
 * A movie is a 16-byte header and then the frames, each coded against the
 * frame before it. A frame decodes in place in the display's frame buffer:
 * a frame-difference code means "these bytes are as they were", so only the
 * bytes the other codes write change, and they are reported as ranges, one
 * callback per stretch, so that only those need be sent to the display.
 *
 *   offset size  header field
 *   0      4     magic "QRFt"
 *   4      1     version          (given to the caller, not checked)
 *   5      1     compression      (given to the caller, not checked)
 *   6      1     imagetype        3, 4: monochrome; 5: semi-graphic
 *   7      1     fps              0 when none was given
 *   8      2     width            pixels, little-endian
 *   10     2     height           pixels
 *   12     2     framesize        largest compressed frame (after compression)
 *   14     2     reserved
 *
 * A decoded frame has 512 bytes for image type 5 (16 rows of 32 cells, each
 * cell a byte of 2 x 3 dots: bits 5 4 / 3 2 / 1 0 from the top left), else
 * ceil(width / 8) * height bytes: rows from the top, the leftmost pixel in the
 * most significant bit, a set bit a bright (lit) pixel.
 *
 * The codes of a frame (0x55 is the escape byte):
 *   b  (not 0x55)       the byte b
 *   55 hi lo (hi 0..3)  hi * 256 + lo bytes as they were in the previous frame
 *   55 n c   (n 4..253) c, n times
 *   55 FE               the byte 0x55
 *   55 FF               end of frame: exactly the frame's size must be filled
 *
 * Use, from memory (a movie in flash):
 *
 *   qrfd_header h;  qrfd d;
 *   if (qrfd_open(&d, &h, movie, movie_len) != QRFD_OK) ...;   // h.frame_size bytes a frame
 *   for (;;) {
 *       int r = qrfd_decode(&d, fb, sizeof fb, send_range, ctx);  // send_range(ctx, start, end)
 *       if (r == QRFD_END) qrfd_rewind(&d);                     // play again from the start
 *       else if (r != QRFD_OK) ...;                             // damaged movie
 *   }
 *
 * From a read callback (a file on an SD card): a qrfd_source with the
 * callback and a buffer of any size (1 byte and up); qrfd_open_source reads
 * the header through it and qrfd_decode_source decodes. Bytes that the
 * buffer holds past a frame stay there for the next frame.
 *
 * Seeking: the only way back is the start. From memory qrfd_rewind; from a
 * callback, move the file back to its first byte and call qrfd_open_source
 * again. Every frame depends on the one before it, so there is no other
 * place to start from.
 *
 * Results: QRFD_OK, QRFD_END (the movie ended cleanly where a frame would
 * begin), or a failure, with qrfd_offset (from a callback:
 * qrfd_source_offset) the byte of the movie where decoding stopped and
 * d.pos the bytes of the frame decoded by then:
 *   QRFD_READ_ERROR       the read callback reported a failure (QRFD_READ_FAILED)
 *   QRFD_READ_HEADER      fewer than 16 bytes of header
 *   QRFD_MISMATCH_HEADER  the magic is not "QRFt"
 *   QRFD_NO_ROOM          the frame buffer is smaller than a frame (nothing read)
 *   QRFD_EOF              the movie ends inside a frame
 *   QRFD_FRAME            a frame-difference code in the first frame
 *   QRFD_SIZE_OVER        a code that would write past the frame
 *   QRFD_SIZE_SHORT       the end-of-frame code before the frame is full
 * Offsets are 32-bit: from a callback, a movie past 4 GiB counts them modulo
 * 2^32 (decoding itself goes on).
 * After a failure the frame buffer holds the bytes decoded so far (and the
 * ranges reported cover them); start over from the first frame to go on.
 * Whatever the input, nothing is read or written outside the buffers given.
 */
#ifndef QRF_DEVICE_H
#define QRF_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QRFD_OK = 0,
    QRFD_END = -1,
    QRFD_READ_ERROR = 5,
    QRFD_READ_HEADER = 8,
    QRFD_MISMATCH_HEADER = 10,
    QRFD_NO_ROOM = 11,
    QRFD_EOF = 13,
    QRFD_FRAME = 14,
    QRFD_SIZE_OVER = 15,
    QRFD_SIZE_SHORT = 16
};

/* The bytes of a frame's codes (see the table above). */
#define QRFD_ESCAPE 0x55        /* the escape byte, which begins every code */
#define QRFD_LAST_COPY_HIGH 3   /* 55 0..3 lo: a frame-difference code */
#define QRFD_LONGEST_RUN 253    /* 55 4..253 c: a run-length code */
#define QRFD_ESCAPED_ESCAPE 254 /* 55 FE: the byte 0x55 */
#define QRFD_END_OF_FRAME 255   /* 55 FF: the end of the frame */

#define QRFD_HEADER_SIZE 16u
#define QRFD_SEMI_TYPE 5u
#define QRFD_SEMI_SIZE 512u
#define QRFD_SEMI_COLUMNS 32u /* cells of a semi-graphic row: 64 dots */
#define QRFD_SEMI_ROWS 16u    /* cell rows: 48 dots */

/* AVR keeps flash in an address space of its own: with QRFD_PROGMEM defined
 * before this header, a movie given to qrfd_open is read from program memory
 * (an array declared PROGMEM), one pgm_read_byte at a time. Any other target
 * can name its own reader of a movie byte as QRFD_FLASH_BYTE(p). Movies read
 * through a callback always come from RAM. */
#if defined(QRFD_PROGMEM) && !defined(QRFD_FLASH_BYTE)
#include <avr/pgmspace.h>
#define QRFD_FLASH_BYTE(p) pgm_read_byte(p)
#endif

/* The movie header's fields, and the size of one decoded frame. */
typedef struct qrfd_header {
    uint32_t frame_size; /* bytes of one decoded frame */
    uint16_t width, height;
    uint16_t framesize; /* the header's field: largest compressed frame */
    uint8_t version, compression, imagetype, fps;
} qrfd_header;

/* The decoder: 24 bytes on a 32-bit target. */
typedef struct qrfd {
    const uint8_t* in;   /* the movie (memory), or the source's buffer */
    uint32_t len;        /* bytes at `in` */
    uint32_t at;         /* the next byte of `in` to read */
    uint32_t frame_size; /* bytes of one decoded frame */
    uint32_t frames;     /* frames decoded since the start */
    uint32_t pos;        /* bytes of the last frame decoded (where it stopped) */
} qrfd;

/* Told each stretch [start, end) of the frame that a frame wrote, in
 * increasing order; bytes outside them are as in the previous frame. */
typedef void (*qrfd_changed_fn)(void* ctx, uint32_t start, uint32_t end);

/* Reads up to `max` bytes of the movie into `buf`; returns how many (0: the
 * movie ends), or QRFD_READ_FAILED when the read failed (a card error): the
 * decoding call then gives QRFD_READ_ERROR, and so does every later one
 * until qrfd_open_source. It may return fewer than asked, down to one byte
 * a call. */
typedef uint32_t (*qrfd_read_fn)(void* ctx, uint8_t* buf, uint32_t max);
#define QRFD_READ_FAILED 0xFFFFFFFFu

/* A movie read through a callback, with a buffer of the caller's. */
typedef struct qrfd_source {
    qrfd_read_fn read;
    void* ctx;
    uint8_t* buf;
    uint32_t size;  /* bytes of buf, at least 1 */
    uint32_t base;  /* offset in the movie of buf[0] */
    uint8_t failed; /* the callback reported a failure */
} qrfd_source;

/* Fields of a 16-byte header at `b` (n bytes there). */
static inline int qrfd_parse_header(qrfd_header* h, const uint8_t* b, uint32_t n) {
    if (n < QRFD_HEADER_SIZE) return QRFD_READ_HEADER;
    if (b[0] != 'Q' || b[1] != 'R' || b[2] != 'F' || b[3] != 't') return QRFD_MISMATCH_HEADER;
    h->version = b[4];
    h->compression = b[5];
    h->imagetype = b[6];
    h->fps = b[7];
    h->width = (uint16_t)(b[8] | b[9] << 8);
    h->height = (uint16_t)(b[10] | b[11] << 8);
    h->framesize = (uint16_t)(b[12] | b[13] << 8);
    /* At most 8192 * 65535 bytes. */
    h->frame_size = h->imagetype == QRFD_SEMI_TYPE
                        ? QRFD_SEMI_SIZE
                        : (((uint32_t)h->width + 7u) >> 3) * (uint32_t)h->height;
    return QRFD_OK;
}

/* Back to the first frame of a movie in memory. */
static inline void qrfd_rewind(qrfd* d) {
    d->at = QRFD_HEADER_SIZE;
    d->frames = 0;
    d->pos = 0;
}

/* Reads the header of the movie at `movie` (len bytes; in program memory
 * with QRFD_PROGMEM) and readies `d` for its first frame. */
static inline int qrfd_open(qrfd* d, qrfd_header* h, const uint8_t* movie, uint32_t len) {
#ifdef QRFD_FLASH_BYTE
    uint8_t b[QRFD_HEADER_SIZE];
    uint32_t i;
    for (i = 0; i < QRFD_HEADER_SIZE && i < len; ++i) b[i] = QRFD_FLASH_BYTE(movie + i);
    const int r = qrfd_parse_header(h, b, len);
#else
    const int r = qrfd_parse_header(h, movie, len);
#endif
    d->in = movie;
    d->len = len;
    d->frame_size = 0;
    qrfd_rewind(d);
    if (r != QRFD_OK) {
        d->at = len < QRFD_HEADER_SIZE ? len : QRFD_HEADER_SIZE;
        return r;
    }
    d->frame_size = h->frame_size;
    return r;
}

/* The byte of a movie in memory where decoding stands. */
static inline uint32_t qrfd_offset(const qrfd* d) {
    return d->at;
}

/* Literal bytes are copied 8 at a time on 64-bit hosts built with GCC or
 * clang; small targets take them a byte at a time (smaller code). */
#ifndef QRFD_WIDE
#if defined(__GNUC__) && defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ >= 8
#define QRFD_WIDE 1
#else
#define QRFD_WIDE 0
#endif
#endif

/* The source's next buffer of bytes: its first byte, or -1 at the movie's
 * end (always, for a movie in memory). */
static inline int qrfd__refill(qrfd* d, qrfd_source* s) {
    uint32_t n;
    if (s == NULL) return -1;
    s->base += d->len;
    d->at = 0;
    d->len = 0;
    if (s->failed) return -1;
    n = s->read(s->ctx, s->buf, s->size);
    if (n == 0) return -1;
    if (n == QRFD_READ_FAILED) {
        s->failed = 1;
        return -1;
    }
    d->len = n < s->size ? n : s->size;
    d->at = 1;
    return s->buf[0];
}

/* Byte i of the input: the source's buffer in RAM, or a movie in memory
 * (program memory with QRFD_FLASH_BYTE). */
#ifdef QRFD_FLASH_BYTE
#define QRFD__IN(i) (s != NULL ? in[i] : QRFD_FLASH_BYTE(in + (i)))
#else
#define QRFD__IN(i) (in[i])
#endif

/* The next byte into v, or -1 at the movie's end. The position is kept in
 * locals: stores into the frame buffer could otherwise alias the state. */
#define QRFD__GET(v)                  \
    do {                              \
        if (at < len) {               \
            (v) = QRFD__IN(at);       \
            ++at;                     \
        } else {                      \
            d->at = at;               \
            (v) = qrfd__refill(d, s); \
            at = d->at;               \
            len = d->len;             \
        }                             \
    } while (0)

/* One frame into fb (fb_size bytes, holding the previous frame). */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline int
qrfd__decode(qrfd* d, qrfd_source* s, uint8_t* fb, uint32_t fb_size, qrfd_changed_fn changed,
             void* ctx) {
    const uint8_t* const in = d->in;
    uint32_t at = d->at, len = d->len;
    const uint32_t size = d->frame_size;
    uint32_t pos = 0, mark = 0;
    int r, c, n, b;
    if (size > fb_size) return QRFD_NO_ROOM;
    QRFD__GET(c);
    if (c < 0) {
        r = QRFD_END;
        goto done;
    }
    for (;;) {
        if (c != QRFD_ESCAPE) {
            /* Literal bytes, as many as the buffer holds in a row. */
            for (;;) {
                if (pos >= size) goto over;
                fb[pos++] = (uint8_t)c;
#if QRFD_WIDE && !defined(QRFD_FLASH_BYTE)
                while (len - at >= 8 && size - pos >= 8) { /* 8 at a time, no escape among them */
                    uint64_t w, x;
                    __builtin_memcpy(&w, in + at, 8);
                    x = w ^ 0x5555555555555555ull;
                    if ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) break;
                    __builtin_memcpy(fb + pos, &w, 8);
                    at += 8;
                    pos += 8;
                }
#endif
                if (at >= len || QRFD__IN(at) == QRFD_ESCAPE) break;
                c = QRFD__IN(at);
                ++at;
            }
            QRFD__GET(c);
            if (c < 0) goto eof;
            continue;
        }
        QRFD__GET(n);
        if (n < 0) goto eof;
        if (n <= QRFD_LAST_COPY_HIGH) { /* frame difference */
            if (d->frames == 0) {
                r = QRFD_FRAME;
                goto done;
            }
            QRFD__GET(b);
            if (b < 0) goto eof;
            n = n << 8 | b;
            if ((uint32_t)n > size - pos) goto over;
            if (n != 0) {
                if (pos > mark && changed) changed(ctx, mark, pos);
                pos += (uint32_t)n;
                mark = pos;
            }
        } else if (n <= QRFD_LONGEST_RUN) { /* run length */
            QRFD__GET(b);
            if (b < 0) goto eof;
            if ((uint32_t)n > size - pos) goto over;
            do fb[pos++] = (uint8_t)b;
            while (--n);
        } else if (n == QRFD_ESCAPED_ESCAPE) {
            if (pos >= size) goto over;
            fb[pos++] = QRFD_ESCAPE;
        } else { /* QRFD_END_OF_FRAME */
            r = QRFD_SIZE_SHORT;
            if (pos == size) {
                r = QRFD_OK;
                ++d->frames;
            }
            goto done;
        }
        QRFD__GET(c);
        if (c < 0) goto eof;
    }
eof:
    r = QRFD_EOF;
    goto done;
over:
    r = QRFD_SIZE_OVER;
done:
    if (s != NULL && s->failed) r = QRFD_READ_ERROR;
    if (pos > mark && changed) changed(ctx, mark, pos);
    d->at = at;
    d->len = len;
    d->pos = pos;
    return r;
}

#undef QRFD__GET
#undef QRFD__IN

/* Decodes the next frame of a movie in memory in place into fb (fb_size
 * bytes, at least the frame size), which holds the previous frame (any bytes
 * before the first frame); `changed` (may be null) is told each stretch
 * written. */
static inline int qrfd_decode(qrfd* d, uint8_t* fb, uint32_t fb_size, qrfd_changed_fn changed,
                              void* ctx) {
    return qrfd__decode(d, NULL, fb, fb_size, changed, ctx);
}

/* Reads the header through the source s (its buffer empty: the read
 * callback at the movie's first byte) and readies d for the first frame. */
static inline int qrfd_open_source(qrfd* d, qrfd_header* h, qrfd_source* s) {
    uint8_t b[QRFD_HEADER_SIZE];
    uint32_t n = 0;
    int c;
    d->in = s->buf;
    d->len = 0;
    d->at = 0;
    s->base = 0;
    s->failed = 0;
    while (n < QRFD_HEADER_SIZE && (c = d->at < d->len ? d->in[d->at++] : qrfd__refill(d, s)) >= 0)
        b[n++] = (uint8_t)c;
    c = s->failed ? QRFD_READ_ERROR : qrfd_parse_header(h, b, n);
    d->frame_size = c == QRFD_OK ? h->frame_size : 0;
    d->frames = 0;
    d->pos = 0;
    return c;
}

/* qrfd_decode with the movie read through s. */
static inline int qrfd_decode_source(qrfd* d, qrfd_source* s, uint8_t* fb, uint32_t fb_size,
                                     qrfd_changed_fn changed, void* ctx) {
    return qrfd__decode(d, s, fb, fb_size, changed, ctx);
}

/* The byte of a movie read through s where decoding stands. */
static inline uint32_t qrfd_source_offset(const qrfd* d, const qrfd_source* s) {
    return s->base + d->at;
}

/* ---- Movies past 64 KB of AVR program memory ------------------------------
 *
 * An AVR array holds at most 32,767 bytes and pgm_read_byte reaches the low
 * 64 KB: reviruv-header gives a larger movie to AVR in parts placed after
 * the code, with NAME_far(i), the far address of its byte i. Read it through
 * a source (a Mega plays a 200 KB movie so):
 *
 *   static qrfd_far far = {film_qrf_far, FILM_QRF_LEN, 0};
 *   static uint8_t buf[32];
 *   static qrfd_source s = {qrfd_far_read, &far, buf, sizeof buf, 0, 0};
 *   qrfd_open_source(&d, &h, &s);   // again from the start: far.at = 0 first
 */
#if defined(__AVR__) && defined(QRFD_PROGMEM) && defined(pgm_read_byte_far)
typedef struct qrfd_far {
    unsigned long (*where)(unsigned long i); /* the far address of byte i */
    uint32_t len;                            /* bytes of the movie */
    uint32_t at;                             /* the next byte to read */
} qrfd_far;

/* A qrfd_read_fn; ctx is a qrfd_far. */
static inline uint32_t qrfd_far_read(void* ctx, uint8_t* buf, uint32_t max) {
    qrfd_far* const f = (qrfd_far*)ctx;
    uint32_t n = 0;
    while (n < max && f->at < f->len) buf[n++] = pgm_read_byte_far(f->where(f->at++));
    return n;
}
#endif

/* ---- Helpers for displays ---------------------------------------------- */

/* Bytes of one pixel row of a frame: ceil(width / 8), or 32 for the 16 cell
 * rows of a semi-graphic frame. */
static inline uint32_t qrfd_row_bytes(const qrfd_header* h) {
    return h->imagetype == QRFD_SEMI_TYPE ? 32u : ((uint32_t)h->width + 7u) >> 3;
}

/* Rows of a frame: height, or 16 cell rows for a semi-graphic frame. */
static inline uint32_t qrfd_rows(const qrfd_header* h) {
    return h->imagetype == QRFD_SEMI_TYPE ? 16u : h->height;
}

/* Changed rows, a bit each: bit (r & 7) of bits[r >> 3] for row r, with
 * (rows + 7) / 8 bytes of bits, cleared by the caller before each frame.
 * `row` and `start` are where the last range began (zero to start with):
 * the decoder reports ranges in increasing order, so finding the row of a
 * range walks on from there by additions, with no division, and a frame
 * costs at most one step per row. A range before the last one starts over
 * from row 0, so that the set may be reused without resetting them. */
typedef struct qrfd_rowset {
    uint8_t* bits;
    uint32_t row_bytes; /* qrfd_row_bytes */
    uint32_t row;       /* row of the last range's start */
    uint32_t start;     /* first byte of that row */
} qrfd_rowset;

/* Marks the rows that the bytes [start, end) lie in. */
static inline void qrfd_mark_rows(qrfd_rowset* set, uint32_t start, uint32_t end) {
    const uint32_t rb = set->row_bytes;
    uint32_t row, at;
    if (end <= start || rb == 0) return;
    if (start < set->start) set->row = set->start = 0;
    row = set->row;
    at = set->start;
    while (start - at >= rb) {
        at += rb;
        ++row;
    }
    set->row = row;
    set->start = at;
    for (;;) {
        set->bits[row >> 3] |= (uint8_t)(1u << (row & 7u));
        at += rb;
        if (at >= end) break;
        ++row;
    }
}

/* A qrfd_changed_fn that marks rows; ctx is a qrfd_rowset. */
static inline void qrfd_rows_changed(void* ctx, uint32_t start, uint32_t end) {
    qrfd_mark_rows((qrfd_rowset*)ctx, start, end);
}

/* 2^20 / n rounded up (n from 1 to 2^20), by long division (no library
 * call): the inverse that a row's number is found with, by a multiplication
 * and a shift, where n is the bytes of a row. */
static inline uint32_t qrfd__inverse(uint32_t n) {
    uint32_t q = 0, r = 0, i;
    for (i = 0; i < 20u; ++i) { /* 2^20 - 1: twenty bits of 1 */
        r = r << 1 | 1u;
        q <<= 1;
        if (r >= n) {
            r -= n;
            q |= 1u;
        }
    }
    return q + 1u;
}

/* ---- Page displays ------------------------------------------------------
 *
 * SSD1306-style controllers (128 x 64, 128 x 32 and the like) keep pages of
 * 8 rows, one byte a column with the top row in bit 0. A frame byte holds 8
 * columns of one row, so the unit of change is a group: 8 columns of one
 * page, that is 8 frame bytes (one per row) turned into 8 display bytes by an
 * 8 x 8 bit transpose. While a frame decodes, qrfd_pages_changed sets a bit
 * for each frame byte written (one mask a range, no division);
 * qrfd_page_groups folds a page's 8 rows of them into a bit per group;
 * qrfd_pages_next gives the stretches of neighbouring changed groups, and
 * qrfd_page_columns converts a stretch. Frames up to 256 pixels wide (32
 * groups a row).
 *
 *   uint32_t written[128 * 64 / 8 / 32];          // a bit a frame byte
 *   qrfd_pages pg = {written, 16, 64};            // 128 x 64: 16 bytes a row
 *   memset(written, 0, sizeof written);           // before each frame
 *   qrfd_decode(&d, fb, sizeof fb, qrfd_pages_changed, &pg);
 *   for (p = 0; p < 8; ++p) {
 *       uint32_t groups = qrfd_page_groups(&pg, p);
 *       for (g = 0; qrfd_pages_next(groups, &g, &end); g = end) {
 *           n = qrfd_page_columns(fb, 16, 128, 64, p, g, end, out);
 *           send(p, 8 * g, out, n);                 // page p from column 8 * g
 *       }
 *   }
 */
typedef struct qrfd_pages {
    uint32_t* written;  /* bit (i & 31) of written[i >> 5] for frame byte i: (frame size + 31) / 32
                           words, cleared by the caller before each frame */
    uint32_t row_bytes; /* bytes of a frame row (at most 32): qrfd_row_bytes */
    uint32_t height;    /* rows of the frame */
} qrfd_pages;

/* A qrfd_changed_fn that marks the frame bytes [start, end); ctx is a
 * qrfd_pages. */
static inline void qrfd_pages_changed(void* ctx, uint32_t start, uint32_t end) {
    uint32_t* w = ((qrfd_pages*)ctx)->written + (start >> 5);
    const uint32_t first = start & 31u;
    uint32_t n = end - start; /* bits to set from bit `first` of *w */
    if (end <= start) return;
    if (first + n <= 32u) {
        *w |= (n == 32u ? 0xFFFFFFFFu : ((1u << n) - 1u)) << first;
        return;
    }
    *w++ |= 0xFFFFFFFFu << first;
    n -= 32u - first;
    for (; n >= 32u; n -= 32u) *w++ = 0xFFFFFFFFu;
    if (n != 0) *w |= (1u << n) - 1u;
}

/* The groups of page `page` that the frame wrote: bit g for group g. */
static inline uint32_t qrfd_page_groups(const qrfd_pages* pg, uint32_t page) {
    const uint32_t rb = pg->row_bytes;
    const uint32_t y0 = page * 8u;
    const uint32_t rows = pg->height - y0 < 8u ? pg->height - y0 : 8u;
    const uint32_t* w = pg->written;
    uint32_t k, v = 0;
    if (rb == 16u && rows == 8u) { /* 128 pixels wide: a page is 4 words */
        w += page * 4u;
        v = w[0] | w[1] | w[2] | w[3];
        return (v | v >> 16) & 0xFFFFu;
    }
    {
        uint32_t i = y0 * rb; /* the row's first bit */
        for (k = 0; k < rows; ++k, i += rb) {
            const uint32_t* const at = w + (i >> 5);
            const uint32_t sh = i & 31u;
            uint32_t bits = at[0] >> sh;
            if (sh + rb > 32u) bits |= at[1] << (32u - sh); /* sh > 0: rb <= 32 */
            v |= bits;
        }
    }
    return rb >= 32u ? v : v & ((1u << rb) - 1u);
}

/* The next stretch of changed groups in `groups` (from qrfd_page_groups),
 * from group *from on: returns 1 with the stretch [*from, *end), or 0 when
 * no group from there on changed. */
static inline int qrfd_pages_next(uint32_t groups, uint32_t* from, uint32_t* end) {
    uint32_t g = *from;
    if (g >= 32u) return 0;
    groups >>= g;
    if (groups == 0) return 0;
    while ((groups & 0xFFu) == 0) {
        groups >>= 8;
        g += 8u;
    }
    while (!(groups & 1u)) {
        groups >>= 1;
        ++g;
    }
    *from = g;
    while (groups & 1u) {
        groups >>= 1;
        ++g;
    }
    *end = g;
    return 1;
}

/* 8 x 8 bit transpose of the rows x (rows 7..4 from the top byte down) and
 * y (rows 3..0), the leftmost pixel in bit 7: afterwards the top byte of x
 * is the leftmost column, then x's other bytes and y's, row k in bit k. */
#define QRFD__TRANSPOSE8(x, y)                  \
    do {                                        \
        uint32_t t_;                            \
        t_ = ((x) ^ ((x) >> 7)) & 0x00AA00AAu;  \
        (x) = (x) ^ t_ ^ (t_ << 7);             \
        t_ = ((y) ^ ((y) >> 7)) & 0x00AA00AAu;  \
        (y) = (y) ^ t_ ^ (t_ << 7);             \
        t_ = ((x) ^ ((x) >> 14)) & 0x0000CCCCu; \
        (x) = (x) ^ t_ ^ (t_ << 14);            \
        t_ = ((y) ^ ((y) >> 14)) & 0x0000CCCCu; \
        (y) = (y) ^ t_ ^ (t_ << 14);            \
        t_ = ((x) ^ ((y) >> 4)) & 0x0F0F0F0Fu;  \
        (x) = (x) ^ t_;                         \
        (y) = (y) ^ (t_ << 4);                  \
    } while (0)

/* Converts groups [from, end) of page `page` of a monochrome frame (width x
 * height pixels, row_bytes a row; page * 8 < height, end <= row_bytes) into
 * display bytes at out, one a column from column 8 * from; returns how many:
 * the columns of the stretch that lie inside the width. Rows past the
 * frame's height are dark. */
/* n groups of 8 whole rows from q (row_bytes a row) into 8 n bytes at o:
 * the loop that matters, kept to few live values (a Cortex-M0 has 8
 * registers to hand). */
#if defined(__clang__)
__attribute__((noinline))
#elif defined(__GNUC__)
__attribute__((noinline, noclone)) /* no copy bound to one caller's buffer */
#endif
static void
qrfd__columns8(const uint8_t* q, uint32_t row_bytes, uint8_t* o, uint32_t n) {
    for (; n != 0; --n, ++q, o += 8) {
        const uint8_t* a = q;
        uint32_t x, y;
        y = a[0];
        a += row_bytes;
        y |= (uint32_t)a[0] << 8;
        a += row_bytes;
        y |= (uint32_t)a[0] << 16;
        a += row_bytes;
        y |= (uint32_t)a[0] << 24;
        a += row_bytes;
        x = a[0];
        a += row_bytes;
        x |= (uint32_t)a[0] << 8;
        a += row_bytes;
        x |= (uint32_t)a[0] << 16;
        a += row_bytes;
        x |= (uint32_t)a[0] << 24;
        QRFD__TRANSPOSE8(x, y);
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (((uintptr_t)o & 3u) == 0) { /* two word stores, the bytes reversed (one instruction) */
            x = __builtin_bswap32(x);
            y = __builtin_bswap32(y);
            __builtin_memcpy(__builtin_assume_aligned(o, 4), &x, 4);
            __builtin_memcpy(__builtin_assume_aligned(o + 4, 4), &y, 4);
            continue;
        }
#endif
        o[0] = (uint8_t)(x >> 24);
        o[1] = (uint8_t)(x >> 16);
        o[2] = (uint8_t)(x >> 8);
        o[3] = (uint8_t)x;
        o[4] = (uint8_t)(y >> 24);
        o[5] = (uint8_t)(y >> 16);
        o[6] = (uint8_t)(y >> 8);
        o[7] = (uint8_t)y;
    }
}

static inline uint32_t qrfd_page_columns(const uint8_t* frame, uint32_t row_bytes, uint32_t width,
                                         uint32_t height, uint32_t page, uint32_t from,
                                         uint32_t end, uint8_t* out) {
    const uint32_t y0 = page * 8u;
    const uint32_t rows = height - y0 < 8u ? height - y0 : 8u;
    const uint8_t* q = frame + y0 * row_bytes + from;
    uint8_t* o = out;
    uint32_t g = from, k;
    if (end > row_bytes) end = row_bytes;
    if (rows == 8u) { /* the groups of 8 whole columns first */
        const uint32_t whole = width >> 3;
        const uint32_t n = end < whole ? end - g : (g < whole ? whole - g : 0);
        qrfd__columns8(q, row_bytes, o, n);
        g += n;
        q += n;
        o += 8u * n;
    }
    for (; g < end; ++g, ++q) { /* a last page of fewer rows, a last group of fewer columns */
        const uint32_t x0 = g * 8u;
        uint32_t x = 0, y = 0;
        if (x0 >= width) break;
        for (k = 0; k < rows; ++k) {
            const uint32_t v = q[k * row_bytes];
            if (k < 4u)
                y |= v << (8u * k);
            else
                x |= v << (8u * (k - 4u));
        }
        QRFD__TRANSPOSE8(x, y);
        for (k = 0; k < 8u && k < width - x0; ++k)
            *o++ = (uint8_t)((k < 4u ? x : y) >> (24u - 8u * (k & 3u)));
    }
    return (uint32_t)(o - out);
}

/* The whole of page `page` (width bytes at out). */
static inline void qrfd_oled_page(const uint8_t* frame, uint32_t row_bytes, uint32_t width,
                                  uint32_t height, uint32_t page, uint8_t* out) {
    (void)qrfd_page_columns(frame, row_bytes, width, height, page, 0, (width + 7u) >> 3, out);
}

/* Packs every page that holds a changed row (rows: a qrfd_rowset's bits, so
 * that page p changed when rows[p] is not 0) into pages (width bytes a page,
 * ceil(height / 8) pages), sets bit (p & 7) of page_bits[p >> 3] for each
 * (page_bits cleared by the caller) and returns how many pages changed. */
static inline uint32_t qrfd_oled_pack(const uint8_t* frame, uint32_t row_bytes, uint32_t width,
                                      uint32_t height, const uint8_t* rows, uint8_t* pages,
                                      uint8_t* page_bits) {
    uint32_t p, count = 0;
    const uint32_t npages = (height + 7u) >> 3;
    for (p = 0; p < npages; ++p) {
        if (rows[p] == 0) continue;
        qrfd_oled_page(frame, row_bytes, width, height, p, pages + p * width);
        page_bits[p >> 3] |= (uint8_t)(1u << (p & 7u));
        ++count;
    }
    return count;
}

/* ---- Semi-graphic frames on a pixel display -----------------------------
 *
 * A semi-graphic frame is 16 rows of 32 cells, each 2 x 3 dots: 64 x 48
 * dots. On a monochrome frame buffer of width x height pixels they are drawn
 * as pixels, each dot a square of scale x scale pixels: scale 2 when the
 * display holds 128 x 96, else 1; centred (x = (width - 64 * scale) / 2, and
 * the same for y). A display smaller than 64 x 48 cannot show them. */
typedef struct qrfd_semi_place {
    uint32_t x, y, scale; /* the top left dot's pixel, and pixels a dot */
} qrfd_semi_place;

/* Where the dots go on a width x height display; 0 when they do not fit. */
static inline int qrfd_semi_fit(qrfd_semi_place* p, uint32_t width, uint32_t height) {
    if (width < 64u || height < 48u) return 0;
    p->scale = width >= 128u && height >= 96u ? 2u : 1u;
    p->x = (width - 64u * p->scale) >> 1;
    p->y = (height - 48u * p->scale) >> 1;
    return 1;
}

/* Draws cell rows [first, end) (end <= 16) of the semi-graphic frame `cells`
 * into the monochrome frame `mono` (row_bytes a row, laid out as p says),
 * setting and clearing their pixels and leaving the others alone. Pixel rows
 * p->y + 3 * scale * first up to p->y + 3 * scale * end change. */
static inline void qrfd_semi_draw(const qrfd_semi_place* p, const uint8_t* cells, uint32_t first,
                                  uint32_t end, uint8_t* mono, uint32_t row_bytes) {
    uint32_t cy, cx, dy, k, s;
    for (cy = first; cy < end; ++cy) {
        for (dy = 0; dy < 3u; ++dy) {
            for (s = 0; s < p->scale; ++s) {
                uint8_t* row = mono + (p->y + (cy * 3u + dy) * p->scale + s) * row_bytes;
                for (cx = 0; cx < QRFD_SEMI_COLUMNS; ++cx) {
                    const uint32_t cell = cells[cy * QRFD_SEMI_COLUMNS + cx];
                    for (k = 0; k < 2u; ++k) {
                        /* bit 5 - 2 * dy is the left dot of the cell's row dy */
                        const uint32_t on = cell >> (5u - 2u * dy - k) & 1u;
                        uint32_t x = p->x + (cx * 2u + k) * p->scale, i;
                        for (i = 0; i < p->scale; ++i, ++x) {
                            const uint8_t m = (uint8_t)(0x80u >> (x & 7u));
                            if (on)
                                row[x >> 3] |= m;
                            else
                                row[x >> 3] &= (uint8_t)~m;
                        }
                    }
                }
            }
        }
    }
}

/* ---- Pacing ---------------------------------------------------------------
 *
 * A frame clock that keeps the movie's rate without drift against a
 * millisecond clock (millis() on Arduino): deadlines are kept in units of
 * 1 / fps ms, so that 24 fps is 41.667 ms a frame, not 41. The clock keeps
 * the time of the last frame given (never ahead of the caller's clock) and
 * how far past it the next deadline lies (at most one period), so a gap
 * between ticks of any length up to 2^32 - 1 ms (49.7 days) gives the next
 * frame at once; a gap of 2^32 ms or more is seen as its length modulo
 * 2^32 (the millisecond clock wraps), which delays that frame by at most
 * one period. A frame more than one period late moves the deadline to now,
 * so that the movie does not race to catch up. */
typedef struct qrfd_clock {
    uint32_t at;    /* the caller's time of the last frame given (or of the start) */
    uint32_t ahead; /* the next deadline, 1 / fps ms after `at` (0 to 1000) */
    uint32_t fps;
} qrfd_clock;

/* Starts the clock at now_ms, fps frames a second (0 gives 10, more than
 * 1000 counts as 1000): the first frame is due at once. */
static inline void qrfd_clock_start(qrfd_clock* c, uint32_t fps, uint32_t now_ms) {
    c->fps = fps == 0 ? 10u : fps > 1000u ? 1000u : fps;
    c->at = now_ms;
    c->ahead = 0;
}

/* 1 when the next frame is due at now_ms (and the deadline moves one frame
 * on), else 0. No division: past 2000 ms any deadline is more than a
 * period behind. */
static inline int qrfd_clock_tick(qrfd_clock* c, uint32_t now_ms) {
    const uint32_t elapsed = now_ms - c->at;
    if (elapsed <= 2000u) {
        const uint32_t units = elapsed * c->fps; /* at most 2,000,000 */
        if (units < c->ahead) return 0;          /* before the deadline */
        c->ahead = units - c->ahead > 1000u ? 1000u : c->ahead + 1000u - units;
    } else {
        c->ahead = 1000u; /* more than a period late: the deadline is now */
    }
    c->at = now_ms;
    return 1;
}

/* ---- Counting frames -------------------------------------------------------
 *
 * The frames of a movie in memory (opened by qrfd_open; in program memory
 * with QRFD_PROGMEM), without a frame buffer: for a duration or a progress
 * bar. It reads every byte of the movie once and writes nothing: on a
 * Cortex-M0 about 10 instructions a movie byte (device/bench_m0.sh measures
 * it), 12 ms for a 19 KB movie at 16 MHz. Returns QRFD_OK with *frames the
 * movie's frames, or the result that decoding would give, with *frames the
 * whole frames before it. */
static inline int qrfd_count_frames(const qrfd* d, uint32_t* frames) {
    const uint8_t* const in = d->in;
    const uint32_t len = d->len, size = d->frame_size;
    uint32_t at = QRFD_HEADER_SIZE, n = 0, pos;
    int r = QRFD_OK;
    uint32_t c, k;
    if (len < QRFD_HEADER_SIZE) {
        *frames = 0;
        return QRFD_READ_HEADER;
    }
#ifdef QRFD_FLASH_BYTE
#define QRFD__B(i) QRFD_FLASH_BYTE(in + (i))
#else
#define QRFD__B(i) (in[i])
#endif
    while (at < len) {
        pos = 0;
        for (;;) {
            if (at >= len) goto eof;
            c = QRFD__B(at);
            ++at;
            if (c != QRFD_ESCAPE) {
                if (pos >= size) goto over;
                ++pos;
                continue;
            }
            if (at >= len) goto eof;
            k = QRFD__B(at);
            ++at;
            if (k <= QRFD_LAST_COPY_HIGH) {
                if (n == 0) {
                    r = QRFD_FRAME;
                    goto done;
                }
                if (at >= len) goto eof;
                k = k << 8 | QRFD__B(at);
                ++at;
                if (k > size - pos) goto over;
                pos += k;
            } else if (k <= QRFD_LONGEST_RUN) {
                if (at >= len) goto eof;
                ++at;
                if (k > size - pos) goto over;
                pos += k;
            } else if (k == QRFD_ESCAPED_ESCAPE) {
                if (pos >= size) goto over;
                ++pos;
            } else {
                if (pos != size) {
                    r = QRFD_SIZE_SHORT;
                    goto done;
                }
                break;
            }
        }
        ++n;
    }
    goto done;
#undef QRFD__B
eof:
    r = QRFD_EOF;
    goto done;
over:
    r = QRFD_SIZE_OVER;
done:
    *frames = n;
    return r;
}

#ifdef __cplusplus
}
#endif

#endif /* QRF_DEVICE_H */
