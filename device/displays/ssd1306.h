/* SSD1306 OLED modules (I2C or SPI), for qrf_display.h. The controller has
 * 128 columns of memory and up to 64 rows; a module wires a window of them:
 *   qrfx_ssd1306_128x64, _128x32, _96x16   from column 0
 *   qrfx_ssd1306_72x40                     columns 28 to 99
 *   qrfx_ssd1306_64x48, _64x32             columns 32 to 95
 * each with its multiplex ratio (the rows driven) and COM pin set-up.
 * Page addressing (0x20 0x02): 0xB0 | page, then the column's low and high
 * nibbles (0x00 | low, 0x10 | high); the column moves on with each byte.
 * The charge pump is on (0x8D 0x14). Orientation by segment remap and COM
 * scan direction, contrast by 0x81. Its 4-wire SPI takes a clock cycle of
 * 100 ns at least (10 MHz), its I2C fast mode 400 kHz; no waits. */
#ifndef QRF_DISPLAY_SSD1306_H
#define QRF_DISPLAY_SSD1306_H

#include "../qrf_display.h"

static const uint8_t qrfx__ssd1306_init[] = {
    0xAE,       /* display off */
    0xD5, 0x80, /* clock */
    0xD3, 0x00, /* no display offset */
    0x40,       /* start line 0 */
    0x8D, 0x14, /* charge pump on */
    0x20, 0x02, /* page addressing */
    0xD9, 0xF1, /* precharge */
    0xDB, 0x40, /* VCOMH level */
    0xA4, 0xA6, /* show the memory, not inverted */
};

#define QRFX__SSD1306(w, h, offset, pins)                                                     \
    {                                                                                         \
        "SSD1306 " #w "x" #h, w, h, 128, offset, QRFX_PAGES, 0, QRFX_I2C | QRFX_SPI, 0, 1,    \
            qrfx__ssd1306_init, (uint8_t)sizeof qrfx__ssd1306_init, h, pins, qrfx__ssd_begin, \
            qrfx__ssd_run, 0, 10000000, 400000, 0, 0, 0, 0, 0                                 \
    }

static const qrfx_controller qrfx_ssd1306_128x64 = QRFX__SSD1306(128, 64, 0, 0x12);
static const qrfx_controller qrfx_ssd1306_128x32 = QRFX__SSD1306(128, 32, 0, 0x02);
static const qrfx_controller qrfx_ssd1306_96x16 = QRFX__SSD1306(96, 16, 0, 0x02);
static const qrfx_controller qrfx_ssd1306_72x40 = QRFX__SSD1306(72, 40, 28, 0x12);
static const qrfx_controller qrfx_ssd1306_64x48 = QRFX__SSD1306(64, 48, 32, 0x12);
static const qrfx_controller qrfx_ssd1306_64x32 = QRFX__SSD1306(64, 32, 32, 0x12);

#endif
