// The library's entry points as another program uses them: the converter on
// rows in memory, the movie writer and reader on sinks and sources of their
// own, and the sinks themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bmpgen.h"
#include "io/le.h"
#include "kit/model.h"
#include "movie/ahead.h"
#include "reviruv/reviruv.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const Monochrome& m) {
    return Bytes(m.data.get(), m.data.get() + m.size);
}

// The pixels of a BMP generator image in another layout, rows from the top,
// each row `pad` bytes longer than its pixels.
Bytes relaid(const bmpgen::Image& image, PixelFormat format, std::size_t pad) {
    const std::size_t w = static_cast<std::size_t>(image.width);
    const std::size_t bytes = format == PIXELS_RGBA ? 4 : format == PIXELS_GREY ? 1 : 3;
    Bytes out((w * bytes + pad) * static_cast<std::size_t>(image.height), 0xEE);
    for (std::size_t y = 0; y < static_cast<std::size_t>(image.height); ++y) {
        std::uint8_t* row = out.data() + y * (w * bytes + pad);
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* bgr = image.bgr.data() + 3 * (y * w + x);
            if (format == PIXELS_RGBA) {
                row[4 * x] = bgr[2];
                row[4 * x + 1] = bgr[1];
                row[4 * x + 2] = bgr[0];
                row[4 * x + 3] = static_cast<std::uint8_t>(x * 7);  // alpha counts for nothing
            } else if (format == PIXELS_GREY) {
                row[x] = bgr[0];
            } else {
                std::memcpy(row + 3 * x, bgr, 3);
            }
        }
    }
    return out;
}

// A grey image: the same value in blue, green and red.
bmpgen::Image greyed(bmpgen::Image image) {
    for (std::size_t i = 0; i + 2 < image.bgr.size(); i += 3)
        image.bgr[i + 1] = image.bgr[i + 2] = image.bgr[i];
    return image;
}

struct RowsCase {
    const char* name;
    PixelFormat format;
    BitmapType type;
    DitherMode dither;
    int width, height;
    std::size_t pad;
};

// Rows in memory make the frames that the same pixels make as BMP files, in
// every layout, for both kinds of frame and every dither, frame after frame
// (the diffusion carries the previous frame).
TEST(Converter, RowsInMemoryMakeTheFramesOfTheBmpStream) {
    const RowsCase cases[] = {
        {"bgr mono", PIXELS_BGR, BITMAP_PBM, DITHER_NONE, 37, 19, 0},
        {"bgr mono, padded rows", PIXELS_BGR, BITMAP_PBM, DITHER_ORDERED, 37, 19, 5},
        {"rgba mono diffusion", PIXELS_RGBA, BITMAP_PBM, DITHER_DIFFUSION, 130, 40, 0},
        {"rgba semi", PIXELS_RGBA, BITMAP_SEMI, DITHER_NONE, 80, 60, 0},
        {"rgba semi diffusion", PIXELS_RGBA, BITMAP_SEMI, DITHER_DIFFUSION, 50, 30, 8},
        {"grey mono ordered", PIXELS_GREY, BITMAP_PBM, DITHER_ORDERED, 33, 9, 3},
        {"grey semi diffusion", PIXELS_GREY, BITMAP_SEMI, DITHER_DIFFUSION, 64, 48, 0},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertSettings settings;
        settings.type = c.type;
        settings.threshold = 120;
        settings.dither = c.dither;
        Converter from_bmp(settings);
        Converter from_rows(settings);
        bmpgen::MovieGenerator gen(c.width, c.height, 7);
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(frame);
            bmpgen::Image image = gen.next();
            if (c.format == PIXELS_GREY) image = greyed(image);
            const Bytes bmp = bmpgen::encode_bmp(image);
            ByteReader in(bmp);
            Monochrome a{};
            ASSERT_EQ(from_bmp.next_bmp(in, &a), R_NOERR);
            const Bytes pixels = relaid(image, c.format, c.pad);
            PixelRows rows;
            rows.format = c.format;
            rows.data = pixels.data();
            rows.width = static_cast<std::size_t>(c.width);
            rows.height = static_cast<std::size_t>(c.height);
            rows.stride = c.pad == 0 ? 0 : pixels.size() / rows.height;
            Monochrome b{};
            ASSERT_EQ(from_rows.convert(rows, &b), R_NOERR);
            EXPECT_EQ(b.type, c.type);
            EXPECT_EQ(b.width, c.width);
            EXPECT_EQ(b.height, c.height);
            EXPECT_EQ(bytes_of(b), bytes_of(a));
            EXPECT_EQ(b.white, a.white);
            bmp_free_mono(&a);
            bmp_free_mono(&b);
        }
    }
}

// A sink that takes the first `room` bytes and refuses the rest, and cannot go back.
class ShortSink : public Sink {
  public:
    explicit ShortSink(std::size_t room) : room_(room) {}
    bool write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > room_) return false;
        room_ -= bytes.size();
        taken.insert(taken.end(), bytes.begin(), bytes.end());
        return true;
    }
    Bytes taken;

  private:
    std::size_t room_;
};

// Frames of `width` x `height` pixels (monochrome bytes) made from a seed.
std::vector<Bytes> mono_frames(int width, int height, int count) {
    std::vector<Bytes> frames;
    Converter converter(ConvertSettings{});
    bmpgen::MovieGenerator gen(width, height, 3);
    for (int i = 0; i < count; ++i) {
        const Bytes bmp = bmpgen::encode_bmp(gen.next());
        ByteReader in(bmp);
        Monochrome m;
        EXPECT_EQ(converter.next_bmp(in, &m), R_NOERR);
        frames.push_back(bytes_of(m));
        bmp_free_mono(&m);
    }
    return frames;
}

// A frame record that owns a copy of `bytes`.
Monochrome record(const Bytes& bytes, int width, int height, float white = 0.25f) {
    Monochrome m = bmp_mono_of_bytes(BITMAP_PBM, width, height, bytes);
    EXPECT_NE(m.data, nullptr);
    m.white = white;
    return m;
}

// The writer's movie: the header a run writes (its framesize field the
// largest coded frame), then the frames as the model codes them; the reader
// gives back every frame, and the figures add up. The frames go in by copy
// and by move in turn: the movie is the same, a copied frame stays the
// caller's and a moved one is the writer's.
TEST(MovieWriter, WritesTheHeaderTheCodedFramesAndPatchesTheFrameSize) {
    const int w = 70, h = 21;
    const std::vector<Bytes> frames = mono_frames(w, h, 5);
    MemorySink sink;
    ASSERT_TRUE(sink.write(std::vector<std::uint8_t>{'x', 'y'}));  // the movie need not begin at 0
    MovieWriter writer(sink, CONVERT_PBM, 0x1FF);
    Bytes expected = {'x', 'y', 'Q', 'R', 'F', 't', 1, 1, 3, 0xFF, w, 0, h, 0, 0, 0, 0, 0};
    std::size_t largest = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Monochrome m = record(frames[i], w, h);
        if (i % 2 == 0) {
            ASSERT_EQ(writer.append(m), R_NOERR);
            ASSERT_NE(m.data, nullptr) << "a copied frame stays the caller's";
            EXPECT_EQ(bytes_of(m), frames[i]);
            bmp_free_mono(&m);  // the writer's copy is what the next frame is coded against
        } else {
            ASSERT_EQ(writer.append(std::move(m)), R_NOERR);
            EXPECT_EQ(m.data, nullptr) << "the writer holds the frame it took";
            EXPECT_EQ(m.type, BITMAP_INVALID);
        }
        const Bytes coded = testkit::model_encode(
            frames[i],
            i == 0 ? std::nullopt : std::optional<std::span<const std::uint8_t>>(frames[i - 1]));
        expected.insert(expected.end(), coded.begin(), coded.end());
        largest = std::max(largest, coded.size());
    }
    ASSERT_EQ(writer.finish(), R_NOERR);
    put_le16(expected.data() + 2 + QRF_FRAMESIZE_OFFSET, static_cast<std::uint16_t>(largest));
    EXPECT_EQ(Bytes(sink.data(), sink.data() + sink.size()), expected);

    const MovieFigures& f = writer.figures();
    EXPECT_EQ(f.frames, 5);
    EXPECT_EQ(f.total, expected.size() - 2 - QRF_HEADER_SIZE);
    EXPECT_EQ(f.largest, largest);
    EXPECT_FLOAT_EQ(f.white, 5 * 0.25f);
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.frame_size, static_cast<std::int32_t>(frames[0].size()));

    ByteReader in(std::span<const std::uint8_t>(sink.data() + 2, sink.size() - 2));
    MovieReader reader(in);
    ASSERT_EQ(reader.open(), R_NOERR);
    ASSERT_EQ(reader.start(), R_NOERR);
    EXPECT_EQ(reader.header().imagetype, 3);
    EXPECT_EQ(reader.header().fps, 0xFF);
    for (const Bytes& want : frames) {
        ASSERT_EQ(reader.next(), R_NOERR);
        EXPECT_EQ(bytes_of(reader.frame()), want);
    }
    EXPECT_EQ(reader.next(), R_END_OF_INPUT);
    EXPECT_EQ(reader.frames(), 5);
}

// The writer's refusals and what stays of the movie after each.
TEST(MovieWriter, RefusalsAndSinksThatCannotGoBack) {
    const Bytes a(24, 0x11), b(24, 0x22), other(12, 0x33);
    {
        SCOPED_TRACE("a frame of another size");
        MemorySink sink;
        testkit::Capture log;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log.get());
        ASSERT_EQ(writer.append(record(a, 16, 12)), R_NOERR);
        Monochrome wrong = record(other, 16, 6);
        EXPECT_EQ(writer.append(std::move(wrong)), R_MISMATCH_HEADER);
        ASSERT_NE(wrong.data, nullptr) << "a refused frame stays the caller's";
        EXPECT_EQ(bytes_of(wrong), other);
        EXPECT_EQ(log.text(), "Error: frame size 12 differs from the movie's 24\n");
        EXPECT_EQ(writer.figures().frames, 1);
        EXPECT_EQ(writer.figures().height, 12) << "the figures keep the movie's frames";
    }
    {
        SCOPED_TRACE("a conversion that names no kind");
        MemorySink sink;
        testkit::Capture log;
        MovieWriter writer(sink, static_cast<ConversionMode>(9), 0, log.get());
        EXPECT_EQ(writer.append(record(a, 16, 12)), R_INVALID_IMAGETYPE);
        EXPECT_EQ(log.text(), "invlalid image type\n");
        EXPECT_EQ(sink.size(), 0u);
        EXPECT_EQ(writer.finish(), R_NOERR) << "no frame: nothing to change";
    }
    {
        SCOPED_TRACE("a sink that takes nothing, then one that takes the header only");
        ShortSink none(0);
        MovieWriter w0(none, CONVERT_PBMRAW, 0);
        EXPECT_EQ(w0.append(record(a, 16, 12)), R_WRITE_HEADER);
        ShortSink header_only(QRF_HEADER_SIZE);
        MovieWriter w1(header_only, CONVERT_PBMRAW, 0);
        const Monochrome m1 = record(a, 16, 12);
        EXPECT_EQ(w1.append(m1), R_BMP_WRITE_LESS);
        EXPECT_EQ(header_only.taken.size(), QRF_HEADER_SIZE);
    }
    {
        SCOPED_TRACE("a sink that cannot go back keeps the first frame's size, with a warning");
        ShortSink sink(1000);
        testkit::Capture log;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log.get());
        ASSERT_EQ(writer.append(record(a, 16, 12)), R_NOERR);
        ASSERT_EQ(writer.append(record(b, 16, 12)), R_NOERR);
        EXPECT_EQ(writer.finish(), R_NOERR);
        EXPECT_EQ(log.text(), "Warning: modifying max frame size\n");
        EXPECT_EQ(get_le16(sink.taken.data() + QRF_FRAMESIZE_OFFSET), 24);
    }
}

// A frame coded ahead by the writer, then appended with those codes, makes
// the movie append makes: the same bytes (header, codes, framesize field)
// and figures, whether every frame or only some go in that way, over frames
// that repeat (copies), frames of escape bytes (their literals doubled) and
// a movie of one frame. With trace lines the frame is coded again and they
// are the same too.
TEST(MovieWriter, FramesCodedAheadMakeTheSameMovie) {
    const int w = 70, h = 21;
    const std::vector<Bytes> made = mono_frames(w, h, 4);
    const Bytes escapes(made[0].size(), QRF_ESCAPE);
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"changing frames", made},
        {"repeats and escape bytes",
         {made[0], made[0], escapes, escapes, made[1], made[1], made[1], escapes}},
        {"one frame", {made[2]}},
    };
    for (const Case& c : cases) {
        for (const int every : {1, 2}) {  // every frame ahead, or every other one
            for (const bool traced : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", every " << every << (traced ? ", traced" : ""));
                MemorySink plain_sink, ahead_sink;
                testkit::Capture plain_debug, ahead_debug;
                MovieWriter plain(plain_sink, CONVERT_PBM, 25, nullptr,
                                  traced ? plain_debug.get() : nullptr);
                MovieWriter ahead(ahead_sink, CONVERT_PBM, 25, nullptr,
                                  traced ? ahead_debug.get() : nullptr);
                CodedAhead codes;
                for (std::size_t i = 0; i < c.frames.size(); ++i) {
                    const float white = 0.1f * static_cast<float>(i + 1);
                    ASSERT_EQ(plain.append(record(c.frames[i], w, h, white)), R_NOERR);
                    Monochrome m = record(c.frames[i], w, h, white);
                    if (i % static_cast<std::size_t>(every) == 0) {
                        ASSERT_EQ(WriterAhead::code(ahead, m, &codes), R_NOERR);
                        ASSERT_EQ(WriterAhead::append(ahead, std::move(m), codes), R_NOERR);
                        EXPECT_EQ(m.data, nullptr) << "the writer holds the frame it took";
                    } else {
                        ASSERT_EQ(ahead.append(std::move(m)), R_NOERR);
                    }
                }
                ASSERT_EQ(plain.finish(), R_NOERR);
                ASSERT_EQ(ahead.finish(), R_NOERR);
                EXPECT_EQ(Bytes(ahead_sink.data(), ahead_sink.data() + ahead_sink.size()),
                          Bytes(plain_sink.data(), plain_sink.data() + plain_sink.size()));
                const MovieFigures& a = ahead.figures();
                const MovieFigures& b = plain.figures();
                EXPECT_EQ(a.frames, b.frames);
                EXPECT_EQ(a.total, b.total);
                EXPECT_EQ(a.largest, b.largest);
                EXPECT_EQ(a.white, b.white);
                EXPECT_EQ(a.frame_size, b.frame_size);
                EXPECT_EQ(ahead_debug.text(), plain_debug.text());
            }
        }
    }
}

// Codes made ahead are taken only by their writer, before it takes another
// frame, with the frame they were made for; anything else is refused and the
// frame stays the caller's, the movie as it was.
TEST(MovieWriter, CodesMadeAheadForAnotherFrameAreRefused) {
    const int w = 16, h = 12;
    const Bytes a(24, 0x11), b(24, 0x5A), other(12, 0x33);
    const char* const refused = "Error: a frame's codes made for another frame or another movie\n";
    {
        SCOPED_TRACE("made against the frame before the last");
        MemorySink sink;
        testkit::Capture log;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log.get());
        ASSERT_EQ(writer.append(record(a, w, h)), R_NOERR);
        Monochrome next = record(b, w, h);
        CodedAhead codes;
        ASSERT_EQ(WriterAhead::code(writer, next, &codes), R_NOERR);
        ASSERT_EQ(writer.append(record(b, w, h)), R_NOERR);  // the frame on display changes
        const std::size_t size = sink.size();
        EXPECT_EQ(WriterAhead::append(writer, std::move(next), codes), R_INVALID_IMAGETYPE);
        EXPECT_EQ(log.text(), refused);
        ASSERT_NE(next.data, nullptr) << "a refused frame stays the caller's";
        EXPECT_EQ(bytes_of(next), b);
        EXPECT_EQ(sink.size(), size);
        EXPECT_EQ(writer.figures().frames, 2);
        // Coded again against the frame now on display, it goes in.
        ASSERT_EQ(WriterAhead::code(writer, next, &codes), R_NOERR);
        EXPECT_EQ(codes.bytes(), 3u + 2u) << "a copy of the whole frame, then the end";
        EXPECT_EQ(WriterAhead::append(writer, std::move(next), codes), R_NOERR);
    }
    {
        SCOPED_TRACE("made by another writer, or for other dots");
        MemorySink sink, other_sink;
        testkit::Capture log;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log.get());
        MovieWriter another(other_sink, CONVERT_PBMRAW, 0);
        Monochrome first = record(a, w, h);
        Monochrome same = record(a, w, h);  // the same dots in another frame
        CodedAhead codes;
        ASSERT_EQ(WriterAhead::code(another, first, &codes), R_NOERR);
        EXPECT_EQ(WriterAhead::append(writer, std::move(first), codes), R_INVALID_IMAGETYPE);
        ASSERT_EQ(WriterAhead::code(writer, first, &codes), R_NOERR);
        EXPECT_EQ(WriterAhead::append(writer, std::move(same), codes), R_INVALID_IMAGETYPE);
        EXPECT_EQ(log.text(), std::string(refused) + refused);
        EXPECT_EQ(sink.size(), 0u) << "no header before a frame is taken";
        EXPECT_EQ(WriterAhead::append(writer, std::move(first), codes), R_NOERR);
    }
    {
        SCOPED_TRACE("a frame append refuses");
        MemorySink sink;
        testkit::Capture log;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log.get());
        ASSERT_EQ(writer.append(record(a, w, h)), R_NOERR);
        Monochrome wrong = record(other, w, 6);
        CodedAhead codes;
        ASSERT_EQ(WriterAhead::code(writer, wrong, &codes), R_NOERR);
        EXPECT_EQ(WriterAhead::append(writer, std::move(wrong), codes), R_MISMATCH_HEADER);
        EXPECT_EQ(log.text(), "Error: frame size 12 differs from the movie's 24\n");
        EXPECT_NE(wrong.data, nullptr);
    }
}

// The reader's refusals of a header, and its result and position on damage.
TEST(MovieReader, HeaderRefusalsAndDamage) {
    struct Case {
        const char* name;
        std::string bytes;
        RESULT code;
        const char* log;
    };
    const Case headers[] = {
        {"empty", "", R_READ_HEADER, ""},
        {"short", std::string("QRFt\1\1\4\0", 8), R_READ_HEADER, ""},
        {"other magic", std::string("QRFx\1\1\4\0\x08\0\x02\0\0\0\0\0", 16), R_MISMATCH_HEADER,
         "header mismatch\n"},
        // The hint for a BMP stream is the command line's: the header tells it.
        {"a BMP stream", std::string("BM") + std::string(14, '\0'), R_MISMATCH_HEADER,
         "header mismatch\n"},
    };
    for (const Case& c : headers) {
        SCOPED_TRACE(c.name);
        ByteReader in(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        testkit::Capture log;
        MovieReader reader(in, log.get());
        EXPECT_EQ(reader.open(), c.code);
        EXPECT_EQ(log.text(), c.log);
        if (c.bytes.size() >= QRF_HEADER_SIZE) {
            EXPECT_EQ(reader.header().magic[0], c.bytes[0]);
            EXPECT_EQ(reader.header().magic[1], c.bytes[1]);
        }
    }

    // Three frames of 2 bytes; the third cut inside its end-of-frame code.
    const Bytes movie = {'Q', 'R', 'F', 't', 1,    1,    4,    0, 16, 0,    1,    0, 2, 0,
                         0,   0,   7,   8,   0x55, 0xFF, 0x55, 0, 2,  0x55, 0xFF, 9, 9, 0x55};
    ByteReader in(movie);
    testkit::Capture log;
    MovieReader reader(in, log.get());
    ASSERT_EQ(reader.open(), R_NOERR);
    ASSERT_EQ(reader.start(), R_NOERR);
    EXPECT_EQ(reader.frame().size, 2);
    ASSERT_EQ(reader.next(), R_NOERR);
    ASSERT_EQ(reader.next(), R_NOERR);
    EXPECT_EQ(bytes_of(reader.frame()), (Bytes{7, 8})) << "a copy of the frame before";
    EXPECT_EQ(reader.next(), R_QRF_EOF);
    EXPECT_EQ(reader.frames(), 2);
    EXPECT_EQ(reader.frame_start(), 25u) << "the damaged frame began after two of 4 and 5 bytes";
    EXPECT_EQ(log.text(), "Error: unexpected end of file, position2\n");
}

// A frame record owns its bytes: it moves, and is never copied behind the
// caller's back.
static_assert(!std::is_copy_constructible_v<Monochrome> && !std::is_copy_assignable_v<Monochrome>);
static_assert(std::is_nothrow_move_constructible_v<Monochrome> &&
              std::is_nothrow_move_assignable_v<Monochrome>);

TEST(Monochrome, MovesLeaveAnEmptyRecordAndCopiesAreTheirOwn) {
    const Bytes bytes = {1, 2, 3};
    Monochrome a = bmp_mono_of_bytes(BITMAP_PBM, 20, 1, bytes);
    ASSERT_NE(a.data, nullptr);
    a.white = 0.5f;
    const std::uint8_t* held = a.data.get();
    Monochrome b = std::move(a);
    EXPECT_EQ(b.data.get(), held) << "the bytes moved, not copied";
    EXPECT_EQ(b.size, 3);
    EXPECT_EQ(b.width, 20);
    EXPECT_EQ(b.white, 0.5f);
    // NOLINTBEGIN(bugprone-use-after-move): the state moved from is the point
    EXPECT_EQ(a.data, nullptr);
    EXPECT_FALSE(bmp_is_valid(&a));
    EXPECT_EQ(a.size, 0);
    EXPECT_TRUE(a.bytes().empty());
    // NOLINTEND(bugprone-use-after-move)
    const Monochrome c = bmp_copy_mono(b);
    ASSERT_NE(c.data, nullptr);
    EXPECT_NE(c.data.get(), b.data.get()) << "a copy has bytes of its own";
    EXPECT_EQ(bytes_of(c), bytes);
    EXPECT_EQ(c.type, BITMAP_PBM);
    EXPECT_EQ(c.height, 1);
    EXPECT_EQ(c.white, 0.5f);
    EXPECT_EQ(bmp_copy_mono(Monochrome{}).data, nullptr) << "nothing to copy";
    const Monochrome none = bmp_new_mono(BITMAP_PBM, 0, 0, 0);
    EXPECT_NE(none.data, nullptr) << "a frame of no bytes has data too";
    EXPECT_EQ(bmp_new_mono(BITMAP_PBM, 1, 1, -1).data, nullptr);
    bmp_free_mono(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.type, BITMAP_INVALID);
    bmp_free_mono(nullptr);
}

// The stream form and the Log form of a call, from one generic call.
std::FILE* log_arg(std::FILE* file) {
    return file;
}
Log& log_arg(Log* log) {
    return *log;
}

// Runs `call` with its messages on a stream, then on a StringLog: the same
// result and the same text, which is not empty.
template <class Call>
void same_text(const char* what, Call call) {
    SCOPED_TRACE(what);
    testkit::Capture file;
    const RESULT on_stream = call(file.get());
    StringLog log;
    const RESULT on_log = call(&log);
    EXPECT_NE(on_log, R_NOERR);
    EXPECT_EQ(on_log, on_stream);
    EXPECT_NE(log.text(), "");
    EXPECT_EQ(log.text(), file.text());
}

// Each call that prints says the same on a Log of the caller's as on a
// stream, messages and trace lines alike.
TEST(Log, EveryCallSaysTheSameOnALogAsOnAStream) {
    same_text("a PNG picture for a BMP frame", [](auto log) {
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        png.resize(80, 0);
        ByteReader in(png);
        Converter converter(ConvertSettings{});
        Monochrome m;
        return converter.next_bmp(in, &m, log_arg(log));
    });
    same_text("rows that are no image", [](auto log) {
        Converter converter(ConvertSettings{});
        Monochrome m;
        return converter.convert(PixelRows{PIXELS_BGR, nullptr, 4, 4, 0}, &m, log_arg(log));
    });
    same_text("a movie cut inside its second frame, with the trace", [](auto log) {
        const Bytes movie = {'Q', 'R', 'F', 't', 1, 1, 4,    0,    16,   0, 1,
                             0,   2,   0,   0,   0, 7, 0x55, 0xFF, 0x55, 0, 2};
        ByteReader in(movie);
        MovieReader reader(in, log_arg(log), log_arg(log));
        RESULT r = reader.open();
        if (r == R_NOERR) r = reader.start();
        while (r == R_NOERR) r = reader.next();
        return r;
    });
    same_text("a code past the frame's end, with the trace", [](auto log) {
        const Bytes codes = {0x55, 5, 7, 0x55, 0xFF};
        ByteReader in(codes);
        std::uint8_t frame[2];
        return qrf_decode(in, frame, sizeof frame, nullptr, log_arg(log), log_arg(log));
    });
    same_text("a frame of another size, with the writer's trace", [](auto log) {
        MemorySink sink;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log_arg(log), log_arg(log));
        if (writer.append(record(Bytes(24, 1), 16, 12)) != R_NOERR) return R_ERR_UNKNOWN;
        return writer.append(record(Bytes(12, 2), 16, 6));
    });
    same_text("a writer told where its messages go after it was made", [](auto log) {
        MemorySink sink;
        MovieWriter writer(sink, CONVERT_SEMI, 0);
        writer.set_log(log_arg(log));
        return writer.append(record(Bytes(24, 1), 16, 12));
    });
    same_text("a budget run given a frame of another size", [](auto log) {
        FitMemorySource source;
        const Bytes grey(32 * 8, 200);
        for (int i = 0; i < 3; ++i) {
            if (!source.add(PixelRows{PIXELS_GREY, grey.data(), i < 2 ? 16u : 32u, 8, 0}))
                return R_ERR_UNKNOWN;
        }
        FitMemoryStore store;
        MemorySink sink;
        MovieWriter writer(sink, CONVERT_PBMRAW, 0, log_arg(log));
        FitOptions options;
        if constexpr (std::is_same_v<decltype(log), std::FILE*>) {
            options.log = log;
        } else {
            options.message_log = log;
        }
        FitFigures figures;
        return fit_run(source, store, ConvertSettings{}, 4000, &writer, options, &figures);
    });
    same_text("a BMP source that cannot be read again", [](auto log) {
        ByteReader in;
        FitBmpSource source(&in);
        return source.rewind(log_arg(log));
    });
}

// Going back: memory can, within what it holds; a pipe and an appending
// file cannot; a stream with an error had failed before.
TEST(Sinks, Rewrite) {
    MemorySink memory;
    ASSERT_TRUE(memory.write(Bytes{1, 2, 3, 4}));
    EXPECT_EQ(memory.rewrite(1, Bytes{9, 9}), Rewrite::kDone);
    EXPECT_EQ(memory.rewrite(3, Bytes{9, 9}), Rewrite::kCannot);
    EXPECT_EQ(memory.rewrite(-1, Bytes{9}), Rewrite::kCannot);
    EXPECT_EQ(Bytes(memory.data(), memory.data() + memory.size()), (Bytes{1, 9, 9, 4}));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* pipe_out = fdopen(fds[1], "wb");
    ASSERT_NE(pipe_out, nullptr);
    StreamSink to_pipe(pipe_out);
    ASSERT_TRUE(to_pipe.write(Bytes{1, 2}));
    EXPECT_EQ(to_pipe.position(), -1);
    EXPECT_EQ(to_pipe.rewrite(0, Bytes{5}), Rewrite::kCannot);
    std::fclose(pipe_out);
    close(fds[0]);

    const testutil::TempDir dir;
    std::FILE* file = std::fopen(dir.file("appended").c_str(), "ab");
    ASSERT_NE(file, nullptr);
    StreamSink to_file(file);
    ASSERT_TRUE(to_file.write(Bytes{1, 2, 3}));
    EXPECT_EQ(to_file.rewrite(0, Bytes{5}), Rewrite::kCannot);
    std::fclose(file);

    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full != nullptr) {
        StreamSink to_full(full);
        ASSERT_TRUE(to_full.write(Bytes{1, 2, 3}));  // buffered
        EXPECT_EQ(to_full.rewrite(0, Bytes{5}), Rewrite::kFailed);
        std::fclose(full);
    }
}

}  // namespace

namespace {

// A sink whose stream failed: writes are refused and so is going back.
class FailedSink : public Sink {
  public:
    bool write(std::span<const std::uint8_t>) override { return !failed; }
    std::int64_t position() override { return 0; }
    Rewrite rewrite(std::int64_t, std::span<const std::uint8_t>) override {
        return Rewrite::kFailed;
    }
    bool failed = false;
};

// One hostile call: what it does, the code it must return and whether the
// log must say something.
struct Hostile {
    const char* what;
    RESULT want;
    bool message;
    RESULT (*call)(Log& log);
};

const Bytes kTwelve(12, 0x5A);

// Offers `m` to a new writer, by move or by copy: a refused frame is the
// caller's, untouched, and nothing of the movie was written.
RESULT append_once(ConversionMode conversion, Monochrome m, Log& log, bool by_move = true) {
    MemorySink sink;
    MovieWriter writer(sink, conversion, 0, log);
    const std::uint8_t* data = m.data.get();
    const std::int32_t size = m.size;
    const RESULT r = by_move ? writer.append(std::move(m)) : writer.append(m);
    const bool kept = m.data.get() == data && m.size == size;
    if (r != R_NOERR && (!kept || sink.size() != 0)) return R_ERR_UNKNOWN;
    return r;
}

Monochrome semi_typed(Monochrome m) {
    m.type = BITMAP_SEMI;
    return m;
}

const Hostile kHostile[] = {
    {"append an empty frame", R_INVALID_IMAGETYPE, true,
     [](Log& log) { return append_once(CONVERT_PBM, Monochrome{}, log); }},
    {"append an empty frame by copy", R_INVALID_IMAGETYPE, true,
     [](Log& log) { return append_once(CONVERT_PBM, Monochrome{}, log, false); }},
    {"append a frame moved from", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         MemorySink sink;
         MovieWriter writer(sink, CONVERT_PBM, 0, log);
         Monochrome m = record(kTwelve, 8, 12);
         if (writer.append(std::move(m)) != R_NOERR) return R_ERR_UNKNOWN;
         // NOLINTNEXTLINE(bugprone-use-after-move): the call under test
         const RESULT r = writer.append(std::move(m));
         return writer.figures().frames == 1 ? r : R_ERR_UNKNOWN;
     }},
    {"append a frame whose bytes were taken by another record", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         Monochrome m = record(kTwelve, 8, 12);
         const Monochrome taker = std::move(m);
         // NOLINTNEXTLINE(bugprone-use-after-move): the call under test
         return append_once(CONVERT_PBM, std::move(m), log, false);
     }},
    {"append a semi-graphic frame to a monochrome movie", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         return append_once(CONVERT_PBMRAW,
                            semi_typed(record(Bytes(SEMI_FRAME_SIZE, 0), SEMI_WIDTH, SEMI_HEIGHT)),
                            log);
     }},
    {"append a monochrome frame to a semi-graphic movie", R_INVALID_IMAGETYPE, true,
     [](Log& log) { return append_once(CONVERT_SEMI, record(kTwelve, 8, 12), log, false); }},
    {"append a semi-graphic frame of 12 bytes", R_MISMATCH_HEADER, true,
     [](Log& log) { return append_once(CONVERT_SEMI, semi_typed(record(kTwelve, 8, 12)), log); }},
    {"append to a null stream", R_WRITE_HEADER, false,
     [](Log& log) {
         StreamSink sink(nullptr);
         MovieWriter writer(sink, CONVERT_PBM, 0, log);
         const Monochrome m = record(kTwelve, 8, 12);
         const RESULT r = writer.append(m);
         return m.data != nullptr ? r : R_ERR_UNKNOWN;
     }},
    {"finish after the sink failed", R_BMP_WRITE_LESS, false,
     [](Log& log) {
         FailedSink sink;
         MovieWriter writer(sink, CONVERT_PBM, 0, log);
         if (writer.append(record(kTwelve, 8, 12)) != R_NOERR) return R_ERR_UNKNOWN;
         sink.failed = true;
         return writer.finish();
     }},
    {"open a movie on a reader attached to nothing", R_READ_HEADER, false,
     [](Log& log) {
         ByteReader in;
         MovieReader reader(in, log);
         return reader.open();
     }},
    {"start before open", R_READ_HEADER, true,
     [](Log& log) {
         ByteReader in;
         MovieReader reader(in, log);
         return reader.start();
     }},
    {"next before start", R_ERR_UNKNOWN, true,
     [](Log& log) {
         const Bytes movie = {'Q', 'R', 'F', 't', 1, 1, 3, 0, 8, 0, 1, 0, 1, 0, 0, 0, 0x55, 0xFF};
         ByteReader in(movie);
         MovieReader reader(in, log);
         if (reader.open() != R_NOERR) return R_NOERR;
         return reader.next();
     }},
    {"convert a BMP frame from a reader attached to nothing", R_END_OF_INPUT, false,
     [](Log& log) {
         ByteReader in;
         Converter converter(ConvertSettings{});
         Monochrome m;
         return converter.next_bmp(in, &m, log);
     }},
    {"convert a BMP frame into a null frame", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         const Bytes bmp = bmpgen::encode_bmp(bmpgen::Image(4, 4));
         ByteReader in(bmp);
         Converter converter(ConvertSettings{});
         return converter.next_bmp(in, nullptr, log);
     }},
    {"convert rows into a null frame", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         const Bytes grey(16, 200);
         Converter converter(ConvertSettings{});
         return converter.convert(PixelRows{PIXELS_GREY, grey.data(), 4, 4, 0}, nullptr, log);
     }},
    {"convert rows without data", R_BMP_NOTBITMAP, true,
     [](Log& log) {
         Converter converter(ConvertSettings{});
         Monochrome m;
         return converter.convert(PixelRows{PIXELS_BGR, nullptr, 4, 4, 0}, &m, log);
     }},
    {"convert rows of an unknown pixel format", R_BMP_NOTBITMAP, true,
     [](Log& log) {
         const Bytes grey(16, 200);
         Converter converter(ConvertSettings{});
         Monochrome m;
         return converter.convert(PixelRows{static_cast<PixelFormat>(7), grey.data(), 4, 4, 0}, &m,
                                  log);
     }},
    {"convert rows with a stride shorter than a row", R_BMP_NOTBITMAP, true,
     [](Log& log) {
         const Bytes rgba(64, 200);
         Converter converter(ConvertSettings{});
         Monochrome m;
         return converter.convert(PixelRows{PIXELS_RGBA, rgba.data(), 4, 4, 15}, &m, log);
     }},
    {"convert rows 2^31 pixels wide", R_BMP_NOTBITMAP, true,
     [](Log& log) {
         const Bytes grey(16, 200);
         Converter converter(ConvertSettings{});
         Monochrome m;
         return converter.convert(PixelRows{PIXELS_GREY, grey.data(), std::size_t{1} << 31, 1, 0},
                                  &m, log);
     }},
    {"code a null frame", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         MemorySink sink;
         FileLog none;
         return qrf_compress(sink, nullptr, nullptr, nullptr, log, none).result;
     }},
    {"decode into a null frame", R_INVALID_IMAGETYPE, true,
     [](Log& log) {
         const Bytes codes = {0x55, 12, 0, 0x55, 0xFF};
         ByteReader in(codes);
         FileLog none;
         return qrf_decode(in, nullptr, 12, nullptr, log, none);
     }},
    {"write an empty frame as raw bytes", R_INVALID_IMAGETYPE, false,
     [](Log&) {
         MemorySink sink;
         return output_raw(sink, Monochrome{});
     }},
    {"write an empty frame as PBM", R_INVALID_IMAGETYPE, false,
     [](Log&) {
         MemorySink sink;
         const RESULT r = output_pbm(sink, Monochrome{});
         return sink.size() == 0 ? r : R_ERR_UNKNOWN;
     }},
};

}  // namespace

// Calls a careless or hostile program makes: each returns its code (with a
// message where the table says so) and never crashes; the sanitizer build
// runs them too.
TEST(Library, HostileCallsReturnCodes) {
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.what);
        StringLog log;
        EXPECT_EQ(h.call(log), h.want);
        if (h.message) {
            EXPECT_NE(log.text(), "");
        }
    }
}
