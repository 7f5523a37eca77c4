/* The displays the simulator plays on: each a controller record of the
 * firmware (device/displays/), the bus it is wired by, the line that
 * chooses it in the Arduino library (REVIRUV_<name> before Reviruv.h: its
 * player's buffers, ram.cpp), and the model of its chip that reads what the
 * bus carries (tests/display_models.h, C++ only).
 *   X(record, bus, arduino name, model)
 * The model is expanded only where the models are (chips.cpp); C files
 * take the record and the bus. web/CMakeLists.txt reads the Arduino names
 * from this list. */
#ifndef SIM_DISPLAYS_H
#define SIM_DISPLAYS_H

#include "displays/pcd8544.h"
#include "displays/sh1106.h"
#include "displays/sharp_memory.h"
#include "displays/ssd1306.h"
#include "displays/ssd1309.h"
#include "displays/st7920.h"

#define SIM_SSD(kind, w, h, offset) (new models::Ssd(models::Ssd::kind, w, h, offset))

#define SIM_DISPLAYS(X)                                                            \
    X(qrfx_ssd1306_128x64, QRFX_I2C, SSD1306_128X64, SIM_SSD(SSD1306, 128, 64, 0)) \
    X(qrfx_ssd1306_128x64, QRFX_SPI, SSD1306_128X64, SIM_SSD(SSD1306, 128, 64, 0)) \
    X(qrfx_ssd1306_128x32, QRFX_I2C, SSD1306_128X32, SIM_SSD(SSD1306, 128, 32, 0)) \
    X(qrfx_ssd1306_96x16, QRFX_I2C, SSD1306_96X16, SIM_SSD(SSD1306, 96, 16, 0))    \
    X(qrfx_ssd1306_72x40, QRFX_I2C, SSD1306_72X40, SIM_SSD(SSD1306, 72, 40, 28))   \
    X(qrfx_ssd1306_64x48, QRFX_I2C, SSD1306_64X48, SIM_SSD(SSD1306, 64, 48, 32))   \
    X(qrfx_ssd1306_64x32, QRFX_I2C, SSD1306_64X32, SIM_SSD(SSD1306, 64, 32, 32))   \
    X(qrfx_sh1106_128x64, QRFX_I2C, SH1106_128X64, SIM_SSD(SH1106, 128, 64, 2))    \
    X(qrfx_sh1106_128x64, QRFX_SPI, SH1106_128X64, SIM_SSD(SH1106, 128, 64, 2))    \
    X(qrfx_ssd1309_128x64, QRFX_I2C, SSD1309_128X64, SIM_SSD(SSD1309, 128, 64, 0)) \
    X(qrfx_ssd1309_128x64, QRFX_SPI, SSD1309_128X64, SIM_SSD(SSD1309, 128, 64, 0)) \
    X(qrfx_pcd8544_84x48, QRFX_SPI, PCD8544_84X48, (new models::Pcd8544))          \
    X(qrfx_st7920_128x64, QRFX_SPI, ST7920_128X64, (new models::St7920))           \
    X(qrfx_sharp_128x128, QRFX_SPI, SHARP_128X128, (new models::Sharp(128, 128)))  \
    X(qrfx_sharp_400x240, QRFX_SPI, SHARP_400X240, (new models::Sharp(400, 240)))

/* A display as the C files keep it: its record and its bus. */
typedef struct sim_display {
    const qrfx_controller* c;
    uint8_t bus; /* QRFX_I2C or QRFX_SPI */
} sim_display;
#define SIM_ENTRY(record, kind, arduino, model) {&record, kind},

#endif
