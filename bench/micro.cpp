// Microbenchmarks: one row and one frame converted (with each row kernel),
// the frame encoder and the frame decoder, on frames of the seeded generator
// that bench/run.sh uses; and a movie made with the diffusion from frames in
// memory, without a budget and with a budget of a share of that movie's
// size (the budget run against the run without one). Counters: bytes/s of
// input (BMP bytes for the conversions, frame bytes for the encoder and the
// decoder), frames/s for the movies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bmpgen.h"
#include "convert/dither.h"
#include "convert/rows.h"
#include "kit/convert_one.h"
#include "reviruv/codec.h"
#include "reviruv/fit.h"
#include "reviruv/movie.h"
#include "reviruv/sink.h"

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

// `frames` frames of the generator in memory.
FitMemorySource& movie_frames(int width, int height, int frames) {
    static std::vector<std::pair<std::string, std::unique_ptr<FitMemorySource>>> cache;
    const std::string key =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(frames);
    for (auto& [name, source] : cache)
        if (name == key) return *source;
    auto source = std::make_unique<FitMemorySource>();
    bmpgen::MovieGenerator generator(width, height, kSeed);
    for (int i = 0; i < frames; ++i) {
        const bmpgen::Image image = generator.next();
        PixelRows rows;
        rows.data = image.bgr.data();
        rows.width = static_cast<std::size_t>(width);
        rows.height = static_cast<std::size_t>(height);
        if (!source->add(rows)) std::abort();
    }
    cache.emplace_back(key, std::move(source));
    return *cache.back().second;
}

ConvertSettings diffusion() {
    ConvertSettings settings;
    settings.dither = DITHER_DIFFUSION;
    return settings;
}

// The movie without a budget: each frame converted and coded after the one before.
std::uint64_t plain_movie(FitMemorySource& source) {
    if (source.rewind(nullptr) != R_NOERR) std::abort();
    Converter convert(diffusion());
    MemorySink sink;
    MovieWriter writer(sink, CONVERT_PBMRAW, 25);
    for (;;) {
        FitFrame frame;
        const RESULT r = source.next(&frame, nullptr);
        if (r == R_END_OF_INPUT) break;
        Monochrome mono;
        if (r != R_NOERR || convert.convert(frame.rows, &mono) != R_NOERR ||
            writer.append(std::move(mono)) != R_NOERR)
            std::abort();
    }
    if (writer.finish() != R_NOERR) std::abort();
    return sink.size();
}

void BM_Movie(benchmark::State& state, int width, int height, int frames) {
    FitMemorySource& source = movie_frames(width, height, frames);
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes = plain_movie(source);
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The budget run with `percent` % of the movie without a budget.
void BM_Budget(benchmark::State& state, int width, int height, int frames, int percent) {
    FitMemorySource& source = movie_frames(width, height, frames);
    const std::uint64_t budget = plain_movie(source) * static_cast<std::uint64_t>(percent) / 100;
    FitFigures figures;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (source.rewind(nullptr) != R_NOERR) std::abort();
        FitMemoryStore store;
        MemorySink sink;
        MovieWriter writer(sink, CONVERT_PBMRAW, 25);
        if (fit_run(source, store, diffusion(), budget, &writer, FitOptions{}, &figures) !=
                R_NOERR ||
            writer.finish() != R_NOERR)
            std::abort();
        bytes = sink.size();
    }
    if (bytes > budget) state.SkipWithError("over the budget");
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["coded"] = static_cast<double>(figures.coded);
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
    const struct { int width, height, frames; } movies[] = {{128, 64, 150}, {640, 480, 60}};
    for (const auto& m : movies) {
        const std::string name = std::to_string(m.width) + "x" + std::to_string(m.height) + "x" +
                                 std::to_string(m.frames);
        benchmark::RegisterBenchmark(("Movie/diffusion/" + name).c_str(), BM_Movie, m.width,
                                     m.height, m.frames)
            ->Unit(benchmark::kMillisecond);
        for (int percent : {25, 50}) {
            benchmark::RegisterBenchmark(
                ("Budget/" + std::to_string(percent) + "%/" + name).c_str(), BM_Budget, m.width,
                m.height, m.frames, percent)
                ->Unit(benchmark::kMillisecond);
        }
    }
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
