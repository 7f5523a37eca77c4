// Wire for the sketches on the host: each transfer goes whole to
// sketch_host::i2c when it ends (more than Wire's 32 bytes is kept, for the
// receiver to refuse).
#pragma once
#include <vector>

#include "Arduino.h"

namespace sketch_host {
void i2c(std::uint8_t address, const std::uint8_t* bytes, std::uint32_t n);
}

struct TwoWire {
    void begin() {}
    void setClock(std::uint32_t) {}
    void beginTransmission(std::uint8_t address) {
        address_ = address;
        bytes_.clear();
    }
    std::size_t write(std::uint8_t b) {
        bytes_.push_back(b);
        return 1;
    }
    std::size_t write(const std::uint8_t* b, std::size_t n) {
        bytes_.insert(bytes_.end(), b, b + n);
        return n;
    }
    std::uint8_t endTransmission() {
        sketch_host::i2c(address_, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
        return 0;
    }

  private:
    std::uint8_t address_ = 0;
    std::vector<std::uint8_t> bytes_;
};
inline TwoWire Wire;
