// Fault sweeps and stream cases.
//
// Sweeps: a valid stream of BMP frames and a valid movie cut at every byte
// offset, and the movie (and a BMP header) damaged one byte at a time. The
// sweeps over every offset go through the core in-process, driven the way the
// frame loop drives it; a representative subset of the same cuts and damages
// goes through the built reviruv, whose exit status, output and whole
// standard error stream are checked. Every run must end with a documented
// code and its message, and the frames before the damage must come out as
// they do from the undamaged input.
//
// Streams: input from a pipe that delivers one byte at a time, output to a
// pipe, to a file and to a device that refuses every write, input and output
// on one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bmp/bmp.h"
#include "bmpgen.h"
#include "fixtures.h"
#include "io/le.h"
#include "kit/convert_one.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using testutil::RunOptions;
using testutil::RunResult;
using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------
// In-process helpers.

using testkit::bytes_of;
using testkit::Capture;
using testkit::progress;

// What the frame loop of a run without compression gets from a stream:
// the frames converted until the reader meets the end of the input or a
// read fails, the code that ended the loop (R_NOERR when the reader's end
// indicator did), and the log.
struct Converted {
    std::vector<std::string> frames;
    RESULT end = R_NOERR;
    std::string log;
};

Converted convert_all(ByteReader& in, bool semi) {
    Converted c;
    Capture log;
    while (!in.at_end()) {
        Monochrome m;
        const RESULT r = convert_one(in, &m, settings_of(semi), log.get());
        if (r != R_NOERR) {
            c.end = r;
            break;
        }
        c.frames.emplace_back(reinterpret_cast<const char*>(m.data.get()),
                              static_cast<std::size_t>(m.size));
        bmp_free_mono(&m);
    }
    c.log = log.text();
    return c;
}

Converted convert_bytes(std::string_view bytes, bool semi) {
    ByteReader in(bytes_of(bytes));
    return convert_all(in, semi);
}

// What a decompression run gets from a movie: frames decoded by the movie
// reader until the end of the input or a failure, the code that ended the
// loop, and the log.
struct Decoded {
    std::vector<std::string> frames;
    RESULT end = R_NOERR;
    std::string log;
};

Decoded decode_movie(std::string_view movie, std::size_t size) {
    Decoded d;
    Capture log;
    ByteReader in(bytes_of(movie));
    MovieReader reader(in, log.get());
    d.end = reader.open();
    if (d.end == R_NOERR) d.end = reader.start();
    EXPECT_EQ(static_cast<std::size_t>(reader.frame().size), size);
    while (d.end == R_NOERR && !in.at_end()) {
        const RESULT r = reader.next();
        if (r != R_NOERR) {
            d.end = r;
            break;
        }
        const Monochrome& f = reader.frame();
        d.frames.emplace_back(reinterpret_cast<const char*>(f.data.get()), size);
    }
    d.log = log.text();
    return d;
}

std::string joined(const std::vector<std::string>& frames, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < frames.size(); ++i) out += frames[i];
    return out;
}

using fixtures::bmp;

bmpgen::Image generated(int width, int height, std::uint64_t seed) {
    return bmpgen::MovieGenerator(width, height, seed).next();
}

// ---------------------------------------------------------------------------
// The BMP stream: five small frames in every layout the reader takes.

struct BmpStream {
    std::vector<std::string> parts;   // one BMP file each
    std::vector<std::size_t> starts;  // offset of each in the stream, then the stream's size
    std::string bytes;
};

BmpStream bmp_stream() {
    BmpStream s;
    bmpgen::BmpOptions top_down;
    top_down.top_down = true;
    bmpgen::BmpOptions gap;  // a 124-byte info header: 70 bytes before the pixels
    gap.gap = 70;
    bmpgen::BmpOptions zero_size;
    zero_size.zero_size = true;
    bmpgen::BmpOptions surplus;
    surplus.extra_data = 7;
    s.parts = {
        bmp(generated(13, 5, 1)),           // rows of 39 pixel bytes and 1 padding byte
        bmp(generated(9, 3, 2), top_down),  // top row first; 9 pixels spill into a second byte
        bmp(generated(6, 5, 3), gap),
        bmp(generated(10, 4, 4), zero_size),  // the length comes from the dimensions
        bmp(generated(3, 2, 5), surplus),     // 7 bytes after the pixels, read with the frame
    };
    for (const std::string& p : s.parts) {
        s.starts.push_back(s.bytes.size());
        s.bytes += p;
    }
    s.starts.push_back(s.bytes.size());
    return s;
}

// What the frame loop makes of the stream cut after `k` bytes: the frames
// wholly before the cut as they are; the frame the cut falls in converted as
// if its missing bytes were 0, when its header is whole (the loop then stops
// on the reader's end indicator); no frame for a cut inside a header or at a
// frame boundary (the reader's end-of-input signal).
Converted expected_cut(const BmpStream& s, const Converted& whole, std::size_t k, bool semi) {
    Converted e;
    std::size_t i = 0;
    while (i + 1 < s.starts.size() && s.starts[i + 1] <= k) ++i;
    e.frames.assign(whole.frames.begin(), whole.frames.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < s.parts.size() && k - s.starts[i] >= BMP_HEADER_SIZE) {
        std::string zero_filled = s.parts[i];
        std::fill(zero_filled.begin() + static_cast<std::ptrdiff_t>(k - s.starts[i]),
                  zero_filled.end(), '\0');
        const Converted one = convert_bytes(zero_filled, semi);
        if (!one.frames.empty()) e.frames.push_back(one.frames[0]);
        e.end = R_NOERR;
    } else {
        e.end = R_END_OF_INPUT;
    }
    return e;
}

// Where the cut after `k` bytes falls: in frame `index` (the count of frames
// wholly before it; the number of parts when k is the stream's end), `into`
// bytes into it.
struct Cut {
    std::size_t index = 0;
    std::size_t into = 0;
};
Cut cut_at(const BmpStream& s, std::size_t k) {
    Cut c;
    while (c.index + 1 < s.starts.size() && s.starts[c.index + 1] <= k) ++c.index;
    c.into = k - s.starts[c.index];
    return c;
}

// The reader's message for the stream cut after `k` bytes: a warning for 1 to
// 53 bytes where a header would begin, else none.
std::string reader_log(const BmpStream& s, std::size_t k) {
    const Cut c = cut_at(s, k);
    if (c.index == s.parts.size() || c.into == 0 || c.into >= BMP_HEADER_SIZE) return "";
    return "Warning: " + std::to_string(c.into) + " bytes at the end of the input are no frame\n";
}

// The run's warning for a frame that the cut after `k` bytes leaves with
// fewer pixel bytes than it needs; empty when there is none.
std::string cut_warning(const BmpStream& s, std::size_t k) {
    const Cut c = cut_at(s, k);
    if (c.index == s.parts.size() || c.into < BMP_HEADER_SIZE) return "";
    const auto* h = reinterpret_cast<const std::uint8_t*>(s.parts[c.index].data());
    const std::uint64_t width = get_le32(h + 18);
    const auto height = static_cast<std::int32_t>(get_le32(h + 22));
    const std::uint64_t rows =
        static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
    const std::uint64_t rwidth = 3 * width + width % 4;
    const std::uint64_t needed = (rows - 1) * rwidth + 3 * width;
    const std::uint64_t pixels = std::max<std::uint64_t>(BMP_HEADER_SIZE, get_le32(h + 10));
    const std::uint64_t held = c.into > pixels ? c.into - pixels : 0;
    if (held >= needed) return "";
    return "Warning: input ends inside frame " + std::to_string(c.index + 1) + ": " +
           std::to_string(held) + " of " + std::to_string(needed) + " pixel bytes read\n";
}

TEST(BmpSweep, StreamCutAtEveryOffset) {
    const BmpStream s = bmp_stream();
    for (const bool semi : {false, true}) {
        SCOPED_TRACE(semi ? "semi-graphic" : "monochrome");
        const Converted whole = convert_bytes(s.bytes, semi);
        ASSERT_EQ(whole.frames.size(), 5u);
        ASSERT_EQ(whole.end, R_END_OF_INPUT);
        for (std::size_t k = 0; k <= s.bytes.size(); ++k) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
            const Converted cut = convert_bytes(std::string_view(s.bytes).substr(0, k), semi);
            const Converted e = expected_cut(s, whole, k, semi);
            ASSERT_EQ(cut.frames.size(), e.frames.size());
            for (std::size_t f = 0; f < e.frames.size(); ++f)
                ASSERT_EQ(cut.frames[f], e.frames[f])
                    << "frame " << f << ": "
                    << testutil::first_difference(cut.frames[f], e.frames[f]);
            ASSERT_EQ(cut.end, e.end);
            ASSERT_EQ(cut.log, reader_log(s, k));
        }
    }
}

// Every byte of the second frame's header set to three other values: the
// first frame comes out unchanged, and the run ends with a reader code and
// exactly its message, or reads on.
TEST(BmpSweep, SecondHeaderDamagedByteByByte) {
    const BmpStream s = bmp_stream();
    const Converted whole = convert_bytes(s.bytes, false);
    const std::regex messages[] = {
        std::regex("Error: not a bmp file:\\[..\\]\n"),
        std::regex("Error: bitmap dimensions -?[0-9]+x-?[0-9]+\n"),
        std::regex("Error: bitmap data size=[0-9]+, needed=[0-9]+\n"),
    };
    for (std::size_t at = s.starts[1]; at < s.starts[1] + BMP_HEADER_SIZE; ++at) {
        const auto original = static_cast<std::uint8_t>(s.bytes[at]);
        for (const std::uint8_t value :
             {static_cast<std::uint8_t>(original ^ 0xFF), std::uint8_t{0x00}, std::uint8_t{0x80}}) {
            if (value == original) continue;
            SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
            std::string damaged = s.bytes;
            damaged[at] = static_cast<char>(value);
            const Converted c = convert_bytes(damaged, false);
            ASSERT_GE(c.frames.size(), 1u);
            EXPECT_EQ(c.frames[0], whole.frames[0]);
            switch (static_cast<int>(c.end)) {
                case R_NOERR:
                    EXPECT_EQ(c.log, "");
                    break;
                case R_END_OF_INPUT:  // a frame that reads on past the stream
                    EXPECT_TRUE(
                        c.log == "" ||
                        std::regex_match(c.log, std::regex("Warning: [0-9]+ bytes at the end "
                                                           "of the input are no frame\n")))
                        << c.log;
                    break;
                case R_BMP_NOTBITMAP:
                    EXPECT_TRUE(std::regex_match(c.log, messages[0]) ||
                                std::regex_match(c.log, messages[1]) ||
                                std::regex_match(c.log, messages[2]))
                        << c.log;
                    break;
                case R_BMP_COLORDEPTH:
                    EXPECT_TRUE(std::regex_match(c.log, std::regex("Error: color depth=[0-9]+\n")))
                        << c.log;
                    break;
                default:
                    ADD_FAILURE() << "result " << c.end << ", log: " << c.log;
            }
        }
    }
}

// Rows longer than the reader's buffer go through the conversion a stretch
// at a time: the same frames as from memory, whole or cut inside a row, from
// a stream in memory (read through the library) and from a file (whose
// descriptor the reader reads itself).
TEST(BmpSweep, RowsLongerThanTheReadBuffer) {
    const std::string whole = bmp(generated(70001, 2, 6)) + bmp(generated(70001, 2, 7));
    for (const std::size_t keep :
         {whole.size(), whole.size() / 2 + 1000, std::size_t{54 + 210004 + 100000}}) {
        SCOPED_TRACE("first " + std::to_string(keep) + " bytes");
        const std::string input = whole.substr(0, keep);
        for (const bool semi : {false, true}) {
            const Converted from_memory = convert_bytes(input, semi);
            ASSERT_FALSE(from_memory.frames.empty());
            for (const bool descriptor : {false, true}) {
                SCOPED_TRACE(std::string(semi ? "semi-graphic" : "monochrome") +
                             (descriptor ? ", from a file" : ", from a stream in memory"));
                const io::File f =
                    descriptor
                        ? testkit::temp_with(input)
                        : io::File(fmemopen(const_cast<char*>(input.data()), input.size(), "rb"));
                ASSERT_TRUE(f);
                ByteReader in;
                ASSERT_TRUE(in.attach(f.get(), 4096));
                const Converted from_file = convert_all(in, semi);
                EXPECT_EQ(from_file.frames, from_memory.frames);
                EXPECT_EQ(from_file.end, from_memory.end);
            }
        }
    }
}

// The same cuts through the built reviruv, at the edges that matter: the
// start of each frame, inside and at the end of its header, inside its
// pixels, one byte before its end.
TEST(BmpSweep, CutStreamThroughTheBinary) {
    const BmpStream s = bmp_stream();
    testutil::TempDir dir;
    const std::string in = dir.file("cut.bmps");
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i + 1 < s.starts.size(); ++i) {
        const std::size_t a = s.starts[i];
        for (const std::size_t d :
             {std::size_t{0}, std::size_t{1}, std::size_t{53}, std::size_t{54}, std::size_t{55},
              (s.starts[i + 1] - a) / 2, s.starts[i + 1] - a - 1})
            cuts.push_back(a + d);
    }
    cuts.push_back(s.bytes.size());
    for (const bool semi : {false, true}) {
        const Converted whole = convert_bytes(s.bytes, semi);
        for (const std::size_t k : cuts) {
            SCOPED_TRACE(std::string(semi ? "-s" : "-b") + ", cut after " + std::to_string(k) +
                         " bytes");
            ASSERT_TRUE(testutil::write_file(in, s.bytes.substr(0, k)));
            const Args args = {"-n", semi ? "-s" : "-b", in};
            const RunResult r = testutil::run_reviruv(args);
            const Converted e = expected_cut(s, whole, k, semi);
            EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
            EXPECT_EQ(r.out, joined(e.frames, e.frames.size()));
            // A frame cut short is told before its counter; leftover bytes, and an
            // input without frames, at the end.
            const std::size_t n = e.frames.size();
            const std::string cut = cut_warning(s, k);
            std::string err = "converting file without compression:" + in + " to stdout\n";
            err += cut.empty() ? progress(n) : progress(n - 1) + cut + std::to_string(n) + "\r";
            err += reader_log(s, k);
            if (n == 0) err += "Warning: no frames in the input\n";
            EXPECT_EQ(r.err, err + "Total frames:" + std::to_string(n) + "\n");
        }
    }
}

// ---------------------------------------------------------------------------
// The movie: six monochrome frames of 90 x 100 (1200 bytes each) that use
// every code the encoder writes: generated frames (literals, runs, copies),
// one with escape bytes and a long run of them, an unchanged one (copies of
// 1023 bytes and more than 255), an all-zero one (runs of 253).

constexpr int kMovieWidth = 90;
constexpr int kMovieHeight = 100;
constexpr std::size_t kFrameSize = 12 * 100;

struct Movie {
    std::vector<std::string> frames;
    std::vector<std::size_t> starts;  // offset of each frame's codes, then the movie's size
    std::string bytes;
};

std::string frame_of(const bmpgen::Image& image) {
    const std::string b = bmp(image);
    const Converted c = convert_bytes(b, false);
    return c.frames.empty() ? std::string() : c.frames[0];
}

Movie movie() {
    Movie m;
    bmpgen::MovieGenerator generator(kMovieWidth, kMovieHeight, 9);
    for (int i = 0; i < 3; ++i) m.frames.push_back(frame_of(generator.next()));
    std::string escapes = m.frames.back();
    for (std::size_t i = 7; i < escapes.size(); i += 11) escapes[i] = 0x55;
    escapes.replace(40, 6, std::string(6, '\x55'));
    escapes.replace(600, 300, std::string(300, '\x55'));
    m.frames.push_back(escapes);
    m.frames.push_back(escapes);
    m.frames.push_back(std::string(kFrameSize, '\0'));
    std::string codes;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < m.frames.size(); ++i) {
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(qrf_compress_bound(kFrameSize)));
        const std::string* prev = i == 0 ? nullptr : &m.frames[i - 1];
        const std::size_t n =
            qrf_encode(bytes_of(m.frames[i]),
                       prev ? reinterpret_cast<const std::uint8_t*>(prev->data()) : nullptr,
                       prev ? prev->size() : 0, dst.data(), nullptr);
        m.starts.push_back(QRF_HEADER_SIZE + codes.size());
        codes.append(reinterpret_cast<const char*>(dst.data()), n);
        largest = std::max(largest, n);
    }
    QRFHeader h{};
    std::memcpy(h.magic, "QRFt", 4);
    h.version = 1;
    h.compression = 1;
    h.imagetype = 4;
    h.width = kMovieWidth;
    h.height = kMovieHeight;
    h.framesize = static_cast<std::uint16_t>(largest);
    const auto header = qrf_header_pack(h);
    m.bytes.assign(header.begin(), header.end());
    m.bytes += codes;
    m.starts.push_back(m.bytes.size());
    return m;
}

// The frame position the decoder has reached after the codes of the frame
// starting at `start` that end at or before `k`: a code cut short stores
// nothing.
std::size_t decoded_before(const std::string& movie, std::size_t start, std::size_t k) {
    std::size_t at = start;
    std::size_t pos = 0;
    for (;;) {
        const auto c = static_cast<std::uint8_t>(movie[at]);
        std::size_t length = 1, stored = 1;
        if (c == 0x55) {
            const auto second = static_cast<std::uint8_t>(movie[at + 1]);
            if (second == 0xFF) return pos;
            if (second == 0xFE) {
                length = 2;
            } else {
                length = 3;
                stored =
                    second <= 3 ? second * 256u + static_cast<std::uint8_t>(movie[at + 2]) : second;
            }
        }
        if (at + length > k) return pos;
        at += length;
        pos += stored;
    }
}

std::string header_line(const std::string& movie) {
    const QRFHeader h = qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE>(
        reinterpret_cast<const std::uint8_t*>(movie.data()), QRF_HEADER_SIZE));
    return "ver=" + std::to_string(h.version) + ", comp=" + std::to_string(h.compression) +
           ", image=" + std::to_string(h.imagetype) + ", size=" + std::to_string(h.width) + "x" +
           std::to_string(h.height) + ", bpf=" + std::to_string(h.framesize) +
           ", fps=" + std::to_string(h.fps) + "\n";
}

TEST(MovieSweep, CutAtEveryOffset) {
    const Movie m = movie();
    const Decoded whole = decode_movie(m.bytes, kFrameSize);
    ASSERT_EQ(whole.frames, m.frames);
    ASSERT_EQ(whole.end, R_END_OF_INPUT);
    for (std::size_t k = QRF_HEADER_SIZE; k <= m.bytes.size(); ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
        const Decoded cut = decode_movie(std::string_view(m.bytes).substr(0, k), kFrameSize);
        std::size_t i = 0;
        while (i + 1 < m.starts.size() && m.starts[i + 1] <= k) ++i;
        ASSERT_EQ(cut.frames.size(), i);
        for (std::size_t f = 0; f < i; ++f) ASSERT_EQ(cut.frames[f], m.frames[f]) << "frame " << f;
        if (k == m.starts[i]) {
            ASSERT_EQ(cut.end, R_END_OF_INPUT);
            ASSERT_EQ(cut.log, "");
        } else {
            ASSERT_EQ(cut.end, R_QRF_EOF);
            ASSERT_EQ(cut.log, "Error: unexpected end of file, position" +
                                   std::to_string(decoded_before(m.bytes, m.starts[i], k)) + "\n");
        }
    }
}

// The decoder's message for a code, as a pattern; empty for success.
std::string message_pattern(RESULT r) {
    switch (static_cast<int>(r)) {
        case R_NOERR:
        case R_END_OF_INPUT:
            return "";
        case R_QRF_EOF:
            return "Error: unexpected end of file, position[0-9]+\n";
        case R_QRF_DEC_FRAME:
            return "Error: attempted frame expansion on the first frame\n";
        case R_QRF_DEC_SIZE_OVER:
            return "Error: frame size over on decoding, position[0-9]+\n";
        case R_QRF_DEC_SIZE_SHORT:
            return "warning: size shortage: [0-9]+, expected=" + std::to_string(kFrameSize) + "\n";
        default:
            return "";
    }
}

// Every byte of every frame set to five other values: the decoder ends with
// one of its codes and exactly its message, and the frames before the one
// damaged come out unchanged.
TEST(MovieSweep, EveryByteDamaged) {
    const Movie m = movie();
    std::map<int, std::regex> patterns;
    for (const RESULT r : {R_NOERR, R_END_OF_INPUT, R_QRF_EOF, R_QRF_DEC_FRAME, R_QRF_DEC_SIZE_OVER,
                           R_QRF_DEC_SIZE_SHORT})
        patterns.emplace(static_cast<int>(r), std::regex(message_pattern(r)));
    for (std::size_t at = QRF_HEADER_SIZE; at < m.bytes.size(); ++at) {
        std::size_t frame = 0;
        while (m.starts[frame + 1] <= at) ++frame;
        const auto original = static_cast<std::uint8_t>(m.bytes[at]);
        for (const std::uint8_t value :
             {static_cast<std::uint8_t>(original ^ 0xFF), std::uint8_t{0x55}, std::uint8_t{0x00},
              std::uint8_t{0xFF}, std::uint8_t{0x04}}) {
            if (value == original) continue;
            SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
            std::string damaged = m.bytes;
            damaged[at] = static_cast<char>(value);
            const Decoded d = decode_movie(damaged, kFrameSize);
            const auto known = patterns.find(static_cast<int>(d.end));
            ASSERT_NE(known, patterns.end()) << d.end;
            ASSERT_TRUE(std::regex_match(d.log, known->second)) << d.log;
            ASSERT_GE(d.frames.size(), frame);
            for (std::size_t f = 0; f < frame; ++f)
                ASSERT_EQ(d.frames[f], m.frames[f]) << "frame " << f;
        }
    }
}

std::string decompress_err(const std::string& in, const std::string& movie_bytes,
                           std::size_t frames, const std::string& failure) {
    std::string err = "decompressing file:" + in + " to stdout\n";
    if (movie_bytes.size() < QRF_HEADER_SIZE) return err + failure + "Total frames:0\n";
    return err + header_line(movie_bytes) + progress(frames) + failure +
           "Total frames:" + std::to_string(frames) + "\n";
}

// Cuts through the built reviruv: inside the header, after it, at, just
// after and just before the end of each frame's codes.
TEST(MovieSweep, CutMovieThroughTheBinary) {
    const Movie m = movie();
    testutil::TempDir dir;
    const std::string in = dir.file("cut.qrf");
    std::vector<std::size_t> cuts = {0, 1, 15};
    for (std::size_t i = 0; i + 1 < m.starts.size(); ++i) {
        for (const std::size_t k :
             {m.starts[i], m.starts[i] + 1, m.starts[i] + 2, m.starts[i + 1] - 1})
            cuts.push_back(k);
    }
    cuts.push_back(m.bytes.size());
    for (const std::size_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
        const std::string cut = m.bytes.substr(0, k);
        ASSERT_TRUE(testutil::write_file(in, cut));
        const Args args = {"-d", in};
        const RunResult r = testutil::run_reviruv(args);
        if (k < QRF_HEADER_SIZE) {
            EXPECT_EQ(r.status, 8) << testutil::describe(args, r);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, decompress_err(in, cut, 0, "Error:8:Error on reading header\n"));
            continue;
        }
        std::size_t i = 0;
        while (i + 1 < m.starts.size() && m.starts[i + 1] <= k) ++i;
        EXPECT_EQ(r.out, joined(m.frames, i));
        if (k == m.starts[i]) {
            EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
            EXPECT_EQ(r.err, decompress_err(in, cut, i, ""));
        } else {
            EXPECT_EQ(r.status, 13) << testutil::describe(args, r);
            EXPECT_EQ(r.err,
                      decompress_err(in, cut, i,
                                     "Error: unexpected end of file, position" +
                                         std::to_string(decoded_before(m.bytes, m.starts[i], k)) +
                                         "\nError:13:Unexpected end of file\n"));
        }
    }
}

// Damage through the built reviruv: the first bytes and the end-of-frame
// code of each frame, and the header's magic and image type.
TEST(MovieSweep, DamagedMovieThroughTheBinary) {
    const Movie m = movie();
    testutil::TempDir dir;
    const std::string in = dir.file("damaged.qrf");
    struct Damage {
        std::size_t at;
        std::uint8_t value;
    };
    std::vector<Damage> damages = {{0, 'q'}, {6, 5}};
    for (std::size_t i = 0; i + 1 < m.starts.size(); ++i) {
        damages.push_back({m.starts[i], 0x55});
        damages.push_back({m.starts[i] + 1, 0x00});
        damages.push_back({m.starts[i + 1] - 1, 0x03});  // 55 FF becomes a copy
        damages.push_back({m.starts[i + 1] - 2, 0x00});  // the end-of-frame code becomes literals
    }
    for (const Damage& d : damages) {
        SCOPED_TRACE("byte " + std::to_string(d.at) + " set to " + std::to_string(d.value));
        std::string damaged = m.bytes;
        damaged[d.at] = static_cast<char>(d.value);
        ASSERT_TRUE(testutil::write_file(in, damaged));
        const Args args = {"-d", in};
        const RunResult r = testutil::run_reviruv(args);
        ASSERT_TRUE(r.status == 0 || r.status == 10 || (r.status >= 13 && r.status <= 16))
            << testutil::describe(args, r);
        // The run report closes the log; an error line stands before it.
        const std::size_t total_at = r.err.rfind("Total frames:");
        ASSERT_NE(total_at, std::string::npos) << r.err;
        const int frames = std::atoi(r.err.c_str() + total_at + 13);
        EXPECT_EQ(r.err.substr(total_at), "Total frames:" + std::to_string(frames) + "\n");
        const std::string head = r.err.substr(0, total_at);
        if (r.status != 0) {
            const std::string line =
                "Error:" + std::to_string(r.status) + ":" + result_text(r.status) + "\n";
            ASSERT_GE(head.size(), line.size());
            EXPECT_EQ(head.substr(head.size() - line.size()), line);
        } else {
            EXPECT_EQ(head.find("Error"), std::string::npos) << r.err;
        }
        if (d.at == 0) {
            EXPECT_EQ(r.status, 10);
            EXPECT_EQ(r.err, "decompressing file:" + in +
                                 " to stdout\nheader mismatch\n"
                                 "Error:10:Header mismatch\nTotal frames:0\n");
            continue;
        }
        const std::size_t size = d.at == 6 ? 512 : kFrameSize;
        EXPECT_EQ(r.out.size(), static_cast<std::size_t>(frames) * size);
        if (d.at >= QRF_HEADER_SIZE) {
            std::size_t frame = 0;
            while (m.starts[frame + 1] <= d.at) ++frame;
            EXPECT_GE(static_cast<std::size_t>(frames), frame);
            EXPECT_EQ(r.out.substr(0, frame * kFrameSize), joined(m.frames, frame));
        }
    }
}

// ---------------------------------------------------------------------------
// Streams.

// A pipe fed by a thread that writes one byte at a time and waits until the
// reader has taken it before writing the next, so that every read at the
// other end returns a single byte. The child opens it as /dev/fd/N: the read
// end is inherited, the write end is not.
class TricklePipe {
  public:
    explicit TricklePipe(std::string data) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        read_fd_ = fds[0];
        writer_ = std::thread([this, fd = fds[1], data = std::move(data)] {
            for (const char c : data) {
                ssize_t put;
                do {
                    put = ::write(fd, &c, 1);
                } while (put < 0 && errno == EINTR);
                if (put != 1) break;  // the reader went away
                // Until the byte is read; a reader that stops reading ends the wait.
                int queued = 1;
                for (int waited = 0; !stop_ && waited < 200000; ++waited) {
                    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) break;
                    ::usleep(5);
                }
                if (stop_) break;
            }
            ::close(fd);
        });
    }
    ~TricklePipe() { close_read_end(); }
    TricklePipe(const TricklePipe&) = delete;
    TricklePipe& operator=(const TricklePipe&) = delete;

    bool ok() const { return read_fd_ >= 0; }
    std::string path() const { return "/dev/fd/" + std::to_string(read_fd_); }
    // Once the child has finished: stops the writer and closes the parent's
    // copy of the read end.
    void close_read_end() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (read_fd_ >= 0) ::close(read_fd_);
        read_fd_ = -1;
    }

  private:
    int read_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Each mode, from a file and from a pipe that trickles one byte at a time,
// into a named file, a pipe (captured standard output) and standard output
// redirected to a file: the same bytes and the same report everywhere, but
// for the compression run into a pipe, which cannot be patched and warns.
TEST(Streams, TrickledInputAndEveryKindOfOutput) {
    testutil::TempDir dir;
    const std::string bmps = testutil::to_string(bmpgen::make_stream(23, 9, 4, 31));
    const std::string bmp_file = dir.file("in.bmps");
    ASSERT_TRUE(testutil::write_file(bmp_file, bmps));
    const std::string movie_file = dir.file("in.qrf");
    const RunResult made = testutil::run_reviruv({"-q", "-o", movie_file, bmp_file});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string movie_bytes = testutil::read_file(movie_file);
    ASSERT_GT(movie_bytes.size(), QRF_HEADER_SIZE);

    struct Mode {
        Args args;
        std::string input;
        const std::string* bytes;
    };
    const Mode modes[] = {
        {{"-n", "-p"}, bmp_file, &bmps},
        {{"-c", "-b"}, bmp_file, &bmps},
        {{"-d"}, movie_file, &movie_bytes},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(testutil::join(mode.args));
        const bool compress = mode.args[0] == "-c";
        // The reference: named file in, named file out.
        const std::string ref_out = dir.file("ref.out");
        Args ref_args = mode.args;
        ref_args.insert(ref_args.end(), {"-o", ref_out, mode.input});
        const RunResult ref = testutil::run_reviruv(ref_args);
        ASSERT_EQ(ref.status, 0) << testutil::describe(ref_args, ref);
        const std::string expected = testutil::read_file(ref_out);
        ASSERT_FALSE(expected.empty());
        // The report (after the announcement line) is the same for every source and sink.
        const std::string report = ref.err.substr(ref.err.find('\n') + 1);

        for (const bool trickle : {false, true}) {
            for (const int sink :
                 {0, 1, 2}) {  // -o file, pipe, standard output redirected to a file
                SCOPED_TRACE(std::string(trickle ? "trickled input" : "input file") + ", sink " +
                             std::to_string(sink));
                TricklePipe pipe(*mode.bytes);
                ASSERT_TRUE(pipe.ok());
                RunOptions options;
                Args args = mode.args;
                const std::string out = dir.file("out" + std::to_string(sink));
                std::remove(out.c_str());
                if (sink == 0) args.insert(args.end(), {"-o", out});
                if (sink == 2) options.stdout_file = out;
                if (trickle) {
                    options.stdin_file = pipe.path();
                } else {
                    args.push_back(mode.input);
                }
                const RunResult r = testutil::run_reviruv(args, options);
                pipe.close_read_end();
                const std::string got = sink == 1 ? r.out : testutil::read_file(out);
                const std::string in_name = trickle ? "stdin" : mode.input;
                const std::string out_name = sink == 0 ? out : "stdout";
                ASSERT_EQ(r.status, 0) << testutil::describe(args, r);
                std::string want = expected;
                std::string want_report = report;
                if (compress) {
                    // The report names the input.
                    const std::size_t at = want_report.find("file=" + mode.input);
                    if (at != std::string::npos)
                        want_report.replace(at + 5, mode.input.size(), in_name);
                }
                if (compress && sink == 1) {
                    // Unpatched: the uncompressed frame size, low byte first.
                    const int size = (23 + 7) / 8 * 9;
                    put_le16(reinterpret_cast<std::uint8_t*>(want.data()) + 12,
                             static_cast<std::uint16_t>(size));
                    // The warning comes with the end of the run: after the
                    // progress counter, before the report.
                    const std::size_t after_progress = want_report.rfind('\r') + 1;
                    want_report.insert(after_progress, "Warning: modifying max frame size\n");
                }
                EXPECT_EQ(got, want) << testutil::first_difference(got, want);
                const std::string announcement = r.err.substr(0, r.err.find('\n') + 1);
                EXPECT_NE(announcement.find(":" + in_name + " to " + out_name + "\n"),
                          std::string::npos)
                    << announcement;
                EXPECT_EQ(r.err.substr(announcement.size()), want_report);
            }
        }
    }
}

// An output that refuses every write, named or as the redirected standard
// output, in every mode: code 20 with the write message naming the output.
TEST(Streams, FullDeviceInEveryMode) {
    if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    testutil::TempDir dir;
    const std::string bmp_file = dir.file("in.bmps");
    ASSERT_TRUE(testutil::write_file(bmp_file, bmpgen::make_stream(23, 9, 3, 32)));
    const std::string movie_file = dir.file("in.qrf");
    ASSERT_EQ(testutil::run_reviruv({"-q", "-o", movie_file, bmp_file}).status, 0);
    const Args modes[] = {{"-n", "-b", bmp_file}, {"-c", bmp_file}, {"-d", movie_file}};
    for (const Args& mode : modes) {
        for (const bool named : {true, false}) {
            Args args = mode;
            RunOptions options;
            if (named) {
                args.insert(args.begin(), {"-o", "/dev/full"});
            } else {
                options.stdout_file = "/dev/full";
            }
            SCOPED_TRACE(testutil::join(args));
            const RunResult r = testutil::run_reviruv(args, options);
            EXPECT_EQ(r.status, 20) << testutil::describe(args, r);
            const std::string name = named ? "/dev/full" : "stdout";
            EXPECT_NE(r.err.find("Error: cannot write output: " + name +
                                 "\nError:20:Error on writing bitmap file\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Input and output on one file, under another name (a symbolic link) or as
// the redirected standard input, in the decompression run too: refused before
// anything is truncated.
TEST(Streams, InputAndOutputOnOneFile) {
    testutil::TempDir dir;
    const std::string bmp_file = dir.file("in.bmps");
    ASSERT_TRUE(testutil::write_file(bmp_file, bmpgen::make_stream(23, 9, 3, 33)));
    const std::string movie_file = dir.file("in.qrf");
    ASSERT_EQ(testutil::run_reviruv({"-q", "-o", movie_file, bmp_file}).status, 0);
    const std::string movie_bytes = testutil::read_file(movie_file);
    const std::string bmp_bytes = testutil::read_file(bmp_file);
    const std::string link = dir.file("link.qrf");
    ASSERT_EQ(::symlink(movie_file.c_str(), link.c_str()), 0);
    struct Row {
        Args args;
        std::string stdin_file;
        std::string name;
    };
    const Row rows[] = {
        {{"-d", "-o", movie_file, movie_file}, "", movie_file},
        {{"-d", "-o", link, movie_file}, "", link},
        {{"-d", "-o", movie_file}, link, movie_file},
        {{"-n", "-o", link}, movie_file, link},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        RunOptions options;
        options.stdin_file = row.stdin_file;
        const RunResult r = testutil::run_reviruv(row.args, options);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "cannot open output: " + row.name + "\nreason: it is the input file\n");
        EXPECT_EQ(testutil::read_file(movie_file), movie_bytes) << "the input was changed";
    }
    EXPECT_EQ(testutil::read_file(bmp_file), bmp_bytes);
}

// A movie of more than 2^31 bytes, made on the fly and fed through a pipe
// (no disk needed): frames of 65535 x 65535 pixels (536862720 bytes), five
// of them all literal bytes, then one that begins with a run-length code.
// The trace of that code gives the input's position as a 64-bit count.
TEST(Streams, MovieLargerThan2GiBThroughAPipe) {
    constexpr std::uint64_t kSize = 8192ull * 65535;
    constexpr int kLiteralFrames = 5;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    std::thread writer([fd = fds[1]] {
        const std::vector<char> zeros(1 << 20, '\0');
        auto put = [fd](const char* p, std::size_t n) {
            while (n > 0) {
                const ssize_t k = ::write(fd, p, n);
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) return false;  // the reader went away
                p += k;
                n -= static_cast<std::size_t>(k);
            }
            return true;
        };
        auto literals = [&](std::uint64_t n) {
            for (; n > 0; n -= std::min<std::uint64_t>(n, zeros.size()))
                if (!put(zeros.data(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()))))
                    return false;
            return true;
        };
        bool ok = put("QRFt\x01\x01\x04\x00\xff\xff\xff\xff\x00\x00\x00\x00", 16);
        for (int f = 0; ok && f < kLiteralFrames; ++f) ok = literals(kSize) && put("\x55\xff", 2);
        ok = ok && put("\x55\x04\x41", 3) && literals(kSize - 4) && put("\x55\xff", 2);
        ::close(fd);
    });
    RunOptions options;
    options.stdin_file = "/dev/fd/" + std::to_string(fds[0]);
    options.timeout_seconds = 120;
    const Args args = {"-v", "-d", "-o", "/dev/null"};
    const RunResult r = testutil::run_reviruv(args, options);
    ::close(fds[0]);
    writer.join();
    EXPECT_EQ(r.status, 0) << testutil::describe(args, r);
    const std::uint64_t filepos = QRF_HEADER_SIZE + kLiteralFrames * (kSize + 2) + 3;
    ASSERT_GT(filepos, std::uint64_t{1} << 31);
    EXPECT_NE(r.err.find("run-length: byte=0x41, length=0x04, current=0, filepos=" +
                         std::to_string(filepos) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("frame=6, code=0\nTotal frames:6\n"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Memory follows the input, not the header.

// Runs reviruv with `args` under the helper program reviruv_peak (tests/
// peak.cpp) and returns the run's peak resident set in KiB (-1 when it could
// not be measured), its exit status in *status.
long peak_kib(const Args& args, int* status) {
    return testutil::peak_kib(REVIRUV_PEAK, REVIRUV_EXE, args, status);
}

// A 60-byte BMP (a header and 6 bytes of pixels) claiming 1 x 2^28 pixels in
// 4 GB of pixel data, and a 16-byte movie header claiming frames of 65535 x
// 65535 pixels: a run over either stays small, whatever the mode. The frames
// they claim exist (256 MiB and 512 MiB of zero bytes) and are written out
// whole, but nothing obliges a run to hold pages for them: the frame and any
// buffer sized from it cost memory only where the input filled them. (The
// limit leaves room for AddressSanitizer, whose shadow of a 512 MiB block
// takes 64 MiB.)
TEST(Memory, HeaderClaimsCostNothing) {
    testutil::TempDir dir;
    std::string tall(BMP_HEADER_SIZE, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put_le32(reinterpret_cast<std::uint8_t*>(tall.data()) + at, v);
    };
    tall[0] = 'B';
    tall[1] = 'M';
    put32(2, 60);
    put32(10, 54);
    put32(14, 40);
    put32(18, 1);
    put32(22, 1u << 28);
    tall[26] = 1;
    tall[28] = 24;
    put32(34, 0xFFFFFFFFu);
    tall += std::string(6, '\xff');
    const std::string bmp_file = dir.file("tall.bmp");
    ASSERT_TRUE(testutil::write_file(bmp_file, tall));
    const std::string header =
        testutil::from_hex("51 52 46 74 01 01 04 00 FF FF FF FF 00 00 00 00");
    const std::string movie_file = dir.file("huge.qrf");
    ASSERT_TRUE(testutil::write_file(movie_file, header));
    const std::string cut_file = dir.file("huge-cut.qrf");
    ASSERT_TRUE(testutil::write_file(cut_file, header + testutil::from_hex("55 FD 00")));

    constexpr long kLimitKiB = 128 * 1024;
    struct Row {
        Args args;
        int status;
    };
    const Row rows[] = {
        {{"-q", "-n", "-b", "-o", "/dev/null", bmp_file}, 0},
        {{"-q", "-n", "-s", "-o", "/dev/null", bmp_file}, 0},
        {{"-q", "-c", "-b", "-o", "/dev/null", bmp_file}, 0},
        {{"-q", "-d", "-o", "/dev/null", movie_file}, 0},
        {{"-q", "-d", "-o", "/dev/null", cut_file}, 13},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        int status = -1;
        const long peak = peak_kib(row.args, &status);
        EXPECT_EQ(status, row.status);
        ASSERT_GT(peak, 0) << "no measure";
        EXPECT_LT(peak, kLimitKiB) << "peak resident set in KiB";
    }
}

}  // namespace
