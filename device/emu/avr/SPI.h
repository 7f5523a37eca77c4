// SPI on the emulated board: not used by the I2C sketches it runs.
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
    uint8_t transfer(uint8_t) { return 0xFF; }
};
extern SPIClass SPI;
#endif
