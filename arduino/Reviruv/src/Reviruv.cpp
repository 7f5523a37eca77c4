// The buses of the Arduino library: Wire (I2C at 400 kHz) and SPI with a
// chip select, a D/C line and a reset line, for the display records of
// qrf_display.h.
#define REVIRUV__BUSES_ONLY 1  // no display of its own: the sketch chooses it
#include "Reviruv.h"

#include <SPI.h>
#include <Wire.h>

void reviruv_wire_start() {
    Wire.begin();
    Wire.setClock(400000);
}

void reviruv_wire_write(void*, uint8_t address, const uint8_t* head, uint32_t head_n,
                        const uint8_t* bytes, uint32_t n) {
    Wire.beginTransmission(address);
    Wire.write(head, head_n);
    Wire.write(bytes, n);
    Wire.endTransmission();
}

void reviruv_spi_start(const reviruv_spi_pins* pins) {
    pinMode(pins->cs, OUTPUT);
    digitalWrite(pins->cs, pins->select_high ? LOW : HIGH);
    pinMode(pins->dc, OUTPUT);
    pinMode(pins->reset, OUTPUT);  // a reset pulse: the controllers that have the line need it
    digitalWrite(pins->reset, LOW);
    delay(10);
    digitalWrite(pins->reset, HIGH);
    delay(10);
    SPI.begin();
}

void reviruv_spi_write(void* ctx, uint8_t dc, const uint8_t* bytes, uint32_t n) {
    const reviruv_spi_pins* pins = static_cast<const reviruv_spi_pins*>(ctx);
    if (dc != QRFX_RAW) digitalWrite(pins->dc, dc == QRFX_DATA ? HIGH : LOW);
    // 4 MHz, the first bit the most significant: within what each controller takes
    SPI.beginTransaction(SPISettings(4000000, MSBFIRST, SPI_MODE0));
    digitalWrite(pins->cs, pins->select_high ? HIGH : LOW);
    for (uint32_t i = 0; i < n; ++i) SPI.transfer(bytes[i]);
    digitalWrite(pins->cs, pins->select_high ? LOW : HIGH);
    SPI.endTransaction();
}

void reviruv_wait_ms(void*, uint32_t ms) {
    delay(ms);
}
