#include "reviruv/output.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace reviruv {

RESULT output_raw(Sink& sink, const Monochrome& frame) {
    if (frame.data == nullptr) return R_INVALID_IMAGETYPE;
    if (frame.size <= 0) return R_NOERR;
    return sink.write_frame(frame.bytes()) ? R_NOERR : R_BMP_WRITE_LESS;
}

RESULT output_pbm(Sink& sink, const Monochrome& frame) {
    if (frame.data == nullptr) return R_INVALID_IMAGETYPE;
    char head[32];
    const int n = std::snprintf(head, sizeof head, "P4\n%d %d\n", frame.width, frame.height);
    const auto len = static_cast<std::size_t>(n);
    if (!sink.write({reinterpret_cast<const std::uint8_t*>(head), len})) return R_BMP_WRITE_LESS;
    return output_raw(sink, frame);
}

}  // namespace reviruv
