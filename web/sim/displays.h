/* The displays the simulator plays on: each a controller record of the
 * firmware (device/displays/), the bus it is wired by, and the model of its
 * chip that reads what the bus carries (tests/display_models.h, C++ only).
 *   X(record, bus, model)
 * The model is expanded only where the models are (chips.cpp); C files
 * take the record and the bus. */
#ifndef SIM_DISPLAYS_H
#define SIM_DISPLAYS_H

#include "displays/pcd8544.h"
#include "displays/sh1106.h"
#include "displays/sharp_memory.h"
#include "displays/ssd1306.h"
#include "displays/ssd1309.h"
#include "displays/st7920.h"

#define SIM_SSD(kind, w, h, offset) (new models::Ssd(models::Ssd::kind, w, h, offset))

#define SIM_DISPLAYS(X)                                            \
    X(qrfx_ssd1306_128x64, QRFX_I2C, SIM_SSD(SSD1306, 128, 64, 0)) \
    X(qrfx_ssd1306_128x64, QRFX_SPI, SIM_SSD(SSD1306, 128, 64, 0)) \
    X(qrfx_ssd1306_128x32, QRFX_I2C, SIM_SSD(SSD1306, 128, 32, 0)) \
    X(qrfx_ssd1306_96x16, QRFX_I2C, SIM_SSD(SSD1306, 96, 16, 0))   \
    X(qrfx_ssd1306_72x40, QRFX_I2C, SIM_SSD(SSD1306, 72, 40, 28))  \
    X(qrfx_ssd1306_64x48, QRFX_I2C, SIM_SSD(SSD1306, 64, 48, 32))  \
    X(qrfx_ssd1306_64x32, QRFX_I2C, SIM_SSD(SSD1306, 64, 32, 32))  \
    X(qrfx_sh1106_128x64, QRFX_I2C, SIM_SSD(SH1106, 128, 64, 2))   \
    X(qrfx_sh1106_128x64, QRFX_SPI, SIM_SSD(SH1106, 128, 64, 2))   \
    X(qrfx_ssd1309_128x64, QRFX_I2C, SIM_SSD(SSD1309, 128, 64, 0)) \
    X(qrfx_ssd1309_128x64, QRFX_SPI, SIM_SSD(SSD1309, 128, 64, 0)) \
    X(qrfx_pcd8544_84x48, QRFX_SPI, (new models::Pcd8544))         \
    X(qrfx_st7920_128x64, QRFX_SPI, (new models::St7920))          \
    X(qrfx_sharp_128x128, QRFX_SPI, (new models::Sharp(128, 128))) \
    X(qrfx_sharp_400x240, QRFX_SPI, (new models::Sharp(400, 240)))

/* A display as the C files keep it: its record and its bus. */
typedef struct sim_display {
    const qrfx_controller* c;
    uint8_t bus; /* QRFX_I2C or QRFX_SPI */
} sim_display;
#define SIM_ENTRY(record, kind, model) {&record, kind},

#endif
