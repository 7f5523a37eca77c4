// Files and checked writes: with replace.h (a named output replaced whole),
// the one place besides the command line that opens, closes, reads or writes
// file descriptors and stdio streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace io {

// Owns one stdio stream and closes it once. close() reports whether
// everything written through the stream reached the file (flush, the
// stream's error indicator and fclose itself); the destructor closes a
// stream still open and drops that answer, so call close() where it matters.
class File {
  public:
    File() = default;
    explicit File(std::FILE* stream) : stream_(stream) {}
    ~File() { (void)close(); }
    File(File&& other) noexcept : stream_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // fopen(path, mode); an empty owner when the file cannot be opened.
    [[nodiscard]] static File open(const char* path, const char* mode);
    // A new anonymous temporary file (tmpfile); empty when none can be made.
    [[nodiscard]] static File temporary();

    std::FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // Gives the stream up without closing it.
    std::FILE* release();
    // Flushes and closes the stream; true when nothing written was lost (an
    // empty owner: true). The owner is empty afterwards.
    [[nodiscard]] bool close();

  private:
    std::FILE* stream_ = nullptr;
};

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

}  // namespace io
