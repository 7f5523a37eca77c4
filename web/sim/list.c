/* The simulator's displays (displays.h) for the page's script: how many,
 * and each one's name, bus and size. */
#include <stdint.h>

#include "displays.h"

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
