#include "bmpgen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "file/file.h"
#include "io/write.h"
#include "reviruv/bmp.h"

using namespace reviruv;

namespace bmpgen {

namespace {

constexpr std::size_t kHeaderSize = BMP_FILE_HEADER_SIZE;

// One step of splitmix64: a fixed, portable mix, so that a seed gives the same
// frames with every compiler and library.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

// Position at time t of a point that starts at p0 and moves v per frame inside
// [0, span], bouncing off both ends. All in 1/16 pixel, integer only.
std::int64_t bounce(std::int64_t p0, std::int64_t v, std::int64_t t, std::int64_t span) {
    if (span <= 0) return 0;
    const std::int64_t period = 2 * span;
    std::int64_t m = (p0 + v * t) % period;
    if (m < 0) m += period;
    return m > span ? period - m : m;
}

struct Shape {
    bool circle;
    std::int32_t w, h;    // bounding box in pixels (w == h for circles)
    std::int64_t x0, y0;  // start of the top-left corner, 1/16 pixel
    std::int64_t vx, vy;  // velocity, 1/16 pixel per frame
    std::uint8_t b, g, r;
};

}  // namespace

Image::Image(std::int32_t w, std::int32_t h)
    : width(std::max(w, 0)),
      height(std::max(h, 0)),
      bgr(static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0)) * 3,
          0) {}

void Image::set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3;
    bgr[at] = b;
    bgr[at + 1] = g;
    bgr[at + 2] = r;
}

std::vector<std::uint8_t> encode_bmp(const Image& image, const BmpOptions& options) {
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(image.width, 0));
    const std::uint64_t rows = static_cast<std::uint64_t>(std::max(image.height, 0));
    const std::uint64_t rwidth = bmp_row_bytes(width);
    const std::uint64_t pixels = rows * rwidth;
    const std::uint64_t data = pixels + options.extra_data;
    const std::uint64_t total = kHeaderSize + options.gap + data;

    std::vector<std::uint8_t> out(static_cast<std::size_t>(total), 0);
    std::uint8_t* h = out.data();
    BmpLayout layout;
    layout.width = static_cast<std::uint32_t>(width);
    layout.height =
        options.top_down ? -static_cast<std::int32_t>(rows) : static_cast<std::int32_t>(rows);
    layout.depth = options.depth;
    layout.gap = options.gap;
    layout.data_size = options.zero_size ? 0 : static_cast<std::uint32_t>(data);
    layout.extra_bytes = options.extra_data;
    bmp_put_header(layout, h);

    std::uint8_t* pix = h + kHeaderSize + options.gap;
    for (std::uint64_t stored = 0; stored < rows; ++stored) {
        // Bottom-up files store the last image row first.
        const std::uint64_t y = options.top_down ? stored : rows - 1 - stored;
        if (width > 0) {
            std::memcpy(pix + stored * rwidth, image.bgr.data() + y * width * 3,
                        static_cast<std::size_t>(width * 3));
        }
    }
    return out;
}

Image from_ascii(std::initializer_list<const char*> rows) {
    std::size_t width = 0;
    for (const char* row : rows) width = std::max(width, std::strlen(row));
    Image image(static_cast<std::int32_t>(width), static_cast<std::int32_t>(rows.size()));
    int y = 0;
    for (const char* row : rows) {
        for (int x = 0; row[x] != '\0'; ++x) {
            if (row[x] == '#') image.set_grey(x, y, 255);
        }
        ++y;
    }
    return image;
}

MovieGenerator::MovieGenerator(std::int32_t width, std::int32_t height, std::uint64_t seed)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), state_(mix64(seed + kGamma)) {}

std::uint32_t MovieGenerator::random() {
    state_ += kGamma;
    return static_cast<std::uint32_t>(mix64(state_) >> 32);
}

Image MovieGenerator::next() {
    Image image(width_, height_);
    const int t = frame_++;
    // state_ holds the seed between frames: the shapes come from it alone and
    // move in closed form with t, the noise of each frame has a stream of its own.
    const std::uint64_t seed_state = state_;
    auto below = [this](std::uint32_t n) { return n == 0 ? 0u : random() % n; };

    const std::int32_t small = std::min(width_, height_);
    std::vector<Shape> shapes;
    const int count = 3 + static_cast<int>(below(3));  // 3 to 5 shapes
    for (int i = 0; i < count; ++i) {
        Shape s{};
        s.circle = (i % 2) == 0;
        const std::int32_t lo = std::max(1, small / 8);
        const std::int32_t hi = std::max(lo, small / 3);
        s.w = lo + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(hi - lo + 1)));
        s.h = s.circle
                  ? s.w
                  : lo + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(hi - lo + 1)));
        const std::int64_t span_x = std::max<std::int64_t>(0, width_ - s.w) * 16;
        const std::int64_t span_y = std::max<std::int64_t>(0, height_ - s.h) * 16;
        s.x0 = span_x > 0 ? below(static_cast<std::uint32_t>(span_x)) : 0;
        s.y0 = span_y > 0 ? below(static_cast<std::uint32_t>(span_y)) : 0;
        // 0.5 to 2.5 pixels a frame, either way; some shapes sit still along one axis.
        s.vx = (8 + below(33)) * (below(2) ? 1 : -1);
        s.vy = (i == 1) ? 0 : (8 + static_cast<std::int64_t>(below(25))) * (below(2) ? 1 : -1);
        if (i == count - 1) {
            // One dark shape that passes over the bright ones.
            s.b = static_cast<std::uint8_t>(10 + below(40));
            s.g = static_cast<std::uint8_t>(10 + below(40));
            s.r = static_cast<std::uint8_t>(10 + below(40));
        } else {
            // Bright, coloured: luminance well above the default threshold.
            s.b = static_cast<std::uint8_t>(150 + below(106));
            s.g = static_cast<std::uint8_t>(180 + below(76));
            s.r = static_cast<std::uint8_t>(200 + below(56));
        }
        shapes.push_back(s);
    }
    const std::uint32_t tint = below(3);  // which channel the gradient leans to

    // Background: a mild gradient, dark enough to stay clear at the default threshold.
    for (std::int32_t y = 0; y < height_; ++y) {
        for (std::int32_t x = 0; x < width_; ++x) {
            const int gx = width_ > 1 ? x * 60 / (width_ - 1) : 0;
            const int gy = height_ > 1 ? y * 40 / (height_ - 1) : 0;
            const int base = 40 + gx + gy;  // 40 to 140
            std::uint8_t c[3] = {static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(base),
                                 static_cast<std::uint8_t>(base)};
            c[tint] = static_cast<std::uint8_t>(base + 20);
            image.set(x, y, c[0], c[1], c[2]);
        }
    }

    for (const Shape& s : shapes) {
        const std::int64_t span_x = std::max<std::int64_t>(0, width_ - s.w) * 16;
        const std::int64_t span_y = std::max<std::int64_t>(0, height_ - s.h) * 16;
        const std::int32_t left = static_cast<std::int32_t>(bounce(s.x0, s.vx, t, span_x) / 16);
        const std::int32_t top = static_cast<std::int32_t>(bounce(s.y0, s.vy, t, span_y) / 16);
        for (std::int32_t dy = 0; dy < s.h; ++dy) {
            for (std::int32_t dx = 0; dx < s.w; ++dx) {
                if (s.circle) {
                    // Inside the circle inscribed in the w x w box (doubled coordinates).
                    const std::int64_t cx = 2 * dx + 1 - s.w;
                    const std::int64_t cy = 2 * dy + 1 - s.h;
                    if (cx * cx + cy * cy > static_cast<std::int64_t>(s.w) * s.w) continue;
                }
                image.set(left + dx, top + dy, s.b, s.g, s.r);
            }
        }
    }

    // Sparse noise: about one pixel in 256, either bright or dark.
    state_ = mix64(seed_state ^ (static_cast<std::uint64_t>(t + 1) * kGamma));
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_);
    const std::uint64_t specks = pixels / 256;
    for (std::uint64_t i = 0; i < specks; ++i) {
        const std::uint32_t where = random();
        const int x = static_cast<int>(where % static_cast<std::uint32_t>(width_));
        const int y = static_cast<int>((where >> 16) % static_cast<std::uint32_t>(height_));
        const std::uint8_t v = (random() & 1) ? static_cast<std::uint8_t>(200 + below(56))
                                              : static_cast<std::uint8_t>(below(60));
        image.set(x, y, v, static_cast<std::uint8_t>(v ^ (random() & 0x1F)), v);
    }
    state_ = seed_state;
    return image;
}

std::vector<std::uint8_t> make_stream(std::int32_t width, std::int32_t height, int frames,
                                      std::uint64_t seed) {
    MovieGenerator generator(width, height, seed);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        const std::vector<std::uint8_t> bmp = encode_bmp(generator.next());
        out.insert(out.end(), bmp.begin(), bmp.end());
    }
    return out;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    io::File f = io::File::open(path.c_str(), "wb");
    if (!f) return false;
    const bool wrote = write_all(f.get(), bytes);
    return f.close() && wrote;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const io::File f = io::File::open(path.c_str(), "rb");
    if (!f) return bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

}  // namespace bmpgen
