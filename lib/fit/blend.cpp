// A frame coded in part.
#include "fit/blend.h"

#include <cstring>

#include "reviruv/codec.h"

namespace reviruv {

std::size_t fit_blend(std::span<std::uint8_t> cur, const std::uint8_t* prev, std::uint64_t room,
                      std::vector<std::uint8_t>* spare, std::uint8_t* dst) {
    const std::size_t size = cur.size();
    spare->assign(cur.begin(), cur.end());
    const std::uint8_t* head = spare->data();
    const auto code = [&](std::size_t keep) {
        if (keep > 0) std::memcpy(cur.data(), head, keep);
        if (size > keep) std::memcpy(cur.data() + keep, prev + keep, size - keep);
        return qrf_encode(cur, prev, size, dst, nullptr);
    };
    // The longest head of the new frame whose code fits (the size grows with
    // the head, if not strictly: the search settles on one that fits).
    std::size_t lo = 0;
    std::size_t hi = size;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (code(mid) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return code(lo);
}

}  // namespace reviruv
