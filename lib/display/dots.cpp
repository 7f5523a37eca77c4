#include "reviruv/dots.h"

namespace reviruv {

bool bmp_mono_dots(std::span<const std::uint8_t> frame, std::int32_t width, std::int32_t height,
                   std::uint8_t* dots) {
    if (width < 0 || height < 0) return false;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t line = (w + 7) / 8;
    if (line != 0 && frame.size() / line < h) return false;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = frame.data() + y * line;
        std::uint8_t* out = dots + y * w;
        for (std::size_t x = 0; x < w; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return true;
}

bool bmp_semi_dots(std::span<const std::uint8_t> frame, std::uint8_t* dots) {
    if (frame.size() < SEMI_FRAME_SIZE) return false;
    for (int y = 0; y < SEMI_HEIGHT; ++y) {
        const std::uint8_t* cells = frame.data() + (y / SEMI_CELL_HEIGHT) * SEMI_COLUMNS;
        const auto& map = semi_map[y % SEMI_CELL_HEIGHT];
        std::uint8_t* out = dots + y * SEMI_WIDTH;
        for (int x = 0; x < SEMI_WIDTH; ++x) out[x] = (cells[map[x].offset] >> map[x].bit) & 1;
    }
    return true;
}

}  // namespace reviruv
