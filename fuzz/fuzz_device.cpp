// Fuzz target: the firmware decoder of device/qrf_device.h against the tool's
// decoder on random and mutated movies, from memory, from a read callback
// returning chunks of varying size and from one returning a byte a call:
// the same header verdict, the same frames, result codes and stop positions,
// and changed ranges that cover exactly the bytes not copied from the
// previous frame (see device_diff.h). Movies the OLED player takes are also
// played with its display copy: after every frame the display it drew must be
// the frame's, placed as emu/placed.h places it, and nothing may be sent
// outside it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device_diff.h"
#include "fuzz_util.h"

#define QRFO_SHADOW 1
#include "emu/placed.h"
#include "qrf_oled.h"

using namespace reviruv;

namespace {

struct Oled {
    std::uint8_t ram[8 * 128];
    bool outside;
};

void oled_send(void* ctx, std::uint8_t page, std::uint8_t column, const std::uint8_t* bytes,
               std::uint8_t n) {
    auto* o = static_cast<Oled*>(ctx);
    if (page >= 8 || n == 0 || column + n > 128) {
        o->outside = true;
        return;
    }
    std::memcpy(o->ram + page * 128 + column, bytes, n);
}

// Empty when the display follows every frame the player decodes.
bool oled_follows(const std::uint8_t* data, std::size_t n) {
    static qrfo_player p;
    static Oled o;
    static std::uint8_t px[128 * 64];
    std::uint8_t want[8 * 128];
    if (qrfo_open(&p, data, static_cast<std::uint32_t>(n)) != QRFD_OK) return true;
    std::memset(o.ram, 0, sizeof o.ram);
    o.outside = false;
    while (qrfo_next(&p, nullptr, oled_send, &o) == QRFD_OK) {
        if (!placed_pixels(qrfo_frame(&p), p.h.width, p.h.height, p.h.imagetype, 128, 64, px))
            return false;
        placed_pages(px, 128, 64, want);
        if (o.outside || std::memcmp(want, o.ram, sizeof want) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    const devicediff::Verdict v = devicediff::check_movie(data, n, fuzzutil::mix(data, n));
    if (!v.empty()) std::fprintf(stderr, "fuzz_device: %s\n", v.c_str());
    FUZZ_CHECK(v.empty());
    const bool follows = oled_follows(data, n);
    if (!follows) std::fprintf(stderr, "fuzz_device: the OLED display differs from the frame\n");
    FUZZ_CHECK(follows);
    return 0;
}
