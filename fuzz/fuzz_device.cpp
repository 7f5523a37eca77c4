// Fuzz target: the firmware decoder of device/qrf_device.h against the tool's
// decoder on random and mutated movies, from memory, from a read callback
// returning chunks of varying size and from one returning a byte a call:
// the same header verdict, the same frames, result codes and stop positions,
// and changed ranges that cover exactly the bytes not copied from the
// previous frame (see device_diff.h).
#include <cstdint>
#include <cstdio>

#include "device_diff.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    const devicediff::Verdict v = devicediff::check_movie(data, n, fuzzutil::mix(data, n));
    if (!v.empty()) std::fprintf(stderr, "fuzz_device: %s\n", v.c_str());
    FUZZ_CHECK(v.empty());
    return 0;
}
