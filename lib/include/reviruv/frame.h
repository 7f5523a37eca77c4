// The frame record: one converted or decoded frame, as the BMP conversions
// make it, the codec codes it and the frame writers write it. A header of its
// own, so that the codec takes the record without the BMP reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// The semi-graphic grid: 16 cell rows of 32 cells, a cell of 2 x 3 dots in
// its six low bits, one byte a cell, the top cell row first:
//
//   dot row in cell   left dot (x even)   right dot (x odd)
//   0, top            bit 5               bit 4
//   1, middle         bit 3               bit 2
//   2, bottom         bit 1               bit 0
inline constexpr int SEMI_CELL_WIDTH = 2;                          // dots across a cell
inline constexpr int SEMI_CELL_HEIGHT = 3;                         // dots down a cell
inline constexpr int SEMI_COLUMNS = 32;                            // cells across the grid
inline constexpr int SEMI_ROWS = 16;                               // cell rows down the grid
inline constexpr int SEMI_WIDTH = SEMI_COLUMNS * SEMI_CELL_WIDTH;  // 64 dots
inline constexpr int SEMI_HEIGHT = SEMI_ROWS * SEMI_CELL_HEIGHT;   // 48 dots
inline constexpr int SEMI_FRAME_SIZE = SEMI_COLUMNS * SEMI_ROWS;   // 512 bytes

// Where one dot goes within its cell row.
struct SemiPos {
    std::uint8_t offset;  // cell in the cell row, 0 to 31
    std::uint8_t bit;     // bit in the cell, 0 to 5
};
// The place of dot x in dot row `row` (0 top, 2 bottom) of a cell row:
// offset = x / 2, bit = 5 - 2 * row - (x % 2).
constexpr SemiPos semi_pos(int row, int x) {
    return SemiPos{static_cast<std::uint8_t>(x / 2),
                   static_cast<std::uint8_t>(5 - 2 * row - x % 2)};
}
using SemiMap = std::array<std::array<SemiPos, SEMI_WIDTH>, 3>;
constexpr SemiMap make_semi_map() {
    SemiMap map{};
    for (int row = 0; row < 3; ++row) {
        for (int x = 0; x < SEMI_WIDTH; ++x) map[row][x] = semi_pos(row, x);
    }
    return map;
}
// semi_map[y % 3][x]: where the dot at column x, row y goes.
inline constexpr SemiMap semi_map = make_semi_map();

enum BitmapType : std::int32_t {
    BITMAP_INVALID = 0,  // no frame
    BITMAP_GREY = 1,     // not produced
    BITMAP_PBM = 2,      // monochrome frame
    BITMAP_SEMI = 3,     // semi-graphic frame
};

// A frame's bytes: zeroed memory, released with the record that holds it.
// Zeroed by calloc, so that a large frame costs memory only where it is
// written.
struct FrameFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using FrameData = std::unique_ptr<std::uint8_t[], FrameFree>;

// `size` zero bytes (at least one, so that a frame of 0 bytes has data too);
// empty when they cannot be had.
inline FrameData bmp_new_frame_data(std::size_t size) {
    return FrameData(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

// One converted (or decoded) frame, owning its bytes: `data` holds `size`
// bytes (at least one allocated), or is null in a record that holds no
// frame. The record is moved, never copied: moving hands the bytes over and
// leaves the record moved from empty (type BITMAP_INVALID, size 0, no data);
// bmp_copy_mono makes a copy of its own. A conversion or a decoder that
// fills a record releases what it held.
struct Monochrome {
    BitmapType type = BITMAP_INVALID;
    std::int32_t size = 0;   // bytes in data
    std::int32_t width = 0;  // image size in pixels
    std::int32_t height = 0;
    FrameData data;
    float white = 0;  // share of set bits, 0 to 1

    Monochrome() = default;
    Monochrome(Monochrome&& other) noexcept
        : type(other.type),
          size(other.size),
          width(other.width),
          height(other.height),
          data(std::move(other.data)),
          white(other.white) {
        other.forget();
    }
    Monochrome& operator=(Monochrome&& other) noexcept {
        if (this != &other) {
            type = other.type;
            size = other.size;
            width = other.width;
            height = other.height;
            data = std::move(other.data);
            white = other.white;
            other.forget();
        }
        return *this;
    }
    Monochrome(const Monochrome&) = delete;
    Monochrome& operator=(const Monochrome&) = delete;
    ~Monochrome() = default;

    // The frame's bytes as a span (empty without data).
    std::span<const std::uint8_t> bytes() const {
        return data != nullptr && size > 0
                   ? std::span<const std::uint8_t>(data.get(), static_cast<std::size_t>(size))
                   : std::span<const std::uint8_t>();
    }

  private:
    void forget() {
        type = BITMAP_INVALID;
        size = 0;
        width = 0;
        height = 0;
        data.reset();
        white = 0;
    }
};

// True when `mono` is not null and holds a frame (type is not BITMAP_INVALID).
inline bool bmp_is_valid(const Monochrome* mono) {
    return mono != nullptr && mono->type != BITMAP_INVALID;
}

// Releases the frame's bytes and leaves the record empty, as a record
// moved from is; nothing for null.
inline void bmp_free_mono(Monochrome* mono) {
    if (mono != nullptr) *mono = Monochrome{};
}

// A new frame of `type`, `width` x `height` pixels and `size` zero bytes;
// an empty record (no data) when `size` is negative or the memory cannot be
// had.
inline Monochrome bmp_new_mono(BitmapType type, std::int32_t width, std::int32_t height,
                               std::int32_t size) {
    Monochrome mono;
    if (size < 0) return mono;
    mono.data = bmp_new_frame_data(static_cast<std::size_t>(size));
    if (mono.data == nullptr) return mono;
    mono.type = type;
    mono.size = size;
    mono.width = width;
    mono.height = height;
    return mono;
}

// A new frame of `type`, `width` x `height` pixels holding a copy of
// `bytes`; an empty record when the memory cannot be had or there are 2^31
// bytes or more.
inline Monochrome bmp_mono_of_bytes(BitmapType type, std::int32_t width, std::int32_t height,
                                    std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Monochrome{};
    Monochrome mono = bmp_new_mono(type, width, height, static_cast<std::int32_t>(bytes.size()));
    if (mono.data != nullptr && !bytes.empty())
        std::memcpy(mono.data.get(), bytes.data(), bytes.size());
    return mono;
}

// A copy of `mono` with bytes of its own; an empty record when `mono` holds
// no data or the memory cannot be had.
inline Monochrome bmp_copy_mono(const Monochrome& mono) {
    if (mono.data == nullptr || mono.size < 0) return Monochrome{};
    Monochrome copy = bmp_mono_of_bytes(mono.type, mono.width, mono.height, mono.bytes());
    if (copy.data != nullptr) copy.white = mono.white;
    return copy;
}

}  // namespace REVIRUV_PUBLIC
