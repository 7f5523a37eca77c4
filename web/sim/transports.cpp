// The Arduino library's display transports, built against the recorder
// (Wire.h here) and given C names, for the simulator's player (player.c).
#include <Wire.h>

#include "Reviruv.h"

TwoWire Wire;

extern "C" {

void sim_ssd1306_begin(uint8_t address) {
    Wire.begin();
    reviruv_ssd1306_begin(address);
}

void sim_ssd1306_send(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    reviruv_ssd1306_send(ctx, page, column, bytes, n);
}
}
