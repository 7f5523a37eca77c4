/* A movie of more than 64 KB from an emulated ATmega2560's program memory:
 * the parts reviruv-header gives AVR, read through qrfd_far_read, decoded
 * twice through (the second time after starting the source over), each
 * frame's CRC-32 out of the UART as "frame N CRC" (the first pass) and
 * "again N CRC" (the second), then "end R" with the last result (QRFD_END, -1, as 4294967295). */
#include <avr/io.h>
#include <avr/sleep.h>

#define QRFD_PROGMEM 1
#include "../crc32.h"
#include "../decimal.h"
#include "qrf_device.h"
#include FILM_H

static void put(char c) {
    while (!(UCSR0A & (1 << UDRE0))) {
    }
    UDR0 = (uint8_t)c;
}

static void put_number(uint32_t v) {
    char digits[10];
    const char* const end = emu_decimal(digits, v);
    const char* c;
    for (c = digits; c != end; ++c) put(*c);
}

static void line(const char* word, uint32_t a, uint32_t b) {
    while (*word) put(*word++);
    put(' ');
    put_number(a);
    put(' ');
    put_number(b);
    put('\n');
}

static uint8_t fb[1024];

int main(void) {
    static qrfd_far far = {film_qrf_far, FILM_QRF_LEN, 0};
    static uint8_t buf[32];
    static qrfd_source s = {qrfd_far_read, &far, buf, sizeof buf, 0, 0};
    qrfd d;
    qrfd_header h = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t n;
    int pass, r = QRFD_OK;
    UBRR0 = 0;
    UCSR0A = 1 << U2X0;
    UCSR0B = 1 << TXEN0;
    for (pass = 0; pass < 2 && (r == QRFD_OK || r == QRFD_END); ++pass) {
        far.at = 0;
        r = qrfd_open_source(&d, &h, &s);
        for (n = 0; r == QRFD_OK; ++n) {
            r = qrfd_decode_source(&d, &s, fb, sizeof fb, 0, 0);
            if (r == QRFD_OK) line(pass == 0 ? "frame" : "again", n, emu_crc32(fb, h.frame_size));
        }
    }
    line("end", (uint32_t)r, 0);
    while (!(UCSR0A & (1 << TXC0))) {
    }
    sleep_enable();
    sleep_cpu();
    return 0;
}
