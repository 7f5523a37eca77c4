// Just enough of Arduino for the Reviruv sketches on an emulated ATmega328P
// (simavr): the serial line and the recorder's lines go out of the UART; the
// millisecond clock moves one millisecond a call, so the sketch's pacing is
// exercised without waiting.
#ifndef ARDUINO_H
#define ARDUINO_H
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stddef.h>
#include <stdint.h>

void uart_put(char c);
void uart_text(const char* s);
void uart_hex(uint8_t b);
void uart_number(long v);

extern uint32_t fake_ms;
inline uint32_t millis() {
    return fake_ms++;
}
inline void delay(unsigned long ms) {
    fake_ms += ms;
}
inline void delayMicroseconds(unsigned int) {}

#define OUTPUT 1
#define HIGH 1
#define LOW 0
#define LED_BUILTIN 13
inline void pinMode(uint8_t, uint8_t) {}
// The SPI recorder's pins: the D/C line (9) and the chip select (10, active
// low, or high for the displays whose select is): a transfer goes out as a
// line "P" with the D/C level and then its bytes (SPI.h).
extern uint8_t fake_dc, fake_select_high;
inline void digitalWrite(uint8_t pin, uint8_t level) {
    if (pin == 9) fake_dc = level;
    if (pin == 10) {
        if ((level != 0) == (fake_select_high != 0)) {
            uart_text("P ");
            uart_hex(fake_dc);
        } else {
            uart_put('\n');
        }
    }
}

class __FlashStringHelper;
#define F(s) (reinterpret_cast<const __FlashStringHelper*>(PSTR(s)))

struct SerialLine {
    void begin(unsigned long) {}
    void print(const __FlashStringHelper* s) {
        uart_text("S ");
        const char* p = reinterpret_cast<const char*>(s);
        for (char c; (c = static_cast<char>(pgm_read_byte(p))) != 0; ++p) uart_put(c);
    }
    void println(int v) {
        uart_number(v);
        uart_put('\n');
    }
};
extern SerialLine Serial;
#endif
