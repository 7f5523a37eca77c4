// The chip models of the tests (tests/display_models.h, written from each
// controller's datasheet, none of the firmware's code) for the simulator:
// the model of the display played on takes what the recorder saw go on the
// bus, and its panel is what the page shows. On SPI it is timed at the
// display record's clock, the firmware's waits passing on it: a chip that
// needs time between instructions (the ST7920) refuses one sent too soon.
#include <cstdint>
#include <memory>
#include <vector>

#include "display_models.h"
#include "displays.h"
#include "recorder.h"

namespace {

using Make = models::Chip* (*)();

#define SIM_MODEL(record, kind, arduino, model) [] { return static_cast<models::Chip*>(model); },
const Make k_models[] = {SIM_DISPLAYS(SIM_MODEL)};
#define SIM_CLOCK(record, kind, arduino, model) (kind == QRFX_SPI ? record.spi_hz : 0u),
const std::uint32_t k_clocks[] = {SIM_DISPLAYS(SIM_CLOCK)};

std::unique_ptr<models::Chip> g_chip;
std::vector<std::uint8_t> g_shown;

}  // namespace

extern "C" {

void sim_chip_new(std::uint32_t display) {
    g_chip.reset(display < sizeof k_models / sizeof k_models[0] ? k_models[display]() : nullptr);
    if (g_chip) g_chip->clock_hz = k_clocks[display];
}

void sim_chip_wait(std::uint32_t us) {
    if (g_chip) g_chip->wait(us);
}

void sim_chip_i2c(std::uint8_t address, const std::uint8_t* bytes, std::uint32_t n) {
    if (g_chip) g_chip->i2c(address, bytes, n);
}

void sim_chip_spi(std::uint8_t dc, const std::uint8_t* bytes, std::uint32_t n) {
    if (g_chip) g_chip->spi(dc, bytes, n);
}

// The panel: a byte a pixel, 1 lit, row by row (the display's width and
// height); null before a display is chosen.
const std::uint8_t* sim_chip_shown() {
    if (!g_chip) return nullptr;
    g_shown = g_chip->shown();
    return g_shown.data();
}

// 1 when the chip is set up and on, as its datasheet has it.
std::uint32_t sim_chip_on() {
    return g_chip && g_chip->on() ? 1u : 0u;
}

// The first thing the chip would not take, "" when none.
const char* sim_chip_fault() {
    return g_chip ? g_chip->fault.c_str() : "";
}
}
