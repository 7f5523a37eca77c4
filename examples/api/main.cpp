// A program on the reviruv library: it draws its own frames (a bright disc
// crossing a dark-to-light gradient), converts them to monochrome frames and
// writes them as a movie, then reads the movie back and checks every frame.
//
//   reviruv_api_example MOVIE
//
// Exit status 0 when the movie decodes to the frames that went in.
#include <reviruv/reviruv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace reviruv;

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kFrames = 30;

// Frame `t` as grey pixels, rows from the top.
std::vector<std::uint8_t> draw(int t) {
    std::vector<std::uint8_t> grey(kWidth * kHeight);
    const int cx = 8 + t * (kWidth - 16) / (kFrames - 1);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int dx = x - cx;
            const int dy = y - kHeight / 2;
            const bool disc = dx * dx + dy * dy < 12 * 12;
            grey[y * kWidth + x] = static_cast<std::uint8_t>(disc ? 255 : x * 255 / kWidth / 2);
        }
    }
    return grey;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MOVIE\n", argv[0]);
        return 2;
    }
    // The program opens its files; the library only writes to the sink.
    std::FILE* file = std::fopen(argv[1], "w+b");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The library's messages, as text for this program to show as it likes.
    StringLog log;
    ConvertSettings settings;
    settings.threshold = 100;
    settings.dither = DITHER_ORDERED;
    Converter converter(settings);
    StreamSink sink(file);
    MovieWriter writer(sink, CONVERT_PBMRAW, 15, log);
    std::vector<std::vector<std::uint8_t>> frames;
    for (int t = 0; t < kFrames; ++t) {
        const std::vector<std::uint8_t> grey = draw(t);
        PixelRows rows;
        rows.format = PIXELS_GREY;
        rows.data = grey.data();
        rows.width = kWidth;
        rows.height = kHeight;
        Monochrome frame;  // owns its bytes
        RESULT r = converter.convert(rows, &frame, log);
        if (r == R_NOERR) {
            frames.emplace_back(frame.bytes().begin(), frame.bytes().end());
            r = writer.append(std::move(frame));  // the writer keeps the frame it takes
        }
        if (r != R_NOERR) {
            std::fprintf(stderr, "frame %d: %s%s\n", t, log.text().c_str(), result_text(r));
            return 1;
        }
    }
    if (writer.finish() != R_NOERR || std::fflush(file) != 0) {
        std::fprintf(stderr, "%s: cannot write\n", argv[1]);
        return 1;
    }
    const MovieFigures& m = writer.figures();
    std::printf("%d frames of %dx%d, %llu bytes coded, largest frame %llu bytes\n", m.frames,
                m.width, m.height, static_cast<unsigned long long>(m.total),
                static_cast<unsigned long long>(m.largest));

    std::rewind(file);
    ByteReader in;
    if (!in.attach(file)) return 1;
    FileLog errors(stderr);  // or the messages straight onto a stream
    MovieReader reader(in, errors);
    RESULT r = reader.open();
    if (r == R_NOERR) r = reader.start();
    int decoded = 0;
    while (r == R_NOERR) {
        r = reader.next();
        if (r != R_NOERR) break;
        const Monochrome& f = reader.frame();
        const std::vector<std::uint8_t>& want = frames.at(static_cast<std::size_t>(decoded));
        if (static_cast<std::size_t>(f.size) != want.size() ||
            std::memcmp(f.data.get(), want.data(), want.size()) != 0) {
            std::fprintf(stderr, "frame %d decodes to other bytes\n", decoded);
            return 1;
        }
        ++decoded;
    }
    std::fclose(file);
    if (r != R_END_OF_INPUT || decoded != kFrames) {
        std::fprintf(stderr, "decoded %d of %d frames: %s\n", decoded, kFrames, result_text(r));
        return 1;
    }
    std::printf("read back: %d frames, header %ux%u at %u fps\n", decoded, reader.header().width,
                reader.header().height, reader.header().fps);
    return 0;
}
