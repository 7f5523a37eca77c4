// The recorder in place of SPI: each byte goes out of the UART after the
// line that the chip select began (Arduino.h), in hex.
#ifndef SPI_H
#define SPI_H
#include "Arduino.h"
#define MSBFIRST 1
#define SPI_MODE0 0
struct SPISettings {
    SPISettings(uint32_t, uint8_t, uint8_t) {}
};
struct SPIClass {
    void begin() {}
    void beginTransaction(SPISettings) {}
    void endTransaction() {}
    uint8_t transfer(uint8_t b) {
        uart_put(' ');
        uart_hex(b);
        return 0xFF;
    }
};
extern SPIClass SPI;
#endif
