// The BMP reader: the geometry and the pixel rows of the next frame of a
// stream (the format is described in reviruv/bmp.h). Reading only: what the
// rows become is the converter's business.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "reviruv/bmp.h"
#include "reviruv/log.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"

namespace reviruv {

// The 54-byte BMP header, field by field (decoded from little-endian bytes).
struct BitmapHeader {
    char magic[2];
    std::uint32_t fsize;
    std::uint16_t reserved1;
    std::uint16_t reserved2;
    std::uint32_t offset;
    std::uint32_t isize;
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t nplanes;
    std::uint16_t depth;
    std::uint32_t compression;
    std::uint32_t size;
    std::uint32_t hppm;
    std::uint32_t vppm;
    std::uint32_t palette;
    std::uint32_t pindex;
};
inline constexpr std::size_t BMP_HEADER_SIZE = BMP_FILE_HEADER_SIZE;

// What one stored row gave.
struct RowRead {
    std::uint64_t whites = 0;  // bits the row's conversion set
    bool whole = false;        // the input supplied every byte of the row
    bool no_memory = false;    // the scratch for a long row could not be had
};

// One BMP frame being read. The pixel data is never held whole: the rows are
// handed out from the reader a stretch at a time, so memory follows the
// input, not the header.
class BmpFrame {
  public:
    // Reads the next frame's header (and the gap after a larger info header)
    // and works out its geometry; the pixel data stays in the reader.
    // R_NOERR; R_END_OF_INPUT when fewer than 54 bytes are left at a header
    // (nothing printed for none, a warning for 1 to 53); R_BMP_NOTBITMAP
    // (magic, dimensions or length) or R_BMP_COLORDEPTH, with their messages
    // on `log` (null: discarded), and refused() tells what a refused header looked like (a
    // movie, a PNG, JPEG or GIF picture, a video, another depth).
    [[nodiscard]] RESULT begin(ByteReader& in, Log* log);
    BmpRefusal refused() const { return refused_; }

    std::uint64_t width() const { return header_.width; }
    std::uint64_t rows() const { return rows_; }
    bool top_down() const { return top_down_; }
    // False once a request met the end of the input.
    bool more() const { return !in_->at_end(); }

    // Hands the first `cols` pixels of stored row s (rows in increasing
    // order) to convert(px, n, done), which takes n pixels that begin at
    // pixel `done` of the row (a multiple of 8) and returns the count of bits
    // it set: in one piece when the reader holds the row whole, else a chunk
    // at a time through a scratch buffer. Bytes the input did not supply
    // read as 0.
    template <class Convert>
    RowRead row(std::uint64_t s, std::size_t cols, Convert convert);

    // Drops what is left of the pixel data and a colour profile behind it,
    // and tells what the input held of the pixel data. An input that ends
    // inside the profile simply ends.
    void finish(BmpReadInfo* info);

  private:
    // Drops bytes up to `target` bytes past the start of the pixel data.
    void skip_to(std::uint64_t target);
    template <class Convert>
    RowRead row_chunked(std::size_t cols, Convert convert);

    ByteReader* in_ = nullptr;
    BitmapHeader header_{};
    std::uint64_t rwidth_ = 0;  // bytes per stored row (3 * width + width mod 4 can pass 2^32)
    std::uint32_t rows_ = 0;    // |height|
    bool top_down_ = false;     // negative height: top row stored first
    BmpRefusal refused_ = BMP_REFUSED_NONE;
    std::uint64_t length_ = 0;   // bytes of pixel data that follow the header (and gap)
    std::uint64_t needed_ = 0;   // bytes from the first pixel of the first stored row to the last
    std::uint64_t profile_ = 0;  // bytes of a colour profile behind the pixel data
    std::uint64_t start_ = 0;    // the reader's position at the pixel data
    // Scratch for a row that straddles the reader's buffer, made when needed.
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::size_t scratch_size_ = 0;
};

// Rows longer than the reader's buffer go through the scratch this many
// pixels at a time: a whole number of 8-pixel groups, so that every chunk but
// the last fills whole output bytes.
inline constexpr std::size_t kBmpChunkPixels = std::size_t{1} << 16;

inline void BmpFrame::skip_to(std::uint64_t target) {
    const std::uint64_t at = in_->position() - start_;
    if (target > at) in_->skip(target - at);
}

template <class Convert>
RowRead BmpFrame::row(std::uint64_t s, std::size_t cols, Convert convert) {
    skip_to(s * rwidth_);
    if (in_->at_end()) return {};
    const std::size_t bytes = 3 * cols;
    const std::uint8_t* px = nullptr;
    if (in_->peek(bytes, &px) == bytes) {
        RowRead r;
        r.whites = convert(px, cols, std::size_t{0});
        r.whole = true;
        in_->consume(bytes);
        return r;
    }
    return row_chunked(cols, convert);
}

template <class Convert>
RowRead BmpFrame::row_chunked(std::size_t cols, Convert convert) {
    RowRead r;
    if (scratch_ == nullptr) {
        scratch_size_ = std::min<std::size_t>(3 * kBmpChunkPixels, 3 * cols);
        scratch_.reset(new (std::nothrow) std::uint8_t[scratch_size_]);
        if (scratch_ == nullptr) {
            r.no_memory = true;
            return r;
        }
    }
    const std::size_t chunk_pixels = scratch_size_ / 3;
    for (std::size_t done = 0; done < cols; done += chunk_pixels) {
        const std::size_t n = std::min(chunk_pixels, cols - done);
        std::uint8_t* chunk = scratch_.get();
        const std::size_t got = in_->read(chunk, 3 * n);
        if (got == 0) return r;
        if (got < 3 * n) std::memset(chunk + got, 0, 3 * n - got);
        r.whites += convert(static_cast<const std::uint8_t*>(chunk), n, done);
        if (got < 3 * n) return r;
    }
    r.whole = true;
    return r;
}

}  // namespace reviruv
