// A built sketch ELF (the Arduino core's own Wire and timers) run on an
// emulated ATmega2560 (libsimavr, 16 MHz), with an SSD1306 on its TWI bus:
// the chip model of the tests (display_models.h) acknowledges the display's
// address and takes every byte. After each transfer the panel is compared
// with the next frame the movie must show (reviruv -d's frames, placed as
// emu/placed.h places them); the run passes when the panel has shown every
// frame in order, PASSES times through (the rewind between), with no
// fault in the chip and no transfer refused.
//   mega_twi SKETCH.elf FRAMES.raw WIDTH HEIGHT TYPE FRAMES PASSES
// Prints "frames N of M, K transfers, T s emulated, mean period P ms" and
// ends with 0 when all were shown; it gives up 5 s (emulated) after the
// last frame shown without the next.
#include <simavr/avr_twi.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
#include <simavr/sim_irq.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tests/display_models.h"
#include "placed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Peer {
    avr_t* avr = nullptr;
    avr_irq_t* irq = nullptr;  // ours: TWI_IRQ_INPUT to the AVR, TWI_IRQ_OUTPUT from it
    models::Ssd chip{models::Ssd::SSD1306, 128, 64, 0};
    bool selected = false;
    Bytes transfer;
    std::vector<Bytes> want;  // the panel after each frame
    std::size_t next = 0;     // the frame to be shown next (counting all passes)
    std::size_t total = 0;
    std::uint64_t first_at = 0, last_at = 0;  // cycles at the first and the last frame shown
    std::uint32_t transfers = 0;
};

void ended(Peer& p) {
    ++p.transfers;
    p.chip.i2c(0x3C, p.transfer.data(), static_cast<std::uint32_t>(p.transfer.size()));
    p.transfer.clear();
    // the frames this transfer completed (frames alike complete together)
    while (p.next < p.total && p.chip.fault.empty() &&
           p.chip.shown() == p.want[p.next % p.want.size()]) {
        if (p.next == 0) p.first_at = p.avr->cycle;
        p.last_at = p.avr->cycle;
        ++p.next;
    }
}

void on_twi(avr_irq_t*, std::uint32_t value, void* param) {
    Peer& p = *static_cast<Peer*>(param);
    avr_twi_msg_irq_t v;
    v.u.v = value;
    if (v.u.twi.msg & TWI_COND_STOP) {
        if (p.selected) ended(p);
        p.selected = false;
    }
    if (v.u.twi.msg & TWI_COND_START) {  // the start, with the address byte
        if (p.selected) ended(p);        // a repeated start
        p.selected = (v.u.twi.addr >> 1) == 0x3C && !(v.u.twi.addr & 1);
        if (p.selected)
            avr_raise_irq(p.irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, v.u.twi.addr, 1));
    }
    if (p.selected && (v.u.twi.msg & TWI_COND_WRITE)) {
        avr_raise_irq(p.irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, v.u.twi.addr, 1));
        p.transfer.push_back(v.u.twi.data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: mega_twi SKETCH.elf FRAMES.raw WIDTH HEIGHT TYPE FRAMES PASSES\n");
        return 2;
    }
    const std::uint32_t w = std::strtoul(argv[3], nullptr, 10),
                        h = std::strtoul(argv[4], nullptr, 10),
                        type = std::strtoul(argv[5], nullptr, 10),
                        frames = std::strtoul(argv[6], nullptr, 10),
                        passes = std::strtoul(argv[7], nullptr, 10);
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint32_t size = type == 5 ? 512u : (w + 7) / 8 * h;
    if (frames == 0 || raw.size() != static_cast<std::size_t>(size) * frames) {
        std::fprintf(stderr, "mega_twi: %zu bytes of frames, not %u of %u\n", raw.size(), frames,
                     size);
        return 2;
    }
    static Peer p;
    for (std::uint32_t f = 0; f < frames; ++f) {
        Bytes px(128 * 64);
        if (!placed_pixels(raw.data() + static_cast<std::size_t>(f) * size, w, h, type, 128, 64,
                           px.data())) {
            std::fprintf(stderr, "mega_twi: the movie does not fit 128 x 64\n");
            return 2;
        }
        p.want.push_back(px);
    }
    p.total = static_cast<std::size_t>(frames) * passes;

    elf_firmware_t firmware{};
    if (elf_read_firmware(argv[1], &firmware) != 0) {
        std::fprintf(stderr, "mega_twi: cannot read %s\n", argv[1]);
        return 2;
    }
    p.avr = avr_make_mcu_by_name("atmega2560");
    if (!p.avr) return 2;
    avr_init(p.avr);
    avr_load_firmware(p.avr, &firmware);
    p.avr->frequency = 16000000;
    static const char* names[] = {"twi.in", "twi.out"};
    p.irq = avr_alloc_irq(&p.avr->irq_pool, 0, 2, names);
    avr_irq_register_notify(p.irq + TWI_IRQ_OUTPUT, on_twi, &p);
    avr_connect_irq(p.irq + TWI_IRQ_INPUT,
                    avr_io_getirq(p.avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(p.avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT),
                    p.irq + TWI_IRQ_OUTPUT);

    // Until every frame has shown, or 5 s of emulated time without the next one.
    int state = cpu_Running;
    while (p.next < p.total && p.chip.fault.empty() &&
           p.avr->cycle < (p.next ? p.last_at : 0) + 5ull * 16000000ull &&
           (state == cpu_Running || state == cpu_Sleeping))
        state = avr_run(p.avr);
    const double seconds = static_cast<double>(p.avr->cycle) / 16e6;
    const double period = p.next > 1 ? static_cast<double>(p.last_at - p.first_at) / 16e3 /
                                           static_cast<double>(p.next - 1)
                                     : 0;
    std::printf("frames %zu of %zu, %u transfers, %.1f s emulated, mean period %.2f ms\n", p.next,
                p.total, p.transfers, seconds, period);
    if (!p.chip.fault.empty()) {
        std::printf("fault: %s (frame %zu)\n", p.chip.fault.c_str(), p.next);
        return 1;
    }
    return p.next == p.total ? 0 : 1;
}
