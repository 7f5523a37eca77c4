/* The simulator's recorder of the bus (recorder.h). */
#include "recorder.h"

static struct {
    uint8_t bytes[SIM_BYTES];
    uint32_t ends[SIM_TRANSFERS]; /* transfer t is bytes [ends[t - 1], ends[t]) */
    uint32_t count;               /* bytes kept */
    uint32_t transfers;           /* transfers kept */
    uint32_t waited_us;           /* the waits the display code asked for */
    uint32_t dropped;             /* I2C bytes past Wire's buffer */
    uint32_t lost;                /* bytes or transfers past the log's room */
} g_log;

void sim_log_clear(void) {
    g_log.count = g_log.transfers = g_log.waited_us = g_log.dropped = g_log.lost = 0;
}

static void keep(uint8_t first, const uint8_t* bytes, uint32_t n) {
    uint32_t i;
    if (g_log.transfers == SIM_TRANSFERS || SIM_BYTES - g_log.count < n + 1u) {
        ++g_log.lost;
        return;
    }
    g_log.bytes[g_log.count++] = first;
    for (i = 0; i < n; ++i) g_log.bytes[g_log.count++] = bytes[i];
    g_log.ends[g_log.transfers++] = g_log.count;
}

void sim_record_i2c(uint8_t address, const uint8_t* head, uint32_t head_n, const uint8_t* bytes,
                    uint32_t n) {
    uint8_t wire[SIM_WIRE_BUFFER]; /* as Wire takes them: the first 32, the rest refused */
    uint32_t m = 0, i;
    for (i = 0; i < head_n && m < SIM_WIRE_BUFFER; ++i) wire[m++] = head[i];
    for (i = 0; i < n && m < SIM_WIRE_BUFFER; ++i) wire[m++] = bytes[i];
    g_log.dropped += head_n + n - m;
    keep((uint8_t)(address << 1), wire, m);
    sim_chip_i2c(address, wire, m);
}

void sim_record_spi(uint8_t dc, const uint8_t* bytes, uint32_t n) {
    keep(dc, bytes, n);
    sim_chip_spi(dc, bytes, n);
}

void sim_record_wait_us(uint32_t us) {
    g_log.waited_us += us;
    sim_chip_wait(us);
}

/* For the page's script: where the log's parts are. */
const uint8_t* sim_log_bytes(void) {
    return g_log.bytes;
}
const uint32_t* sim_log_ends(void) {
    return g_log.ends;
}
uint32_t sim_log_count(void) {
    return g_log.count;
}
uint32_t sim_log_transfers(void) {
    return g_log.transfers;
}
uint32_t sim_log_waited_us(void) {
    return g_log.waited_us;
}
uint32_t sim_log_dropped(void) {
    return g_log.dropped;
}
uint32_t sim_log_lost(void) {
    return g_log.lost;
}
