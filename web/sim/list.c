/* The simulator's displays (displays.h) and the boards (reviruv/boards.h)
 * for the page's script: how many, and each one's figures. */
#include <stdint.h>

#include "displays.h"
#include "reviruv/boards.h"

static const sim_display k_displays[] = {SIM_DISPLAYS(SIM_ENTRY)};

uint32_t sim_display_count(void) {
    return (uint32_t)(sizeof k_displays / sizeof k_displays[0]);
}

/* For display i (below sim_display_count): the record's name, its bus
 * (QRFX_I2C or QRFX_SPI), its visible pixels, and its kind of memory
 * (QRFX_PAGES or QRFX_LINES). */
const char* sim_display_name(uint32_t i) {
    return k_displays[i].c->name;
}
uint32_t sim_display_bus(uint32_t i) {
    return k_displays[i].bus;
}
uint32_t sim_display_width(uint32_t i) {
    return k_displays[i].c->width;
}
uint32_t sim_display_height(uint32_t i) {
    return k_displays[i].c->height;
}
uint32_t sim_display_layout(uint32_t i) {
    return k_displays[i].c->layout;
}
/* The record's highest clock on the display's bus, and the microseconds
 * the chip select is held around each SPI transfer (before and after). */
uint32_t sim_display_clock(uint32_t i) {
    return k_displays[i].bus == QRFX_I2C ? k_displays[i].c->i2c_hz : k_displays[i].c->spi_hz;
}
uint32_t sim_display_select_us(uint32_t i) {
    return k_displays[i].bus == QRFX_I2C
               ? 0u
               : (uint32_t)k_displays[i].c->select_setup_us + k_displays[i].c->select_hold_us;
}

/* The RAM each display's player takes as the Arduino library builds it
 * (ram.cpp), and the reserve its check keeps beside it. */
#define SIM_RAM_FNS(record, kind, arduino, model) \
    uint32_t sim_ram_##arduino(void);             \
    uint32_t sim_ram_reserve_##arduino(void);
SIM_DISPLAYS(SIM_RAM_FNS)
#define SIM_RAM_ENTRY(record, kind, arduino, model) {sim_ram_##arduino, sim_ram_reserve_##arduino},
static const struct {
    uint32_t (*bytes)(void);
    uint32_t (*reserve)(void);
} k_ram[] = {SIM_DISPLAYS(SIM_RAM_ENTRY)};

uint32_t sim_display_ram(uint32_t i) {
    return k_ram[i].bytes();
}
uint32_t sim_display_ram_reserve(uint32_t i) {
    return k_ram[i].reserve();
}

/* The boards: how many, and for board i its name, its flash and RAM, the
 * bundled sketch's flash, and the room it leaves for a movie. */
uint32_t sim_board_count(void) {
    return (uint32_t)REVIRUV_BOARDS;
}
const char* sim_board_name(uint32_t i) {
    return reviruv_boards[i].name;
}
uint32_t sim_board_flash(uint32_t i) {
    return reviruv_boards[i].flash;
}
uint32_t sim_board_ram(uint32_t i) {
    return reviruv_boards[i].ram;
}
uint32_t sim_board_sketch(uint32_t i) {
    return reviruv_boards[i].sketch;
}
uint32_t sim_board_room(uint32_t i) {
    return reviruv_board_room(&reviruv_boards[i]);
}
