// The FlashMovie sketch and the library's code, built as the IDE builds them
// but against the recorders (Wire.h, SPI.h, Arduino.h here), for an
// emulated ATmega328P. After each frame the sketch shows it prints
//   F N CRC   the CRC-32 of the decoded frame in hex (N counts frames shown)
// and after FILM_QRF_FRAMES + 5 frames (past the rewind) "E", then stops.
#include <avr/sleep.h>

#include "../crc32.h"
#include "Arduino.h"
#include "SPI.h"
#include "Wire.h"

uint32_t fake_ms = 0;
uint8_t fake_dc = 0, fake_select_high = 0;
SerialLine Serial;
TwoWire Wire;
SPIClass SPI;

void uart_put(char c) {
    while (!(UCSR0A & (1 << UDRE0))) {
    }
    UDR0 = static_cast<uint8_t>(c);
}
void uart_text(const char* s) {
    while (*s) uart_put(*s++);
}
void uart_hex(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    uart_put(digits[b >> 4]);
    uart_put(digits[b & 15]);
}
void uart_number(long v) {
    char tmp[12];
    int n = 0;
    if (v < 0) {
        uart_put('-');
        v = -v;
    }
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) uart_put(tmp[--n]);
}

#ifdef SKETCH
#include SKETCH /* a copy of the sketch beside a film.h of its own */
#else
#include "../../../arduino/Reviruv/examples/FlashMovie/FlashMovie.ino"
#endif
#include "../../../arduino/Reviruv/src/Reviruv.cpp"

// The decoded frame of the player the sketch's display takes.
inline const uint8_t* decoded(qrfo_player* p) {
    return qrfo_frame(p);
}
inline const uint8_t* decoded(qrfl_player* p) {
    return qrfl_frame(p);
}

int main() {
    UBRR0 = 0;
    UCSR0A = 1 << U2X0;
    UCSR0B = 1 << TXEN0;
    fake_select_high = reviruv_pins.select_high = REVIRUV__RECORD.select_high;
    setup();
    uint32_t shown = 0, last = 0;
    while (failure == QRFD_OK && shown < FILM_QRF_FRAMES + 5u) {
        loop();
        if (player.d.frames != last) {  // a frame was shown (the count restarts at the rewind)
            last = player.d.frames;
            uart_text("F ");
            uart_number(static_cast<long>(shown++));
            uart_put(' ');
            const uint32_t crc = emu_crc32(decoded(&player), player.h.frame_size);
            for (int8_t k = 24; k >= 0; k -= 8) uart_hex(static_cast<uint8_t>(crc >> k));
            uart_put('\n');
        }
    }
    uart_text("E\n");
    while (!(UCSR0A & (1 << TXC0))) {
    }
    cli();
    sleep_enable();
    sleep_cpu();
}
