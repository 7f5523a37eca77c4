/* SSD1309 OLED modules (128 x 64, the 2.4-inch ones; I2C or SPI), for
 * qrf_display.h: the SSD1306's command set for page addressing and
 * orientation, without a charge pump (the module supplies the panel's
 * voltage). Its 4-wire SPI takes a clock cycle of 100 ns at least
 * (10 MHz), its I2C 400 kHz. */
#ifndef QRF_DISPLAY_SSD1309_H
#define QRF_DISPLAY_SSD1309_H

#include "../qrf_display.h"

static const uint8_t qrfx__ssd1309_init[] = {
    0xAE,       /* display off */
    0xD5, 0xA0, /* clock */
    0xD3, 0x00, /* no display offset */
    0x40,       /* start line 0 */
    0x20, 0x02, /* page addressing */
    0xD9, 0x22, /* precharge */
    0xDB, 0x34, /* VCOMH level */
    0xA4, 0xA6, /* show the memory, not inverted */
};

static const qrfx_controller qrfx_ssd1309_128x64 = {"SSD1309 128x64",
                                                    128,
                                                    64,
                                                    128,
                                                    0,
                                                    QRFX_PAGES,
                                                    0,
                                                    QRFX_I2C | QRFX_SPI,
                                                    0,
                                                    1,
                                                    qrfx__ssd1309_init,
                                                    (uint8_t)sizeof qrfx__ssd1309_init,
                                                    64,
                                                    0x12,
                                                    qrfx__ssd_begin,
                                                    qrfx__ssd_run,
                                                    0,
                                                    10000000,
                                                    400000,
                                                    0,
                                                    0,
                                                    0,
                                                    0,
                                                    0};

#endif
