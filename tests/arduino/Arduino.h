// Just enough of Arduino for the Reviruv sketches on the host, for the
// tests: the millisecond clock moves a millisecond a call, pins, delays and
// the serial line are recorded (sketch_host below says where to).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sketch_host {
extern std::uint32_t ms;
extern std::string serial;  // what the sketch printed
void pin(std::uint8_t pin, std::uint8_t level);
void waited(double us);  // the sketch's delays, in microseconds
}  // namespace sketch_host

inline std::uint32_t millis() {
    return sketch_host::ms++;
}
inline void delay(unsigned long ms) {
    sketch_host::ms += static_cast<std::uint32_t>(ms);
    sketch_host::waited(1000.0 * static_cast<double>(ms));
}
inline void delayMicroseconds(unsigned int us) {
    sketch_host::waited(us);
}

#define OUTPUT 1
#define HIGH 1
#define LOW 0
inline void pinMode(std::uint8_t, std::uint8_t) {}
inline void digitalWrite(std::uint8_t pin, std::uint8_t level) {
    sketch_host::pin(pin, level);
}

#define F(s) (s)

struct SerialLine {
    void begin(unsigned long) {}
    void print(const char* s) { sketch_host::serial += s; }
    void println(int v) { sketch_host::serial += std::to_string(v) + "\n"; }
};
inline SerialLine Serial;
