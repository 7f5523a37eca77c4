// Fuzz target: a byte stream of BMP frames, read frame by frame until the end
// or an error, once with the monochrome and once with the semi-graphic
// conversion, each through a reader over memory and through a reader over a
// stdio stream with a tiny buffer (so that rows straddle every refill).
//
// Every frame is checked against a plain model of the accepted format kept
// here: the result code and its exact message, the frame's size, dimensions,
// bytes and white ratio, the pixel bytes it needs and those the input held,
// where the reader stands afterwards (behind a colour profile that belongs to
// the frame) and whether it has met the end of the input. Besides, for every frame: a monochrome
// frame has ceil(width / 8) * rows bytes with the bits past each row's last pixel clear, a
// semi-graphic frame 512 cells below 64, and the white ratio lies in [0, 1]. A failed read leaves
// the frame record untouched.
//
// The same stream is then made into a movie by the library's budget run (fit_run, a stream in
// memory read again through the temporary copy, an anonymous file read again; the scratch in a
// temporary file), within a budget
// picked from a first measuring of the input (from below its smallest movie to above the movie
// without a budget): a budget below the smallest movie is refused with nothing written, any
// other gives a movie of at most that many bytes with one frame for each frame the measuring
// found, every frame of which decodes, and the run ends with the code of the bad frame that
// ends the stream, if one does.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "bmp/bmp.h"
#include "convert/dither.h"
#include "fit/fit.h"
#include "fuzz_util.h"
#include "io/le.h"
#include "kit/convert_one.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"
#include "reviruv/sink.h"

using namespace reviruv;

namespace {

using fuzzutil::Capture;

// A frame of more bytes than this stops the stream there: allocating and
// scanning it teaches the fuzzer nothing that a smaller one does not.
constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 16;

enum class Kind { kMono, kSemi };

struct Expect {
    RESULT code = R_NOERR;
    std::string message;
    std::vector<std::uint8_t> data;
    std::int32_t width = 0, height = 0;
    double white = 0;
    std::uint64_t end = 0;               // where the reader stands after a converted frame
    std::uint64_t needed = 0, held = 0;  // pixel bytes the frame needs and the input holds
    bool at_end = false;                 // the frame needed bytes past the input
    bool too_big = false;
    BmpRefusal refused = BMP_REFUSED_NONE;  // a refused header: what it looked like
};

// What a header `h` refused as not a BMP frame looked like, byte by byte:
// the format it begins as, if it is one the reader tells apart.
BmpRefusal format_of(const std::uint8_t* h) {
    const auto is = [h](std::size_t at, std::initializer_list<int> bytes) {
        for (const int b : bytes) {
            if (h[at++] != b) return false;
        }
        return true;
    };
    if (is(0, {'Q', 'R'})) return BMP_REFUSED_MOVIE;
    if (is(0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return BMP_REFUSED_PNG;
    if (is(0, {0xFF, 0xD8, 0xFF})) return BMP_REFUSED_JPEG;
    if (is(0, {'G', 'I', 'F', '8'}) && (h[4] == '7' || h[4] == '9') && h[5] == 'a') {
        return BMP_REFUSED_GIF;
    }
    if (is(0, {0x1A, 0x45, 0xDF, 0xA3}) || is(4, {'f', 't', 'y', 'p'}) ||
        (is(0, {'R', 'I', 'F', 'F'}) && is(8, {'A', 'V', 'I', ' '})) ||
        is(0, {'O', 'g', 'g', 'S'})) {
        return BMP_REFUSED_VIDEO;
    }
    return BMP_REFUSED_NONE;
}

// The frame that begins at `pos`, worked out from the format alone: read the
// header, check magic, depth, dimensions and length in that order, skip the
// gap of a larger info header, take each pixel from its place in the stored
// rows, bytes past the input reading as 0, and drop a colour profile behind
// the pixels.
Expect model(const std::uint8_t* d, std::size_t n, std::uint64_t pos, Kind kind,
             unsigned threshold) {
    Expect e;
    if (n - pos < BMP_HEADER_SIZE) {
        e.code = R_END_OF_INPUT;
        if (n > pos) {
            e.message = fuzzutil::format("Warning: %d bytes at the end of the input are no frame\n",
                                         static_cast<int>(n - pos));
        }
        return e;
    }
    const std::uint8_t* h = d + pos;
    if (h[0] != 'B' || h[1] != 'M') {
        char shown[3] = {0, 0, 0};
        for (int i = 0; i < 2; ++i) {
            if (h[i] == 0) break;
            shown[i] = h[i] < 0x20 || h[i] > 0x7E ? '?' : static_cast<char>(h[i]);
        }
        e.code = R_BMP_NOTBITMAP;
        e.message = fuzzutil::format("Error: not a bmp file:[%2s]\n", shown);
        e.refused = format_of(h);
        return e;
    }
    const unsigned depth = get_le16(h + 28);
    if (depth != 24) {
        e.code = R_BMP_COLORDEPTH;
        e.message = fuzzutil::format("Error: color depth=%d\n", static_cast<int>(depth));
        e.refused = BMP_REFUSED_DEPTH;
        return e;
    }
    const std::uint32_t wfield = get_le32(h + 18);
    const auto hfield = static_cast<std::int32_t>(get_le32(h + 22));
    if (wfield >= 0x80000000u || hfield == INT32_MIN) {
        e.code = R_BMP_NOTBITMAP;
        e.message = fuzzutil::format("Error: bitmap dimensions %dx%d\n",
                                     static_cast<std::int32_t>(wfield), hfield);
        return e;
    }
    const std::uint64_t w = wfield;
    const bool top_down = hfield < 0;
    const std::uint64_t rows =
        static_cast<std::uint64_t>(std::llabs(static_cast<long long>(hfield)));
    const std::uint64_t rwidth = 3 * w + w % 4;
    const std::uint64_t needed = w == 0 || rows == 0 ? 0 : (rows - 1) * rwidth + 3 * w;
    const std::uint32_t size_field = get_le32(h + 34);
    const std::uint64_t length = size_field != 0 ? size_field : rows * rwidth;
    if (length > 0xFFFFFFFFu || length < needed) {
        e.code = R_BMP_NOTBITMAP;
        e.message = fuzzutil::format("Error: bitmap data size=%u, needed=%llu\n", size_field,
                                     static_cast<unsigned long long>(needed));
        return e;
    }
    const std::uint32_t offset = get_le32(h + 10);
    const std::uint64_t gap = offset > BMP_HEADER_SIZE ? offset - BMP_HEADER_SIZE : 0;
    const std::uint64_t pix = pos + BMP_HEADER_SIZE + gap;
    e.end = pix + length;
    e.needed = needed;
    e.held = n > pix ? std::min<std::uint64_t>(n - pix, length) : 0;
    // A colour profile (info header of 124 bytes or more, pixels behind its
    // fields, colour space "MBED" or "LINK") that ends behind the pixel data,
    // by at most 16 MiB, is read with the frame.
    if (get_le32(h + 14) >= 124 && offset >= 134 && n - pos >= 134) {
        const std::uint32_t space = get_le32(h + 70);
        const std::uint64_t profile_end =
            pos + 14 + std::uint64_t{get_le32(h + 126)} + get_le32(h + 130);
        if ((space == 0x4D424544 || space == 0x4C494E4B) && profile_end > e.end &&
            profile_end - e.end <= (std::uint64_t{16} << 20))
            e.end = profile_end;
    }
    e.at_end = e.end > n;
    e.end = std::min<std::uint64_t>(e.end, n);
    e.width = static_cast<std::int32_t>(w);
    e.height = static_cast<std::int32_t>(rows);

    const unsigned t = threshold & 0xFF;
    auto byte_at = [&](std::uint64_t i) -> unsigned { return i < n ? d[i] : 0u; };
    auto bright = [&](std::uint64_t at) {
        return (byte_at(at) + byte_at(at + 1) + byte_at(at + 2)) / 3 > t;
    };
    // Stored row s (0: the first in the file) is frame row y from the top.
    auto stored_row = [&](std::uint64_t y) { return top_down ? y : rows - 1 - y; };
    std::uint64_t whites = 0;

    if (kind == Kind::kMono) {
        const std::uint64_t line = (w + 7) / 8;
        const std::uint64_t size = line * rows;
        if (size > kMaxFrame) {
            e.too_big = true;
            return e;
        }
        e.data.assign(static_cast<std::size_t>(size), 0);
        // Only rows that begin inside the input can hold a set pixel (and an
        // image 0 pixels wide has none, however many rows it claims).
        for (std::uint64_t s = 0; w != 0 && s < rows && pix + s * rwidth < n; ++s) {
            const std::uint64_t y = stored_row(s);  // the mapping is its own inverse
            for (std::uint64_t x = 0; x < w; ++x) {
                const std::uint64_t at = pix + s * rwidth + 3 * x;
                if (at >= n) break;
                if (bright(at)) {
                    e.data[static_cast<std::size_t>(y * line + x / 8)] |=
                        static_cast<std::uint8_t>(0x80u >> (x % 8));
                    ++whites;
                }
            }
        }
        e.white = size == 0 ? 0.0 : static_cast<double>(whites) / static_cast<double>(size) / 8.0;
    } else {
        e.data.assign(SEMI_FRAME_SIZE, 0);
        for (std::uint64_t y = 0; y < std::min<std::uint64_t>(rows, SEMI_HEIGHT); ++y) {
            const std::uint64_t s = stored_row(y);
            for (std::uint64_t x = 0; x < std::min<std::uint64_t>(w, SEMI_WIDTH); ++x) {
                const std::uint64_t at = pix + s * rwidth + 3 * x;
                if (at >= n) break;
                if (bright(at)) {
                    const unsigned bit =
                        5 - 2 * static_cast<unsigned>(y % 3) - static_cast<unsigned>(x % 2);
                    e.data[static_cast<std::size_t>((y / 3) * 32 + x / 2)] |=
                        static_cast<std::uint8_t>(1u << bit);
                    ++whites;
                }
            }
        }
        e.white = static_cast<double>(whites) / (SEMI_WIDTH * SEMI_HEIGHT);
    }
    return e;
}

// The bits past a monochrome row's last pixel are clear; a semi-graphic
// cell uses its six low bits only.
void check_unused_bits(const Monochrome& m, Kind kind) {
    if (kind == Kind::kMono) {
        const std::uint64_t line = (static_cast<std::uint64_t>(m.width) + 7) / 8;
        const unsigned rest = static_cast<unsigned>(m.width % 8);
        if (rest == 0) return;
        const auto pad = static_cast<std::uint8_t>(0xFFu >> rest);
        for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(m.height); ++y)
            FUZZ_CHECK((m.data[y * line + line - 1] & pad) == 0);
    } else {
        const auto size = static_cast<std::size_t>(m.size);
        for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(m.data[i] < 64);
    }
}

bool known_code(RESULT r) {
    return r == R_NOERR || r == R_END_OF_INPUT || r == R_BMP_NOTBITMAP || r == R_BMP_COLORDEPTH ||
           r == R_ERROR_MALLOC;
}

// Reads frames from `in` until the end of the input or an error, as the frame
// loop does, checking each against the model.
void run(const std::uint8_t* d, std::size_t n, Kind kind, unsigned threshold, ByteReader& in) {
    Capture log;
    std::uint64_t pos = 0;
    for (;;) {
        const Expect e = model(d, n, pos, kind, threshold);
        if (e.too_big) return;
        FUZZ_CHECK(in.position() == pos);
        log.clear();
        // A frame there before: a failed conversion leaves it as it was.
        Monochrome m = bmp_new_mono(BITMAP_GREY, 8, 9, 7);
        FUZZ_CHECK(m.data != nullptr);
        m.white = 0.5f;
        const std::uint8_t* const before = m.data.get();
        const int t = static_cast<int>(threshold);
        BmpReadInfo info{99, 99};
        const RESULT r = convert_one(in, &m, settings_of(kind != Kind::kMono, t), log.get(), &info);
        FUZZ_CHECK(known_code(r));
        FUZZ_CHECK(r == e.code);
        FUZZ_CHECK(log.text() == e.message);
        if (r != R_NOERR && r != R_END_OF_INPUT) FUZZ_CHECK(info.refused == e.refused);
        if (r != R_NOERR) {
            FUZZ_CHECK(m.type == BITMAP_GREY && m.size == 7 && m.width == 8 && m.height == 9 &&
                       m.data.get() == before && m.white == 0.5f);
            if (r == R_END_OF_INPUT) FUZZ_CHECK(in.position() == n && in.at_end());
            return;
        }
        FUZZ_CHECK(m.data != nullptr);
        FUZZ_CHECK(info.needed == e.needed && info.held == e.held);
        FUZZ_CHECK(m.width == e.width && m.height == e.height);
        FUZZ_CHECK(m.white >= 0.0f && m.white <= 1.0f);
        FUZZ_CHECK(std::fabs(static_cast<double>(m.white) - e.white) <= 1e-6);
        const auto size = static_cast<std::size_t>(m.size);
        if (kind == Kind::kMono) {
            FUZZ_CHECK(m.type == BITMAP_PBM);
            const std::uint64_t line = (static_cast<std::uint64_t>(m.width) + 7) / 8;
            FUZZ_CHECK(m.size >= 0 && static_cast<std::uint64_t>(m.size) ==
                                          line * static_cast<std::uint64_t>(m.height));
        } else {
            FUZZ_CHECK(m.type == BITMAP_SEMI);
            FUZZ_CHECK(m.size == SEMI_FRAME_SIZE);
        }
        check_unused_bits(m, kind);
        FUZZ_CHECK(size == e.data.size());
        FUZZ_CHECK(size == 0 || std::memcmp(m.data.get(), e.data.data(), size) == 0);
        FUZZ_CHECK(in.position() == e.end);
        FUZZ_CHECK(in.at_end() == e.at_end);
        bmp_free_mono(&m);
        if (in.at_end()) return;  // the frame loop stops here too
        pos = e.end;
    }
}

// The dithered conversions of the same stream: the framing, the codes and the
// messages are those of the threshold; the frame has the same size, no bit
// past a row's last pixel, cells below 64; and the plain loops and the
// fastest kernels give the same frames, frame after frame (the diffusion
// remembers the previous one).
void run_dithered(const std::uint8_t* d, std::size_t n, Kind kind, unsigned threshold,
                  DitherMode mode) {
    ByteReader plain_in(std::span<const std::uint8_t>(d, n));
    ByteReader fast_in(std::span<const std::uint8_t>(d, n));
    const bool semi = kind != Kind::kMono;
    ConvertSettings plain_settings = settings_of(semi, static_cast<int>(threshold), BMP_ROW_PLAIN);
    plain_settings.dither = mode;
    ConvertSettings fast_settings = settings_of(semi, static_cast<int>(threshold));
    fast_settings.dither = mode;
    Converter plain(plain_settings);
    Converter fast(fast_settings);
    Capture log;
    std::uint64_t pos = 0;
    for (;;) {
        const Expect e = model(d, n, pos, kind, threshold);
        if (e.too_big) return;
        log.clear();
        Monochrome a;
        Monochrome b;
        const RESULT ra = plain.next_bmp(plain_in, &a, log.get());
        FUZZ_CHECK(ra == e.code);
        FUZZ_CHECK(log.text() == e.message);
        const RESULT rb = fast.next_bmp(fast_in, &b);
        FUZZ_CHECK(rb == ra);
        if (ra != R_NOERR) return;
        FUZZ_CHECK(a.size == b.size && a.width == b.width && a.height == b.height);
        FUZZ_CHECK(a.white == b.white && a.white >= 0.0f && a.white <= 1.0f);
        const auto size = static_cast<std::size_t>(a.size);
        FUZZ_CHECK(size == e.data.size());
        FUZZ_CHECK(size == 0 || std::memcmp(a.data.get(), b.data.get(), size) == 0);
        check_unused_bits(a, kind);
        FUZZ_CHECK(plain_in.position() == e.end && fast_in.position() == e.end);
        bmp_free_mono(&a);
        bmp_free_mono(&b);
        if (plain_in.at_end()) return;
        pos = e.end;
    }
}

void run_budget(const std::uint8_t* d, std::size_t n, Kind kind, unsigned threshold,
                DitherMode mode, std::uint32_t h) {
    // Frames too large to be worth the time are left out here as in the other checks. The
    // run ends as the frame loop does: at the end of the input or with the first bad frame's
    // code (a frame of another size than the first is one), once every frame before it is in
    // the movie.
    RESULT stop = R_NOERR;
    std::size_t first = 0;  // the bytes of the first frame, and so of every frame of the movie
    for (std::uint64_t pos = 0, count = 0;; ++count) {
        const Expect e = model(d, n, pos, kind, threshold);
        if (e.too_big) return;
        if (e.code == R_NOERR && count == 0) first = e.data.size();
        if (e.code == R_NOERR && e.data.size() != first) {
            stop = R_MISMATCH_HEADER;
            break;
        }
        if (e.code != R_NOERR || e.at_end) {
            if (e.code != R_END_OF_INPUT) stop = e.code;
            break;
        }
        pos = e.end;
    }
    const bool semi = kind != Kind::kMono;
    ConvertSettings settings = settings_of(semi, static_cast<int>(threshold));
    settings.dither = mode;
    const std::size_t buffer = 1 + (h >> 1) % 61;
    // A run with a budget that anything fits gives the sizes the budget is picked between.
    const auto budget_run = [&](std::uint64_t budget, MemorySink* sink, FitFigures* figures) {
        io::File stream = fuzzutil::mem_file(d, n, (h & 1) != 0);
        FUZZ_CHECK(static_cast<bool>(stream));
        ByteReader in;
        FUZZ_CHECK(in.attach(stream.get(), buffer));
        FitFileSource source(&stream, &in, "fuzz");
        FUZZ_CHECK(source.prepare(nullptr) == R_NOERR);
        FitFileStore store;
        FitOptions options;
        options.output = "memory";
        MovieWriter writer(*sink, semi ? CONVERT_SEMI : CONVERT_PBMRAW, 25);
        const RESULT r = fit_run(source, store, settings, budget, &writer, options, figures);
        FUZZ_CHECK(writer.finish() == R_NOERR);
        return r;
    };
    FitFigures probe;
    {
        MemorySink sink;
        (void)budget_run(std::uint64_t{1} << 62, &sink, &probe);
    }
    if (!probe.measured || probe.frames == 0) return;
    FUZZ_CHECK(probe.smallest <= probe.natural);
    const std::uint64_t smallest = probe.smallest;
    const std::uint64_t natural = probe.natural;
    const std::uint64_t measured = probe.frames;
    // From a byte below the smallest movie to a byte above the movie without a budget.
    const std::uint64_t budget = smallest - 1 + (h >> 7) % (natural - smallest + 3);

    // The budget run itself, as the command line and the page run it, into memory.
    MemorySink sink;
    FitFigures fit;
    const RESULT r = budget_run(budget, &sink, &fit);
    const auto frames = static_cast<std::int32_t>(fit.frames);
    if (budget < smallest) {
        FUZZ_CHECK(r == R_OPTION_CONFLICT && fit.refused == FIT_REFUSED_SMALLEST);
        FUZZ_CHECK(frames == 0 && sink.size() == 0);
        return;
    }
    if (stop == R_NOERR)
        FUZZ_CHECK(r == R_NOERR || r == R_END_OF_INPUT);
    else
        FUZZ_CHECK(r == stop);
    FUZZ_CHECK(fit.frames == measured);
    FUZZ_CHECK(fit.bytes == sink.size());
    FUZZ_CHECK(sink.size() <= budget);
    // Every frame decodes, and the movie ends with the last. (The header keeps the low 16 bits
    // of the width and height only: the frame's size is the first frame's.)
    FUZZ_CHECK(sink.size() >= QRF_HEADER_SIZE);
    const QRFHeader header = qrf_header_unpack(
        std::span<const std::uint8_t, QRF_HEADER_SIZE>(sink.data(), QRF_HEADER_SIZE));
    FUZZ_CHECK(qrf_header_magic_ok(header));
    const std::size_t size = first;
    ByteReader codes(std::span<const std::uint8_t>(sink.data() + QRF_HEADER_SIZE,
                                                   sink.size() - QRF_HEADER_SIZE));
    std::vector<std::uint8_t> decoded(size);
    for (std::int32_t f = 0; f < frames; ++f)
        FUZZ_CHECK(qrf_decode(codes, decoded.data(), size, f > 0 ? decoded.data() : nullptr,
                              nullptr, nullptr) == R_NOERR);
    FUZZ_CHECK(codes.next() == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t h = fuzzutil::mix(data, size);
    // The memory reader with the default threshold; the stream reader (over a
    // stream in memory or over a descriptor) with a threshold and a buffer of
    // 1 to 61 bytes picked from the input (only the threshold's low 8 bits
    // count: values up to 511 check that too).
    const unsigned threshold = h % 512;
    const std::size_t buffer = 1 + (h >> 9) % 61;
    for (const Kind kind : {Kind::kMono, Kind::kSemi}) {
        {
            ByteReader in(std::span<const std::uint8_t>(data, size));
            run(data, size, kind, 160, in);
        }
        const io::File file = fuzzutil::mem_file(data, size, (h & 0x80000000u) != 0);
        if (file) {
            ByteReader in;
            FUZZ_CHECK(in.attach(file.get(), buffer));
            run(data, size, kind, threshold, in);
        }
        for (const DitherMode mode : {DITHER_ORDERED, DITHER_DIFFUSION})
            run_dithered(data, size, kind, threshold, mode);
        const DitherMode budget_modes[] = {DITHER_NONE, DITHER_ORDERED, DITHER_DIFFUSION};
        run_budget(data, size, kind, threshold, budget_modes[(h >> 3) % 3], h);
    }
    return 0;
}
