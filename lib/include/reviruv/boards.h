/* The boards a movie in flash plays on: their program memory, their RAM and
 * what the bundled sketch (the Arduino library's FlashMovie, less its movie)
 * takes of the flash, as arduino/build.sh measures it (and checks this
 * table against). Plain C, for reviruv-header --board, the page's flash
 * sizes and its display simulator. */
#ifndef REVIRUV_BOARDS_H
#define REVIRUV_BOARDS_H

#include <stddef.h>
#include <stdint.h>

typedef struct reviruv_board {
    const char* name; /* as --board takes it */
    const char* mcu;
    uint32_t flash;  /* bytes of program memory a sketch may take */
    uint32_t ram;    /* bytes */
    uint32_t sketch; /* bytes of flash the bundled sketch takes besides its movie */
    uint8_t far;     /* flash past 64 KB: a movie over 32,767 bytes is read with far addresses */
} reviruv_board;

/* clang-format off */
static const reviruv_board reviruv_boards[] = {
    {"uno", "atmega328p", 32256, 2048, 16992, 0},
    {"nano", "atmega328p", 30720, 2048, 16992, 0},
    {"mega", "atmega2560", 253952, 8192, 17568, 1},
    {"leonardo", "atmega32u4", 28672, 2560, 19184, 0},
};
/* clang-format on */

#define REVIRUV_BOARDS (sizeof reviruv_boards / sizeof reviruv_boards[0])

/* The board of that name, or null. */
static inline const reviruv_board* reviruv_board_named(const char* name) {
    size_t i, k;
    for (i = 0; i < REVIRUV_BOARDS; ++i) {
        for (k = 0; name[k] != 0 && name[k] == reviruv_boards[i].name[k]; ++k) {
        }
        if (name[k] == 0 && reviruv_boards[i].name[k] == 0) return &reviruv_boards[i];
    }
    return NULL;
}

/* The most bytes of movie the board holds beside the bundled sketch. */
static inline uint32_t reviruv_board_room(const reviruv_board* b) {
    return b->flash > b->sketch ? b->flash - b->sketch : 0;
}

#endif
