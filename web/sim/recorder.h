/* The simulator's recorder of the bus: every transfer the firmware's
 * transport makes, its bytes as they go on the wire (the I2C address byte
 * first), kept until the caller takes them (a frame's worth at a time).
 * C, so that the firmware's C files and the Arduino library's C++ share it. */
#ifndef SIM_RECORDER_H
#define SIM_RECORDER_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SIM_BYTES = 1 << 16,    /* bus bytes kept between two takes */
    SIM_TRANSFERS = 1 << 13 /* transfers kept between two takes */
};

typedef struct sim_log {
    uint8_t bytes[SIM_BYTES];
    uint32_t ends[SIM_TRANSFERS]; /* transfer t is bytes [ends[t - 1], ends[t]) */
    uint32_t count;               /* bytes kept */
    uint32_t transfers;           /* transfers ended */
    uint32_t open;                /* a transfer begun and not ended */
    uint32_t dropped;             /* bytes the transport's buffer refused */
    uint32_t lost;                /* bytes or transfers past the log's room */
} sim_log;

extern sim_log sim_bus;

void sim_log_clear(void);
void sim_log_begin(void);
void sim_log_byte(uint8_t b);
void sim_log_end(void);

#ifdef __cplusplus
}
#endif
#endif
