// The RAM of the player as a sketch of the Arduino library builds it for one
// display: compiled once for each display's line (-DREVIRUV_<name>, and
// SIM_RAM=<name> for the functions' names), the buffers sized to the display
// as Reviruv.h sizes them.
#include <stdint.h>

#include "Reviruv.h"

#define SIM_RAM_CAT2(a, b) a##b
#define SIM_RAM_CAT(a, b) SIM_RAM_CAT2(a, b)

extern "C" {

// Bytes of the player's state and buffers (sizeof, as this build lays it out).
uint32_t SIM_RAM_CAT(sim_ram_, SIM_RAM)() {
    return static_cast<uint32_t>(sizeof(reviruv_player));
}

// The RAM the library's check keeps for the rest of the sketch beside it.
uint32_t SIM_RAM_CAT(sim_ram_reserve_, SIM_RAM)() {
    return REVIRUV_RAM_RESERVE;
}
}
