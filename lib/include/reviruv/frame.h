// The frame record: one converted or decoded frame, as the BMP conversions
// make it, the codec codes it and the frame writers write it. A header of its
// own, so that the codec takes the record without the BMP reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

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

// One converted (or decoded) frame. A conversion allocates `data` and stores
// it here without releasing what was there; the holder releases it with
// bmp_free_mono. Copying the record shares its bytes.
struct Monochrome {
    BitmapType type;
    std::int32_t size;   // bytes in data
    std::int32_t width;  // image size in pixels
    std::int32_t height;
    std::uint8_t* data;
    float white;  // share of set bits, 0 to 1
};

// True when `mono` is not null and holds a frame (type is not BITMAP_INVALID).
inline bool bmp_is_valid(const Monochrome* mono) {
    return mono != nullptr && mono->type != BITMAP_INVALID;
}

// Releases the frame's data unless `mono` is null. Does not clear the pointer.
inline void bmp_free_mono(Monochrome* mono) {
    if (mono != nullptr) std::free(mono->data);
}

// A frame record with its one owner: the data goes with it (bmp_free_mono).
// For a frame that no copy of the record outlives.
struct OwnedMonochrome {
    OwnedMonochrome() = default;
    OwnedMonochrome(const OwnedMonochrome&) = delete;
    OwnedMonochrome& operator=(const OwnedMonochrome&) = delete;
    ~OwnedMonochrome() { bmp_free_mono(&frame); }
    Monochrome frame{};
};

// A frame's data until a record takes it (release()): zeroed memory that
// bmp_free_mono can release. Zeroed by calloc, so that a large frame costs
// memory only where it is written.
struct FrameFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using FrameData = std::unique_ptr<std::uint8_t[], FrameFree>;

// `size` zero bytes (at least one, so that a frame of 0 bytes has data too);
// empty when they cannot be had.
inline FrameData bmp_new_frame_data(std::size_t size) {
    return FrameData(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

}  // namespace REVIRUV_PUBLIC
