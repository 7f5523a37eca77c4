/* The firmware decoder built as for a board whose movie lies in a memory of
 * its own: every movie byte through QRFD_FLASH_BYTE. Here the "flash" holds
 * the movie with each byte xor 0xA5, so a plain read gives garbage. */
#include <stdint.h>

static uint32_t flash_reads;
static uint8_t flash_byte(const uint8_t* p) {
    ++flash_reads;
    return (uint8_t)(*p ^ 0xA5u);
}
#define QRFD_FLASH_BYTE(p) flash_byte(p)
#include "qrf_device.h"

int flash_decode_all(const uint8_t* scrambled, uint32_t len, uint8_t* frames, uint32_t room,
                     uint32_t* count, uint32_t* reads);
int flash_count(const uint8_t* scrambled, uint32_t len, uint32_t* count);

/* Decodes every frame into frames[] one after the other (room bytes). */
int flash_decode_all(const uint8_t* scrambled, uint32_t len, uint8_t* frames, uint32_t room,
                     uint32_t* count, uint32_t* reads) {
    qrfd d;
    qrfd_header h;
    uint32_t at = 0;
    int r;
    flash_reads = 0;
    *count = 0;
    r = qrfd_open(&d, &h, scrambled, len);
    if (r != QRFD_OK) return r;
    for (;;) {
        if (at + h.frame_size > room) return -100;
        if (at > 0)
            for (uint32_t i = 0; i < h.frame_size; ++i)
                frames[at + i] = frames[at - h.frame_size + i];
        r = qrfd_decode(&d, frames + at, room - at, 0, 0);
        if (r != QRFD_OK) break;
        at += h.frame_size;
    }
    *count = d.frames;
    *reads = flash_reads;
    return r == QRFD_END ? QRFD_OK : r;
}

int flash_count(const uint8_t* scrambled, uint32_t len, uint32_t* count) {
    qrfd d;
    qrfd_header h;
    const int r = qrfd_open(&d, &h, scrambled, len);
    if (r != QRFD_OK) return r;
    return qrfd_count_frames(&d, count);
}
