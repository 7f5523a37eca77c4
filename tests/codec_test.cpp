// The frame codec: the encoder's exact bytes, the decoder's results and
// messages, and the round trip between them.
#include "reviruv/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decoder_cases.h"
#include "test_util.h"

using namespace reviruv;

namespace {

// qrf_compress onto a stdio stream.
Compressed compress_to(std::FILE* out, const Monochrome* cur, const Monochrome* prev,
                       std::vector<std::uint8_t>* scratch, CodecStreams streams = {}) {
    StreamSink sink(out);
    return qrf_compress(sink, cur, prev, scratch, streams);
}

using Bytes = std::vector<std::uint8_t>;

// "55 00 04" -> {0x55, 0x00, 0x04}.
Bytes hex(const char* text) {
    return testkit::bytes_from_hex(text);
}

using testkit::hex;

Bytes rep(std::size_t n, std::uint8_t byte) {
    return Bytes(n, byte);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using testkit::Capture;

// The encoder's output for `cur` against `prev` (none when not given).
Bytes encode(const Bytes& cur, const std::optional<Bytes>& prev = std::nullopt,
             std::FILE* debug = nullptr) {
    Bytes dst(qrf_compress_bound(cur.size()));
    const std::size_t n =
        qrf_encode(cur, prev ? prev->data() : nullptr, prev ? prev->size() : 0, dst.data(), debug);
    EXPECT_LE(n, dst.size());
    dst.resize(n);
    return dst;
}

// Where two frames first differ, in words: "equal" when they do not.
std::string first_difference(const Bytes& a, const Bytes& b) {
    return testkit::first_difference(testkit::chars_of(a), testkit::chars_of(b));
}

// ---------------------------------------------------------------------------
// Encoder: worked examples, byte for byte.

struct EncodeCase {
    const char* name;
    Bytes cur;
    std::optional<Bytes> prev;
    const char* expected;
};

TEST(Encoder, WorkedExamples) {
    const Bytes zeros1025 = rep(1025, 0x00);
    const Bytes random1024 = [] {
        Bytes b(1024);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return b;
    }();
    const Bytes random1024_esc = [&] {
        Bytes b = random1024;
        b[1023] = 0x55;
        return b;
    }();
    const Bytes random1024_lit = [&] {
        Bytes b = random1024;
        b[1023] = 0x12;
        return b;
    }();
    const EncodeCase cases[] = {
        {"a match of 4 wins over the longer run", rep(8, 0x07), hex("07 07 07 07 01 01 01 01"),
         "55 00 04 "  // frame difference, 4 bytes
         "55 04 07 "  // run of 4 x 07
         "55 FF"},    // end of frame
        {"a match of 3 is never used", rep(8, 0x07), hex("07 07 07 01 07 07 07 07"),
         "55 08 07 "  // run of 8 x 07
         "55 FF"},
        {"decisions only at code boundaries", hex("07 07 07 09 09 09 09 09"),
         hex("07 07 07 01 09 09 09 09"),
         "07 07 07 "  // three literal bytes (match of 3 ignored)
         "55 05 09 "  // run of 5 x 09, though a match of 4 starts inside it
         "55 FF"},
        {"1026 bytes: copy 1023, remainder by the run rule", cat({zeros1025, hex("55")}),
         cat({zeros1025, hex("00")}),
         "55 03 FF "  // frame difference, 1023 bytes
         "00 00 "     // two literal zeros (a match of 2 is too short)
         "55 FE "     // escaped escape byte
         "55 FF"},
        {"512 zeros, first frame", rep(512, 0x00), std::nullopt,
         "55 FD 00 "  // run of 253 x 00
         "55 FD 00 "  // run of 253 x 00
         "55 06 00 "  // run of 6 x 00
         "55 FF"},
        {"512 zeros against an equal frame", rep(512, 0x00), rep(512, 0x00),
         "55 02 00 "  // frame difference, 512 bytes
         "55 FF"},
        {"254 zeros, first frame", rep(254, 0x00), std::nullopt,
         "55 FD 00 "  // run of 253 x 00
         "00 "        // one literal zero
         "55 FF"},
        {"five 0x55", rep(5, 0x55), std::nullopt,
         "55 05 55 "  // run of 5 x 55 (the run byte is not escaped)
         "55 FF"},
        {"three 0x55 and 0x01", hex("55 55 55 01"), std::nullopt,
         "55 FE 55 FE 55 FE "  // three escaped escape bytes
         "01 "                 // literal
         "55 FF"},
        {"identical 512-byte frames", Bytes(random1024.begin(), random1024.begin() + 512),
         Bytes(random1024.begin(), random1024.begin() + 512),
         "55 02 00 "  // frame difference, 512 bytes
         "55 FF"},
        {"identical 1023-byte frames", Bytes(random1024.begin(), random1024.end() - 1),
         Bytes(random1024.begin(), random1024.end() - 1),
         "55 03 FF "  // frame difference, 1023 bytes
         "55 FF"},
        {"identical 1024-byte frames", random1024_lit, random1024_lit,
         "55 03 FF "  // frame difference, 1023 bytes
         "12 "        // the last byte as a literal
         "55 FF"},
        {"identical 1024-byte frames ending in 0x55", random1024_esc, random1024_esc,
         "55 03 FF "  // frame difference, 1023 bytes
         "55 FE "     // the last byte as an escaped escape byte
         "55 FF"},
        {"a run of 254 x 0x55", rep(254, 0x55), std::nullopt,
         "55 FD 55 "  // run of 253 x 55
         "55 FE "     // escaped escape byte
         "55 FF"},
        {"a 0-byte frame", Bytes{}, std::nullopt, "55 FF"},
        {"a 0-byte frame against a 0-byte frame", Bytes{}, Bytes{}, "55 FF"},
        {"a previous frame of 6 bytes: no match past it", rep(8, 0x00), rep(6, 0x00),
         "55 00 06 "  // frame difference, the 6 bytes prev has
         "00 00 "     // two literal zeros
         "55 FF"},
        {"a previous frame of 2 bytes: too short to copy", rep(8, 0x00), rep(2, 0x00),
         "55 08 00 "  // run of 8 x 00
         "55 FF"},
        {"a longer previous frame is read only up to the frame's end", rep(5, 0x00), rep(100, 0x00),
         "55 00 05 "  // frame difference, 5 bytes
         "55 FF"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact-size copies, so that a read past either frame shows under ASan.
        EXPECT_EQ(hex(encode(c.cur, c.prev)), hex(hex(c.expected)));
    }
}

TEST(Encoder, RunAndCopyLimitsAtEveryLengthAroundThem) {
    // Runs: 253 is one code; 254..256 leave a remainder coded by the run rule.
    EXPECT_EQ(hex(encode(rep(253, 0x41))), "55 FD 41 55 FF");
    EXPECT_EQ(hex(encode(rep(256, 0x41))), "55 FD 41 41 41 41 55 FF");
    EXPECT_EQ(hex(encode(rep(257, 0x41))), "55 FD 41 55 04 41 55 FF");
    EXPECT_EQ(hex(encode(rep(3, 0x41))), "41 41 41 55 FF");
    EXPECT_EQ(hex(encode(rep(4, 0x41))), "55 04 41 55 FF");
    // Copies: 4 is the shortest, 1023 the longest; 1027 = 1023 + a copy of 4.
    const Bytes a = rep(1027, 0xA0);
    EXPECT_EQ(hex(encode(a, a)), "55 03 FF 55 00 04 55 FF");
    EXPECT_EQ(hex(encode(rep(4, 0xA0), rep(4, 0xA0))), "55 00 04 55 FF");
    EXPECT_EQ(hex(encode(rep(3, 0xA0), rep(3, 0xA0))), "A0 A0 A0 55 FF");
    // 256 and 768: the high byte counts the whole 256s.
    EXPECT_EQ(hex(encode(rep(256, 0x01), rep(256, 0x01))), "55 01 00 55 FF");
    EXPECT_EQ(hex(encode(rep(768, 0x01), rep(768, 0x01))), "55 03 00 55 FF");
}

TEST(Encoder, WorstCaseReachesTheBoundExactly) {
    // Three 0x55 then another byte: 7 bytes of code per 4 bytes of frame.
    for (std::size_t n : {std::size_t{512}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                          std::size_t{5}, std::size_t{7}, std::size_t{1001}}) {
        SCOPED_TRACE(n);
        Bytes frame(n);
        for (std::size_t i = 0; i < n; ++i) frame[i] = i % 4 == 3 ? 0x01 : 0x55;
        const Bytes coded = encode(frame);
        EXPECT_EQ(coded.size(), qrf_compress_bound(n));
    }
    EXPECT_EQ(qrf_compress_bound(512), 898u);
    EXPECT_EQ(qrf_compress_bound(0), 2u);
    // Against a previous frame that differs in every fourth byte there is no match of 4.
    Bytes frame(512), prev(512);
    for (std::size_t i = 0; i < 512; ++i) {
        frame[i] = i % 4 == 3 ? 0x01 : 0x55;
        prev[i] = i % 4 == 3 ? 0x02 : 0x55;
    }
    EXPECT_EQ(encode(frame, prev).size(), 898u);
}

TEST(Encoder, TraceLinesFollowEachCode) {
    Capture debug;
    const Bytes coded = encode(hex("07 07 07 09 09 09 09 09 55 AA AA AA AA AA"),
                               hex("07 07 07 01 09 09 09 09 00 AA AA AA AA AA"), debug.get());
    EXPECT_EQ(hex(coded), "07 07 07 55 05 09 55 FE 55 00 05 55 FF");
    EXPECT_EQ(debug.text(),
              "single sequence:07 (3 times)\n"
              "single sequence:09 (5 times)\n"
              "single sequence:55 (1 times)\n"
              "same sequence:5\n");
    // No stream, no trace, the same bytes.
    EXPECT_EQ(hex(encode(hex("07 07 07 09 09 09 09 09 55 AA AA AA AA AA"),
                         hex("07 07 07 01 09 09 09 09 00 AA AA AA AA AA"))),
              hex(coded));
}

// ---------------------------------------------------------------------------
// qrf_compress: the record and stream wrapper.

Monochrome record(const Bytes& bytes, BitmapType type = BITMAP_PBM) {
    Monochrome m = bmp_mono_of_bytes(type, 0, 0, bytes);
    EXPECT_NE(m.data, nullptr);
    return m;
}

Bytes file_bytes(const io::File& f) {
    std::fflush(f.get());
    const std::string text = testkit::read_stream(f.get());
    return Bytes(text.begin(), text.end());
}

TEST(Compress, WritesFramesBackToBackAndReusesScratch) {
    Bytes f1 = rep(512, 0x00);
    Bytes f2 = rep(512, 0x00);
    f2[100] = 0x55;
    Monochrome cur1 = record(f1), cur2 = record(f2);
    Monochrome none{};  // type BITMAP_INVALID: no previous frame
    const io::File out = io::File::temporary();
    ASSERT_TRUE(out);
    std::vector<std::uint8_t> scratch;
    Compressed c = compress_to(out.get(), &cur1, &none, &scratch);
    ASSERT_EQ(c.result, R_NOERR);
    EXPECT_EQ(c.written, 11u);
    EXPECT_EQ(scratch.size(), qrf_compress_bound(512));
    const std::uint8_t* kept = scratch.data();
    c = compress_to(out.get(), &cur2, &cur1, &scratch);
    ASSERT_EQ(c.result, R_NOERR);
    EXPECT_EQ(c.written, 10u);
    EXPECT_EQ(scratch.data(), kept);  // no new allocation for a frame of the same size
    EXPECT_EQ(hex(file_bytes(out)),
              "55 FD 00 55 FD 00 55 06 00 55 FF "  // first frame: runs only
              "55 00 64 55 FE 55 01 9B 55 FF");    // copy 100, escaped 55, copy 411
}

TEST(Compress, PreviousFrameCountsOnlyWhenValid) {
    Bytes a = rep(16, 0x33), b = rep(16, 0x33);
    Monochrome cur = record(a);
    Monochrome invalid = record(b, BITMAP_INVALID);  // same bytes, but not a frame
    Monochrome semi = record(b, BITMAP_SEMI);
    const io::File out = io::File::temporary();
    ASSERT_TRUE(out);
    std::vector<std::uint8_t> scratch;
    ASSERT_EQ(compress_to(out.get(), &cur, &invalid, &scratch).result, R_NOERR);
    ASSERT_EQ(compress_to(out.get(), &cur, nullptr, &scratch).result, R_NOERR);
    ASSERT_EQ(compress_to(out.get(), &cur, &semi, &scratch).result, R_NOERR);
    EXPECT_EQ(hex(file_bytes(out)),
              "55 10 33 55 FF "   // invalid prev: a run
              "55 10 33 55 FF "   // no prev: a run
              "55 00 10 55 FF");  // valid prev: a copy
}

TEST(Compress, TracesOnItsDebugStreamAndReportsShortWrite) {
    Bytes a = hex("01 55");
    Monochrome cur = record(a);
    Capture debug;
    // A stream open for reading only refuses every write.
    const io::File readonly = io::File::open("/dev/null", "rb");
    ASSERT_TRUE(readonly);
    std::vector<std::uint8_t> scratch;
    const Compressed c =
        compress_to(readonly.get(), &cur, nullptr, &scratch, {nullptr, debug.get()});
    EXPECT_EQ(c.result, R_BMP_WRITE_LESS);
    EXPECT_EQ(c.written, 5u);  // 01, 55 FE, 55 FF: what the frame codes to
    EXPECT_EQ(debug.text(), "single sequence:01 (1 times)\nsingle sequence:55 (1 times)\n");
}

TEST(Compress, EmptyFrameAndNullScratch) {
    Monochrome empty{};
    empty.type = BITMAP_PBM;
    const io::File out = io::File::temporary();
    ASSERT_TRUE(out);
    const Compressed c = compress_to(out.get(), &empty, nullptr, nullptr);
    ASSERT_EQ(c.result, R_NOERR);
    EXPECT_EQ(c.written, 2u);
    EXPECT_EQ(hex(file_bytes(out)), "55 FF");
}

// ---------------------------------------------------------------------------
// Decoder.

enum class Source { kSpan, kFile, kTinyFile };
const Source kSources[] = {Source::kSpan, Source::kFile, Source::kTinyFile};
const char* source_name(Source s) {
    return s == Source::kSpan   ? "span reader"
           : s == Source::kFile ? "file reader"
                                : "file reader, 7-byte buffer";
}

// A reader over `bytes`, from memory or from a temporary file.
class Input {
  public:
    Input(const Bytes& bytes, Source source) {
        if (source == Source::kSpan) {
            copy_ = bytes;
            reader.attach(std::span<const std::uint8_t>(copy_));
            return;
        }
        file_ = testkit::temp_with(bytes);
        EXPECT_TRUE(file_);
        EXPECT_TRUE(reader.attach(file_.get(),
                                  source == Source::kTinyFile ? 7 : ByteReader::kDefaultBuffer));
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ByteReader reader;

  private:
    Bytes copy_;
    io::File file_;
};

struct DecodeCase {
    const char* name;
    Bytes input;
    std::size_t size;
    std::optional<Bytes> prev;  // the previous frame, none for a first frame
    RESULT result;
    const char* message;     // the whole log text
    Bytes frame;             // expected frame on R_NOERR
    std::uint64_t consumed;  // bytes the decoder took from the input
};

TEST(Decoder, CasesAndFailures) {
    const Bytes prev8 = hex("A0 A1 A2 A3 A4 A5 A6 A7");
    const Bytes prev1023 = [] {
        Bytes b(1023);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 3));
        return b;
    }();
    const DecodeCase cases[] = {
        // Good frames.
        {"55 06 55 gives six 0x55", hex("55 06 55 55 FF"), 6, std::nullopt, R_NOERR, "",
         rep(6, 0x55), 5},
        {"55 FE gives one 0x55", hex("55 FE 55 FF"), 1, std::nullopt, R_NOERR, "", hex("55"), 4},
        {"55 03 FF copies 1023 bytes", hex("55 03 FF 55 FF"), 1023, prev1023, R_NOERR, "", prev1023,
         5},
        {"55 00 02 copies 2 bytes", hex("55 00 02 01 55 00 02 55 FF"), 5, hex("A0 A1 A2 A3 A4"),
         R_NOERR, "", hex("A0 A1 01 A3 A4"), 9},
        {"55 00 01 copies 1 byte", hex("01 55 00 01 55 FF"), 2, hex("A0 A1"), R_NOERR, "",
         hex("01 A1"), 6},
        {"55 00 00 copies nothing", hex("55 00 00 01 55 00 00 55 FF"), 1, hex("A0"), R_NOERR, "",
         hex("01"), 9},
        {"a frame of size 0 is 55 FF", hex("55 FF"), 0, std::nullopt, R_NOERR, "", Bytes{}, 2},
        {"a run that fills the frame exactly", hex("55 08 00 55 FF"), 8, std::nullopt, R_NOERR, "",
         rep(8, 0x00), 5},
        {"nothing read past the end-of-frame code", hex("01 55 FF 02 03"), 1, std::nullopt, R_NOERR,
         "", hex("01"), 3},
        {"literals, runs, escapes and copies mixed", hex("55 00 02 55 04 55 11 55 FE 55 FF"), 8,
         prev8, R_NOERR, "", hex("A0 A1 55 55 55 55 11 55"), 11},

        // The end of the input (the damage inside a frame: kDamagedFrames).
        {"empty input: the clean end of the movie", Bytes{}, 8, std::nullopt, R_END_OF_INPUT, "",
         Bytes{}, 0},
        {"empty input, with a previous frame", Bytes{}, 8, prev8, R_END_OF_INPUT, "", Bytes{}, 0},

        // Frame difference in a first frame.
        {"frame difference in the first frame", hex("55 00 04 55 FF"), 8, std::nullopt,
         R_QRF_DEC_FRAME, "Error: attempted frame expansion on the first frame\n", Bytes{}, 2},

        // The end-of-frame code too early.

        // Codes that would store past the frame.
        {"a literal past the end", hex("01 02 03"), 2, std::nullopt, R_QRF_DEC_SIZE_OVER,
         "Error: frame size over on decoding, position2\n", Bytes{}, 3},
        {"a literal into a frame of size 0", hex("00 55 FF"), 0, std::nullopt, R_QRF_DEC_SIZE_OVER,
         "Error: frame size over on decoding, position0\n", Bytes{}, 1},
        {"55 FE past the end", hex("01 02 55 FE"), 2, std::nullopt, R_QRF_DEC_SIZE_OVER,
         "Error: frame size over on decoding, position2\n", Bytes{}, 4},
        {"a run past the end", hex("01 55 04 00 55 FF"), 4, std::nullopt, R_QRF_DEC_SIZE_OVER,
         "Error: frame size over on decoding, position1\n", Bytes{}, 4},
        {"a copy past the end", hex("01 55 00 08 55 FF"), 8, prev8, R_QRF_DEC_SIZE_OVER,
         "Error: frame size over on decoding, position1\n", Bytes{}, 4},
        {"a copy of 0 at the end is fine", hex("01 02 03 04 05 06 07 08 55 00 00 55 FF"), 8, prev8,
         R_NOERR, "", hex("01 02 03 04 05 06 07 08"), 13},
    };
    for (const DecodeCase& c : cases) {
        for (Source source : kSources) {
            SCOPED_TRACE(std::string(c.name) + ", " + source_name(source));
            Input in(c.input, source);
            Capture log;
            Bytes frame(c.size, 0xEE);
            const RESULT r = qrf_decode(in.reader, frame.data(), frame.size(),
                                        c.prev ? c.prev->data() : nullptr, log.get(), nullptr);
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(log.text(), c.message);
            EXPECT_EQ(in.reader.position(), c.consumed);
            if (c.result == R_NOERR) {
                EXPECT_EQ(hex(frame), hex(c.frame));
            } else if (c.result == R_END_OF_INPUT) {
                EXPECT_EQ(frame, rep(c.size, 0xEE));  // nothing stored
            }
        }
    }
}

// The failure cases shared with the command-line tests: the code, the
// message and the bytes taken, from memory and from a file alike.
TEST(Decoder, DamagedFrames) {
    const Bytes first = hex(kFirstFrameHex);
    for (const DamagedFrame& c : kDamagedFrames) {
        for (Source source : kSources) {
            SCOPED_TRACE(std::string(c.name) + ", " + source_name(source));
            Input in(hex(c.codes), source);
            Capture log;
            Bytes frame(8, 0xEE);
            const RESULT r = qrf_decode(in.reader, frame.data(), frame.size(),
                                        c.second ? first.data() : nullptr, log.get(), nullptr);
            EXPECT_EQ(r, c.code);
            EXPECT_EQ(log.text(), c.message);
            EXPECT_EQ(in.reader.position(), c.consumed);
        }
    }
}

TEST(Decoder, TraceLines) {
    // A 16-byte movie header before the frame: the file position counts it.
    const Bytes movie = cat({rep(16, 0x00), hex("55 04 41 55 FF")});
    for (Source source : kSources) {
        SCOPED_TRACE(source_name(source));
        Input in(movie, source);
        ASSERT_EQ(in.reader.skip(16), 16u);
        Capture debug;
        Bytes frame(4);
        ASSERT_EQ(qrf_decode(in.reader, frame.data(), frame.size(), nullptr, nullptr, debug.get()),
                  R_NOERR);
        EXPECT_EQ(debug.text(), "run-length: byte=0x41, length=0x04, current=0, filepos=19\n");
        EXPECT_EQ(frame, rep(4, 0x41));
    }
    // One line per copy or run; none for literals, escaped escapes and the end.
    const Bytes prev = rep(1040, 0x00);
    const Bytes codes = hex("01 55 00 04 55 FE 55 03 FF 55 05 55 02 55 04 03 55 FF");
    for (Source source : kSources) {
        SCOPED_TRACE(source_name(source));
        Input in(codes, source);
        Capture debug;
        Bytes frame(1039);
        ASSERT_EQ(
            qrf_decode(in.reader, frame.data(), frame.size(), prev.data(), nullptr, debug.get()),
            R_NOERR);
        EXPECT_EQ(debug.text(),
                  "frame difference: length=0004\n"
                  "frame difference: length=03ff\n"
                  "run-length: byte=0x55, length=0x05, current=1029, filepos=12\n"
                  "run-length: byte=0x03, length=0x04, current=1035, filepos=16\n");
    }
    // A code that would overflow the frame is refused before its trace line.
    Input over(hex("55 05 00"), Source::kSpan);
    Capture debug;
    Bytes frame(4);
    EXPECT_EQ(qrf_decode(over.reader, frame.data(), frame.size(), nullptr, nullptr, debug.get()),
              R_QRF_DEC_SIZE_OVER);
    EXPECT_EQ(debug.text(), "");
}

// ---------------------------------------------------------------------------
// Round trip.

// splitmix64: the same frames on every machine.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

  private:
    std::uint64_t state_;
};

enum class Kind { kRandom, kEscapeHeavy, kRunHeavy, kMostlyEqual, kCodeBytes };
const Kind kKinds[] = {Kind::kRandom, Kind::kEscapeHeavy, Kind::kRunHeavy, Kind::kMostlyEqual,
                       Kind::kCodeBytes};
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::kRandom:
            return "random";
        case Kind::kEscapeHeavy:
            return "0x55-heavy";
        case Kind::kRunHeavy:
            return "run-heavy";
        case Kind::kMostlyEqual:
            return "mostly equal to prev";
        case Kind::kCodeBytes:
            return "code bytes";
    }
    return "?";
}

Bytes make_frame(Random& rng, Kind kind, std::size_t n) {
    Bytes f(n);
    switch (kind) {
        case Kind::kRandom:
            for (auto& b : f) b = rng.byte();
            break;
        case Kind::kEscapeHeavy:
            for (auto& b : f) b = rng.below(3) != 0 ? 0x55 : rng.byte();
            break;
        case Kind::kRunHeavy:
            for (std::size_t i = 0; i < n;) {
                const std::uint8_t values[] = {0x00, 0xFF, 0x55, 0x0F};
                const std::uint8_t v = rng.below(4) == 0 ? rng.byte() : values[rng.below(4)];
                std::size_t len = 1 + rng.below(rng.below(2) != 0 ? 8 : 700);
                for (; len > 0 && i < n; --len) f[i++] = v;
            }
            break;
        case Kind::kMostlyEqual:  // filled from prev by the caller
        case Kind::kCodeBytes: {
            const std::uint8_t values[] = {0x55, 0xFE, 0xFF, 0x00, 0x01, 0x03, 0x04, 0xFD};
            for (auto& b : f) b = values[rng.below(8)];
            break;
        }
    }
    return f;
}

// `prev` with a few changes: single bytes, short stretches, now and then a long one.
Bytes mutate(Random& rng, const Bytes& prev) {
    Bytes f = prev;
    if (f.empty()) return f;
    const std::size_t changes = 1 + rng.below(8);
    for (std::size_t c = 0; c < changes; ++c) {
        std::size_t at = rng.below(f.size());
        std::size_t len = rng.below(4) == 0 ? rng.below(300) : 1 + rng.below(4);
        const std::uint8_t v = rng.below(2) != 0 ? 0x55 : rng.byte();
        for (; len > 0 && at < f.size(); --len) f[at++] = rng.below(2) != 0 ? v : rng.byte();
    }
    return f;
}

// Decodes `coded` alone against `prev` (null: none) and checks that the frame
// comes back and that exactly the coded bytes were read.
void expect_decodes_to(const Bytes& coded, const Bytes& expected, const std::uint8_t* prev,
                       Source source) {
    Input in(coded, source);
    Capture log;
    Bytes out(expected.size(), 0xEE);
    ASSERT_EQ(qrf_decode(in.reader, out.data(), out.size(), prev, log.get(), nullptr), R_NOERR)
        << log.text();
    EXPECT_EQ(in.reader.position(), coded.size());
    EXPECT_EQ(in.reader.next(), -1);
    EXPECT_EQ(first_difference(out, expected), "equal");
}

TEST(RoundTrip, RandomFramePairs) {
    Random rng(20240611);
    const std::size_t fixed_sizes[] = {0,   1,   2,   3,    4,    5,    7,    8,    253,  254,
                                       255, 256, 512, 1023, 1024, 1025, 1026, 1027, 2047, 4096};
    for (int round = 0; round < 12; ++round) {
        for (std::size_t n : fixed_sizes) {
            for (Kind kind : kKinds) {
                const std::size_t size = round < 10 ? n : 1 + rng.below(20000);
                const Kind prev_kind = round % 2 == 0 ? Kind::kRunHeavy : Kind::kRandom;
                const Bytes prev =
                    make_frame(rng, kind == Kind::kMostlyEqual ? prev_kind : kind, size);
                const Bytes cur =
                    kind == Kind::kMostlyEqual ? mutate(rng, prev) : make_frame(rng, kind, size);
                SCOPED_TRACE(std::string(kind_name(kind)) + ", size " + std::to_string(size) +
                             ", round " + std::to_string(round));
                const Bytes first = encode(prev);
                const Bytes later = encode(cur, prev);
                ASSERT_LE(first.size(), qrf_compress_bound(size));
                ASSERT_LE(later.size(), qrf_compress_bound(size));
                // A first frame never needs a previous one.
                expect_decodes_to(first, prev, nullptr, Source::kSpan);
                expect_decodes_to(later, cur, prev.data(), Source::kSpan);
                if (HasFatalFailure() || HasFailure()) return;

                // The two frames as a movie, decoded in place in one buffer,
                // equal the frames decoded against a separate copy.
                const Bytes movie = cat({first, later});
                Input in(movie, round % 2 == 0 ? Source::kSpan : Source::kTinyFile);
                Bytes buffer(size, 0x00);
                ASSERT_EQ(qrf_decode(in.reader, buffer.data(), size, nullptr, nullptr, nullptr),
                          R_NOERR);
                EXPECT_EQ(in.reader.position(), first.size());
                EXPECT_EQ(first_difference(buffer, prev), "equal");
                ASSERT_EQ(
                    qrf_decode(in.reader, buffer.data(), size, buffer.data(), nullptr, nullptr),
                    R_NOERR);
                EXPECT_EQ(in.reader.position(), movie.size());
                EXPECT_EQ(first_difference(buffer, cur), "equal");
                EXPECT_EQ(
                    qrf_decode(in.reader, buffer.data(), size, buffer.data(), nullptr, nullptr),
                    R_END_OF_INPUT);
            }
        }
    }
}

TEST(RoundTrip, FramesOfDifferentSizes) {
    // A frame larger than its predecessor copies only what the predecessor has.
    Random rng(7);
    for (int i = 0; i < 200; ++i) {
        const std::size_t prev_size = rng.below(3000);
        const std::size_t size = rng.below(3000);
        const Bytes prev = make_frame(rng, Kind::kRunHeavy, prev_size);
        Bytes cur = mutate(rng, prev);
        cur.resize(size, 0x55);
        SCOPED_TRACE("prev " + std::to_string(prev_size) + ", cur " + std::to_string(size));
        const Bytes coded = encode(cur, prev);  // exact-size prev: ASan sees any overread
        ASSERT_LE(coded.size(), qrf_compress_bound(size));
        if (size <= prev_size) {
            expect_decodes_to(coded, cur, prev.data(), Source::kSpan);
        } else {
            Bytes padded = prev;
            padded.resize(size, 0xEE);  // what lies past prev is never copied
            expect_decodes_to(coded, cur, padded.data(), Source::kSpan);
        }
        if (HasFailure()) return;
    }
}

TEST(RoundTrip, FileAndSpanReadersAgreeOnAMovie) {
    // Ten frames of a slowly changing picture, then a damaged frame.
    Random rng(99);
    const std::size_t size = 640 / 8 * 48;
    std::vector<Bytes> frames;
    Bytes movie = rep(16, 0x51);  // stands in for the header
    Bytes f = make_frame(rng, Kind::kRunHeavy, size);
    for (int i = 0; i < 10; ++i) {
        const Bytes coded = i == 0 ? encode(f) : encode(f, frames.back());
        frames.push_back(f);
        movie.insert(movie.end(), coded.begin(), coded.end());
        f = mutate(rng, f);
    }
    const Bytes damaged = hex("55 04 55 01 02 55 FF");
    movie.insert(movie.end(), damaged.begin(), damaged.end());

    struct Run {
        std::vector<RESULT> results;
        std::vector<std::uint64_t> positions;
        std::vector<Bytes> frames;
        std::string log, debug;
    };
    auto run = [&](Source source) {
        Run out;
        Input in(movie, source);
        EXPECT_EQ(in.reader.skip(16), 16u);
        Capture log, debug;
        Bytes buffer(size, 0x00);
        for (int i = 0; i < 12; ++i) {
            const RESULT r = qrf_decode(in.reader, buffer.data(), size,
                                        i == 0 ? nullptr : buffer.data(), log.get(), debug.get());
            out.results.push_back(r);
            out.positions.push_back(in.reader.position());
            if (r != R_NOERR) break;
            out.frames.push_back(buffer);
        }
        out.log = log.text();
        out.debug = debug.text();
        return out;
    };
    const Run span = run(Source::kSpan);
    ASSERT_EQ(span.frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first_difference(span.frames[i], frames[i]), "equal");
    }
    EXPECT_EQ(span.results.back(), R_QRF_DEC_SIZE_SHORT);
    EXPECT_EQ(span.log, "warning: size shortage: 6, expected=" + std::to_string(size) + "\n");
    EXPECT_EQ(span.positions.back(), movie.size());
    for (Source source : {Source::kFile, Source::kTinyFile}) {
        SCOPED_TRACE(source_name(source));
        const Run file = run(source);
        EXPECT_EQ(file.results, span.results);
        EXPECT_EQ(file.positions, span.positions);
        EXPECT_EQ(file.frames, span.frames);
        EXPECT_EQ(file.log, span.log);
        EXPECT_EQ(file.debug, span.debug);  // filepos agrees, header included
    }
}

// Frames whose code outgrows the write buffer go out a chunk at a time; the
// bytes must be exactly what the whole-frame encoder writes, and the buffer
// must stay small however large the frame.
TEST(Compress, LargeFramesGoOutInChunksUnchanged) {
    Random rng(77);
    struct Row {
        std::size_t size;
        Kind kind;
        bool with_prev;
    };
    const Row rows[] = {
        {1, Kind::kRandom, false},
        {2, Kind::kEscapeHeavy, false},
        {3, Kind::kEscapeHeavy, true},
        {5, Kind::kCodeBytes, false},
        {300001, Kind::kRandom, false},
        {300001, Kind::kEscapeHeavy, true},
        {700003, Kind::kCodeBytes, true},
        {700003, Kind::kRunHeavy, false},
        {std::size_t{1} << 22, Kind::kMostlyEqual, true},
    };
    std::vector<std::uint8_t> scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " " + kind_name(row.kind) +
                     (row.with_prev ? " against prev" : ""));
        Bytes prev = make_frame(rng, Kind::kRandom, row.size);
        Bytes cur = row.kind == Kind::kMostlyEqual ? mutate(rng, prev)
                                                   : make_frame(rng, row.kind, row.size);
        Bytes whole(qrf_compress_bound(row.size));
        whole.resize(qrf_encode(cur, row.with_prev ? prev.data() : nullptr, prev.size(),
                                whole.data(), nullptr));

        Monochrome c = record(cur);
        Monochrome p = record(prev, row.with_prev ? BITMAP_PBM : BITMAP_INVALID);
        const io::File out = io::File::temporary();
        ASSERT_TRUE(out);
        const Compressed coded = compress_to(out.get(), &c, &p, &scratch);
        ASSERT_EQ(coded.result, R_NOERR);
        EXPECT_EQ(coded.written, whole.size());
        const Bytes streamed = file_bytes(out);
        EXPECT_EQ(first_difference(streamed, whole), "equal");
        EXPECT_EQ(streamed.size(), whole.size());
        EXPECT_LE(scratch.size(), std::size_t{256} << 10);
    }
}

}  // namespace
