/* The CRC-32 (the polynomial of zlib and PNG, bit by bit, no table) by which
 * the emulated firmware and the host tools that check it tell frames apart:
 * one definition for the Cortex-M0 firmware, the AVR harness and the host's
 * expectations and replay. C99, also C++. */
#ifndef REVIRUV_EMU_CRC32_H
#define REVIRUV_EMU_CRC32_H

#include <stdint.h>

static inline uint32_t emu_crc32(const uint8_t* p, uint32_t n) {
    uint32_t c = 0xFFFFFFFFu;
    while (n--) {
        int k;
        c ^= *p++;
        for (k = 0; k < 8; ++k) c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

#endif
