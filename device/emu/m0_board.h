/* What the emulated Cortex-M0 board gives its firmware (m0_start.c). */
#ifndef M0_BOARD_H
#define M0_BOARD_H
#include <stdint.h>

#include "decimal.h"

void board_print(const char* s);
void board_exit(int status);
void board_timer_start(void);
uint32_t board_ticks(void);

/* "WORD A [B [C]]\n" on the board's output, with 1 to 3 values. */
static inline void print_line(const char* word, uint32_t a, uint32_t b, uint32_t c, int values) {
    char line[64], *at = line;
    while (*word) *at++ = *word++;
    *at++ = ' ';
    at = emu_decimal(at, a);
    if (values > 1) *at++ = ' ', at = emu_decimal(at, b);
    if (values > 2) *at++ = ' ', at = emu_decimal(at, c);
    *at++ = '\n';
    *at = 0;
    board_print(line);
}
#endif
