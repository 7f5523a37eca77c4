// Reviruv for Arduino: plays reviruv movies on the small monochrome displays,
// from flash (a header made by reviruv-header) or through a read callback
// (an SD card). The display is chosen by one line before this header:
//
//   #define REVIRUV_SSD1306_128X64   // I2C at 0x3C (the default)
//   #define REVIRUV_SSD1306_128X32   // I2C
//   #define REVIRUV_SSD1306_96X16    // I2C
//   #define REVIRUV_SSD1306_72X40    // I2C
//   #define REVIRUV_SSD1306_64X48    // I2C
//   #define REVIRUV_SSD1306_64X32    // I2C
//   #define REVIRUV_SH1106_128X64    // I2C (the usual 1.3-inch module)
//   #define REVIRUV_SSD1309_128X64   // I2C
//   #define REVIRUV_PCD8544_84X48    // SPI: the Nokia 5110's
//   #define REVIRUV_ST7920_128X64    // SPI, its serial mode
//   #define REVIRUV_SHARP_128X128    // SPI (2.2 KB of RAM: not an Uno)
//   #define REVIRUV_SHARP_400X240    // SPI (12 KB of RAM: no AVR board)
//   #include <Reviruv.h>
//
// An SSD13xx or SH1106 module wired to SPI: define REVIRUV_SPI as well. The
// SPI pins: REVIRUV_CS_PIN (default 10), REVIRUV_DC_PIN (9), REVIRUV_RESET_PIN
// (8); the I2C address REVIRUV_I2C_ADDRESS (0x3C). The buses run at the
// display's highest clock (its record's), at most REVIRUV_SPI_MAX_HZ (the
// board's fastest SPI clock, F_CPU / 2 unless defined) and
// REVIRUV_I2C_MAX_HZ (400 kHz), and wait where the display needs it (the
// ST7920 after each instruction). Then, in the sketch:
//
//   static reviruv_player player;
//   reviruv_begin(QRFX_UPRIGHT, 0x7F);                 // or QRFX_ROTATED, QRFX_MIRRORED; contrast
//   reviruv_open(&player, film_qrf, FILM_QRF_LEN);     // centred on the display
//   reviruv_next(&player, NULL);                       // each frame; QRFD_END at the end
//
// A display whose frame buffer does not fit the board's RAM stops the build
// with a message that says what it needs. On AVR the movie in flash is read
// from program memory (QRFD_PROGMEM).
#ifndef REVIRUV_ARDUINO_H
#define REVIRUV_ARDUINO_H

#if defined(__AVR__) && !defined(QRFD_PROGMEM)
#define QRFD_PROGMEM 1
#endif

#include <stdint.h>

#ifndef REVIRUV__BUSES_ONLY
// The display: its record, its header, its memory kind, the bus it takes.
#if defined(REVIRUV_SSD1306_128X32)
#define REVIRUV__RECORD qrfx_ssd1306_128x32
#define REVIRUV__W 128
#define REVIRUV__H 32
#elif defined(REVIRUV_SSD1306_96X16)
#define REVIRUV__RECORD qrfx_ssd1306_96x16
#define REVIRUV__W 96
#define REVIRUV__H 16
#elif defined(REVIRUV_SSD1306_72X40)
#define REVIRUV__RECORD qrfx_ssd1306_72x40
#define REVIRUV__W 72
#define REVIRUV__H 40
#elif defined(REVIRUV_SSD1306_64X48)
#define REVIRUV__RECORD qrfx_ssd1306_64x48
#define REVIRUV__W 64
#define REVIRUV__H 48
#elif defined(REVIRUV_SSD1306_64X32)
#define REVIRUV__RECORD qrfx_ssd1306_64x32
#define REVIRUV__W 64
#define REVIRUV__H 32
#elif defined(REVIRUV_SH1106_128X64)
#define REVIRUV__RECORD qrfx_sh1106_128x64
#define REVIRUV__FILE "displays/sh1106.h"
#define REVIRUV__W 128
#define REVIRUV__H 64
#elif defined(REVIRUV_SSD1309_128X64)
#define REVIRUV__RECORD qrfx_ssd1309_128x64
#define REVIRUV__FILE "displays/ssd1309.h"
#define REVIRUV__W 128
#define REVIRUV__H 64
#elif defined(REVIRUV_PCD8544_84X48)
#define REVIRUV__RECORD qrfx_pcd8544_84x48
#define REVIRUV__FILE "displays/pcd8544.h"
#define REVIRUV__W 84
#define REVIRUV__H 48
#define REVIRUV__SPI_ONLY 1
#elif defined(REVIRUV_ST7920_128X64)
#define REVIRUV__RECORD qrfx_st7920_128x64
#define REVIRUV__FILE "displays/st7920.h"
#define REVIRUV__W 128
#define REVIRUV__H 64
#define REVIRUV__LINES 1
#elif defined(REVIRUV_SHARP_128X128)
#define REVIRUV__RECORD qrfx_sharp_128x128
#define REVIRUV__FILE "displays/sharp_memory.h"
#define REVIRUV__W 128
#define REVIRUV__H 128
#define REVIRUV__LINES 1
#elif defined(REVIRUV_SHARP_400X240)
#define REVIRUV__RECORD qrfx_sharp_400x240
#define REVIRUV__FILE "displays/sharp_memory.h"
#define REVIRUV__W 400
#define REVIRUV__H 240
#define REVIRUV__LINES 1
#else
#define REVIRUV__RECORD qrfx_ssd1306_128x64
#define REVIRUV__W 128
#define REVIRUV__H 64
#endif
#ifndef REVIRUV__FILE
#define REVIRUV__FILE "displays/ssd1306.h"
#endif
#if defined(REVIRUV__LINES) || defined(REVIRUV__SPI_ONLY) || defined(REVIRUV_SPI)
#define REVIRUV__ON_SPI 1
#define REVIRUV__BUS QRFX_SPI
#else
#define REVIRUV__ON_SPI 0
#define REVIRUV__BUS QRFX_I2C
#endif

// The player's buffers: the display's size.
#ifdef REVIRUV__LINES
#define QRFL_WIDTH REVIRUV__W
#define QRFL_HEIGHT REVIRUV__H
#else
#define QRFO_WIDTH REVIRUV__W
#define QRFO_HEIGHT REVIRUV__H
#endif

#include "qrf_display.h"
#include REVIRUV__FILE
#else
#include "qrf_display.h"
#endif

#ifndef REVIRUV_CS_PIN
#define REVIRUV_CS_PIN 10
#endif
#ifndef REVIRUV_DC_PIN
#define REVIRUV_DC_PIN 9
#endif
#ifndef REVIRUV_RESET_PIN
#define REVIRUV_RESET_PIN 8
#endif
#ifndef REVIRUV_I2C_ADDRESS
#define REVIRUV_I2C_ADDRESS 0x3C
#endif
#ifndef REVIRUV_SPI_MAX_HZ
#ifdef F_CPU
#define REVIRUV_SPI_MAX_HZ (F_CPU / 2)
#else
#define REVIRUV_SPI_MAX_HZ 8000000
#endif
#endif
#ifndef REVIRUV_I2C_MAX_HZ
#define REVIRUV_I2C_MAX_HZ 400000
#endif

// The buses, in Reviruv.cpp: Wire at the clock given, or SPI with the pins,
// the clock and the chip select's set-up and hold times given.
struct reviruv_spi_pins {
    uint8_t cs, dc, reset, select_high;
    uint32_t hz;
    uint8_t setup_us, hold_us;
};
void reviruv_wire_start(uint32_t hz);
void reviruv_wire_write(void* ctx, uint8_t address, const uint8_t* head, uint32_t head_n,
                        const uint8_t* bytes, uint32_t n);
void reviruv_spi_start(const reviruv_spi_pins* pins);
void reviruv_spi_write(void* ctx, uint8_t dc, const uint8_t* bytes, uint32_t n);
void reviruv_wait_ms(void* ctx, uint32_t ms);
void reviruv_wait_us(void* ctx, uint32_t us);
void reviruv_spi_paced(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t each, uint32_t us);

#ifndef REVIRUV__BUSES_ONLY
#ifdef REVIRUV__LINES
typedef qrfl_player reviruv_player;
#else
typedef qrfo_player reviruv_player;
#endif

// The frame buffer must fit the board's RAM, beside the stack and the
// buses' buffers (REVIRUV_RAM_RESERVE bytes, 600 unless defined).
#ifndef REVIRUV_RAM_RESERVE
#define REVIRUV_RAM_RESERVE 600
#endif
#if defined(RAMEND) && defined(RAMSTART)
static_assert(sizeof(reviruv_player) + REVIRUV_RAM_RESERVE <= RAMEND - RAMSTART + 1,
              "the display chosen needs more RAM than this board has: its player takes "
              "sizeof(reviruv_player) bytes (12.2 KB for the 400 x 240 Sharp, 2.7 KB for the "
              "128 x 128 one, 1.2 KB for a 128 x 64 display) and the rest of the sketch about "
              "REVIRUV_RAM_RESERVE (600) bytes");
#endif

static qrfx_bus reviruv_bus;
static qrfx_display reviruv_display;
static reviruv_spi_pins reviruv_pins;  // an SPI display's, set by reviruv_begin

// The lower of the display's clock and the board's.
static inline uint32_t reviruv__clock(uint32_t display, uint32_t board) {
    return display < board ? display : board;
}

// Starts the bus and sets the display up, cleared and on.
static inline void reviruv_begin(uint8_t orientation, uint8_t contrast) {
    reviruv_bus.kind = REVIRUV__BUS;
    reviruv_bus.address = REVIRUV_I2C_ADDRESS;
    reviruv_bus.i2c = REVIRUV__BUS == QRFX_I2C ? reviruv_wire_write : 0;  // the other not linked
    reviruv_bus.spi = REVIRUV__BUS == QRFX_SPI ? reviruv_spi_write : 0;
    reviruv_bus.wait_ms = reviruv_wait_ms;
    // the microsecond waits linked only for a display that has them
    reviruv_bus.wait_us =
        REVIRUV__RECORD.wait_us != 0 || REVIRUV__RECORD.clear_us != 0 ? reviruv_wait_us : 0;
    // and the transfers waited for one by one handed over a run at a time
    reviruv_bus.spi_paced =
        REVIRUV__BUS == QRFX_SPI && REVIRUV__RECORD.wait_us != 0 ? reviruv_spi_paced : 0;
    reviruv_bus.ctx = &reviruv_pins;
#if REVIRUV__ON_SPI
    reviruv_pins.cs = REVIRUV_CS_PIN;
    reviruv_pins.dc = REVIRUV_DC_PIN;
    reviruv_pins.reset = REVIRUV_RESET_PIN;
    reviruv_pins.select_high = REVIRUV__RECORD.select_high;
    reviruv_pins.hz = reviruv__clock(REVIRUV__RECORD.spi_hz, REVIRUV_SPI_MAX_HZ);
    reviruv_pins.setup_us = REVIRUV__RECORD.select_setup_us;
    reviruv_pins.hold_us = REVIRUV__RECORD.select_hold_us;
    reviruv_spi_start(&reviruv_pins);
#else
    reviruv_wire_start(reviruv__clock(REVIRUV__RECORD.i2c_hz, REVIRUV_I2C_MAX_HZ));
#endif
    reviruv_display.c = &REVIRUV__RECORD;
    reviruv_display.bus = &reviruv_bus;
    reviruv_display.orientation = orientation;
    reviruv_display.contrast = contrast;
    qrfx_begin(&reviruv_display);
}

// Opens a movie in flash (or, with reviruv_open_source, read through s): the
// display's own result codes (QRFO_WRONG_SIZE, QRFO_WRONG_TYPE) for one it
// cannot show, and nothing drawn.
#ifdef REVIRUV__LINES
static inline int reviruv_open(reviruv_player* p, const uint8_t* movie, uint32_t len) {
    return qrfx_open_lines(p, &reviruv_display, movie, len);
}
static inline int reviruv_open_source(reviruv_player* p, qrfd_source* s) {
    return qrfx_open_lines_source(p, &reviruv_display, s);
}
static inline int reviruv_next(reviruv_player* p, qrfd_source* s) {
    return qrfx_next_lines(p, &reviruv_display, s);
}
#else
static inline int reviruv_open(reviruv_player* p, const uint8_t* movie, uint32_t len) {
    return qrfx_open_pages(p, &reviruv_display, movie, len);
}
static inline int reviruv_open_source(reviruv_player* p, qrfd_source* s) {
    return qrfx_open_pages_source(p, &reviruv_display, s);
}
static inline int reviruv_next(reviruv_player* p, qrfd_source* s) {
    return qrfx_next_pages(p, &reviruv_display, s);
}
#endif
#endif  // REVIRUV__BUSES_ONLY

#endif
