/* The firmware's display code (device/qrf_display.h, its controller records
 * and the players of qrf_oled.h) as one board build runs it, for the page's
 * display simulator (WebAssembly) and its host twin (count_main.c). This
 * file is compiled once for each build, with the build's settings:
 *   SIM_BUILD        the name in the functions' names (sim_<build>_open ...)
 *   QRFO_OUT_GROUPS  groups of 8 columns sent at a time (3 as on AVR)
 *   QRFO_SHADOW      1: the page player with its copy of the display
 * The display's bus is plain callbacks, as on bare metal: each transfer goes
 * to the recorder (recorder.h), and the firmware counts its bus bytes as it
 * always does (qrfx_bus.bytes). */
#include <stddef.h>
#include <stdint.h>

#include "displays.h"
#include "recorder.h"

#ifndef SIM_BUILD
#error "SIM_BUILD names the build"
#endif

#define SIM_CAT2(a, b, c) a##b##c
#define SIM_CAT(a, b, c) SIM_CAT2(a, b, c)
#define SIM_FN(name) SIM_CAT(sim_, SIM_BUILD, _##name)

static const sim_display k_displays[] = {SIM_DISPLAYS(SIM_ENTRY)};

static qrfo_player pages;
static qrfl_player lines;
static qrfx_bus bus;
static qrfx_display display;

static void on_i2c(void* ctx, uint8_t address, const uint8_t* head, uint32_t head_n,
                   const uint8_t* bytes, uint32_t n) {
    (void)ctx;
    sim_record_i2c(address, head, head_n, bytes, n);
}

static void on_spi(void* ctx, uint8_t dc, const uint8_t* bytes, uint32_t n) {
    (void)ctx;
    sim_record_spi(dc, bytes, n);
}

/* A run of transfers waited for one by one: recorded as the firmware's
 * spi and wait_us calls would have them. */
static void on_spi_paced(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t each,
                         uint32_t us) {
    (void)ctx;
    for (; count != 0; --count, bytes += each) {
        sim_record_spi(QRFX_RAW, bytes, each);
        if (us != 0) sim_record_wait_us(us);
    }
}

static void on_wait(void* ctx, uint32_t ms) {
    (void)ctx;
    sim_record_wait_us(1000u * ms);
}

static void on_wait_us(void* ctx, uint32_t us) {
    (void)ctx;
    sim_record_wait_us(us);
}

/* Sets up display `which` (an index of SIM_DISPLAYS), cleared and on, as a
 * sketch's setup does, then opens the movie at `movie` (len bytes, kept by
 * the caller while it plays) centred on it; the player's result (QRFD_OK,
 * QRFO_WRONG_TYPE, QRFO_WRONG_SIZE, ...), -1 for no such display. */
int SIM_FN(open)(uint32_t which, const uint8_t* movie, uint32_t len) {
    if (which >= sizeof k_displays / sizeof k_displays[0]) return -1;
    sim_chip_new(which);
    bus.kind = k_displays[which].bus;
    bus.address = 0x3C;
    bus.i2c = on_i2c;
    bus.spi = on_spi;
    bus.wait_ms = on_wait;
    bus.wait_us = on_wait_us;
    bus.spi_paced = on_spi_paced;
    bus.ctx = NULL;
    bus.bytes = 0;
    bus.waited_us = 0;
    display.c = k_displays[which].c;
    display.bus = &bus;
    display.orientation = QRFX_UPRIGHT;
    display.contrast = 0x7F;
    qrfx_begin(&display);
    return display.c->layout == QRFX_PAGES ? qrfx_open_pages(&pages, &display, movie, len)
                                           : qrfx_open_lines(&lines, &display, movie, len);
}

static int next_frame(void) {
    return display.c->layout == QRFX_PAGES ? qrfx_next_pages(&pages, &display, NULL)
                                           : qrfx_next_lines(&lines, &display, NULL);
}

/* Decodes and sends the next frame; at the movie's end, again from the
 * first frame as a sketch loops. The decoder's result. */
int SIM_FN(next)(void) {
    qrfd* const d = display.c->layout == QRFX_PAGES ? &pages.d : &lines.d;
    int r = next_frame();
    if (r == QRFD_END && d->frames > 0) {
        qrfd_rewind(d);
        r = next_frame();
    }
    return r;
}

/* The bus bytes the firmware has counted since the display's set-up began. */
uint32_t SIM_FN(bus_bytes)(void) {
    return bus.bytes;
}
