// Checked writes: the one loop that writes to a file descriptor, and the
// writes through a stdio stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace reviruv {

// Writes all of `bytes` to the descriptor, going on after short writes and
// retrying what a signal interrupted. False when a write failed (errno says
// why); some bytes may have been written then.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `bytes` into the stream's buffer (fwrite). False when not
// every byte was taken, or `stream` is null.
[[nodiscard]] bool write_all(std::FILE* stream, std::span<const std::uint8_t> bytes);

// Frames from this size on may skip the stream's buffer (see write_frame).
inline constexpr std::size_t kDirectWrite = std::size_t{16} << 10;

// write_all(stream, bytes), except that `bytes` of kDirectWrite or more, when
// the stream holds no unwritten bytes and has a descriptor, go to that
// descriptor with write_all(fd, ...), past the stream's buffer: one system
// call costs less than copying a large frame. The bytes stay in order; the
// stream's own idea of its position may lag until its next write or seek.
[[nodiscard]] bool write_frame(std::FILE* stream, std::span<const std::uint8_t> bytes);

}  // namespace reviruv
