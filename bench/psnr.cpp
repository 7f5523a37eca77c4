// Blurred PSNR of 1-bit frames against the pictures they came from.
//
//   reviruv_psnr WIDTH HEIGHT SOURCE.bgr FRAMES [semi]
//
// SOURCE.bgr: the source frames as bare 24-bit pixels (blue, green, red; rows
// from the top, no padding), WIDTH x HEIGHT each. FRAMES: the 1-bit frames as
// the tool writes them bare (rows of ceil(WIDTH / 8) bytes, the first pixel in
// bit 7), or with `semi` 512-byte semi-graphic frames of the top-left 64 x 48
// pixels. Both pictures are blurred with the same Gaussian of sigma 1.2 pixels
// (the 1-bit one with dots at 255 and clear pixels at 0, the source as its
// luminance (b + g + r) / 3), then the PSNR between the two is taken for each
// frame. Prints "<mean PSNR in dB> <frames> <flicker>": the flicker is the
// share of dots that toggle from one frame to the next where the source
// pixel's luminance does not change (by 1 at most). With REVIRUV_PSNR_EACH
// set to a file name, the PSNR of each frame goes there, one a line.
// Exit status 1 on bad input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reviruv/frame.h"

using namespace reviruv;

namespace {

// A separable Gaussian of sigma 1.2, radius 4, edges repeated.
void blur(std::vector<float>& img, int w, int h) {
    constexpr int kRadius = 4;
    constexpr double kSigma = 1.2;
    float k[2 * kRadius + 1];
    double total = 0;
    for (int i = -kRadius; i <= kRadius; ++i) {
        k[i + kRadius] = static_cast<float>(std::exp(-i * i / (2 * kSigma * kSigma)));
        total += k[i + kRadius];
    }
    for (float& v : k) v = static_cast<float>(v / total);
    std::vector<float> tmp(img.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int i = -kRadius; i <= kRadius; ++i)
                s += k[i + kRadius] *
                     img[static_cast<std::size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
            tmp[static_cast<std::size_t>(y) * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float s = 0;
            for (int i = -kRadius; i <= kRadius; ++i)
                s += k[i + kRadius] *
                     tmp[static_cast<std::size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
            img[static_cast<std::size_t>(y) * w + x] = s;
        }
}

std::vector<std::uint8_t> slurp(const char* path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return bytes;
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT SOURCE.bgr FRAMES [semi]\n", argv[0]);
        return 1;
    }
    const int sw = std::atoi(argv[1]);
    const int sh = std::atoi(argv[2]);
    const bool semi = argc > 5 && std::strcmp(argv[5], "semi") == 0;
    const std::vector<std::uint8_t> src = slurp(argv[3]);
    const std::vector<std::uint8_t> dots = slurp(argv[4]);
    if (sw <= 0 || sh <= 0 || (semi && (sw > SEMI_WIDTH || sh > SEMI_HEIGHT))) {
        std::fprintf(stderr, "bad dimensions\n");
        return 1;
    }
    const std::size_t src_frame = std::size_t(sw) * sh * 3;
    const std::size_t line = (static_cast<std::size_t>(sw) + 7) / 8;
    const std::size_t dot_frame = semi ? SEMI_FRAME_SIZE : line * sh;
    const std::size_t frames = src.size() / src_frame;
    if (frames == 0 || dots.size() != frames * dot_frame) {
        std::fprintf(stderr, "%zu source frames but %zu bytes of 1-bit frames\n", frames,
                     dots.size());
        return 1;
    }
    double sum = 0;
    std::vector<float> a(std::size_t(sw) * sh);
    std::vector<float> b(a.size());
    std::vector<float> last_luma(a.size());
    std::vector<float> last_dots(a.size());
    std::uint64_t still = 0;    // pixels whose source did not change from the frame before
    std::uint64_t toggled = 0;  // of them, dots that changed
    const char* each_path = std::getenv("REVIRUV_PSNR_EACH");
    std::FILE* each = each_path != nullptr ? std::fopen(each_path, "w") : nullptr;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* s = src.data() + f * src_frame;
        const std::uint8_t* d = dots.data() + f * dot_frame;
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const std::size_t i = std::size_t(y) * sw + x;
                a[i] = static_cast<float>((s[3 * i] + s[3 * i + 1] + s[3 * i + 2]) / 3);
                bool set;
                if (semi) {
                    const SemiPos pos = semi_map[y % 3][x];
                    set = (d[(y / 3) * 32 + pos.offset] >> pos.bit) & 1;
                } else {
                    set = (d[y * line + x / 8] >> (7 - x % 8)) & 1;
                }
                b[i] = set ? 255.0f : 0.0f;
            }
        if (f > 0) {
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (std::fabs(a[i] - last_luma[i]) > 1) continue;
                ++still;
                if (b[i] != last_dots[i]) ++toggled;
            }
        }
        last_luma = a;
        last_dots = b;
        blur(a, sw, sh);
        blur(b, sw, sh);
        double mse = 0;
        for (std::size_t i = 0; i < a.size(); ++i) mse += double(a[i] - b[i]) * (a[i] - b[i]);
        mse /= static_cast<double>(a.size());
        const double db = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
        sum += db;
        if (each != nullptr) std::fprintf(each, "%.2f\n", db);
    }
    if (each != nullptr) std::fclose(each);
    std::printf("%.2f %zu %.4f\n", sum / static_cast<double>(frames), frames,
                still > 0 ? static_cast<double>(toggled) / static_cast<double>(still) : 0.0);
    return 0;
}
