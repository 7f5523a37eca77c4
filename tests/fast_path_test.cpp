// The fast paths held against the plain ones: every row kernel against the
// plain loop, whole conversions with each kernel, the decoder on every kind
// of reader against the plain model of the format, the reader on a pipe, and
// the frame writer's direct path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bmpgen.h"
#include "convert/rows.h"
#include "kit/convert_one.h"
#include "kit/model.h"
#include "reviruv/codec.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;

const BmpRowKernel kKernels[] = {BMP_ROW_PLAIN, BMP_ROW_SSE2, BMP_ROW_AVX2};

using testkit::hex;

using testutil::Capture;

// A row of `width` pixels: random bytes, or (near) pixels whose b + g + r
// lies within 2 of `limit`, where a wrong compare or a lost carry shows.
Bytes random_row(std::mt19937& rng, std::size_t width, unsigned limit, bool near) {
    Bytes row(3 * width);
    auto between = [&](int lo, int hi) {
        return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    for (std::size_t x = 0; x < width; ++x) {
        if (!near || limit > 767) {
            for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<std::uint8_t>(rng());
            continue;
        }
        const int sum = std::clamp(static_cast<int>(limit) + between(-2, 2), 0, 765);
        const int b = between(std::max(0, sum - 510), std::min(255, sum));
        const int g = between(std::max(0, sum - b - 255), std::min(255, sum - b));
        row[3 * x] = static_cast<std::uint8_t>(b);
        row[3 * x + 1] = static_cast<std::uint8_t>(g);
        row[3 * x + 2] = static_cast<std::uint8_t>(sum - b - g);
    }
    return row;
}

// ---------------------------------------------------------------------------
// Row kernels.

TEST(RowKernel, PlainAndSse2AvailableWhereBuilt) {
    EXPECT_TRUE(bmp_row_kernel_available(BMP_ROW_PLAIN));
#if defined(__x86_64__)
    EXPECT_TRUE(bmp_row_kernel_available(BMP_ROW_SSE2)) << "SSE2 is part of every x86-64";
    EXPECT_NE(bmp_row_kernel(), BMP_ROW_PLAIN) << "an x86-64 build converts with a vector kernel";
#endif
    EXPECT_TRUE(bmp_row_kernel_available(bmp_row_kernel()));
}

// The kernel a converter takes once for all of its rows is the one it asks
// for: each kernel this processor runs is a function of its own, and one it
// does not run is the plain loop (a wrong choice would give the same bytes,
// only slower).
TEST(RowKernel, OrderedRowFunctionIsTheKernelAskedFor) {
    std::set<BmpOrderedRow> seen;
    for (BmpRowKernel k : kKernels) {
        SCOPED_TRACE(std::string(bmp_row_kernel_name(k)));
        if (!bmp_row_kernel_available(k)) {
            EXPECT_EQ(bmp_ordered_row_function(k), bmp_ordered_row_function(BMP_ROW_PLAIN));
            continue;
        }
        EXPECT_TRUE(seen.insert(bmp_ordered_row_function(k)).second);
    }
}

// Worked example: 16 pixels, bright where the pattern says, at threshold 160.
// 0xA5 = 1010 0101 and 0x3C = 0011 1100, leftmost pixel in the top bit.
TEST(RowKernel, WorkedExampleBitOrder) {
    const char* pattern = "#.#..#.#..####..";
    Bytes row;
    for (const char* p = pattern; *p; ++p) {
        const std::uint8_t v = *p == '#' ? 161 : 160;  // 161 is bright, 160 is not
        row.insert(row.end(), {v, v, v});
    }
    for (BmpRowKernel k : kKernels) {
        if (!bmp_row_kernel_available(k)) continue;
        SCOPED_TRACE(std::string(bmp_row_kernel_name(k)));
        Bytes out(2, 0xEE);
        EXPECT_EQ(bmp_mono_row(k, row.data(), 16, 3 * 160 + 2, out.data()), 8u);
        EXPECT_EQ(hex(out), "A5 3C");
    }
}

// Every kernel gives the plain loop's bytes and count, for widths around
// each step size (8, 16, 32 pixels), long rows, every threshold, limits past
// the largest sum, and rows that start at any alignment. The rows sit at the
// very end of their buffers and the output is exactly ceil(width / 8) bytes,
// so that a read past the row or a write past the output shows under the
// address sanitizer.
TEST(RowKernel, MatchesPlainLoop) {
    std::mt19937 rng(12345);
    std::vector<std::size_t> widths;
    for (std::size_t w = 0; w <= 100; ++w) widths.push_back(w);
    for (std::size_t w : {127, 128, 129, 255, 256, 257, 640, 1023, 1920, 4099, 65536 + 37})
        widths.push_back(w);
    std::vector<unsigned> limits;
    for (unsigned t = 0; t < 256; t += 17) limits.push_back(3 * t + 2);
    for (unsigned l : {0u, 1u, 2u, 3u, 482u, 764u, 765u, 766u, 767u, 1000u, 65535u, 70000u})
        limits.push_back(l);

    std::size_t rows = 0;
    for (std::size_t width : widths) {
        for (unsigned limit : limits) {
            for (bool near : {false, true}) {
                if (width > 4096 && (limit % 3 != 2 || limit > 300))
                    continue;  // a few long rows suffice
                const std::size_t align = rng() % 16;
                const Bytes row = random_row(rng, width, limit, near);
                Bytes buffer(align + row.size());
                std::copy(row.begin(), row.end(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(align));
                Bytes expected((width + 7) / 8);
                const std::uint64_t count = bmp_mono_row(BMP_ROW_PLAIN, buffer.data() + align,
                                                         width, limit, expected.data());
                for (BmpRowKernel k : kKernels) {
                    if (k == BMP_ROW_PLAIN || !bmp_row_kernel_available(k)) continue;
                    Bytes out((width + 7) / 8, 0xEE);
                    const std::uint64_t n =
                        bmp_mono_row(k, buffer.data() + align, width, limit, out.data());
                    if (n != count || out != expected) {
                        ADD_FAILURE()
                            << std::string(bmp_row_kernel_name(k)) << ": width " << width
                            << ", limit " << limit << (near ? ", near the limit" : ", random")
                            << ", alignment " << align << ": count " << n << " vs " << count << "; "
                            << testutil::first_difference(
                                   std::string_view(reinterpret_cast<const char*>(out.data()),
                                                    out.size()),
                                   std::string_view(reinterpret_cast<const char*>(expected.data()),
                                                    expected.size()));
                        return;
                    }
                }
                ++rows;
            }
        }
    }
    EXPECT_GT(rows, 5000u);
}

// Grey rows made 24-bit: every kernel writes each grey byte three times, and
// not a byte past the row.
TEST(RowKernel, GreyRowsMatchThePlainLoop) {
    std::mt19937 rng(7);
    for (std::size_t width : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 640, 1921}) {
        Bytes grey(width);
        for (auto& g : grey) g = static_cast<std::uint8_t>(rng());
        Bytes expected(3 * width + 16, 0xEE);
        for (std::size_t x = 0; x < width; ++x)
            expected[3 * x] = expected[3 * x + 1] = expected[3 * x + 2] = grey[x];
        for (BmpRowKernel k : kKernels) {
            if (!bmp_row_kernel_available(k)) continue;
            Bytes out(3 * width + 16, 0xEE);
            bmp_grey_row(k, grey.data(), width, out.data());
            EXPECT_EQ(out, expected) << bmp_row_kernel_name(k) << ", width " << width;
        }
    }
}

// The plain loop itself against the definition, pixel by pixel: (b + g + r) / 3
// compared with the threshold, the first pixel in the top bit.
TEST(RowKernel, PlainLoopIsTheDefinition) {
    std::mt19937 rng(777);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t width = rng() % 70;
        const unsigned threshold = rng() % 256;
        const Bytes row = random_row(rng, width, 3 * threshold + 2, trial % 2 == 0);
        Bytes out((width + 7) / 8);
        const std::uint64_t count =
            bmp_mono_row(BMP_ROW_PLAIN, row.data(), width, 3 * threshold + 2, out.data());
        Bytes expected((width + 7) / 8, 0);
        std::uint64_t bright = 0;
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned lum = (unsigned{row[3 * x]} + row[3 * x + 1] + row[3 * x + 2]) / 3;
            if (lum > threshold) {
                expected[x / 8] = static_cast<std::uint8_t>(expected[x / 8] | (0x80 >> (x % 8)));
                ++bright;
            }
        }
        ASSERT_EQ(hex(out), hex(expected)) << "width " << width << ", threshold " << threshold;
        ASSERT_EQ(count, bright);
    }
}

// ---------------------------------------------------------------------------
// Whole conversions with each kernel.

struct Frame {
    RESULT result;
    Bytes data;
    float white;
    bool at_end;
    std::uint64_t position;
};

// Converts every frame of `stream` with `kernel`, read from memory or through
// a file with a buffer of `cap` bytes (0: memory).
std::vector<Frame> convert_all(const Bytes& stream, bool semi, int threshold, std::size_t cap,
                               BmpRowKernel kernel) {
    ByteReader in;
    io::File f;
    if (cap == 0) {
        in.attach(std::span<const std::uint8_t>(stream));
    } else {
        f = testutil::temp_with(stream);
        EXPECT_TRUE(f);
        EXPECT_TRUE(in.attach(f.get(), cap));
    }
    std::vector<Frame> frames;
    for (;;) {
        Monochrome m;
        const RESULT r = convert_one(in, &m, settings_of(semi, threshold, kernel));
        Frame fr{r, {}, m.white, in.at_end(), in.position()};
        if (r == R_NOERR) fr.data.assign(m.data.get(), m.data.get() + m.size);
        bmp_free_mono(&m);
        frames.push_back(fr);
        if (r != R_NOERR || in.at_end() || frames.size() > 50) break;
    }
    return frames;
}

void expect_same(const std::vector<Frame>& got, const std::vector<Frame>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].result, want[i].result);
        EXPECT_EQ(hex(got[i].data), hex(want[i].data));
        EXPECT_EQ(got[i].white, want[i].white);
        EXPECT_EQ(got[i].at_end, want[i].at_end);
        EXPECT_EQ(got[i].position, want[i].position);
    }
}

// Streams of odd sizes (bottom-up and top-down, a gap, surplus data, a
// stream cut inside its last frame), each converted with every kernel and
// through readers whose buffers cut rows apart (so that rows go through the
// chunked path), against the plain loop reading from memory.
TEST(Conversion, EveryKernelAndBufferGivesThePlainFrames) {
    struct Case {
        std::int32_t width, height;
        bmpgen::BmpOptions options;
        std::size_t cut;  // bytes dropped from the end of the stream
    };
    const Case cases[] = {
        {1, 1, {}, 0},
        {7, 3, {}, 0},
        {33, 5, {}, 0},
        {64, 48, {}, 0},
        {65, 49, {}, 0},
        {63, 47, {.top_down = true}, 0},
        {100, 9, {.gap = 70}, 0},
        {31, 4, {.extra_data = 13}, 0},
        {129, 6, {}, 200},
        {48, 30, {.top_down = true}, 1000},
    };
    for (const Case& c : cases) {
        bmpgen::MovieGenerator gen(c.width, c.height, 99);
        Bytes stream;
        for (int i = 0; i < 3; ++i) {
            const Bytes bmp = bmpgen::encode_bmp(gen.next(), c.options);
            stream.insert(stream.end(), bmp.begin(), bmp.end());
        }
        stream.resize(stream.size() - std::min(stream.size(), c.cut));
        for (bool semi : {false, true}) {
            for (int threshold : {0, 100, 160, 255, 300}) {
                const std::vector<Frame> want =
                    convert_all(stream, semi, threshold, 0, BMP_ROW_PLAIN);
                for (BmpRowKernel k : kKernels) {
                    if (!bmp_row_kernel_available(k)) continue;
                    for (std::size_t cap :
                         {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
                        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                                     (semi ? " semi" : " mono") + ", threshold " +
                                     std::to_string(threshold) + ", " +
                                     std::string(bmp_row_kernel_name(k)) + ", buffer " +
                                     std::to_string(cap));
                        expect_same(convert_all(stream, semi, threshold, cap, k), want);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The reader's window and its reading from a pipe.

TEST(ByteReaderWindow, GivesEveryByteInHand) {
    Bytes bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);

    ByteReader mem{std::span<const std::uint8_t>(bytes)};
    const std::uint8_t* p = nullptr;
    EXPECT_EQ(mem.window(3, &p), 100u) << "memory: everything is in hand";
    mem.consume(98);
    EXPECT_EQ(mem.window(3, &p), 2u) << "fewer than asked only at the end";
    EXPECT_EQ(p[0], 98);
    EXPECT_FALSE(mem.at_end()) << "a window never sets the end indicator";

    const io::File f = testutil::temp_with(bytes);
    ASSERT_TRUE(f);
    ByteReader file;
    ASSERT_TRUE(file.attach(f.get(), 16));
    EXPECT_EQ(file.window(1, &p), 16u) << "a refill brings a buffer's worth";
    file.consume(14);
    EXPECT_EQ(file.window(3, &p), 16u) << "2 kept, 14 read behind them";
    EXPECT_EQ(p[0], 14);
    EXPECT_EQ(p[15], 29);
    file.consume(16);
    EXPECT_EQ(file.position(), 30u);
    EXPECT_EQ(file.window(100, &p), 16u) << "more than the buffer: what the buffer holds";
}

// A reader over a pipe into which `bytes` are written by a writer that keeps
// the pipe open until the test has taken what it wanted (signal()) or 10 s
// have passed, and then closes it.
class LivePipe {
  public:
    explicit LivePipe(const Bytes& bytes) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        stream_ = io::File(::fdopen(fds[0], "rb"));
        if (!stream_) ::close(fds[0]);
        writer_ = std::thread([this, fd = fds[1], bytes] {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            std::unique_lock lock(mu_);
            // Had the reader waited for more bytes, only closing would free it.
            timed_out_ = !cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
            lock.unlock();
            ::close(fd);
        });
    }
    ~LivePipe() {
        signal();
        if (writer_.joinable()) writer_.join();
    }
    LivePipe(const LivePipe&) = delete;
    LivePipe& operator=(const LivePipe&) = delete;

    std::FILE* stream() const { return stream_.get(); }
    // The test has what it wanted; true when that came while the writer still
    // held the pipe open. Then the writer closes it.
    bool signal() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_one();
        if (writer_.joinable()) writer_.join();
        return !timed_out_;
    }

  private:
    io::File stream_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool timed_out_ = false;
    std::thread writer_;
};

// A frame written into a pipe whose writer stays open is converted as soon
// as it is there: the reader does not wait for a buffer's worth or for the
// end of the input, so a live pipeline hands each frame on as it comes.
TEST(ByteReaderPipe, FrameIsConvertedBeforeTheWriterCloses) {
    LivePipe pipe(bmpgen::encode_bmp(bmpgen::from_ascii({"#..#####", "........", "########"})));
    ASSERT_NE(pipe.stream(), nullptr);
    ByteReader in;
    ASSERT_TRUE(in.attach(pipe.stream()));
    Monochrome m;
    EXPECT_EQ(convert_one(in, &m, settings_of(false)), R_NOERR);
    EXPECT_TRUE(pipe.signal()) << "the frame waited for the writer to close the pipe";
    ASSERT_EQ(m.size, 3);
    EXPECT_EQ(hex(Bytes(m.data.get(), m.data.get() + m.size)), "9F 00 FF");
    bmp_free_mono(&m);
    EXPECT_EQ(convert_one(in, &m, settings_of(false)), R_END_OF_INPUT)
        << "then the writer closed: the clean end";
    EXPECT_FALSE(in.failed());
}

// The same for the decoder: a frame whose codes are all in the pipe is
// decoded before the writer closes it, also when its last code (55 FF) is
// shorter than the longest code, so that nothing waits for look-ahead.
TEST(ByteReaderPipe, FrameIsDecodedBeforeTheWriterCloses) {
    LivePipe pipe({0x41, 0x55, 0x04, 0x42, 0x43, 0x55, 0xFF});  // A, BBBB, C
    ASSERT_NE(pipe.stream(), nullptr);
    ByteReader in;
    ASSERT_TRUE(in.attach(pipe.stream()));
    Bytes frame(6, 0);
    EXPECT_EQ(qrf_decode(in, frame.data(), frame.size(), nullptr, nullptr, nullptr), R_NOERR);
    EXPECT_TRUE(pipe.signal()) << "the frame waited for the writer to close the pipe";
    EXPECT_EQ(hex(frame), "41 42 42 42 42 43");
    EXPECT_EQ(qrf_decode(in, frame.data(), frame.size(), frame.data(), nullptr, nullptr),
              R_END_OF_INPUT)
        << "then the writer closed: the clean end";
}

// ---------------------------------------------------------------------------
// The decoder against the plain model of the format (kit/model.h), on readers
// over memory, which hold everything, and over files with buffers of 4 bytes
// (the smallest a reader has: no more than one whole code), 5 and 64 bytes,
// where codes straddle every refill.

struct Decoded {
    std::vector<RESULT> results;
    Bytes frames;  // the frame buffer after each frame
    std::string log, debug;
    std::uint64_t position;
    bool at_end;
};

Decoded decode_all(const Bytes& movie, std::size_t size, bool in_place, bool first_has_prev,
                   std::size_t cap, bool debug_on) {
    ByteReader in;
    io::File f;
    if (cap == 0) {
        in.attach(std::span<const std::uint8_t>(movie));
    } else {
        f = testutil::temp_with(movie);
        EXPECT_TRUE(in.attach(f.get(), cap));
    }
    Capture log, debug;
    Decoded d;
    Bytes cur(size, 0xA7);
    Bytes prev(size);
    for (std::size_t i = 0; i < size; ++i) prev[i] = static_cast<std::uint8_t>(i * 31 + 5);
    for (int frame = 0; frame < 100; ++frame) {
        const bool has_prev = frame > 0 || first_has_prev;
        if (in_place && frame == 0) cur = prev;
        const std::uint8_t* p = has_prev ? (in_place ? cur.data() : prev.data()) : nullptr;
        const RESULT r =
            qrf_decode(in, cur.data(), size, p, log.get(), debug_on ? debug.get() : nullptr);
        d.results.push_back(r);
        d.frames.insert(d.frames.end(), cur.begin(), cur.end());
        if (r != R_NOERR) break;
        if (!in_place) prev = cur;
    }
    d.log = log.text();
    d.debug = debug.text();
    d.position = in.position();
    d.at_end = in.at_end();
    return d;
}

// The same run of frames through the model decoder.
Decoded model_decode_all(const Bytes& movie, std::size_t size, bool in_place, bool first_has_prev,
                         bool debug_on) {
    Decoded d;
    Bytes cur(size, 0xA7);
    Bytes prev(size);
    for (std::size_t i = 0; i < size; ++i) prev[i] = static_cast<std::uint8_t>(i * 31 + 5);
    std::size_t at = 0;
    for (int frame = 0; frame < 100; ++frame) {
        const bool has_prev = frame > 0 || first_has_prev;
        if (in_place && frame == 0) cur = prev;
        const std::uint8_t* p = has_prev ? (in_place ? cur.data() : prev.data()) : nullptr;
        const testkit::ModelDecoded m = testkit::model_decode(movie, at, cur.data(), size, p);
        at = m.end;
        d.results.push_back(m.code);
        d.log += m.log;
        if (debug_on) d.debug += m.debug;
        d.frames.insert(d.frames.end(), cur.begin(), cur.end());
        if (m.code != R_NOERR) break;
        if (!in_place) prev = cur;
    }
    d.position = at;
    // A request met the end of the input when the input ran out.
    d.at_end = d.results.back() == R_END_OF_INPUT || d.results.back() == R_QRF_EOF;
    return d;
}

// Random code streams: literal stretches, copies (some too long for the
// frame), runs of every count and byte (0x55 included), escaped escapes, end
// codes early, late and on time, and cuts anywhere, inside codes too.
Bytes random_codes(std::mt19937& rng, std::size_t size) {
    Bytes out;
    const int frames = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < frames; ++f) {
        std::size_t pos = 0;
        const bool sloppy = rng() % 4 == 0;  // codes that need not fit the frame
        for (int codes = 0; codes < 400 && (pos < size || sloppy); ++codes) {
            const unsigned kind = rng() % 10;
            if (kind < 4) {
                const std::size_t n = 1 + rng() % (rng() % 3 == 0 ? 40 : 3);
                for (std::size_t i = 0; i < n && (sloppy || pos < size); ++i, ++pos) {
                    std::uint8_t b = static_cast<std::uint8_t>(rng());
                    if (b == QRF_ESCAPE) b = 0x56;
                    out.push_back(b);
                }
            } else if (kind < 6) {
                const std::size_t room = size - std::min(size, pos);
                std::size_t len = rng() % 1024;
                if (!sloppy) len = std::min<std::size_t>(len % (room + 1), 1023);
                out.insert(out.end(), {QRF_ESCAPE, static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len & 0xFF)});
                pos += len;
            } else if (kind < 9) {
                const std::size_t room = size - std::min(size, pos);
                std::size_t count = 4 + rng() % 250;
                if (!sloppy && count > room) {
                    if (room < 4) continue;
                    count = 4 + rng() % (std::min<std::size_t>(room, 253) - 3);
                }
                const std::uint8_t byte =
                    rng() % 5 == 0 ? QRF_ESCAPE : static_cast<std::uint8_t>(rng());
                out.insert(out.end(), {QRF_ESCAPE, static_cast<std::uint8_t>(count), byte});
                pos += count;
            } else {
                out.insert(out.end(), {QRF_ESCAPE, QRF_ESCAPED_ESCAPE});
                ++pos;
            }
            if (sloppy && rng() % 50 == 0) break;
        }
        out.insert(out.end(), {QRF_ESCAPE, QRF_END_OF_FRAME});
    }
    if (rng() % 3 == 0) out.resize(rng() % (out.size() + 1));  // cut anywhere
    return out;
}

TEST(DecoderPaths, EveryBufferMatchesTheModel) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 1500; ++trial) {
        const std::size_t size = trial % 10 == 0 ? rng() % 8 : rng() % 3000;
        const Bytes movie = random_codes(rng, size);
        const bool in_place = rng() % 2 == 0;
        const bool first_has_prev = rng() % 3 != 0;
        const bool debug_on = rng() % 4 == 0;
        const Decoded model = model_decode_all(movie, size, in_place, first_has_prev, debug_on);
        for (std::size_t cap : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{64}}) {
            const Decoded got = decode_all(movie, size, in_place, first_has_prev, cap, debug_on);
            const bool same = got.results == model.results && got.frames == model.frames &&
                              got.log == model.log && got.debug == model.debug &&
                              got.position == model.position && got.at_end == model.at_end;
            if (!same) {
                ADD_FAILURE() << "trial " << trial << ", frame size " << size << ", buffer " << cap
                              << (in_place ? ", in place" : ", separate previous frame")
                              << "\nlog (decoder): " << got.log << "\nlog (model): " << model.log
                              << "\nresults " << got.results.size() << " vs "
                              << model.results.size() << ", position " << got.position << " vs "
                              << model.position << ", at end " << got.at_end << " vs "
                              << model.at_end << "\ncodes: " << hex(movie);
                return;
            }
        }
    }
}

// Encoder output decoded through every kind of reader gives the frames back,
// on the movie generator's frames (runs, copies and noise together).
TEST(DecoderPaths, GeneratedMovieRoundTrip) {
    bmpgen::MovieGenerator gen(203, 37, 5);
    std::vector<Bytes> frames;
    Bytes movie;
    for (int i = 0; i < 12; ++i) {
        const Bytes bmp = bmpgen::encode_bmp(gen.next());
        ByteReader in{std::span<const std::uint8_t>(bmp)};
        Monochrome m;
        ASSERT_EQ(convert_one(in, &m, settings_of(false, 120)), R_NOERR);
        frames.emplace_back(m.data.get(), m.data.get() + m.size);
        bmp_free_mono(&m);
        Bytes dst(static_cast<std::size_t>(qrf_compress_bound(frames.back().size())));
        const std::size_t n =
            qrf_encode(frames.back(), i == 0 ? nullptr : frames[frames.size() - 2].data(),
                       frames.back().size(), dst.data(), nullptr);
        movie.insert(movie.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Bytes all;
    for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{300}}) {
        SCOPED_TRACE("buffer " + std::to_string(cap));
        const Decoded d = decode_all(movie, frames[0].size(), true, false, cap, false);
        ASSERT_EQ(d.results.size(), frames.size() + 1);
        EXPECT_EQ(d.results.back(), R_END_OF_INPUT);
        ASSERT_GE(d.frames.size(), all.size());
        EXPECT_TRUE(std::equal(all.begin(), all.end(), d.frames.begin()));
        EXPECT_EQ(d.position, movie.size());
    }
}

// ---------------------------------------------------------------------------
// The frame writer: large frames go straight to the descriptor when the
// stream holds nothing unwritten, small ones and those behind buffered bytes
// through the stream; the file's bytes stay in order either way.

TEST(FrameWriter, DirectAndBufferedWritesKeepTheirOrder) {
    const io::File file = io::File::temporary();
    ASSERT_TRUE(file);
    std::FILE* out = file.get();
    Bytes big(100000), small(300);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 3 + 1);
    const Monochrome mbig = bmp_mono_of_bytes(BITMAP_PBM, 800, 1000, big);
    const Monochrome msmall = bmp_mono_of_bytes(BITMAP_PBM, 80, 30, small);
    Bytes expected;
    auto add = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    EXPECT_EQ(write_raw(out, &mbig), R_NOERR);  // nothing buffered: direct
    add(big);
    EXPECT_EQ(write_raw(out, &msmall), R_NOERR);  // buffered
    add(small);
    EXPECT_EQ(write_raw(out, &mbig), R_NOERR);  // behind buffered bytes: through the stream
    add(big);
    EXPECT_EQ(write_pbm(out, &mbig), R_NOERR);  // header buffered, frame behind it
    const std::string head = "P4\n800 1000\n";
    expected.insert(expected.end(), head.begin(), head.end());
    add(big);
    std::fflush(out);
    EXPECT_EQ(write_raw(out, &mbig), R_NOERR);  // flushed: direct again
    add(big);
    ASSERT_EQ(std::fflush(out), 0);
    std::rewind(out);
    Bytes got(expected.size() + 10);
    got.resize(std::fread(got.data(), 1, got.size(), out));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(FrameWriter, RefusedLargeFrameIsWriteLess) {
    const io::File full = io::File::open("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    Bytes big(70000, 1);
    const Monochrome m = bmp_mono_of_bytes(BITMAP_PBM, 560, 1000, big);
    EXPECT_EQ(write_raw(full.get(), &m), R_BMP_WRITE_LESS);
    EXPECT_EQ(write_pbm(full.get(), &m), R_BMP_WRITE_LESS);
}

}  // namespace
