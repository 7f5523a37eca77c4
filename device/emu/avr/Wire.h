// The recorder in place of Wire: every I2C transfer goes out of the UART as
// a line "W" and its bytes in hex (the address first), so that the host
// replays the display's memory from them. A transfer past Wire's 32-byte
// buffer is marked "OVER".
#ifndef WIRE_H
#define WIRE_H
#include "Arduino.h"

class TwoWire {
  public:
    void begin() {}
    void setClock(uint32_t) {}
    void beginTransmission(uint8_t address) {
        count_ = 0;
        uart_text("W ");
        uart_hex(address);
    }
    size_t write(uint8_t b) {
        if (++count_ > 32) uart_text(" OVER");
        uart_put(' ');
        uart_hex(b);
        return 1;
    }
    size_t write(const uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) write(b[i]);
        return n;
    }
    uint8_t endTransmission() {
        uart_put('\n');
        return 0;
    }

  private:
    uint8_t count_ = 0;
};
extern TwoWire Wire;
#endif
