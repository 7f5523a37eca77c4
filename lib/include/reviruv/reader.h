// Byte source: one reader behind every parser of the tool. It reads from a
// span of memory or from a FILE* through a buffer of its own, counts the bytes
// it has handed out, and has an end-of-input indicator that, like a stream's,
// is set only by a request that found fewer bytes than it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

class ByteReader {
  public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes) { attach(bytes); }
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    // Few system calls for a file, and small enough that the bytes a read
    // brings are still in the processor's cache when they are converted.
    static constexpr std::size_t kDefaultBuffer = std::size_t{256} << 10;
    // The look-ahead every reader gives: a buffer is never smaller, so a peek
    // or window of up to this many bytes comes back short only at the end of
    // the input. A parser that needs no more than this to see a whole item
    // takes the last bytes of the input through the same code as the rest.
    static constexpr std::size_t kLookAhead = 4;

    // Reads from memory; the span must outlive the reader's use.
    void attach(std::span<const std::uint8_t> bytes);
    // Reads from `file` (not owned, never closed here). A stream with a file
    // descriptor is read from the descriptor itself, so the stream must not
    // hold input of its own (nothing read through it yet, or just rewound);
    // a pipe's bytes are handed on as they arrive, not once the buffer is
    // full. A buffer_size below kLookAhead means kLookAhead. Returns false
    // when the buffer cannot be allocated.
    [[nodiscard]] bool attach(std::FILE* file, std::size_t buffer_size = kDefaultBuffer);

    // The next byte, 0 to 255, or -1 at the end of the input.
    int next() {
        if (cur_ < end_) return *cur_++;
        return next_slow();
    }

    // Makes up to `n` bytes available contiguously and returns a pointer to
    // them in *data; the count returned is smaller than `n` only at the end of
    // the input or when `n` exceeds the buffer (then it is what the buffer
    // holds). Nothing is consumed, and the end-of-input indicator is not set
    // by a peek: consume() what you used, and ask for more with read or next.
    std::size_t peek(std::size_t n, const std::uint8_t** data);
    // Like peek, but returns every byte in hand (at least `n` of them, unless
    // the input ends first or `n` exceeds the buffer), for a parser that
    // walks the buffer itself and then consumes what it used.
    std::size_t window(std::size_t n, const std::uint8_t** data);
    // Consumes `n` bytes that the last peek or window made available.
    void consume(std::size_t n) { cur_ += n; }

    // Copies up to `n` bytes into `dst`; returns the count copied. Fewer than
    // `n` sets the end-of-input indicator.
    std::size_t read(std::uint8_t* dst, std::size_t n);
    // Drops up to `n` bytes; returns the count dropped. Fewer than `n` sets the
    // end-of-input indicator.
    std::uint64_t skip(std::uint64_t n);

    // Bytes handed out since the reader was attached (consumed by next, read,
    // skip or consume).
    std::uint64_t position() const { return base_ + static_cast<std::uint64_t>(cur_ - begin_); }
    // The end-of-input indicator: a request met the end of the input.
    bool at_end() const { return at_end_; }
    // A read of the underlying file failed (not merely ended).
    bool failed() const { return failed_; }

  private:
    int next_slow();
    // When fewer than `need` bytes are in hand: moves them to the front and
    // reads behind them until `need` (at most the buffer) are there or the
    // input ends. Returns the number of unread bytes now in hand.
    std::size_t refill(std::size_t need);
    // Reads at least `need` and at most `want` bytes of the file into `dst`,
    // fewer only at its end or on an error (which set file_done_ / failed_).
    std::size_t fill(std::uint8_t* dst, std::size_t want, std::size_t need);

    const std::uint8_t* begin_ = nullptr;     // start of the bytes in hand
    const std::uint8_t* cur_ = nullptr;       // next byte to hand out
    const std::uint8_t* end_ = nullptr;       // one past the bytes in hand
    std::uint64_t base_ = 0;                  // bytes handed out before begin_
    std::FILE* file_ = nullptr;               // null when reading from memory
    std::unique_ptr<std::uint8_t[]> buffer_;  // file mode only
    std::size_t capacity_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    bool file_done_ = false;  // the file returned its last byte
};

}  // namespace REVIRUV_PUBLIC
