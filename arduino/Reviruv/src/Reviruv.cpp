// The buses of the Arduino library: Wire and SPI (with a chip select, a D/C
// line and a reset line), each at the clock reviruv_begin gives (the
// display record's highest, within the board's), and the waits the record
// asks for, for the display records of qrf_display.h.
#define REVIRUV__BUSES_ONLY 1  // no display of its own: the sketch chooses it
#include "Reviruv.h"

#include <SPI.h>
#include <Wire.h>

void reviruv_wire_start(uint32_t hz) {
    Wire.begin();
    Wire.setClock(hz);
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
    // the display's clock (SPISettings takes the board's nearest at or below
    // it), the first bit the most significant; the select held around the
    // bytes as long as the display needs
    SPI.beginTransaction(SPISettings(pins->hz, MSBFIRST, SPI_MODE0));
    digitalWrite(pins->cs, pins->select_high ? HIGH : LOW);
    if (pins->setup_us) delayMicroseconds(pins->setup_us);
    for (uint32_t i = 0; i < n; ++i) SPI.transfer(bytes[i]);
    if (pins->hold_us) delayMicroseconds(pins->hold_us);
    digitalWrite(pins->cs, pins->select_high ? LOW : HIGH);
    SPI.endTransaction();
}

// A run of transfers of `each` bytes, each on its own selection and waited
// for after it, as the two calls above would send them one by one.
void reviruv_spi_paced(void* ctx, const uint8_t* bytes, uint32_t count, uint32_t each,
                       uint32_t us) {
    for (; count != 0; --count, bytes += each) {
        reviruv_spi_write(ctx, QRFX_RAW, bytes, each);
        if (us != 0) reviruv_wait_us(ctx, us);
    }
}

void reviruv_wait_ms(void*, uint32_t ms) {
    delay(ms);
}

void reviruv_wait_us(void*, uint32_t us) {
    for (; us > 10000; us -= 10000) delay(10);  // delayMicroseconds keeps to 16 bits
    delayMicroseconds(static_cast<unsigned int>(us));
}
