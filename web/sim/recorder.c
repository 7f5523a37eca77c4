/* The simulator's recorder of the bus (recorder.h). */
#include "recorder.h"

sim_log sim_bus;

void sim_log_clear(void) {
    sim_bus.count = sim_bus.transfers = sim_bus.open = 0;
    sim_bus.dropped = sim_bus.lost = 0;
}

void sim_log_begin(void) {
    if (sim_bus.open) sim_log_end(); /* a transfer never ended is ended here */
    sim_bus.open = 1;
}

void sim_log_byte(uint8_t b) {
    if (sim_bus.count == SIM_BYTES) {
        ++sim_bus.lost;
        return;
    }
    sim_bus.bytes[sim_bus.count++] = b;
}

void sim_log_end(void) {
    if (!sim_bus.open) return;
    sim_bus.open = 0;
    if (sim_bus.transfers == SIM_TRANSFERS) {
        ++sim_bus.lost;
        return;
    }
    sim_bus.ends[sim_bus.transfers++] = sim_bus.count;
}

/* For the page's script: where the log's parts are. */
const uint8_t* sim_log_bytes(void) {
    return sim_bus.bytes;
}
const uint32_t* sim_log_ends(void) {
    return sim_bus.ends;
}
uint32_t sim_log_count(void) {
    return sim_bus.count;
}
uint32_t sim_log_transfers(void) {
    return sim_bus.transfers;
}
uint32_t sim_log_dropped(void) {
    return sim_bus.dropped;
}
uint32_t sim_log_lost(void) {
    return sim_bus.lost;
}
