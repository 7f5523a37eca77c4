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
    QRFD_READ_HEADER = 8,
    QRFD_MISMATCH_HEADER = 10,
    QRFD_NO_ROOM = 11,
    QRFD_EOF = 13,
    QRFD_FRAME = 14,
    QRFD_SIZE_OVER = 15,
    QRFD_SIZE_SHORT = 16
};

#define QRFD_HEADER_SIZE 16u
#define QRFD_SEMI_TYPE 5u
#define QRFD_SEMI_SIZE 512u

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
 * movie ends). It may return fewer than asked, down to one byte a call. */
typedef uint32_t (*qrfd_read_fn)(void* ctx, uint8_t* buf, uint32_t max);

/* A movie read through a callback, with a buffer of the caller's. */
typedef struct qrfd_source {
    qrfd_read_fn read;
    void* ctx;
    uint8_t* buf;
    uint32_t size; /* bytes of buf, at least 1 */
    uint32_t base; /* offset in the movie of buf[0] */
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

/* Reads the header of the movie at `movie` (len bytes) and readies `d` for
 * its first frame. */
static inline int qrfd_open(qrfd* d, qrfd_header* h, const uint8_t* movie, uint32_t len) {
    const int r = qrfd_parse_header(h, movie, len);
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
    n = s->read(s->ctx, s->buf, s->size);
    if (n == 0) return -1;
    d->len = n < s->size ? n : s->size;
    d->at = 1;
    return s->buf[0];
}

/* The next byte into v, or -1 at the movie's end. The position is kept in
 * locals: stores into the frame buffer could otherwise alias the state. */
#define QRFD__GET(v)                  \
    do {                              \
        if (at < len) {               \
            (v) = in[at++];           \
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
        if (c != 0x55) {
            /* Literal bytes, as many as the buffer holds in a row. */
            for (;;) {
                if (pos >= size) goto over;
                fb[pos++] = (uint8_t)c;
#if QRFD_WIDE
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
                if (at >= len || in[at] == 0x55) break;
                c = in[at++];
            }
            QRFD__GET(c);
            if (c < 0) goto eof;
            continue;
        }
        QRFD__GET(n);
        if (n < 0) goto eof;
        if (n <= 3) { /* frame difference */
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
        } else if (n <= 253) { /* run length */
            QRFD__GET(b);
            if (b < 0) goto eof;
            if ((uint32_t)n > size - pos) goto over;
            do fb[pos++] = (uint8_t)b;
            while (--n);
        } else if (n == 254) { /* escaped escape byte */
            if (pos >= size) goto over;
            fb[pos++] = 0x55;
        } else { /* end of frame */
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
    if (pos > mark && changed) changed(ctx, mark, pos);
    d->at = at;
    d->len = len;
    d->pos = pos;
    return r;
}

#undef QRFD__GET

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
    while (n < QRFD_HEADER_SIZE && (c = d->at < d->len ? d->in[d->at++] : qrfd__refill(d, s)) >= 0)
        b[n++] = (uint8_t)c;
    c = qrfd_parse_header(h, b, n);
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

/* n / d for d > 0 without the compiler's division routine. */
static inline uint32_t qrfd__div(uint32_t n, uint32_t d) {
    uint32_t q = 0, r = 0;
    int i;
    for (i = 31; i >= 0; --i) {
        r = r << 1 | (n >> i & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    return q;
}

/* Changed rows, a bit each: bit (r & 7) of bits[r >> 3] for row r, with
 * (rows + 7) / 8 bytes of bits, cleared by the caller before each frame. */
typedef struct qrfd_rowset {
    uint8_t* bits;
    uint32_t row_bytes; /* qrfd_row_bytes */
} qrfd_rowset;

/* Marks the rows that the bytes [start, end) lie in. */
static inline void qrfd_mark_rows(qrfd_rowset* set, uint32_t start, uint32_t end) {
    uint32_t row, last;
    if (end <= start || set->row_bytes == 0) return;
    row = qrfd__div(start, set->row_bytes);
    last = qrfd__div(end - 1u, set->row_bytes);
    for (; row <= last; ++row) set->bits[row >> 3] |= (uint8_t)(1u << (row & 7u));
}

/* A qrfd_changed_fn that marks rows; ctx is a qrfd_rowset. */
static inline void qrfd_rows_changed(void* ctx, uint32_t start, uint32_t end) {
    qrfd_mark_rows((qrfd_rowset*)ctx, start, end);
}

/* For OLED controllers of 128 x 64 or 128 x 32 pixels and the like, whose
 * memory is pages of 8 rows, one byte a column, the top row in bit 0: packs
 * page `page` of a monochrome frame (width x height, row_bytes a row) into
 * out[0 .. width). Rows past the frame are dark. */
static inline void qrfd_oled_page(const uint8_t* frame, uint32_t row_bytes, uint32_t width,
                                  uint32_t height, uint32_t page, uint8_t* out) {
    uint32_t x, k, y;
    for (x = 0; x < width; ++x) {
        uint8_t v = 0;
        const uint8_t mask = (uint8_t)(0x80u >> (x & 7u));
        for (k = 0; k < 8; ++k) {
            y = page * 8u + k;
            if (y < height && (frame[y * row_bytes + (x >> 3)] & mask)) v |= (uint8_t)(1u << k);
        }
        out[x] = v;
    }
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

#ifdef __cplusplus
}
#endif

#endif /* QRF_DEVICE_H */
