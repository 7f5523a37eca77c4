// The recorder in place of Arduino's Wire, for the Reviruv library's I2C
// transport in the page's display simulator: each transfer goes into the
// recorder (recorder.h), the address byte first (the 7-bit address and the
// write bit, as on the wire). Like Wire, a transfer holds at most 32 bytes
// after the address: a write past them is refused (returns 0) and counted
// as dropped, and the bytes before it still go.
#ifndef WIRE_H
#define WIRE_H
#include "Arduino.h"
#include "recorder.h"

class TwoWire {
  public:
    static constexpr size_t buffer = 32;  // Wire's BUFFER_LENGTH on AVR

    void begin() {}
    void setClock(uint32_t hz) { clock_ = hz; }
    uint32_t clock() const { return clock_; }
    void beginTransmission(uint8_t address) {
        held_ = 0;
        sim_log_begin();
        sim_log_byte(static_cast<uint8_t>(address << 1));
    }
    size_t write(uint8_t b) {
        if (held_ == buffer) {
            ++sim_bus.dropped;
            return 0;
        }
        ++held_;
        sim_log_byte(b);
        return 1;
    }
    size_t write(const uint8_t* b, size_t n) {
        size_t k = 0;
        for (; k < n && held_ < buffer; ++k) write(b[k]);
        sim_bus.dropped += static_cast<uint32_t>(n - k);
        return k;
    }
    uint8_t endTransmission() {
        sim_log_end();
        return 0;
    }

  private:
    size_t held_ = 0;
    uint32_t clock_ = 100000;
};
extern TwoWire Wire;
#endif
