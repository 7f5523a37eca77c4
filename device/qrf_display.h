/* qrf_display.h: the displays a movie plays on, each controller behind one
 * small record (qrfx_controller: its geometry, its set-up, how a run of
 * changed bytes is addressed and sent), on a bus chosen apart from it
 * (qrfx_bus: I2C or SPI, through the caller's callbacks). C99 (also valid
 * C++), no allocation, no library calls. One file per controller in
 * displays/; include the one wanted after this header.
 *
 * Two kinds of controller memory:
 *   QRFX_PAGES  pages of 8 rows, a byte a column, the top row in bit 0
 *               (SSD1306, SH1106, SSD1309, PCD8544): played by qrf_oled.h's
 *               player, its runs sent through qrfx_page_send;
 *   QRFX_LINES  rows of bytes, the leftmost pixel in bit 7 (ST7920, the
 *               Sharp memory LCDs): played by qrfl_player below, a changed
 *               row sent in the controller's units (ST7920: 16 pixels;
 *               Sharp: a whole line).
 *
 *   static qrfx_bus bus = {QRFX_I2C, 0x3C, my_i2c, 0, my_wait_ms, 0, 0, my_wait_us, 0, 0};
 *   static qrfx_display oled = {&qrfx_ssd1306_128x32, &bus, QRFX_UPRIGHT, 0x7F};
 *   qrfx_begin(&oled);                      // set up, cleared, on
 *   static qrfo_player p;
 *   qrfx_open_pages(&p, &oled, movie, len); // centred on it
 *   for (;;) qrfx_next_pages(&p, &oled, NULL);
 *
 * Every record counts the bytes it puts on the bus (bus.bytes: I2C address
 * bytes and control bytes included) and the microseconds it waits between
 * transfers (bus.waited_us), so that a frame's cost is known. A bus is to
 * run at most at the record's clock (spi_hz, i2c_hz).
 */
#ifndef QRF_DISPLAY_H
#define QRF_DISPLAY_H

#include "qrf_oled.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QRFX_PAGES = 1, QRFX_LINES = 2 };
enum { QRFX_I2C = 1, QRFX_SPI = 2 };
/* What an SPI transfer carries: the D/C line low (commands), high (data),
 * or left alone (a controller without one, that frames its own bytes). A
 * transfer is one selection of the chip: selected before its first byte,
 * deselected after its last. */
enum { QRFX_COMMAND = 0, QRFX_DATA = 1, QRFX_RAW = 2 };
/* Orientation: as mounted, turned half round, mirrored left to right. */
enum { QRFX_UPRIGHT = 0, QRFX_ROTATED = 1, QRFX_MIRRORED = 2 };

typedef struct qrfx_bus {
    uint8_t kind;    /* QRFX_I2C or QRFX_SPI */
    uint8_t address; /* I2C: the display's 7-bit address */
    /* I2C: one transfer to `address` of the head bytes and then n bytes
     * (head_n + n <= 32, Wire's buffer) */
    void (*i2c)(void* ctx, uint8_t address, const uint8_t* head, uint32_t head_n,
                const uint8_t* bytes, uint32_t n);
    /* SPI: n bytes with the display selected for them, D/C as `dc` says */
    void (*spi)(void* ctx, uint8_t dc, const uint8_t* bytes, uint32_t n);
    void (*wait_ms)(void* ctx, uint32_t ms); /* may be null */
    void* ctx;
    uint32_t bytes; /* bytes on the bus so far */
    /* the waits the controller needs between transfers (qrfx_controller's
     * wait_us, clear_us), in microseconds; may be null: then the caller's
     * bus must be slow enough by itself, and `waited_us` says by how much */
    void (*wait_us)(void* ctx, uint32_t us);
    uint32_t waited_us; /* microseconds waited so far (wait_ms and wait_us) */
    /* SPI, may be null: `count` transfers of `each` bytes in turn (QRFX_RAW),
     * each followed by a wait of `us` microseconds; on the bus the same as
     * spi and wait_us called for each, in one call (for a controller that
     * takes a few bytes a transfer and is waited for after each) */
    void (*spi_paced)(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t each, uint32_t us);
} qrfx_bus;

typedef struct qrfx_display qrfx_display;

typedef struct qrfx_controller {
    const char* name;
    uint16_t width, height; /* visible pixels */
    uint16_t columns;       /* page memories: columns of it */
    uint8_t column_offset;  /* the memory column of the leftmost visible one, upright */
    uint8_t layout;         /* QRFX_PAGES or QRFX_LINES */
    uint8_t unit;           /* lines: bytes addressed at a time (a power of two), 0 a whole line */
    uint8_t buses;          /* QRFX_I2C, QRFX_SPI or both */
    uint8_t select_high;    /* SPI: the chip is selected by a high line */
    uint8_t hardware_turn;  /* orientation by command, not by the player */
    const uint8_t* init;    /* set-up commands (the record's begin sends them) */
    uint8_t init_len;
    uint8_t multiplex, com_pins; /* SSD13xx-style set-ups */
    void (*begin)(qrfx_display* d);
    /* n bytes of page or row `line` from column (pages: pixel; lines: byte) `at` */
    void (*run)(qrfx_display* d, uint32_t line, uint32_t at, const uint8_t* bytes, uint32_t n);
    void (*frame_end)(qrfx_display* d); /* may be null */
    /* The bus's limits from the chip's datasheet: the highest clock of each
     * bus it has (0: not on that bus); the time each instruction or data
     * write takes to carry out where the chip has neither a buffer nor a
     * busy flag the serial bus can read (the sender waits it after each),
     * and the clear's; how long the chip select must be held before the
     * first clock of a transfer and after its last. A bus is driven at the
     * lower of the controller's clock and the board's. */
    uint32_t spi_hz, i2c_hz;
    uint16_t wait_us, clear_us;
    uint8_t select_setup_us, select_hold_us;
    /* Line memories, may be null: a frame's rows in one call, where they
     * are the display's rows as they are (upright, as wide as the display,
     * of whole bytes): rows [0, n) shown from line `line` on, row i's bytes
     * at bytes + i x width / 8, of them [lo, hi) written, where lo and hi
     * are byte i of the arrays lo and hi (hi 0: not written; the arrays are
     * words of 4 rows, so that 4 rows not written are passed over at once,
     * the rows past n in the last word not written). It sets d->sent when
     * it sends anything. Without it, run is called for each row written. */
    void (*rows)(qrfx_display* d, uint32_t line, const uint8_t* bytes, const uint32_t* lo,
                 const uint32_t* hi, uint32_t n);
} qrfx_controller;

struct qrfx_display {
    const qrfx_controller* c;
    qrfx_bus* bus;
    uint8_t orientation; /* QRFX_UPRIGHT, QRFX_ROTATED, QRFX_MIRRORED */
    uint8_t contrast;    /* 0 to 255, where the controller has it */
    qrfo_cursor cursor;  /* where the controller writes next */
    uint8_t vcom;        /* Sharp: the polarity bit of the next frame */
    uint8_t sent;        /* runs sent in the frame */
};

/* ---- The buses ---------------------------------------------------------- */

/* SSD13xx-style I2C: after the address, a control byte: 0x80 (Co = 1) is
 * followed by one command and another control byte, 0x00 by commands to
 * the end of the transfer, 0x40 by data to the end. k commands and n data
 * bytes go as: k = 1, 2: 0x80 and a command each, 0x40 and the first 31 -
 * 2k data bytes in one transfer; k >= 3: transfers of 0x00 and up to 31
 * commands; then the data in transfers of 0x40 and up to 31 bytes. SPI:
 * the commands with D/C low, the data with it high. */
#if defined(__GNUC__) && !defined(__AVR__)
__attribute__((always_inline)) /* in a run's own code off AVR (a call less a run) */
#endif
static inline void
qrfx__send(qrfx_bus* b, const uint8_t* cmd, uint32_t k, const uint8_t* data, uint32_t n) {
    uint8_t t[32];
    uint32_t i, m;
    if (b->kind == QRFX_SPI) {
        if (k != 0) b->spi(b->ctx, QRFX_COMMAND, cmd, k);
        if (n != 0) b->spi(b->ctx, QRFX_DATA, data, n);
        b->bytes += k + n;
        return;
    }
    if (k == 1u || k == 2u) {
        m = 0;
        for (i = 0; i < k; ++i) {
            t[m++] = 0x80u;
            t[m++] = cmd[i];
        }
        i = n < 31u - 2u * k ? n : 31u - 2u * k; /* data bytes in this transfer */
        if (i != 0) t[m++] = 0x40u;
        b->i2c(b->ctx, b->address, t, m, data, i);
        b->bytes += m + i + 1u;
        data += i;
        n -= i;
        k = 0;
    }
    while (k != 0) {
        m = k < 31u ? k : 31u;
        t[0] = 0x00u;
        b->i2c(b->ctx, b->address, t, 1, cmd, m);
        b->bytes += m + 2u;
        cmd += m;
        k -= m;
    }
    t[0] = 0x40u;
    for (; n > 31u; n -= 31u, data += 31) { /* whole transfers, then the rest */
        b->i2c(b->ctx, b->address, t, 1, data, 31u);
        b->bytes += 33u;
    }
    if (n != 0) {
        b->i2c(b->ctx, b->address, t, 1, data, n);
        b->bytes += n + 2u;
    }
}

static inline void qrfx_send(qrfx_bus* b, const uint8_t* cmd, uint32_t k, const uint8_t* data,
                             uint32_t n) {
    qrfx__send(b, cmd, k, data, n);
}

/* SPI bytes as they are (the controller frames them). */
static inline void qrfx_send_raw(qrfx_bus* b, const uint8_t* bytes, uint32_t n) {
    b->spi(b->ctx, QRFX_RAW, bytes, n);
    b->bytes += n;
}

static inline void qrfx_wait(qrfx_bus* b, uint32_t ms) {
    b->waited_us += 1000u * ms;
    if (b->wait_ms) b->wait_ms(b->ctx, ms);
}

/* A wait of `us` microseconds between two transfers (none when 0); on a
 * bus with only wait_ms, the waits of a millisecond or more, rounded up. */
static inline void qrfx_wait_us(qrfx_bus* b, uint32_t us) {
    if (us == 0) return;
    b->waited_us += us;
    if (b->wait_us)
        b->wait_us(b->ctx, us);
    else if (b->wait_ms && us >= 1000u)
        b->wait_ms(b->ctx, (us + 999u) / 1000u);
}

/* `count` SPI transfers of `each` bytes as they are, a wait of `us`
 * microseconds after each: through the bus's spi_paced where it has one,
 * else a call of spi and of the wait for each. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline void
qrfx_send_paced(qrfx_bus* b, const uint8_t* bytes, uint32_t count, uint32_t each, uint32_t us) {
    b->bytes += count * each;
    if (b->spi_paced) {
        b->waited_us += count * us;
        b->spi_paced(b->ctx, bytes, count, each, us);
        return;
    }
    for (; count != 0; --count, bytes += each) {
        b->spi(b->ctx, QRFX_RAW, bytes, each);
        qrfx_wait_us(b, us);
    }
}

/* ---- Driving a display ---------------------------------------------------- */

/* Sets the display up, its memory cleared, and turns it on. */
static inline void qrfx_begin(qrfx_display* d) {
    d->cursor.known = 0;
    d->vcom = 0;
    d->sent = 0;
    d->c->begin(d);
}

/* A qrfo_send_fn onto a page display; ctx is the qrfx_display. */
static inline void qrfx_page_send(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes,
                                  uint8_t n) {
    qrfx_display* const d = (qrfx_display*)ctx;
    d->c->run(d, page, column, bytes, n);
    d->sent = 1;
}

static inline void qrfx_frame_end(qrfx_display* d) {
    if (d->c->frame_end) d->c->frame_end(d);
    d->sent = 0;
}

/* Opens a movie in memory for a page display: centred on it. */
static inline int qrfx_open_pages(qrfo_player* p, const qrfx_display* d, const uint8_t* movie,
                                  uint32_t len) {
    return qrfo_open_display(p, d->c->width, d->c->height, movie, len);
}

static inline int qrfx_open_pages_source(qrfo_player* p, const qrfx_display* d, qrfd_source* s) {
    return qrfo_open_display_source(p, d->c->width, d->c->height, s);
}

/* The next frame onto a page display (through s, or from memory when s is
 * null). */
static inline int qrfx_next_pages(qrfo_player* p, qrfx_display* d, qrfd_source* s) {
    const int r = qrfo_next(p, s, qrfx_page_send, d);
    if (r == QRFD_OK) qrfx_frame_end(d);
    return r;
}

/* Bits of a byte in the other order. */
static inline uint8_t qrfx_reverse(uint32_t b) {
    static const uint8_t nibble[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                       0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
    return (uint8_t)(nibble[b & 15u] << 4 | nibble[b >> 4 & 15u]);
}

/* ---- SSD13xx-style page addressing, shared by SSD1306, SH1106, SSD1309 --- */

/* The memory column of visible column 0: a controller turned by command
 * shows its memory from the other end. */
static inline uint32_t qrfx__first_column(const qrfx_display* d) {
    const qrfx_controller* c = d->c;
    return d->orientation == QRFX_UPRIGHT ? c->column_offset
                                          : (uint32_t)c->columns - c->column_offset - c->width;
}

/* A run: the page and the column whole when the cursor is elsewhere, then
 * the bytes. */
static inline void qrfx__ssd_run(qrfx_display* d, uint32_t page, uint32_t column,
                                 const uint8_t* bytes, uint32_t n) {
    uint8_t cmd[3];
    const uint32_t k =
        qrfo__address(&d->cursor, page, column + qrfx__first_column(d), n, cmd, d->c->columns);
    qrfx__send(d->bus, cmd, k, bytes, n);
}

/* Set-up: the record's commands, the multiplex ratio and the COM pins, the
 * orientation (segment remap 0xA0/0xA1, COM scan 0xC0/0xC8) and the
 * contrast (0x81); then every page of memory cleared, and the display on. */
static inline void qrfx__ssd_begin(qrfx_display* d) {
    const qrfx_controller* c = d->c;
    static const uint8_t zero[32] = {0};
    uint8_t cmd[8];
    uint32_t page, col, k = 0;
    qrfx_send(d->bus, c->init, c->init_len, 0, 0);
    cmd[k++] = 0xA8u;
    cmd[k++] = (uint8_t)(c->multiplex - 1u);
    cmd[k++] = 0xDAu;
    cmd[k++] = c->com_pins;
    cmd[k++] = d->orientation == QRFX_UPRIGHT ? 0xA1u : 0xA0u;
    cmd[k++] = d->orientation == QRFX_ROTATED ? 0xC0u : 0xC8u;
    cmd[k++] = 0x81u;
    cmd[k++] = d->contrast;
    qrfx_send(d->bus, cmd, k, 0, 0);
    for (page = 0; page < ((uint32_t)c->height + 7u) / 8u; ++page) {
        d->cursor.known = 0;
        for (col = 0; col < c->columns; col += 32u) {
            const uint32_t n = c->columns - col < 32u ? c->columns - col : 32u;
            uint8_t where[3];
            const uint32_t j = qrfo_address_in(&d->cursor, (uint8_t)page, (uint8_t)col, (uint8_t)n,
                                               where, c->columns);
            qrfx_send(d->bus, where, j, zero, n);
        }
    }
    d->cursor.known = 0;
    cmd[0] = 0xAFu; /* on */
    qrfx_send(d->bus, cmd, 1, 0, 0);
}

/* ---- The line player -------------------------------------------------------
 *
 * For displays written a row at a time (QRFX_LINES): a frame decodes in
 * place, the bytes it wrote are kept as a span of each row (its first and
 * past-last byte written), and each span is sent, widened to the
 * controller's units (a whole line for the Sharp panels), the pixels around
 * the picture dark. Turning and mirroring are done here (these
 * controllers have no command for them). The largest display it serves is
 * QRFL_WIDTH x QRFL_HEIGHT (400 x 240 unless defined before this header). */
#ifndef QRFL_WIDTH
#define QRFL_WIDTH 400
#endif
#ifndef QRFL_HEIGHT
#define QRFL_HEIGHT 240
#endif
#define QRFL__ROW ((QRFL_WIDTH + 7) / 8)
#define QRFL__MONO (QRFL__ROW * QRFL_HEIGHT)
#define QRFL__SEMI                                           \
    (QRFL_WIDTH >= 128 && QRFL_HEIGHT >= 96  ? 512 + 16 * 96 \
     : QRFL_WIDTH >= 64 && QRFL_HEIGHT >= 48 ? 512 + 8 * 48  \
                                             : 0)
#define QRFL_FRAME_BYTES ((QRFL__MONO > QRFL__SEMI ? QRFL__MONO : QRFL__SEMI) + 3) / 4 * 4
#if QRFL__ROW * QRFL__ROW * QRFL_HEIGHT > 1048576L
#error "qrf_display.h: the line player's rows are found by a multiplication exact to 2^20" /* qrfl__row */
#endif

typedef struct qrfl_player {
    qrfd d;
    qrfd_header h;
    qrfd_rowset set;  /* set.row_bytes: the picture's bytes a row */
    uint32_t inverse; /* 2^20 / row_bytes, rounded up */
    /* each row's bytes written: [lo, hi), a byte a row (qrfl__lo, qrfl__hi),
     * kept in words so that 4 rows are cleared or passed over at a time */
    uint32_t lo_w[(QRFL_HEIGHT + 3) / 4], hi_w[(QRFL_HEIGHT + 3) / 4];
    uint8_t line[QRFL__ROW]; /* a display row */
    uint32_t frame[QRFL_FRAME_BYTES / 4];
    uint16_t width, height, pw, ph, x, y; /* the display, the picture, where it goes */
    uint8_t scale;                        /* semi-graphic: pixels a dot; else 0 */
} qrfl_player;

static inline uint8_t* qrfl__lo(qrfl_player* p) {
    return (uint8_t*)p->lo_w;
}

static inline uint8_t* qrfl__hi(qrfl_player* p) {
    return (uint8_t*)p->hi_w;
}

static inline uint8_t* qrfl_frame(qrfl_player* p) {
    return (uint8_t*)p->frame;
}

static inline uint8_t* qrfl_picture(qrfl_player* p) {
    return (uint8_t*)p->frame + (p->scale != 0 ? QRFD_SEMI_SIZE : 0u);
}

static inline int qrfl__ready(qrfl_player* p, int r, uint32_t width, uint32_t height) {
    qrfd_semi_place sp = {0, 0, 1};
    p->scale = 0;
    p->pw = p->ph = 0;
    if (r == QRFD_OK && (width > QRFL_WIDTH || height > QRFL_HEIGHT)) r = QRFO_WRONG_SIZE;
    if (r == QRFD_OK) {
        if (p->h.imagetype == QRFD_SEMI_TYPE) {
            if (!qrfd_semi_fit(&sp, width, height) ||
                QRFD_SEMI_SIZE + 8u * sp.scale * 48u * sp.scale > sizeof p->frame)
                r = QRFO_WRONG_SIZE;
            else {
                p->scale = (uint8_t)sp.scale;
                p->pw = (uint16_t)(64u * sp.scale);
                p->ph = (uint16_t)(48u * sp.scale);
            }
        } else if (p->h.imagetype != 3 && p->h.imagetype != 4) {
            r = QRFO_WRONG_TYPE;
        } else if (p->h.width == 0 || p->h.width > width || p->h.height == 0 ||
                   p->h.height > height) {
            r = QRFO_WRONG_SIZE;
        } else {
            p->pw = p->h.width;
            p->ph = p->h.height;
        }
    }
    p->width = (uint16_t)width;
    p->height = (uint16_t)height;
    p->x = (uint16_t)((width - p->pw) >> 1);
    p->y = (uint16_t)((height - p->ph) >> 1);
    p->set.bits = 0;
    p->set.row_bytes = ((uint32_t)p->pw + 7u) >> 3;
    p->set.row = p->set.start = 0;
    p->inverse = qrfd__inverse(p->set.row_bytes);
    if (r != QRFD_OK) p->d.frame_size = sizeof p->frame + 1u; /* every decode: QRFD_NO_ROOM */
    return r;
}

static inline int qrfx_open_lines(qrfl_player* p, const qrfx_display* d, const uint8_t* movie,
                                  uint32_t len) {
    return qrfl__ready(p, qrfd_open(&p->d, &p->h, movie, len), d->c->width, d->c->height);
}

static inline int qrfx_open_lines_source(qrfl_player* p, const qrfx_display* d, qrfd_source* s) {
    return qrfl__ready(p, qrfd_open_source(&p->d, &p->h, s), d->c->width, d->c->height);
}

/* n bytes from src to dst, four a step. */
static inline void qrfx__copy(uint8_t* dst, const uint8_t* src, uint32_t n) {
    for (; n >= 4u; n -= 4u, dst += 4, src += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = src[3];
    }
    for (; n != 0; --n) *dst++ = *src++;
}

/* Picture byte q of a row (rb bytes, its last masked to the picture's
 * pixels), dark outside the row. */
static inline uint32_t qrfl__byte(const uint8_t* row, uint32_t rb, uint32_t last, int32_t q) {
    if (q < 0 || (uint32_t)q >= rb) return 0;
    return (uint32_t)q == rb - 1u ? row[q] & last : row[q];
}

/* Display bytes [b0, b1) of a row showing picture row `row` (pw pixels,
 * placed x pixels in) into out[b0..b1). */
static inline void qrfl__line(const uint8_t* row, uint32_t pw, uint32_t x, uint32_t b0, uint32_t b1,
                              uint8_t* out) {
    const uint32_t rb = (pw + 7u) >> 3, r = (8u - (x & 7u)) & 7u;
    const uint32_t last = 0xFFu << ((8u - (pw & 7u)) & 7u) & 0xFFu;
    uint32_t k = b0;
    if (r == 0) { /* placed on a byte: the row's bytes as they are */
        const uint32_t first = x >> 3, end = first + rb;
        for (; k < b1 && k < first; ++k) out[k] = 0;
        if (k < b1 && k < end) {
            const uint32_t to = b1 < end ? b1 : end;
            qrfx__copy(out + k, row + (k - first), to - k);
            if (to == end) out[end - 1u] = (uint8_t)(out[end - 1u] & last);
            k = to;
        }
        for (; k < b1; ++k) out[k] = 0;
        return;
    }
    {
        /* display byte k: the picture's bytes q = k - x / 8 - 1 and q + 1,
         * from bit r of the first */
        int32_t q = (int32_t)k - (int32_t)(x >> 3) - 1;
        uint32_t a = qrfl__byte(row, rb, last, q);
        for (; k < b1; ++k) {
            const uint32_t b = qrfl__byte(row, rb, last, ++q);
            out[k] = (uint8_t)(a << r | b >> (8u - r));
            a = b;
        }
    }
}

/* The row of picture byte i: a multiplication by the inverse of the row's
 * bytes (exact while row_bytes^2 x rows stays within 2^20, as checked above). */
static inline uint32_t qrfl__row(const qrfl_player* p, uint32_t i) {
    return i * p->inverse >> 20;
}

/* The spans of a range that goes on past row `row` (from byte `at` of it, n
 * bytes): that row's to its end, the rows between whole, the last's from
 * its start. */
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static void
qrfl__mark_rows(qrfl_player* p, uint32_t row, uint32_t at, uint32_t n) {
    const uint32_t rb = p->set.row_bytes;
    uint8_t* const lo = qrfl__lo(p);
    uint8_t* const hi = qrfl__hi(p);
    n -= rb - at;
    hi[row] = (uint8_t)rb;
    for (++row; n > rb; n -= rb, ++row) {
        lo[row] = 0;
        hi[row] = (uint8_t)rb;
    }
    lo[row] = 0;
    if (n > hi[row]) hi[row] = (uint8_t)n;
}

/* A qrfd_changed_fn: widens each row's span to the bytes [start, end) of
 * it (never empty: the decoder reports no empty range); ctx is the
 * qrfl_player. A row written has hi > lo; one not written hi 0. */
static inline void qrfl__mark(void* ctx, uint32_t start, uint32_t end) {
    qrfl_player* const p = (qrfl_player*)ctx;
    const uint32_t row = qrfl__row(p, start), first = row * p->set.row_bytes;
    uint8_t* const lo = qrfl__lo(p) + row;
    if (start - first < *lo) *lo = (uint8_t)(start - first);
    if (end - first <= p->set.row_bytes) { /* within the row */
        uint8_t* const hi = qrfl__hi(p) + row;
        if (end - first > *hi) *hi = (uint8_t)(end - first);
    } else {
        qrfl__mark_rows(p, row, start - first, end - start);
    }
}

/* The same for a controller written a whole line at a time: a row's span
 * is only marked as written (hi 1). */
static inline void qrfl__mark_lines(void* ctx, uint32_t start, uint32_t end) {
    qrfl_player* const p = (qrfl_player*)ctx;
    uint32_t row, last;
    row = qrfl__row(p, start);
    last = qrfl__row(p, end - 1u);
    do qrfl__hi(p)[row] = 1;
    while (++row <= last);
}

/* The next frame onto a line display. */
static inline int qrfx_next_lines(qrfl_player* p, qrfx_display* d, qrfd_source* s) {
    const qrfx_controller* c = d->c;
    const uint32_t rb = ((uint32_t)p->pw + 7u) >> 3, wb = ((uint32_t)p->width + 7u) >> 3;
    /* upright, as wide as the display, of whole bytes: rows sent as they are */
    const int whole =
        d->orientation == QRFX_UPRIGHT && p->pw == p->width && (p->pw & 7u) == 0 && p->scale == 0;
    uint32_t i, row;
    int r;
    for (i = 0; i < ((uint32_t)p->ph + 3u) >> 2; ++i) { /* 4 rows a word */
        p->lo_w[i] = 0xFFFFFFFFu;
        p->hi_w[i] = 0;
    }
    p->set.row = p->set.start = 0;
    if (p->scale != 0) {
        uint8_t bits[2] = {0, 0};
        qrfd_rowset cells;
        qrfd_semi_place at;
        const uint32_t band = 3u * p->scale;
        cells.bits = bits;
        cells.row_bytes = QRFD_SEMI_COLUMNS;
        cells.row = cells.start = 0;
        r = s != NULL
                ? qrfd_decode_source(&p->d, s, qrfl_frame(p), QRFD_SEMI_SIZE, qrfd_rows_changed,
                                     &cells)
                : qrfd_decode(&p->d, qrfl_frame(p), QRFD_SEMI_SIZE, qrfd_rows_changed, &cells);
        if (r != QRFD_OK) return r;
        at.x = at.y = 0;
        at.scale = p->scale;
        for (row = 0; row < QRFD_SEMI_ROWS; ++row) {
            if (!(bits[row >> 3] >> (row & 7u) & 1u)) continue;
            qrfd_semi_draw(&at, qrfl_frame(p), row, row + 1u, qrfl_picture(p), rb);
            for (i = row * band; i < (row + 1u) * band; ++i) {
                qrfl__lo(p)[i] = 0;
                qrfl__hi(p)[i] = (uint8_t)rb;
            }
        }
    } else {
        const qrfd_changed_fn mark = c->unit == 0 ? qrfl__mark_lines : qrfl__mark;
        r = s != NULL ? qrfd_decode_source(&p->d, s, qrfl_frame(p), sizeof p->frame, mark, p)
                      : qrfd_decode(&p->d, qrfl_frame(p), sizeof p->frame, mark, p);
        if (r != QRFD_OK) return r;
    }
    if (whole) { /* the picture's rows are the display's: sent from the frame */
        void (*const run)(qrfx_display*, uint32_t, uint32_t, const uint8_t*, uint32_t) = c->run;
        const uint8_t* at = qrfl_picture(p);
        const uint32_t unit = c->unit, y = p->y;
        uint32_t ph = p->ph, sent = 0;
        if (c->rows) { /* the record walks the rows itself */
            c->rows(d, y, at, p->lo_w, p->hi_w, ph);
            ph = 0; /* none left for the loop */
        }
        for (row = 0; row < ph; ++row, at += rb) {
            uint32_t b0 = 0, b1;
            if ((row & 3u) == 0 && p->hi_w[row >> 2] == 0) { /* 4 rows not written */
                row += 3u;
                at += 3u * rb;
                continue;
            }
            b1 = qrfl__hi(p)[row];
            if (b1 == 0) continue; /* not written */
            if (unit == 0) {
                b1 = rb;
            } else {
                b0 = qrfl__lo(p)[row] & ~(unit - 1u);
                b1 = (b1 + unit - 1u) & ~(unit - 1u);
                if (b1 > rb) b1 = rb;
            }
            run(d, y + row, b0, at + b0, b1 - b0);
            sent = 1;
        }
        if (sent) d->sent = 1;
        qrfx_frame_end(d);
        return QRFD_OK;
    }
    for (row = 0; row < p->ph; ++row) {
        uint32_t line = p->y + row, b0, b1, from, to;
        if (qrfl__hi(p)[row] == 0) continue; /* not written */
        /* the span's display bytes, widened to the controller's units */
        if (c->unit == 0) { /* whole lines */
            b0 = 0;
            b1 = wb;
        } else { /* units of a power of two bytes */
            b0 = (((uint32_t)p->x + 8u * qrfl__lo(p)[row]) >> 3) & ~(c->unit - 1u);
            b1 = ((((uint32_t)p->x + 8u * qrfl__hi(p)[row] + 7u) >> 3) + c->unit - 1u) &
                 ~(c->unit - 1u);
            if (b1 > wb) b1 = wb;
        }
        from = b0;
        to = b1;
        qrfl__line(qrfl_picture(p) + row * rb, p->pw, p->x, b0, b1, p->line);
        if (d->orientation != QRFX_UPRIGHT) { /* the row the other way round */
            for (i = 0; i < (b1 - b0) / 2u; ++i) {
                const uint8_t t = p->line[b0 + i];
                p->line[b0 + i] = p->line[b1 - 1u - i];
                p->line[b1 - 1u - i] = t;
            }
            for (i = b0; i < b1; ++i) p->line[i] = qrfx_reverse(p->line[i]);
            /* the bytes now stand for display bytes [wb - b1, wb - b0) */
            from = wb - b1;
            to = wb - b0;
            if (d->orientation == QRFX_ROTATED) line = p->height - 1u - line;
        }
        c->run(d, line, from, p->line + b0, to - from);
        d->sent = 1;
    }
    qrfx_frame_end(d);
    return QRFD_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* QRF_DISPLAY_H */
