// SPI for the sketches on the host: each byte goes to sketch_host::spi.
#pragma once
#include "Arduino.h"

namespace sketch_host {
std::uint8_t spi(std::uint8_t out);
void spi_clock(std::uint32_t hz);  // each transaction's clock, at its start
void spi_end();                    // and its end
}  // namespace sketch_host

#define MSBFIRST 1
#define SPI_MODE0 0
struct SPISettings {
    SPISettings(std::uint32_t clock, std::uint8_t, std::uint8_t) : hz(clock) {}
    std::uint32_t hz;
};
struct SPIClass {
    void begin() {}
    void beginTransaction(SPISettings s) { sketch_host::spi_clock(s.hz); }
    void endTransaction() { sketch_host::spi_end(); }
    std::uint8_t transfer(std::uint8_t b) { return sketch_host::spi(b); }
};
inline SPIClass SPI;
