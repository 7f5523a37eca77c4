// Sinks: where the library writes. The caller makes the sink and keeps the
// file behind it; the library never opens or closes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// What a rewrite of bytes already written came to.
enum class Rewrite {
    kDone,    // the bytes are in place
    kCannot,  // the sink cannot go back (a pipe, an appending file, a failed seek or write)
    kFailed,  // the sink had failed before: what was written is lost anyway
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Appends all of `bytes`; false when not all of them were taken.
    [[nodiscard]] virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // Appends a whole frame: the same as write, except that a sink may hand
    // large frames past its buffer.
    [[nodiscard]] virtual bool write_frame(std::span<const std::uint8_t> bytes) {
        return write(bytes);
    }
    // Where the next byte goes, counted as rewrite() counts it; -1 when the
    // sink cannot tell (and so cannot go back).
    virtual std::int64_t position() { return -1; }
    // Writes `bytes` over the ones at `offset` (a position() taken earlier).
    // The last call on a sink: where the next write would go is not kept.
    virtual Rewrite rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) {
        (void)offset;
        (void)bytes;
        return Rewrite::kCannot;
    }
};

// A stdio stream of the caller's (not owned, never closed here).
class StreamSink : public Sink {
  public:
    explicit StreamSink(std::FILE* stream) : stream_(stream) {}
    bool write(std::span<const std::uint8_t> bytes) override;
    // Frames of 16 KiB or more, when the stream holds no unwritten bytes, go
    // straight to its file descriptor (the bytes stay in order).
    bool write_frame(std::span<const std::uint8_t> bytes) override;
    std::int64_t position() override;
    // Flushes first (a failed flush or an error on the stream: kFailed); a
    // stream opened for appending, or one that cannot seek: kCannot.
    Rewrite rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) override;
    std::FILE* stream() const { return stream_; }

  private:
    std::FILE* stream_;
};

// Bytes in memory, grown as they come (malloc'd: false when memory runs out).
class MemorySink : public Sink {
  public:
    MemorySink() = default;
    ~MemorySink() override;
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;
    bool write(std::span<const std::uint8_t> bytes) override;
    std::int64_t position() override { return static_cast<std::int64_t>(size_); }
    Rewrite rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) override;
    // Room for `more` bytes beyond those held, so that writes of that many
    // cannot fail; false when memory runs out.
    [[nodiscard]] bool reserve(std::size_t more);
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace REVIRUV_PUBLIC
