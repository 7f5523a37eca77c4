// Tests of the byte reader, the BMP frame reader, the monochrome and
// semi-graphic conversions and the frame writers.
#include "bmp/bmp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "io/le.h"
#include "kit/convert_one.h"
#include "reviruv/dots.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Building BMP streams.

// One pixel, blue first, as a BMP file stores it.
struct Pixel {
    std::uint8_t b, g, r;
};

// An image in memory, rows from the top down.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Pixel> px;

    Image(int w, int h, Pixel fill = {0, 0, 0})
        : width(w), height(h), px(std::size_t(w) * h, fill) {}
    Pixel& at(int x, int y) { return px[std::size_t(y) * width + x]; }
    const Pixel& at(int x, int y) const { return px[std::size_t(y) * width + x]; }
};

constexpr Pixel kWhite{255, 255, 255};
constexpr Pixel kBlack{0, 0, 0};

// ASCII art, rows from the top: '#' white, anything else black.
Image art(std::initializer_list<const char*> rows) {
    const int w = static_cast<int>(std::strlen(*rows.begin()));
    Image img(w, static_cast<int>(rows.size()));
    int y = 0;
    for (const char* row : rows) {
        for (int x = 0; x < w; ++x) img.at(x, y) = row[x] == '#' ? kWhite : kBlack;
        ++y;
    }
    return img;
}

// Pseudo-random pixels (a fixed LCG), for differential checks.
Image noise(int w, int h, std::uint32_t seed) {
    Image img(w, h);
    for (Pixel& p : img.px) {
        seed = seed * 1664525u + 1013904223u;
        p = Pixel{std::uint8_t(seed >> 24), std::uint8_t(seed >> 16), std::uint8_t(seed >> 8)};
    }
    return img;
}

void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
    reviruv::put_le16(b.data() + at, v);
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    reviruv::put_le32(b.data() + at, v);
}

// A bare 54-byte header with the fields the reader looks at.
Bytes header(std::uint32_t width, std::uint32_t height, std::uint32_t size,
             std::uint16_t depth = 24, std::uint32_t offset = 54) {
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put_le32(b, 10, offset);
    put_le32(b, 14, 40);
    put_le32(b, 18, width);
    put_le32(b, 22, height);
    put_le16(b, 26, 1);
    put_le16(b, 28, depth);
    put_le32(b, 34, size);
    return b;
}

struct Layout {
    bool top_down = false;                // negative height
    std::uint32_t gap = 0;                // bytes between header and pixels (offset = 54 + gap)
    std::optional<std::uint32_t> size{};  // the size field; default rows * rwidth
    std::uint32_t surplus = 0;            // bytes after the rows (counted in the default size)
    std::uint8_t fill = 0xFF;  // padding, gap and surplus bytes: white, so a read of them shows
    std::uint16_t depth = 24;
};

std::uint64_t rwidth_of(int w) {
    return 3u * std::uint64_t(w) + std::uint64_t(w) % 4;
}

// One BMP file: header, gap, rows padded with `fill`, surplus.
Bytes encode(const Image& img, const Layout& lay = {}) {
    const std::uint64_t rwidth = rwidth_of(img.width);
    const std::uint64_t pixels = rwidth * std::uint64_t(img.height) + lay.surplus;
    const std::uint32_t height =
        lay.top_down ? std::uint32_t(-img.height) : std::uint32_t(img.height);
    Bytes b = header(std::uint32_t(img.width), height, lay.size.value_or(std::uint32_t(pixels)),
                     lay.depth, 54 + lay.gap);
    b.insert(b.end(), lay.gap, lay.fill);
    const std::size_t start = b.size();
    b.resize(start + pixels, lay.fill);
    for (int s = 0; s < img.height; ++s) {
        const int y = lay.top_down ? s : img.height - 1 - s;
        for (int x = 0; x < img.width; ++x) {
            const Pixel& p = img.at(x, y);
            std::uint8_t* q = &b[start + s * rwidth + 3 * std::size_t(x)];
            q[0] = p.b;
            q[1] = p.g;
            q[2] = p.r;
        }
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using testkit::hex;
using testkit::read_stream;

// The conversions handle rows in microseconds; a loop over the rows that a
// header claims (up to 2^31) would take seconds even without the sanitizers.
// The margin is wide, so that a loaded machine running the sanitizer build
// with ctest -j never trips it.
constexpr double kNoTimeAtAll = 2.0;

// ---------------------------------------------------------------------------
// Running a conversion.

enum class Kind { Pbm, Semi };

// What one conversion gave: the result, a copy of the frame (released at
// once), the log text, and whether the record was left as it was.
struct Converted {
    RESULT result = R_ERR_UNKNOWN;
    BitmapType type = BITMAP_INVALID;
    std::int32_t size = 0, width = 0, height = 0;
    float white = -1;
    Bytes data;
    std::string log;
    bool untouched = false;
    BmpReadInfo info;  // needed and held pixel bytes of a converted frame
};

Converted convert(ByteReader& in, Kind kind, int threshold = 160) {
    Monochrome m;  // empty: a failed conversion leaves it so
    testkit::Capture log;
    Converted c;
    c.result = kind == Kind::Pbm
                   ? convert_one(in, &m, settings_of(false, threshold), log.get(), &c.info)
                   : convert_one(in, &m, settings_of(true, threshold), log.get(), &c.info);
    c.log = log.text();
    c.untouched = m.type == BITMAP_INVALID && m.size == 0 && m.width == 0 && m.height == 0 &&
                  m.data == nullptr && m.white == 0.0f;
    if (c.result == R_NOERR) {
        EXPECT_NE(m.data, nullptr);
        c.type = m.type;
        c.size = m.size;
        c.width = m.width;
        c.height = m.height;
        c.white = m.white;
        if (m.size > 0) c.data.assign(m.data.get(), m.data.get() + m.size);
        bmp_free_mono(&m);
    }
    return c;
}

Converted convert(const Bytes& bytes, Kind kind, int threshold = 160) {
    ByteReader in(bytes);
    return convert(in, kind, threshold);
}

// Resident memory of this process in bytes (Linux), or 0 when unknown.
std::uint64_t resident_bytes() {
    const io::File f = io::File::open("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long total = 0, resident = 0;
    const int n = std::fscanf(f.get(), "%llu %llu", &total, &resident);
    return n == 2 ? resident * std::uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// ---------------------------------------------------------------------------
// ByteReader

TEST(ByteReader, MemoryNextPeekReadSkipAndEnd) {
    const Bytes bytes = {10, 11, 12, 13, 14, 15, 16, 17};
    ByteReader in(bytes);
    EXPECT_EQ(in.position(), 0u);
    EXPECT_EQ(in.next(), 10);
    EXPECT_EQ(in.position(), 1u);

    const std::uint8_t* p = nullptr;
    ASSERT_EQ(in.peek(3, &p), 3u);
    EXPECT_EQ(hex(p, 3), "0B 0C 0D");
    EXPECT_EQ(in.position(), 1u) << "peek consumes nothing";
    in.consume(2);
    EXPECT_EQ(in.position(), 3u);

    std::uint8_t buf[4] = {};
    EXPECT_EQ(in.read(buf, 2), 2u);
    EXPECT_EQ(hex(buf, 2), "0D 0E");
    EXPECT_EQ(in.skip(1), 1u);
    EXPECT_EQ(in.position(), 6u);

    // Asking for more than is left: peek gives what there is and leaves the
    // indicator alone; a read that comes back short sets it.
    EXPECT_EQ(in.peek(100, &p), 2u);
    EXPECT_FALSE(in.at_end());
    EXPECT_EQ(in.read(buf, 2), 2u);
    EXPECT_FALSE(in.at_end()) << "an exact read to the end is not the end";
    EXPECT_EQ(in.peek(1, &p), 0u);
    EXPECT_FALSE(in.at_end());
    EXPECT_EQ(in.next(), -1);
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(in.position(), 8u);
    EXPECT_FALSE(in.failed());
}

TEST(ByteReader, MemoryShortRequestsSetTheEnd) {
    const Bytes bytes = {1, 2, 3};
    {
        ByteReader in(bytes);
        std::uint8_t buf[8];
        EXPECT_EQ(in.read(buf, 8), 3u);
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(in.position(), 3u);
    }
    {
        ByteReader in(bytes);
        EXPECT_EQ(in.skip(3), 3u);
        EXPECT_FALSE(in.at_end());
        EXPECT_EQ(in.skip(std::uint64_t{1} << 40), 0u);
        EXPECT_TRUE(in.at_end());
    }
    {
        ByteReader in(std::span<const std::uint8_t>{});
        EXPECT_EQ(in.next(), -1);
        EXPECT_TRUE(in.at_end());
    }
}

// A file read through buffers of every small size: peeks that straddle a
// refill, reads and skips across several refills, and the position, all agree
// with the bytes of the file.
TEST(ByteReader, FileModeAcrossRefills) {
    Bytes bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7 + 3);
    for (std::size_t cap : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{64}, ByteReader::kDefaultBuffer}) {
        SCOPED_TRACE("buffer " + std::to_string(cap));
        const io::File f = testutil::temp_with(bytes);
        ASSERT_TRUE(f);
        ByteReader in;
        ASSERT_TRUE(in.attach(f.get(), cap));
        // No buffer is smaller than the reader's look-ahead.
        const std::size_t held = std::max(cap, ByteReader::kLookAhead);

        EXPECT_EQ(in.next(), bytes[0]);
        const std::uint8_t* p = nullptr;
        std::size_t n = in.peek(10, &p);
        EXPECT_EQ(n, std::min<std::size_t>(10, held))
            << "a peek beyond the buffer gives what it holds";
        EXPECT_EQ(hex(p, n), hex(&bytes[1], n));
        EXPECT_FALSE(in.at_end());
        in.consume(n);
        EXPECT_EQ(in.position(), 1 + n);

        std::uint8_t buf[300];
        ASSERT_EQ(in.read(buf, 300), 300u);
        EXPECT_EQ(hex(buf, 300), hex(&bytes[1 + n], 300));
        EXPECT_EQ(in.position(), 301 + n);
        EXPECT_EQ(in.skip(500), 500u);
        EXPECT_EQ(in.next(), bytes[801 + n]);

        // A peek that must keep the unread bytes and add new ones behind them.
        const std::size_t want = std::min<std::size_t>(held, 5);
        ASSERT_EQ(in.peek(want, &p), want);
        EXPECT_EQ(hex(p, want), hex(&bytes[802 + n], want));
        EXPECT_FALSE(in.at_end());

        const std::uint64_t left = bytes.size() - in.position();
        EXPECT_EQ(in.skip(left + 10), left);
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(in.position(), bytes.size());
        EXPECT_EQ(in.next(), -1);
        EXPECT_FALSE(in.failed());
    }
}

TEST(ByteReader, FileModeEndIndicator) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    const io::File f = testutil::temp_with(bytes);
    ASSERT_TRUE(f);
    ByteReader in;
    ASSERT_TRUE(in.attach(f.get(), 2));
    std::uint8_t buf[5];
    EXPECT_EQ(in.read(buf, 5), 5u);
    EXPECT_FALSE(in.at_end()) << "the file ended, but no request came back short";
    const std::uint8_t* p = nullptr;
    EXPECT_EQ(in.peek(4, &p), 0u);
    EXPECT_FALSE(in.at_end());
    EXPECT_EQ(in.read(buf, 1), 0u);
    EXPECT_TRUE(in.at_end());

    // Attaching again starts afresh: position 0, indicator clear.
    std::rewind(f.get());
    ASSERT_TRUE(in.attach(f.get(), 3));
    EXPECT_FALSE(in.at_end());
    EXPECT_EQ(in.position(), 0u);
    EXPECT_EQ(in.read(buf, 4), 4u);
    EXPECT_EQ(hex(buf, 4), "01 02 03 04");
    EXPECT_EQ(in.read(buf, 4), 1u);
    EXPECT_TRUE(in.at_end());
}

TEST(ByteReader, FileReadErrorIsFailedAndEnd) {
    // A stream opened for writing only: every read fails with an error.
    char name[] = "/tmp/bmp_test_wo_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    io::File f = io::File::open(name, "wb");
    ASSERT_TRUE(f);
    ByteReader in;
    ASSERT_TRUE(in.attach(f.get(), 16));
    EXPECT_EQ(in.next(), -1);
    EXPECT_TRUE(in.at_end());
    EXPECT_TRUE(in.failed());
    EXPECT_TRUE(f.close());
    std::remove(name);
}

// ---------------------------------------------------------------------------
// Monochrome conversion

// The 10 x 2 example: bottom row white, top row black but for x = 9.
TEST(Monochrome, TenByTwoExampleAndPbmWriter) {
    const Image img = art({".........#", "##########"});
    const Bytes bmp = encode(img);
    ASSERT_EQ(bmp.size(), 54u + 2 * 32) << "rwidth of width 10 is 32";
    const Converted c = convert(bmp, Kind::Pbm);
    ASSERT_EQ(c.result, R_NOERR);
    EXPECT_EQ(c.type, BITMAP_PBM);
    EXPECT_EQ(c.width, 10);
    EXPECT_EQ(c.height, 2);
    EXPECT_EQ(c.size, 4);
    EXPECT_EQ(hex(c.data), "00 40 FF C0");
    EXPECT_FLOAT_EQ(c.white, 0.34375f);
    EXPECT_EQ(c.log, "");

    const Monochrome m = bmp_mono_of_bytes(BITMAP_PBM, 10, 2, c.data);
    ASSERT_NE(m.data, nullptr);
    const io::File pbm = io::File::temporary();
    ASSERT_EQ(write_pbm(pbm.get(), &m), R_NOERR);
    EXPECT_EQ(read_stream(pbm.get()), std::string("P4\n10 2\n\x00\x40\xFF\xC0", 12));

    const io::File raw = io::File::temporary();
    ASSERT_EQ(write_raw(raw.get(), &m), R_NOERR);
    EXPECT_EQ(read_stream(raw.get()), std::string("\x00\x40\xFF\xC0", 4));
}

// All-white two-row images: the row length in bytes, the bits past the last
// pixel clear (the padding, filled with FF, is never read), and the stored
// row length seen in where the reader stops (size 0: rows * rwidth).
TEST(Monochrome, RowWidths) {
    struct Case {
        int width;
        std::uint64_t rwidth;
        const char* data;
    } cases[] = {
        {1, 4, "80 80"},                // line 1: only bit 7
        {8, 24, "FF FF"},               // line 1, full
        {9, 28, "FF 80 FF 80"},         // line 2: bit 7 of the second byte
        {10, 32, "FF C0 FF C0"},        // line 2
        {17, 52, "FF FF 80 FF FF 80"},  // line 3
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("width " + std::to_string(k.width));
        EXPECT_EQ(rwidth_of(k.width), k.rwidth);
        const Bytes bmp = cat({encode(Image(k.width, 2, kWhite), {.size = 0}), Bytes{'B'}});
        ByteReader in(bmp);
        const Converted c = convert(in, Kind::Pbm);
        ASSERT_EQ(c.result, R_NOERR);
        EXPECT_EQ(hex(c.data), k.data);
        EXPECT_EQ(in.position(), 54 + 2 * k.rwidth);
        EXPECT_FALSE(in.at_end());
    }
}

// Bottom-up and top-down storage of the same asymmetric picture give the same
// frame; the image is drawn at an odd size so that padding and row order show.
TEST(Monochrome, RowOrderBottomUpAndTopDown) {
    const Image img = art({"#........", ".#.......", "..#....##", "#########", "........#"});
    // 9 pixels a row: two bytes, the second holding only x = 8 in bit 7.
    const char* expected =
        "80 00 "  // #........
        "40 00 "  // .#.......
        "21 80 "  // ..#....## (x 2 in bit 5, x 7 in bit 0, x 8 in the second byte)
        "FF 80 "  // #########
        "00 80";  // ........#
    for (bool top_down : {false, true}) {
        SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
        const Converted c = convert(encode(img, {.top_down = top_down}), Kind::Pbm);
        ASSERT_EQ(c.result, R_NOERR);
        EXPECT_EQ(c.height, 5) << "height is the row count, positive";
        EXPECT_EQ(hex(c.data), expected);
        EXPECT_FLOAT_EQ(c.white, 15.0f / 10 / 8);
    }
}

// The luminance test (b + g + r) / 3 > threshold & 0xFF, in both conversions.
TEST(Conversion, Threshold) {
    struct Case {
        int threshold;
        Pixel px;
        bool set;
        const char* what;
    } cases[] = {
        {160, {160, 160, 160}, false, "grey 160 equals the threshold"},
        {160, {161, 161, 161}, true, "grey 161"},
        {160, {160, 161, 161}, false, "sum 482: luminance 160 after the division"},
        {160, {0, 255, 255}, true, "yellow: luminance 170"},
        {160, {0, 0, 255}, false, "red: luminance 85"},
        {255, {255, 255, 255}, false, "255: nothing is brighter"},
        {0, {1, 1, 0}, false, "0: luminance 0"},
        {0, {1, 1, 1}, true, "0: luminance 1"},
        {300, {44, 44, 44}, false, "300 acts as 44"},
        {300, {45, 45, 45}, true, "300 acts as 44"},
        {256, {1, 1, 1}, true, "256 acts as 0"},
        {-1, {255, 255, 255}, false, "-1 acts as 255"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.what) + ", threshold " + std::to_string(k.threshold));
        const Bytes bmp = encode(Image(1, 1, k.px));
        const Converted p = convert(bmp, Kind::Pbm, k.threshold);
        ASSERT_EQ(p.result, R_NOERR);
        EXPECT_EQ(p.data, Bytes{std::uint8_t(k.set ? 0x80 : 0x00)});
        const Converted s = convert(bmp, Kind::Semi, k.threshold);
        ASSERT_EQ(s.result, R_NOERR);
        EXPECT_EQ(s.data[0], k.set ? 0x20 : 0x00);
    }
}

TEST(Conversion, ThresholdTwoFiftyFiveClearsEverything) {
    const Converted c = convert(encode(noise(13, 7, 5)), Kind::Pbm, 255);
    ASSERT_EQ(c.result, R_NOERR);
    EXPECT_EQ(c.data, Bytes(14, 0));
    EXPECT_EQ(c.white, 0.0f);
}

// ---------------------------------------------------------------------------
// The reader's results and messages.

TEST(Reader, EndOfInputAtAHeader) {
    const Bytes frame = encode(Image(3, 2, kWhite));
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        SCOPED_TRACE(kind == Kind::Pbm ? "pbm" : "semi");
        const Converted empty = convert(Bytes{}, kind);
        EXPECT_EQ(empty.result, R_END_OF_INPUT);
        EXPECT_EQ(empty.log, "");
        EXPECT_TRUE(empty.untouched);
        for (std::size_t left = 1; left <= 53; ++left) {
            SCOPED_TRACE("bytes left " + std::to_string(left));
            const Bytes bmp =
                cat({frame, Bytes(frame.begin(), frame.begin() + std::ptrdiff_t(left))});
            ByteReader in(bmp);
            ASSERT_EQ(convert(in, kind).result, R_NOERR);
            EXPECT_FALSE(in.at_end());
            const Converted c = convert(in, kind);
            EXPECT_EQ(c.result, R_END_OF_INPUT);
            EXPECT_EQ(c.log, "Warning: " + std::to_string(left) +
                                 " bytes at the end of the input are no frame\n");
            EXPECT_TRUE(c.untouched);
        }
    }
}

// The pixel bytes a frame needs and those the input held, as the caller
// learns them: from the first pixel of the first stored row to the last
// pixel; the gap and the surplus behind the pixels hold none.
TEST(Reader, NeededAndHeldPixelBytes) {
    Layout gap_and_surplus;
    gap_and_surplus.gap = 6;
    gap_and_surplus.surplus = 5;
    const Bytes frame = encode(Image(3, 2, kWhite), gap_and_surplus);  // rwidth 12, 24 bytes
    ASSERT_EQ(frame.size(), 54u + 6 + 24 + 5);
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        SCOPED_TRACE(kind == Kind::Pbm ? "pbm" : "semi");
        for (std::size_t keep = 54; keep <= frame.size(); ++keep) {
            SCOPED_TRACE("bytes kept " + std::to_string(keep));
            const Converted c =
                convert(Bytes(frame.begin(), frame.begin() + std::ptrdiff_t(keep)), kind);
            ASSERT_EQ(c.result, R_NOERR);
            EXPECT_EQ(c.log, "");
            EXPECT_EQ(c.info.needed, 12u + 9u);
            EXPECT_EQ(c.info.held, std::min<std::size_t>(keep < 60 ? 0 : keep - 60, 29));
        }
    }
}

// A colour profile behind the pixel data is dropped with its frame: the next
// frame follows it. Through a reader of a tiny buffer too.
TEST(Reader, ColourProfileBehindThePixels) {
    Layout v5;
    v5.gap = 84;  // a 124-byte info header: pixels at 138
    const Image image(3, 2, kWhite);
    Bytes first = encode(image, v5);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) first[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put32(14, 124);
    put32(70, 0x4D424544);          // "MBED"
    put32(126, 138 + 24 - 14 + 3);  // from the info header: 3 bytes behind the pixels
    put32(130, 40);
    const Bytes profile(43, 0xEE);
    const Bytes next = encode(art({"#..", "..."}));
    const Bytes stream = cat({first, profile, next});
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        SCOPED_TRACE(kind == Kind::Pbm ? "pbm" : "semi");
        for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, ByteReader::kDefaultBuffer}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer));
            std::FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            std::fwrite(stream.data(), 1, stream.size(), f);
            std::rewind(f);
            ByteReader in;
            ASSERT_TRUE(in.attach(f, buffer));
            const Converted a = convert(in, kind);
            ASSERT_EQ(a.result, R_NOERR);
            EXPECT_EQ(a.info.held, 24u);
            EXPECT_EQ(in.position(), first.size() + profile.size());
            const Converted b = convert(in, kind);
            ASSERT_EQ(b.result, R_NOERR) << b.log;
            EXPECT_EQ(b.width, 3);
            EXPECT_EQ(convert(in, kind).result, R_END_OF_INPUT);
            std::fclose(f);
        }
        // Cut inside the profile: the frame is whole, and the input simply ends.
        ByteReader in(std::span<const std::uint8_t>(stream.data(), first.size() + 20));
        const Converted a = convert(in, kind);
        ASSERT_EQ(a.result, R_NOERR);
        EXPECT_EQ(a.info.held, 24u);
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(a.log, "");
    }
}

TEST(Reader, NotABitmap) {
    struct Case {
        Bytes magic;
        const char* log;
        BmpRefusal refused = BMP_REFUSED_NONE;
    } cases[] = {
        {{'G', 'I'}, "Error: not a bmp file:[GI]\n"},
        {{'B', 'A'}, "Error: not a bmp file:[BA]\n"},
        {{'M', 'B'}, "Error: not a bmp file:[MB]\n"},
        {{'B', 0x1B}, "Error: not a bmp file:[B?]\n"},  // ESC shown as '?'
        {{0x80, 'M'}, "Error: not a bmp file:[?M]\n"},  // above 0x7E
        {{0x7F, 0x7E}, "Error: not a bmp file:[?~]\n"},
        {{'B', 0x00}, "Error: not a bmp file:[ B]\n"},  // NUL ends the string
        {{0x00, 'M'}, "Error: not a bmp file:[  ]\n"},
        // A movie's magic, and only that, is told apart.
        {{'Q', 'R'}, "Error: not a bmp file:[QR]\n", BMP_REFUSED_MOVIE},
        {{'Q', 'r'}, "Error: not a bmp file:[Qr]\n"},
        {{'R', 'Q'}, "Error: not a bmp file:[RQ]\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        Bytes bmp = encode(Image(2, 2, kWhite));
        bmp[0] = k.magic[0];
        bmp[1] = k.magic[1];
        for (Kind kind : {Kind::Pbm, Kind::Semi}) {
            const Converted c = convert(bmp, kind);
            EXPECT_EQ(c.result, R_BMP_NOTBITMAP);
            EXPECT_EQ(c.log, k.log);
            EXPECT_EQ(c.info.refused, k.refused);
            EXPECT_TRUE(c.untouched);
        }
    }
}

// The first bytes of other formats are told apart (the command line says
// what to do with each), near misses are not; the library's message names
// no program and no option.
TEST(Reader, OtherFormatsAreToldApart) {
    const Bytes ftyp = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
    struct Case {
        const char* name;
        Bytes head;
        std::string log;
        BmpRefusal refused = BMP_REFUSED_NONE;
    } cases[] = {
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "[?P]\n", BMP_REFUSED_PNG},
        {"PNG, last byte wrong", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0D}, "[?P]\n"},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, "[??]\n", BMP_REFUSED_JPEG},
        {"JPEG, no third FF", {0xFF, 0xD8, 0xFE}, "[??]\n"},
        {"GIF87a", {'G', 'I', 'F', '8', '7', 'a'}, "[GI]\n", BMP_REFUSED_GIF},
        {"GIF89a", {'G', 'I', 'F', '8', '9', 'a'}, "[GI]\n", BMP_REFUSED_GIF},
        {"GIF88a", {'G', 'I', 'F', '8', '8', 'a'}, "[GI]\n"},
        {"Matroska", {0x1A, 0x45, 0xDF, 0xA3}, "[?E]\n", BMP_REFUSED_VIDEO},
        {"MP4", ftyp, "[  ]\n", BMP_REFUSED_VIDEO},
        {"ftyp at the start", {'f', 't', 'y', 'p'}, "[ft]\n"},
        {"AVI", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'A', 'V', 'I', ' '}, "[RI]\n", BMP_REFUSED_VIDEO},
        {"WAVE", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, "[RI]\n"},
        {"Ogg", {'O', 'g', 'g', 'S'}, "[Og]\n", BMP_REFUSED_VIDEO},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes bytes = k.head;
        bytes.resize(BMP_HEADER_SIZE + 10, 0);
        const Converted c = convert(bytes, Kind::Pbm);
        EXPECT_EQ(c.result, R_BMP_NOTBITMAP);
        EXPECT_EQ(c.log, "Error: not a bmp file:" + k.log);
        EXPECT_EQ(c.info.refused, k.refused);
    }
}

// Each rejected header, with its message; the checks run in the order magic,
// depth, dimensions, length, so a header with several faults shows the first.
TEST(Reader, RejectedHeaders) {
    struct Case {
        const char* what;
        Bytes bytes;
        RESULT result;
        const char* log;
    } cases[] = {
        {"depth 32", header(2, 2, 0, 32), R_BMP_COLORDEPTH, "Error: color depth=32\n"},
        {"depth 8", header(2, 2, 0, 8), R_BMP_COLORDEPTH, "Error: color depth=8\n"},
        {"depth before dimensions", header(0x80000000u, 2, 0, 1), R_BMP_COLORDEPTH,
         "Error: color depth=1\n"},
        {"width 2^31", header(0x80000000u, 2, 0), R_BMP_NOTBITMAP,
         "Error: bitmap dimensions -2147483648x2\n"},
        {"width 2^32-1", header(0xFFFFFFFFu, 3, 0), R_BMP_NOTBITMAP,
         "Error: bitmap dimensions -1x3\n"},
        {"height -2^31", header(1, 0x80000000u, 0), R_BMP_NOTBITMAP,
         "Error: bitmap dimensions 1x-2147483648\n"},
        {"dimensions before length", header(0x80000000u, 0x80000000u, 1), R_BMP_NOTBITMAP,
         "Error: bitmap dimensions -2147483648x-2147483648\n"},
        // 10 x 2: needed = 32 + 30 = 62.
        {"size one short", header(10, 2, 61), R_BMP_NOTBITMAP,
         "Error: bitmap data size=61, needed=62\n"},
        {"size one short, top-down", header(10, std::uint32_t(-2), 61), R_BMP_NOTBITMAP,
         "Error: bitmap data size=61, needed=62\n"},
        {"size 1", header(1, 1, 1), R_BMP_NOTBITMAP, "Error: bitmap data size=1, needed=3\n"},
        // size 0 takes rows * rwidth = 4 * 2^30, one past the limit, though needed fits.
        {"size 0 over the limit", header(1, 0x40000000u, 0), R_BMP_NOTBITMAP,
         "Error: bitmap data size=0, needed=4294967295\n"},
        {"needed over the limit", header(0x7FFFFFFFu, 1, 0xFFFFFFFFu), R_BMP_NOTBITMAP,
         "Error: bitmap data size=4294967295, needed=6442450941\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (Kind kind : {Kind::Pbm, Kind::Semi}) {
            const Converted c = convert(cat({k.bytes, Bytes(64, 0xFF)}), kind);
            EXPECT_EQ(c.result, k.result);
            EXPECT_EQ(c.log, k.log);
            EXPECT_EQ(c.info.refused,
                      k.result == R_BMP_COLORDEPTH ? BMP_REFUSED_DEPTH : BMP_REFUSED_NONE);
            EXPECT_TRUE(c.untouched);
        }
    }
}

// A null log discards the messages; the result is the same.
TEST(Reader, NullLog) {
    Monochrome m;
    const Bytes bytes = header(2, 2, 0, 32);
    ByteReader in(bytes);
    EXPECT_EQ(convert_one(in, &m, settings_of(false)), R_BMP_COLORDEPTH);
    EXPECT_EQ(m.data, nullptr);
}

// The length rule at its edge: size = needed (the last row's padding left
// out) is accepted and the next frame starts right after it.
TEST(Reader, SizeExactlyNeeded) {
    const Image a = art({"#.........", ".........#"});
    const Bytes first = encode(a, {.size = 62});
    const Bytes trimmed(first.begin(), first.end() - 2);  // 54 + 62
    const Bytes stream = cat({trimmed, encode(Image(3, 1, kWhite))});
    ByteReader in(stream);
    const Converted c1 = convert(in, Kind::Pbm);
    ASSERT_EQ(c1.result, R_NOERR);
    EXPECT_EQ(hex(c1.data), "80 00 00 40");
    EXPECT_EQ(in.position(), 54u + 62);
    const Converted c2 = convert(in, Kind::Pbm);
    ASSERT_EQ(c2.result, R_NOERR);
    EXPECT_EQ(hex(c2.data), "E0");
    EXPECT_EQ(convert(in, Kind::Pbm).result, R_END_OF_INPUT);
}

// offset above 54: the gap (here the rest of a 124-byte info header, filled
// with FF) is dropped; an offset at or below 54 is ignored.
TEST(Reader, OffsetGap) {
    const Image img = art({"#..#.", ".##.#"});
    for (std::uint32_t offset : {138u, 55u, 54u, 26u, 0u}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        const std::uint32_t gap = offset > 54 ? offset - 54 : 0;
        Bytes frame = encode(img, {.gap = gap});
        put_le32(frame, 10, offset);
        const Bytes stream = cat({frame, frame});
        for (Kind kind : {Kind::Pbm, Kind::Semi}) {
            ByteReader in(stream);
            const Converted c1 = convert(in, kind);
            const Converted c2 = convert(in, kind);
            ASSERT_EQ(c1.result, R_NOERR);
            ASSERT_EQ(c2.result, R_NOERR);
            EXPECT_EQ(c1.data, c2.data);
            if (kind == Kind::Pbm) {
                EXPECT_EQ(hex(c1.data), "90 68");
            } else {
                EXPECT_EQ(hex(c1.data.data(), 3), "24 18 08");
            }  // "#." over ".#", ".#" over "#.", "." over "#"
            EXPECT_EQ(in.position(), stream.size());
            EXPECT_EQ(convert(in, kind).result, R_END_OF_INPUT);
        }
    }
}

// A stream that ends inside the gap: the frame is all zero pixels, and the
// end-of-input indicator is set, so a frame loop stops after it.
TEST(Reader, StreamEndsInTheGap) {
    const Bytes frame = encode(Image(4, 3, kWhite), {.gap = 70});
    const Bytes cut(frame.begin(), frame.begin() + 54 + 30);
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        ByteReader in(cut);
        const Converted c = convert(in, kind);
        ASSERT_EQ(c.result, R_NOERR);
        EXPECT_EQ(c.width, 4);
        EXPECT_EQ(c.height, 3);
        EXPECT_EQ(c.data, Bytes(std::size_t(c.size), 0));
        EXPECT_EQ(c.white, 0.0f);
        EXPECT_TRUE(in.at_end());
    }
}

// A stream that ends inside the pixel data: the bytes read convert as they
// are, the missing ones read as 0, and the indicator is set.
TEST(Reader, TruncatedPixelData) {
    const Image img(5, 4, kWhite);  // rwidth 16, needed 63, length 64
    const Bytes frame = encode(img);
    struct Case {
        std::size_t pixel_bytes;  // bytes of pixel data left in the stream
        const char* pbm;          // frame rows from the top; stored row 0 is the bottom
    } cases[] = {
        {0, "00 00 00 00"},
        {1, "00 00 00 00"},  // a lone blue byte: sum 255, clear
        {3, "00 00 00 80"},  // one whole pixel
        {7, "00 00 00 C0"},  // pixel 2 has only its blue: sum 255, clear
        {8, "00 00 00 E0"},  // pixel 2 has blue and green: sum 510, set
        {9, "00 00 00 E0"},
        {15, "00 00 00 F8"},  // the row, but not its padding
        {16, "00 00 00 F8"},
        {40, "00 E0 F8 F8"},  // stored row 2 begins at 32: pixels 0, 1 and b, g of 2
        {63, "F8 F8 F8 F8"},  // every pixel; only the last padding byte missing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("pixel bytes " + std::to_string(k.pixel_bytes));
        const Bytes cut(frame.begin(), frame.begin() + 54 + std::ptrdiff_t(k.pixel_bytes));
        ByteReader in(cut);
        const Converted c = convert(in, Kind::Pbm);
        ASSERT_EQ(c.result, R_NOERR);
        EXPECT_EQ(c.size, 4);
        EXPECT_EQ(hex(c.data), k.pbm);
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(in.position(), cut.size());
    }
}

// size larger than needed: the surplus is read and dropped with the frame, the
// next frame starts after it, and a frame of surplus alone (width 0) too.
TEST(Reader, SurplusBytesAreSkipped) {
    const Image a = art({"##.", "..#"});
    const Image b = art({"#", "#", "."});
    Bytes zero_width = header(0, 7, 20);
    zero_width.resize(54 + 20, 'B');  // surplus that looks like a header start
    const Bytes stream = cat({encode(a, {.surplus = 9}), zero_width, encode(b, {.surplus = 54})});
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        SCOPED_TRACE(kind == Kind::Pbm ? "pbm" : "semi");
        ByteReader in(stream);
        const Converted c1 = convert(in, kind);
        ASSERT_EQ(c1.result, R_NOERR);
        EXPECT_EQ(in.position(), 54u + 2 * 12 + 9);
        const Converted c2 = convert(in, kind);
        ASSERT_EQ(c2.result, R_NOERR);
        EXPECT_EQ(c2.width, 0);
        EXPECT_EQ(c2.height, 7);
        const Converted c3 = convert(in, kind);
        ASSERT_EQ(c3.result, R_NOERR);
        EXPECT_FALSE(in.at_end()) << "the surplus was all there";
        EXPECT_EQ(convert(in, kind).result, R_END_OF_INPUT);
        if (kind == Kind::Pbm) {
            EXPECT_EQ(hex(c1.data), "C0 20");
            EXPECT_EQ(c2.size, 0);
            EXPECT_EQ(hex(c3.data), "80 80 00");
        } else {
            EXPECT_EQ(hex(c1.data.data(), 2), "30 08");  // "##" over "..", "." over "#"
            EXPECT_EQ(c3.data[0], 0x28);                 // left dots of the top two rows
        }
    }
}

// Width or height 0: a frame of 0 bytes with white 0, and the PBM writer
// emits the header line alone. Huge row counts of width 0 cost nothing.
TEST(Reader, EmptyImages) {
    struct Case {
        std::uint32_t width, height, size;
    } cases[] = {
        {0, 5, 0},           {7, 0, 0},           {0, 0, 12},
        {0, 0x7FFFFFFFu, 0}, {0, 0x80000001u, 0}, {0, 0x7FFFFFFFu, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(std::int32_t(k.height)));
        const Bytes stream = cat(
            {header(k.width, k.height, k.size), Bytes(k.size, 0xFF), encode(Image(1, 1, kWhite))});
        const std::int32_t rows =
            std::int32_t(k.height) < 0 ? -std::int32_t(k.height) : std::int32_t(k.height);
        for (Kind kind : {Kind::Pbm, Kind::Semi}) {
            ByteReader in(stream);
            const auto t0 = std::chrono::steady_clock::now();
            const Converted c = convert(in, kind);
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ASSERT_EQ(c.result, R_NOERR);
            EXPECT_LT(secs, kNoTimeAtAll);
            EXPECT_EQ(c.width, std::int32_t(k.width));
            EXPECT_EQ(c.height, rows);
            EXPECT_EQ(c.white, 0.0f);
            EXPECT_EQ(in.position(), 54u + k.size);
            if (kind == Kind::Pbm) {
                EXPECT_EQ(c.size, 0);
                const Monochrome m = bmp_new_mono(BITMAP_PBM, c.width, c.height, 0);
                ASSERT_NE(m.data, nullptr) << "a frame of no bytes has data too";
                const io::File pbm = io::File::temporary();
                EXPECT_EQ(write_pbm(pbm.get(), &m), R_NOERR);
                EXPECT_EQ(read_stream(pbm.get()),
                          "P4\n" + std::to_string(c.width) + " " + std::to_string(rows) + "\n");
                const io::File raw = io::File::temporary();
                EXPECT_EQ(write_raw(raw.get(), &m), R_NOERR);
                EXPECT_EQ(read_stream(raw.get()), "");
            } else {
                EXPECT_EQ(c.size, 512);
                EXPECT_EQ(c.data, Bytes(512, 0));
            }
            const Converted next = convert(in, kind);
            ASSERT_EQ(next.result, R_NOERR) << "the next frame is read right";
            EXPECT_EQ(next.data[0], kind == Kind::Pbm ? 0x80 : 0x20);
        }
    }
}

// A 60-byte file whose header claims nearly 4 GB of pixels: the conversion
// takes the 6 bytes there are, costs neither memory nor time, and sets the
// end-of-input indicator.
TEST(Reader, HugeClaimedSizeCostsNothing) {
    // 32768 x 43690: rwidth 98304, needed 43690 * 98304 = 4294901760.
    const std::uint32_t width = 32768, rows = 43690;
    for (bool top_down : {false, true}) {
        for (Kind kind : {Kind::Pbm, Kind::Semi}) {
            SCOPED_TRACE(std::string(top_down ? "top-down " : "bottom-up ") +
                         (kind == Kind::Pbm ? "pbm" : "semi"));
            const Bytes stream = cat(
                {header(width, top_down ? std::uint32_t(-std::int32_t(rows)) : rows, 0xFFFFFFFFu),
                 Bytes(6, 0xFF)});
            ASSERT_EQ(stream.size(), 60u);
            ByteReader in(stream);
            const std::uint64_t before = resident_bytes();
            const auto t0 = std::chrono::steady_clock::now();
            Monochrome m;
            const RESULT r = convert_one(in, &m, settings_of(kind != Kind::Pbm));
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const std::uint64_t after = resident_bytes();
            ASSERT_EQ(r, R_NOERR);
            EXPECT_LT(secs, kNoTimeAtAll);
            if (before != 0) {
                EXPECT_LT(after, before + (std::uint64_t{16} << 20)) << "resident memory grew";
            }
            EXPECT_TRUE(in.at_end());
            EXPECT_EQ(in.position(), 60u);
            EXPECT_EQ(m.width, std::int32_t(width));
            EXPECT_EQ(m.height, std::int32_t(rows));
            if (kind == Kind::Pbm) {
                // The two pixels that arrived are the first of stored row 0.
                const std::size_t line = width / 8;
                ASSERT_EQ(m.size, std::int32_t(line * rows));
                const std::size_t row = top_down ? 0 : rows - 1;
                EXPECT_EQ(m.data[row * line], 0xC0);
                EXPECT_EQ(m.data[row * line + 1], 0x00);
                EXPECT_FLOAT_EQ(m.white, float(2.0 / m.size / 8));
            } else {
                // Bottom-up, stored row 0 is far below the grid.
                EXPECT_EQ(m.data[0], top_down ? 0x30 : 0x00);
            }
            bmp_free_mono(&m);
        }
    }
}

// A frame loop over several frames: each converts, and a stream cut inside the
// last one gives that frame with at_end set.
TEST(Reader, FrameLoopStopsAfterATruncatedFrame) {
    const Bytes full = cat({encode(noise(6, 5, 1)), encode(noise(6, 5, 2))});
    const Bytes stream(full.begin(), full.end() - 20);
    ByteReader in(stream);
    int frames = 0;
    while (!in.at_end()) {
        const Converted c = convert(in, Kind::Pbm);
        if (c.result == R_END_OF_INPUT) break;
        ASSERT_EQ(c.result, R_NOERR);
        ++frames;
    }
    EXPECT_EQ(frames, 2);
    EXPECT_TRUE(in.at_end());
}

// ---------------------------------------------------------------------------
// Reading from a file through buffers of many sizes gives the same frames as
// reading from memory: rows that fit the buffer, rows longer than it (taken a
// chunk at a time, more than one chunk for the widest) and truncated rows.

TEST(Reader, FileBuffersGiveTheSameFrames) {
    const Bytes wide = encode(noise(70001, 2, 9));  // a row of 210003 bytes: several chunks
    const Bytes stream_full =
        cat({encode(noise(9, 5, 3)), encode(noise(13, 3, 4), {.top_down = true, .gap = 70}),
             encode(noise(1, 1, 5), {.surplus = 3}), wide, encode(noise(66, 50, 6)),
             encode(noise(70001, 2, 7))});
    // Cut 5000 bytes before the end: inside the second chunk of the last row.
    const Bytes stream(stream_full.begin(), stream_full.end() - 5000);
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        SCOPED_TRACE(kind == Kind::Pbm ? "pbm" : "semi");
        std::vector<Converted> want;
        {
            ByteReader in(stream);
            while (!in.at_end()) {
                Converted c = convert(in, kind);
                if (c.result == R_END_OF_INPUT) break;
                ASSERT_EQ(c.result, R_NOERR);
                want.push_back(std::move(c));
            }
        }
        ASSERT_EQ(want.size(), 6u);
        for (std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096},
                                std::size_t{300000}, ByteReader::kDefaultBuffer}) {
            SCOPED_TRACE("buffer " + std::to_string(cap));
            const io::File f = testutil::temp_with(stream);
            ByteReader in;
            ASSERT_TRUE(in.attach(f.get(), cap));
            for (std::size_t i = 0; i < want.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                const Converted c = convert(in, kind);
                ASSERT_EQ(c.result, R_NOERR);
                EXPECT_TRUE(c.data == want[i].data);
                EXPECT_EQ(c.white, want[i].white);
                EXPECT_EQ(in.at_end(), i + 1 == want.size());
            }
        }
    }
    // The wide frame, checked against its pixels directly.
    const Image img = noise(70001, 2, 9);
    const Converted c = convert(wide, Kind::Pbm);
    ASSERT_EQ(c.result, R_NOERR);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 70001; x += 997) {
            const Pixel& p = img.at(x, y);
            const bool set = (p.b + p.g + p.r) / 3 > 160;
            const std::uint8_t byte = c.data[std::size_t(y) * 8751 + x / 8];
            ASSERT_EQ((byte >> (7 - x % 8)) & 1, set ? 1 : 0) << "x " << x << " y " << y;
        }
    }
}

// ---------------------------------------------------------------------------
// Semi-graphic conversion

// Every one of the 3072 dots on its own: the frame of a 64 x 48 image with
// that one pixel white has exactly one bit set, and the display's reading of
// the frame (frames as dots) shows that dot and no other.
TEST(SemiGraphic, EveryDotShowsWhereItWas) {
    std::vector<std::uint8_t> dots(SEMI_WIDTH * SEMI_HEIGHT);
    for (int y = 0; y < SEMI_HEIGHT; ++y) {
        for (int x = 0; x < SEMI_WIDTH; ++x) {
            Image img(SEMI_WIDTH, SEMI_HEIGHT, kBlack);
            img.at(x, y) = kWhite;
            const Converted c = convert(encode(img), Kind::Semi);
            ASSERT_EQ(c.result, R_NOERR);
            ASSERT_EQ(c.data.size(), std::size_t{SEMI_FRAME_SIZE});
            int bits = 0;
            for (const std::uint8_t b : c.data) bits += std::popcount(b);
            ASSERT_EQ(bits, 1) << "dot " << x << "," << y << ": " << hex(c.data);
            EXPECT_EQ(c.white, 1.0f / 3072);
            ASSERT_TRUE(bmp_semi_dots(c.data, dots.data()));
            for (int i = 0; i < SEMI_WIDTH * SEMI_HEIGHT; ++i)
                ASSERT_EQ(dots[i], i == y * SEMI_WIDTH + x ? 1 : 0) << "dot " << x << "," << y;
        }
    }
}

// Where dots land, from the grid's table (16 rows of 32 cells, left dot of
// dot rows 0, 1, 2 in bits 5, 3, 1, the right one in bits 4, 2, 0).
TEST(SemiGraphic, DotsInTheirCells) {
    struct Case {
        int x, y;
        std::size_t cell;
        std::uint8_t byte;
    } cases[] = {
        {0, 0, 0, 0x20},  {1, 0, 0, 0x10},  {0, 1, 0, 0x08},     {1, 1, 0, 0x04},
        {0, 2, 0, 0x02},  {1, 2, 0, 0x01},  {2, 0, 1, 0x20},     {63, 0, 31, 0x10},
        {0, 3, 32, 0x20}, {5, 4, 34, 0x04}, {62, 47, 511, 0x02}, {63, 47, 511, 0x01},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.x) + "," + std::to_string(k.y));
        Image img(SEMI_WIDTH, SEMI_HEIGHT, kBlack);
        img.at(k.x, k.y) = kWhite;
        const Converted c = convert(encode(img), Kind::Semi);
        ASSERT_EQ(c.result, R_NOERR);
        Bytes want(SEMI_FRAME_SIZE, 0);
        want[k.cell] = k.byte;
        EXPECT_EQ(hex(c.data), hex(want));
    }
}

// All-white images of several sizes: which cells fill, and the white ratio
// against the whole 64 x 48 grid.
TEST(SemiGraphic, AllWhiteSizes) {
    struct Case {
        int width, height;
        // The expected byte of cell `c` in cell row `r`.
        std::uint8_t (*cell)(int r, int c);
        float white;
    } cases[] = {
        {64, 48, [](int, int) -> std::uint8_t { return 0x3F; }, 1.0f},
        {2, 3, [](int r, int c) -> std::uint8_t { return r == 0 && c == 0 ? 0x3F : 0; },
         6.0f / 3072},
        {32, 24, [](int r, int c) -> std::uint8_t { return r < 8 && c < 16 ? 0x3F : 0; }, 0.25f},
        // The last cell row misses its bottom dot row: 3C.
        {64, 47, [](int r, int) -> std::uint8_t { return r == 15 ? 0x3C : 0x3F; }, 3008.0f / 3072},
        // The last cell of each row misses its right dots: 2A.
        {63, 48, [](int, int c) -> std::uint8_t { return c == 31 ? 0x2A : 0x3F; }, 3024.0f / 3072},
        // An odd small size: 3 x 4 covers cells (0,0) whole, (0,1) left dots, then one dot row
        // below.
        {3, 4,
         [](int r, int c) -> std::uint8_t {
             if (r == 0) return c == 0 ? 0x3F : c == 1 ? 0x2A : 0;
             if (r == 1) return c == 0 ? 0x30 : c == 1 ? 0x20 : 0;
             return 0;
         },
         12.0f / 3072},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + " x " + std::to_string(k.height));
        for (bool top_down : {false, true}) {
            const Converted c = convert(
                encode(Image(k.width, k.height, kWhite), {.top_down = top_down}), Kind::Semi);
            ASSERT_EQ(c.result, R_NOERR);
            EXPECT_EQ(c.type, BITMAP_SEMI);
            EXPECT_EQ(c.size, 512);
            EXPECT_EQ(c.width, k.width);
            EXPECT_EQ(c.height, k.height);
            EXPECT_FLOAT_EQ(c.white, k.white);
            ASSERT_EQ(c.data.size(), 512u);
            for (int r = 0; r < 16; ++r)
                for (int cc = 0; cc < 32; ++cc)
                    ASSERT_EQ(c.data[r * 32 + cc], k.cell(r, cc))
                        << "cell row " << r << " cell " << cc;
        }
    }
}

// One white pixel in a black 64 x 48 image: where its dot lands.
TEST(SemiGraphic, SinglePixels) {
    struct Case {
        int x, y;
        std::size_t byte;
        std::uint8_t value;
    } cases[] = {
        {0, 0, 0, 0x20},      // top left: the first pixel of the last stored row
        {63, 0, 31, 0x10},    // top right
        {63, 47, 511, 0x01},  // bottom right: the last pixel of the first stored row
        {0, 47, 480, 0x02},   // bottom left
        {5, 4, 34, 0x04},     // cell row 1, cell 2, middle right
        {40, 26, 276, 0x02},  // cell row 8, cell 20, bottom left
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("x " + std::to_string(k.x) + " y " + std::to_string(k.y));
        Image img(64, 48);
        img.at(k.x, k.y) = kWhite;
        Bytes expected(512, 0);
        expected[k.byte] = k.value;
        for (bool top_down : {false, true}) {
            const Converted c = convert(encode(img, {.top_down = top_down}), Kind::Semi);
            ASSERT_EQ(c.result, R_NOERR);
            EXPECT_TRUE(c.data == expected);
            EXPECT_FLOAT_EQ(c.white, 1.0f / 3072);
        }
    }
}

// A hand-drawn 6 x 5 picture, cell by cell.
TEST(SemiGraphic, DrawnPicture) {
    const Image img = art({"#.##..", ".#..#.", "##....", "..####", "#....#"});
    const Converted c = convert(encode(img), Kind::Semi);
    ASSERT_EQ(c.result, R_NOERR);
    // Cell row 0 (rows 0-2): cell 0 "#." ".#" "##" = 20|04|03 = 27; cell 1 "##" ".." ".." = 30;
    // cell 2 ".." "#." ".." = 08. Cell row 1 (rows 3-4): cell 0 ".." "#." = 08; cell 1 "##" ".." =
    // 30; cell 2 "##" ".#" = 34.
    EXPECT_EQ(hex(c.data.data(), 3), "27 30 08");
    EXPECT_EQ(hex(c.data.data() + 32, 3), "08 30 34");
    EXPECT_FLOAT_EQ(c.white, 13.0f / 3072);
    Bytes rest(c.data.begin(), c.data.end());
    for (std::size_t i : {0u, 1u, 2u, 32u, 33u, 34u}) rest[i] = 0;
    EXPECT_EQ(rest, Bytes(512, 0));
}

// Images beyond 64 x 48 convert their top-left 64 x 48 pixels, the same as the
// cropped image would; the rest is ignored, also in the white ratio.
TEST(SemiGraphic, LargerImagesCrop) {
    for (auto [w, h] :
         {std::pair{70, 53}, std::pair{64, 100}, std::pair{200, 48}, std::pair{65, 49}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Image big = noise(w, h, std::uint32_t(w * 1000 + h));
        Image crop(64, 48);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) crop.at(x, y) = big.at(x, y);
        const Converted want = convert(encode(crop), Kind::Semi);
        ASSERT_EQ(want.result, R_NOERR);
        ASSERT_GT(want.white, 0.0f);
        for (bool top_down : {false, true}) {
            const Bytes stream =
                cat({encode(big, {.top_down = top_down}), encode(Image(1, 1, kWhite))});
            ByteReader in(stream);
            const Converted c = convert(in, Kind::Semi);
            ASSERT_EQ(c.result, R_NOERR);
            EXPECT_EQ(c.width, w);
            EXPECT_EQ(c.height, h);
            EXPECT_EQ(c.size, 512);
            EXPECT_TRUE(c.data == want.data);
            EXPECT_EQ(c.white, want.white);
            const Converted next = convert(in, Kind::Semi);
            ASSERT_EQ(next.result, R_NOERR) << "the whole frame was consumed";
            EXPECT_EQ(next.data[0], 0x20);
        }
    }
}

// 2^31 - 1 rows of width 0, and of width 1 (as much as the length allows),
// take no time: the rows beyond the grid are dropped in bulk.
TEST(SemiGraphic, HugeRowCountsAreInstant) {
    struct Case {
        std::uint32_t width, height, size;
        bool ends;  // the claimed data runs past the input
    } cases[] = {
        {0, 0x7FFFFFFFu, 0, false},
        {0, 0x80000001u, 0xFFFFFFFFu, true},
        {1, 0x3FFFFFFFu, 0, true},  // 4 GB - 4 of pixel data claimed, 4 bytes there
        {1, 0xC0000001u, 0, true},  // the same, top-down
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(std::int32_t(k.height)));
        const auto t0 = std::chrono::steady_clock::now();
        const Bytes stream = cat({header(k.width, k.height, k.size), Bytes(4, 0xFF)});
        ByteReader in(stream);
        const Converted c = convert(in, Kind::Semi);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(c.result, R_NOERR);
        EXPECT_LT(secs, kNoTimeAtAll);
        EXPECT_EQ(in.at_end(), k.ends);
        // Only a top-down image of width 1 has its top row in the 4 bytes.
        Bytes expected(512, 0);
        if (k.width == 1 && std::int32_t(k.height) < 0) expected[0] = 0x20;
        EXPECT_TRUE(c.data == expected);
    }
}

// ---------------------------------------------------------------------------
// Writers

TEST(Writers, ShortWritesAreReported) {
    io::File full = io::File::open("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full.get(), nullptr, _IONBF, 0);  // every fwrite reaches the device
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    const Monochrome m = bmp_mono_of_bytes(BITMAP_PBM, 10, 2, bytes);
    EXPECT_EQ(write_raw(full.get(), &m), R_BMP_WRITE_LESS);
    EXPECT_EQ(write_pbm(full.get(), &m), R_BMP_WRITE_LESS);
    const Monochrome empty = bmp_new_mono(BITMAP_PBM, 0, 3, 0);
    EXPECT_EQ(write_pbm(full.get(), &empty), R_BMP_WRITE_LESS) << "the header line is checked too";
    EXPECT_EQ(write_raw(full.get(), &empty), R_NOERR) << "nothing to write";
    EXPECT_FALSE(full.close()) << "the stream's error shows at its close";
}

TEST(Writers, SemiFramesRawBackToBack) {
    const Bytes stream = cat({encode(Image(2, 3, kWhite)), encode(Image(64, 48, kWhite))});
    ByteReader in(stream);
    const io::File out = io::File::temporary();
    for (int i = 0; i < 2; ++i) {
        Monochrome m;
        ASSERT_EQ(convert_one(in, &m, settings_of(true)), R_NOERR);
        EXPECT_TRUE(bmp_is_valid(&m));
        EXPECT_EQ(write_raw(out.get(), &m), R_NOERR);
        bmp_free_mono(&m);
    }
    const std::string written = read_stream(out.get());
    ASSERT_EQ(written.size(), 1024u);
    EXPECT_EQ(std::uint8_t(written[0]), 0x3F);
    EXPECT_EQ(written.substr(1, 511), std::string(511, '\0'));
    EXPECT_EQ(written.substr(512), std::string(512, '\x3F'));
}

// A record holds a frame once a conversion has filled it, and only then: not
// the zeroed record a run starts from, not the record a failed conversion
// leaves, not a missing record. Releasing a missing record or one without
// data does nothing.
TEST(Writers, IsValidOnlyForConvertedFrames) {
    EXPECT_FALSE(bmp_is_valid(nullptr));
    Monochrome m;
    EXPECT_FALSE(bmp_is_valid(&m)) << "a zeroed record";
    Bytes not_bmp = encode(Image(2, 2, kWhite));
    not_bmp[0] = 'G';
    ByteReader bad(not_bmp);
    ASSERT_EQ(convert_one(bad, &m, settings_of(false)), R_BMP_NOTBITMAP);
    EXPECT_FALSE(bmp_is_valid(&m)) << "a failed conversion leaves the record as it was";
    EXPECT_EQ(m.data, nullptr);

    const Bytes frame = encode(Image(2, 2, kWhite));
    for (Kind kind : {Kind::Pbm, Kind::Semi}) {
        ByteReader in(frame);
        Monochrome f{};
        ASSERT_EQ(convert_one(in, &f, settings_of(kind != Kind::Pbm)), R_NOERR);
        EXPECT_TRUE(bmp_is_valid(&f));
        EXPECT_EQ(f.type, kind == Kind::Pbm ? BITMAP_PBM : BITMAP_SEMI);
        bmp_free_mono(&f);
    }

    EXPECT_EXIT(
        {
            bmp_free_mono(nullptr);
            Monochrome empty{};
            bmp_free_mono(&empty);
            std::exit(empty.data == nullptr && empty.type == BITMAP_INVALID ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "releasing nothing must neither crash nor touch the record";
}

// ---------------------------------------------------------------------------
// Allocation failure: in a child process whose address space is capped, the
// frame buffer of a large image cannot be allocated. The sanitizers reserve
// far more address space than any cap allows, so this runs without them.

#if defined(__SANITIZE_ADDRESS__)
#define REVIRUV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REVIRUV_UNDER_ASAN 1
#endif
#endif

#ifndef REVIRUV_UNDER_ASAN
// Address space of this process in bytes (Linux), or 0 when unknown.
std::uint64_t address_space_bytes() {
    const io::File f = io::File::open("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long total = 0;
    const int n = std::fscanf(f.get(), "%llu", &total);
    return n == 1 ? total * std::uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Runs in the child: exits 0 when the conversion fails cleanly.
void convert_under_a_cap(const Bytes& stream) {
    const io::File log = io::File::temporary();
    if (!log) std::_Exit(3);
    std::setvbuf(log.get(), nullptr, _IONBF, 0);  // no stdio buffer to allocate later
    const std::uint64_t used = address_space_bytes();
    if (used == 0) std::_Exit(3);
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = rlim_t(used + (std::uint64_t{48} << 20));  // far below the frame buffer
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    ByteReader in(stream);
    Monochrome m;
    const RESULT r = convert_one(in, &m, settings_of(false), log.get());
    char text[64] = {};
    std::rewind(log.get());
    const std::size_t n = std::fread(text, 1, sizeof text - 1, log.get());
    const bool ok = r == R_ERROR_MALLOC && std::string(text, n) == "Error: malloc\n" &&
                    m.data == nullptr && m.size == 0 && m.type == BITMAP_INVALID;
    std::_Exit(ok ? 0 : 1);
}
#endif

TEST(AllocationDeathTest, MallocFailureIsReported) {
#ifdef REVIRUV_UNDER_ASAN
    GTEST_SKIP() << "address space caps do not work under AddressSanitizer";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // 32768 x 43690 wants a 179 MB frame buffer.
    const Bytes stream = cat({header(32768, 43690, 0xFFFFFFFFu), Bytes(6, 0xFF)});
    EXPECT_EXIT(convert_under_a_cap(stream), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
