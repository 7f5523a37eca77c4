// A frame coded in part: as many of its bytes as a budget has room for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace reviruv {

// Codes, into `dst`, the frame `cur` with its bytes from some position on
// replaced by those of `prev` (the frame shown before it, same size), taking
// as many of cur's bytes as keep the code within `room` bytes; a frame the
// budget has no room for thus changes as far as the bytes allow. `cur` is
// replaced by the frame coded, `spare` (grown to the frame's size) holds its
// first bytes meanwhile. `dst` holds qrf_compress_bound(size) bytes. Returns
// the coded size; over `room` only when even a hold is.
std::size_t fit_blend(std::span<std::uint8_t> cur, const std::uint8_t* prev, std::uint64_t room,
                      std::vector<std::uint8_t>* spare, std::uint8_t* dst);

}  // namespace reviruv
