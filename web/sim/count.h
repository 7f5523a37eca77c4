/* The host's count of the bus bytes a frame (count.c), for each build: the
 * movie at `movie` (len bytes) played for `frames` frames (again from the
 * first at its end), the bus bytes of each into bytes[] and how many
 * frames played into *counted; the player's or the decoder's result. */
#ifndef SIM_COUNT_H
#define SIM_COUNT_H
#include <stdint.h>
int sim_avr_count(const uint8_t* movie, uint32_t len, uint32_t frames, uint32_t* bytes,
                  uint32_t* counted);
int sim_arm_count(const uint8_t* movie, uint32_t len, uint32_t frames, uint32_t* bytes,
                  uint32_t* counted);
int sim_copy_count(const uint8_t* movie, uint32_t len, uint32_t frames, uint32_t* bytes,
                   uint32_t* counted);
#endif
