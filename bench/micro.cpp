// Microbenchmarks: one row and one frame converted (with each row kernel),
// the frame encoder and the frame decoder, on frames of the seeded generator
// that bench/run.sh uses. Counters: bytes/s of input (BMP bytes for the
// conversions, frame bytes for the encoder and the decoder).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bmpgen.h"
#include "convert/dither.h"
#include "convert/rows.h"
#include "kit/convert_one.h"
#include "reviruv/codec.h"

using namespace reviruv;

namespace {

constexpr std::uint64_t kSeed = 20240611;  // the seed of bench/run.sh
constexpr int kFrames = 16;

struct Size {
    int width, height;
};
constexpr Size kSizes[] = {{64, 48}, {640, 480}, {1920, 1080}};

std::string size_name(const Size& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// kFrames consecutive BMP frames of one size, made once.
const std::vector<std::vector<std::uint8_t>>& bmp_frames(int size_index) {
    static std::vector<std::vector<std::uint8_t>> cache[std::size(kSizes)];
    auto& frames = cache[size_index];
    if (frames.empty()) {
        bmpgen::MovieGenerator generator(kSizes[size_index].width, kSizes[size_index].height,
                                         kSeed);
        for (int i = 0; i < kFrames; ++i) frames.push_back(bmpgen::encode_bmp(generator.next()));
    }
    return frames;
}

// The frames converted (monochrome, or semi-graphic when `semi`), as bytes.
std::vector<std::vector<std::uint8_t>> converted(int size_index, bool semi) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& bmp : bmp_frames(size_index)) {
        ByteReader in{std::span<const std::uint8_t>(bmp)};
        Monochrome m;
        const RESULT r = convert_one(in, &m, settings_of(semi));
        if (r != R_NOERR) std::abort();
        out.emplace_back(m.data.get(), m.data.get() + m.size);
        bmp_free_mono(&m);
    }
    return out;
}

// One row of pixels (the middle row of the first frame) to packed bits.
void BM_MonoRow(benchmark::State& state, BmpRowKernel kernel, int size_index) {
    if (!bmp_row_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& bmp = bmp_frames(size_index)[0];
    const auto width = static_cast<std::size_t>(kSizes[size_index].width);
    const std::size_t rwidth = 3 * width + width % 4;
    const std::uint8_t* row =
        bmp.data() + 54 + rwidth * static_cast<std::size_t>(kSizes[size_index].height / 2);
    std::vector<std::uint8_t> out((width + 7) / 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bmp_mono_row(kernel, row, width, 3 * 160 + 2, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * width));
}

// One BMP frame read from memory and converted, its frame released.
void BM_ConvertFrame(benchmark::State& state, BmpRowKernel kernel, int size_index, bool semi) {
    if (!bmp_row_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto& frames = bmp_frames(size_index);
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto& bmp = frames[i++ % frames.size()];
        ByteReader in{std::span<const std::uint8_t>(bmp)};
        Monochrome m;
        const RESULT r = convert_one(in, &m, settings_of(semi, 160, kernel));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(m.data);
        bmp_free_mono(&m);
        bytes += static_cast<std::int64_t>(bmp.size());
    }
    state.SetBytesProcessed(bytes);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The diffusion of one frame after another (each against the one before, as
// in a run), from luminance made once: the band kernels alone, without the
// BMP reading and the luminance pass.
void BM_Diffuse(benchmark::State& state, BmpRowKernel kernel, int size_index) {
    if (!bmp_row_kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto width = static_cast<std::size_t>(kSizes[size_index].width);
    const auto height = static_cast<std::size_t>(kSizes[size_index].height);
    const std::size_t rwidth = 3 * width + width % 4;
    std::vector<std::vector<std::uint8_t>> lumas;
    for (const auto& bmp : bmp_frames(size_index)) {
        std::vector<std::uint8_t> luma(width * height);
        for (std::size_t y = 0; y < height; ++y)  // bottom-up rows
            bmp_luma_row(BMP_ROW_PLAIN, bmp.data() + 54 + (height - 1 - y) * rwidth, width, 0,
                         luma.data() + y * width);
        lumas.push_back(std::move(luma));
    }
    const std::size_t line = (width + 7) / 8;
    std::vector<std::uint8_t> out(line * height);
    DitherState dither;
    dither.mode = DITHER_DIFFUSION;
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint8_t* luma = dither.begin_frame(width, height);
        if (luma == nullptr) {
            state.SkipWithError("out of memory");
            return;
        }
        std::memcpy(luma, lumas[i++ % lumas.size()].data(), width * height);
        std::memset(out.data(), 0, out.size());
        benchmark::DoNotOptimize(dither.diffuse(out.data(), line, kernel, 0, height));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * width * height));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Frame k coded against frame k - 1 (the first against none), round robin.
void BM_Encode(benchmark::State& state, int size_index, bool semi) {
    const auto frames = converted(size_index, semi);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(qrf_compress_bound(frames[0].size())));
    std::size_t i = 0;
    std::int64_t bytes = 0;
    std::int64_t coded = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % frames.size();
        const std::uint8_t* prev = k == 0 ? nullptr : frames[k - 1].data();
        const std::size_t n = qrf_encode(frames[k], prev, frames[k].size(), dst.data(), nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        bytes += static_cast<std::int64_t>(frames[k].size());
        coded += static_cast<std::int64_t>(n);
    }
    state.SetBytesProcessed(bytes);
    state.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(bytes);
}

// The whole sequence of coded frames decoded in place into one frame buffer.
void BM_Decode(benchmark::State& state, int size_index, bool semi) {
    const auto frames = converted(size_index, semi);
    const std::size_t size = frames[0].size();
    std::vector<std::uint8_t> movie;
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(qrf_compress_bound(size)));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::uint8_t* prev = k == 0 ? nullptr : frames[k - 1].data();
        const std::size_t n = qrf_encode(frames[k], prev, size, dst.data(), nullptr);
        movie.insert(movie.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<std::uint8_t> frame(size);
    for (auto _ : state) {
        ByteReader in{std::span<const std::uint8_t>(movie)};
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const RESULT r = qrf_decode(in, frame.data(), size, k == 0 ? nullptr : frame.data(),
                                        nullptr, nullptr);
            if (r != R_NOERR) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    if (frame != frames.back()) state.SkipWithError("decoded frames differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size() * size));
}

void register_all() {
    const BmpRowKernel kernels[] = {BMP_ROW_PLAIN, BMP_ROW_SSE2, BMP_ROW_AVX2};
    for (int s = 0; s < static_cast<int>(std::size(kSizes)); ++s) {
        const std::string size = size_name(kSizes[s]);
        for (BmpRowKernel k : kernels) {
            benchmark::RegisterBenchmark(
                ("MonoRow/" + std::string(bmp_row_kernel_name(k)) + "/" + size).c_str(), BM_MonoRow,
                k, s);
        }
        for (BmpRowKernel k : kernels) {
            benchmark::RegisterBenchmark(
                ("ConvertMono/" + std::string(bmp_row_kernel_name(k)) + "/" + size).c_str(),
                BM_ConvertFrame, k, s, false);
        }
        for (BmpRowKernel k : kernels) {
            benchmark::RegisterBenchmark(
                ("Diffuse/" + std::string(bmp_row_kernel_name(k)) + "/" + size).c_str(), BM_Diffuse,
                k, s);
        }
        benchmark::RegisterBenchmark(("Encode/mono/" + size).c_str(), BM_Encode, s, false);
        benchmark::RegisterBenchmark(("Decode/mono/" + size).c_str(), BM_Decode, s, false);
    }
    for (BmpRowKernel k : kernels) {
        benchmark::RegisterBenchmark(
            ("ConvertSemi/" + std::string(bmp_row_kernel_name(k)) + "/64x48").c_str(),
            BM_ConvertFrame, k, 0, true);
    }
    benchmark::RegisterBenchmark("Encode/semi/64x48", BM_Encode, 0, true);
    benchmark::RegisterBenchmark("Decode/semi/64x48", BM_Decode, 0, true);
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
