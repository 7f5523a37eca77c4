/* What the emulated Cortex-M0 board gives its firmware (m0_start.c). */
#ifndef M0_BOARD_H
#define M0_BOARD_H
#include <stdint.h>
void board_print(const char* s);
void board_exit(int status);
void board_timer_start(void);
uint32_t board_ticks(void);
#endif
