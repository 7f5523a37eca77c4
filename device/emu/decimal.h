/* A number in decimal, for the lines the emulated boards print (the
 * Cortex-M0 firmware's and the Mega's). C99, also C++. */
#ifndef REVIRUV_EMU_DECIMAL_H
#define REVIRUV_EMU_DECIMAL_H

#include <stdint.h>

/* v in decimal at `at` (10 characters at most); the end of the digits. */
static inline char* emu_decimal(char* at, uint32_t v) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    while (n > 0) *at++ = tmp[--n];
    return at;
}

#endif
