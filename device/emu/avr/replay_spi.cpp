// Replays the SPI recorder's log of an emulated Arduino run (harness.cpp
// with a PCD8544 or an ST7920 sketch) into the model of the chip
// (tests/display_models.h) and, after each frame the sketch showed ("F N
// CRC"), compares the panel with frame N of `reviruv -d` (frames.raw),
// placed as emu/placed.h places it. Prints "shown N" for each frame that
// matches; fails (status 1) on the first that does not, or on a fault of
// the model. The ST7920 has no D/C line: its transfers go to the model as
// they are, whatever the recorder's D/C level.
//   replay_spi FRAMES.raw WIDTH HEIGHT COUNT [pcd8544|st7920] < log
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "display_models.h"
#include "placed.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    const std::string kind = argc == 6 ? argv[5] : "pcd8544";
    if (kind != "pcd8544" && kind != "st7920") return 2;
    const bool lines = kind == "st7920";
    constexpr std::uint8_t kRaw = 2;  // QRFX_RAW: transfers as they are
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    const unsigned w = static_cast<unsigned>(std::atoi(argv[2])),
                   h = static_cast<unsigned>(std::atoi(argv[3])),
                   count = static_cast<unsigned>(std::atoi(argv[4]));
    const std::size_t size = (w + 7) / 8 * h;
    std::vector<std::uint8_t> frames(size * count);
    if (std::fread(frames.data(), 1, frames.size(), f) != frames.size()) return 2;
    std::fclose(f);
    std::unique_ptr<models::Chip> chip;
    if (lines)
        chip = std::make_unique<models::St7920>();
    else
        chip = std::make_unique<models::Pcd8544>();
    const unsigned dw = lines ? 128 : 84, dh = lines ? 64 : 48;
    std::string line;
    unsigned shown = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "P") {
            unsigned dc = 0, b = 0;
            in >> std::hex >> dc;
            std::vector<std::uint8_t> bytes;
            while (in >> std::hex >> b) bytes.push_back(static_cast<std::uint8_t>(b));
            chip->spi(lines ? kRaw : static_cast<std::uint8_t>(dc), bytes.data(),
                      static_cast<std::uint32_t>(bytes.size()));
        } else if (word == "F") {
            unsigned n = 0;
            in >> n;
            std::vector<std::uint8_t> want(dw * dh);
            if (!placed_pixels(frames.data() + (n % count) * size, w, h, 4, dw, dh, want.data()) ||
                chip->shown() != want || !chip->fault.empty() || !chip->on()) {
                std::cerr << "replay_spi: frame " << n << " differs (" << chip->fault << ")\n";
                return 1;
            }
            std::cout << "shown " << n << "\n";
            ++shown;
        }
    }
    return shown > 0 ? 0 : 1;
}
