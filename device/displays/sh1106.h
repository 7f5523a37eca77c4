/* SH1106 OLED modules (the usual 1.3-inch 128 x 64, I2C or SPI), for
 * qrf_display.h. The controller has 132 columns of memory, of which the
 * module shows columns 2 to 129; page addressing only: 0xB0 | page, the
 * column's low and high nibbles, the column moving on with each byte (and
 * not on to the next page). Its own DC-DC converter (0xAD 0x8B), no
 * addressing-mode command. Orientation by segment remap and COM scan,
 * contrast by 0x81. Its serial interface is rated to 2 MHz (a clock cycle
 * of 500 ns), slower than the SSD1306's; I2C fast mode, 400 kHz. */
#ifndef QRF_DISPLAY_SH1106_H
#define QRF_DISPLAY_SH1106_H

#include "../qrf_display.h"

static const uint8_t qrfx__sh1106_init[] = {
    0xAE,       /* display off */
    0xD5, 0x80, /* clock */
    0xD3, 0x00, /* no display offset */
    0x40,       /* start line 0 */
    0xAD, 0x8B, /* DC-DC on */
    0xD9, 0x22, /* precharge */
    0xDB, 0x35, /* VCOM deselect level */
    0xA4, 0xA6, /* show the memory, not inverted */
};

static const qrfx_controller qrfx_sh1106_128x64 = {"SH1106 128x64",
                                                   128,
                                                   64,
                                                   132,
                                                   2,
                                                   QRFX_PAGES,
                                                   0,
                                                   QRFX_I2C | QRFX_SPI,
                                                   0,
                                                   1,
                                                   qrfx__sh1106_init,
                                                   (uint8_t)sizeof qrfx__sh1106_init,
                                                   64,
                                                   0x12,
                                                   qrfx__ssd_begin,
                                                   qrfx__ssd_run,
                                                   0,
                                                   2000000,
                                                   400000,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0};

#endif
