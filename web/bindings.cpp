// The web page's way into the codec and the converters of reviruv, compiled to
// WebAssembly. The page hands over bytes (a movie file, or 24-bit frames as
// RGBA pixels) and gets back header fields, frames as dots to draw, messages
// with their result codes, and movies. Every rule of the formats stays in the
// library that the command-line tool uses: the player decodes with qrf_decode,
// the maker hands each frame's canvas rows to the library's converter and its
// movie writer, as a compression run does with BMP frames.
//
// Every function is plain C for the page's script: handles are pointers, byte
// buffers live in the WebAssembly memory, and nothing throws. Memory that runs
// out gives "Error: malloc" and R_ERROR_MALLOC, as in the tool.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "file/file.h"
#include "file/say.h"
#include "fit/fit.h"
#include "reviruv/bmp.h"
#include "reviruv/boards.h"
#include "reviruv/c_header.h"
#include "reviruv/codec.h"
#include "reviruv/convert.h"
#include "reviruv/dots.h"
#include "reviruv/fit.h"
#include "reviruv/frame.h"
#include "reviruv/movie.h"
#include "reviruv/reader.h"
#include "reviruv/sink.h"

using namespace reviruv;

namespace {

// The largest frame that the page decodes: a movie whose header asks for more
// is refused before anything is allocated.
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{256} << 20;
// Memory for the decoded frames kept to seek back quickly.
constexpr std::uint64_t kCheckpointBudget = std::uint64_t{64} << 20;
constexpr std::uint64_t kCheckpointOverhead = 64;
// The largest frame the maker accepts, in pixels a side.
constexpr int kMaxMakerSide = 4096;

// A log stream whose text the page can read: what an operation printed.
class MessageLog {
  public:
    MessageLog() : stream_(open_memstream(&buffer_, &length_)) {}
    ~MessageLog() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(buffer_);
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    std::FILE* stream() { return stream_; }
    std::string text() {
        if (stream_ == nullptr) return {};
        std::fflush(stream_);
        return std::string(buffer_, length_);
    }

  private:
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
    std::FILE* stream_;
};

// What an operation said, as the tool says it: its own message, then the
// closing line with the code and its text.
std::string report(std::string message, RESULT r) {
    if (r == R_NOERR || r == R_END_OF_INPUT) return message;
    char line[160];
    std::snprintf(line, sizeof line, "Error:%d:%s\n", static_cast<int>(r), result_text(r));
    return message + line;
}

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// ---------------------------------------------------------------------------
// The player: one movie file, decoded front to back once when it is opened
// (to count its frames and to find where decoding stops), with a copy of
// every k-th frame kept so that any frame is reached by decoding at most k.

struct Checkpoint {
    int frame;           // the frame held in data
    std::uint64_t next;  // offset of the frame after it in the file
    Buffer data;
};

class Player {
  public:
    // Takes the movie's bytes, allocated with malloc, and releases them.
    Player(std::uint8_t* bytes, std::size_t size) : movie_(bytes), size_(size) {}

    RESULT open();
    RESULT show(int frame);

    RESULT result() const { return result_; }
    const std::string& message() const { return message_; }
    const QRFHeader& header() const { return header_; }
    bool semi() const { return semi_; }
    int frames() const { return frames_; }
    std::uint64_t frame_size() const { return frame_size_; }
    std::size_t file_size() const { return size_; }
    int dots_width() const { return dots_width_; }
    int dots_height() const { return dots_height_; }
    const std::uint8_t* frame_bytes() const { return frame_.get(); }
    const std::uint8_t* dots() const { return dots_.get(); }
    int shown() const { return shown_; }

  private:
    RESULT decode_next(ByteReader& reader, bool first, MessageLog& log);
    void keep_checkpoint(int frame, std::uint64_t next);
    RESULT make_dots();

    Buffer movie_;
    std::size_t size_;
    QRFHeader header_{};
    bool semi_ = false;
    std::uint64_t frame_size_ = 0;
    Buffer frame_;  // the frame decoding works on, in place
    Buffer dots_;
    int dots_width_ = 0;
    int dots_height_ = 0;
    int frames_ = 0;           // frames that decode
    RESULT result_ = R_NOERR;  // why decoding stopped after them (R_NOERR: clean end)
    std::string message_;
    std::vector<Checkpoint> checkpoints_;
    int every_ = 1;                 // frames between checkpoints; 0: none kept
    int shown_ = -1;                // the frame in frame_, -1: none
    std::uint64_t shown_next_ = 0;  // offset of the frame after it
};

RESULT Player::decode_next(ByteReader& reader, bool first, MessageLog& log) {
    std::uint8_t* f = frame_.get();
    return qrf_decode(reader, f, static_cast<std::size_t>(frame_size_), first ? nullptr : f,
                      log.stream(), nullptr);
}

void Player::keep_checkpoint(int frame, std::uint64_t next) {
    if (every_ == 0 || frame % every_ != 0) return;
    const std::uint64_t cost = frame_size_ + kCheckpointOverhead;
    while ((checkpoints_.size() + 1) * cost > kCheckpointBudget) {
        if (cost > kCheckpointBudget) {
            every_ = 0;
            return;
        }
        every_ *= 2;  // thin out: keep every other one
        std::erase_if(checkpoints_, [&](const Checkpoint& c) { return c.frame % every_ != 0; });
        if (frame % every_ != 0) return;
    }
    Buffer copy(static_cast<std::uint8_t*>(std::malloc(frame_size_ == 0 ? 1 : frame_size_)));
    if (!copy) return;  // only slower seeking
    std::memcpy(copy.get(), frame_.get(), frame_size_);
    checkpoints_.push_back(Checkpoint{frame, next, std::move(copy)});
}

RESULT Player::open() {
    MessageLog log;
    if (size_ < QRF_HEADER_SIZE) {
        char text[160];
        std::snprintf(text, sizeof text,
                      size_ == 0 ? "The file is empty.\n"
                                 : "The file holds %zu bytes, fewer than a movie header.\n",
                      size_);
        result_ = R_READ_HEADER;
        message_ = report(text, result_);
        return result_;
    }
    header_ = qrf_header_unpack(
        std::span<const std::uint8_t, QRF_HEADER_SIZE>(movie_.get(), QRF_HEADER_SIZE));
    if (!qrf_header_magic_ok(header_)) {
        io::say(log.stream(), "header mismatch\n");
        result_ = R_MISMATCH_HEADER;
        message_ = report("This is not a movie file.\n" + log.text(), result_);
        return result_;
    }
    semi_ = header_.imagetype == qrf_imagetype(CONVERT_SEMI);
    frame_size_ = qrf_frame_size(header_);
    if (frame_size_ > kMaxFrameBytes) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "A frame of this movie (%ux%u) takes %llu bytes: more than the 256 MiB "
                      "the page allows.\n",
                      header_.width, header_.height, static_cast<unsigned long long>(frame_size_));
        result_ = R_ERROR_MALLOC;
        message_ = report(text, result_);
        return result_;
    }
    dots_width_ = semi_ ? SEMI_WIDTH : header_.width;
    dots_height_ = semi_ ? SEMI_HEIGHT : header_.height;
    const std::size_t dot_count = static_cast<std::size_t>(dots_width_) * dots_height_;
    frame_.reset(static_cast<std::uint8_t*>(std::calloc(frame_size_ == 0 ? 1 : frame_size_, 1)));
    dots_.reset(static_cast<std::uint8_t*>(std::calloc(dot_count == 0 ? 1 : dot_count, 1)));
    if (!frame_ || !dots_) {
        result_ = io::malloc_failed(log.stream());
        message_ = report(log.text(), result_);
        return result_;
    }

    ByteReader reader(std::span<const std::uint8_t>(movie_.get(), size_));
    reader.skip(QRF_HEADER_SIZE);
    for (;;) {
        const RESULT r = decode_next(reader, frames_ == 0, log);
        if (r == R_END_OF_INPUT) break;
        if (r != R_NOERR) {
            result_ = r;
            message_ = report(log.text(), r);
            break;
        }
        keep_checkpoint(frames_, reader.position());
        ++frames_;
    }
    shown_ = -1;
    return R_NOERR;  // the movie opened; result() tells how far it decodes
}

RESULT Player::make_dots() {
    const std::span<const std::uint8_t> frame(frame_.get(), frame_size_);
    const bool ok = semi_ ? bmp_semi_dots(frame, dots_.get())
                          : bmp_mono_dots(frame, header_.width, header_.height, dots_.get());
    return ok ? R_NOERR : R_ERR_UNKNOWN;
}

RESULT Player::show(int frame) {
    if (frame < 0 || frame >= frames_) return R_ERR_UNKNOWN;
    if (frame == shown_) return R_NOERR;
    std::uint64_t start = QRF_HEADER_SIZE;
    int next = 0;  // the frame decoded next
    if (shown_ >= 0 && shown_ < frame) {
        start = shown_next_;
        next = shown_ + 1;
    }
    // The nearest kept frame at or before `frame`, when it is closer.
    const auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), frame,
                                     [](int f, const Checkpoint& c) { return f < c.frame; });
    if (it != checkpoints_.begin()) {
        const Checkpoint& c = *std::prev(it);
        if (c.frame >= next) {
            std::memcpy(frame_.get(), c.data.get(), frame_size_);
            start = c.next;
            next = c.frame + 1;
            shown_ = c.frame;
            shown_next_ = c.next;
        }
    }
    ByteReader reader(std::span<const std::uint8_t>(movie_.get() + start, size_ - start));
    MessageLog log;
    for (; next <= frame; ++next) {
        const RESULT r = decode_next(reader, next == 0, log);
        if (r != R_NOERR) {  // cannot happen for a frame that decoded when the movie opened
            shown_ = -1;
            return r;
        }
        shown_ = next;
        shown_next_ = start + reader.position();
    }
    return make_dots();
}

// ---------------------------------------------------------------------------
// The maker: 24-bit frames in, a movie out, byte for byte what
//   reviruv -c {-p|-b|-s} -t threshold -r fps
// writes for the same frames given as BMP files.

// The dither mode of its number: 0 none, 1 ordered, 2 diffusion (the values of
// the page's select); false for any other.
bool dither_of(int number, DitherMode* mode) {
    switch (number) {
        case 0:
            *mode = DITHER_NONE;
            return true;
        case 1:
            *mode = DITHER_ORDERED;
            return true;
        case 2:
            *mode = DITHER_DIFFUSION;
            return true;
        default:
            return false;
    }
}

// The refusal of a dither number that is no mode.
RESULT unknown_dither(int number, MessageLog& log) {
    io::say(log.stream(), "unknown dither: %d\n", number);
    return R_OPTION_UNKNOW;
}

ConvertSettings settings_of(ConversionMode conversion, int threshold, DitherMode dither) {
    ConvertSettings settings;
    settings.type = conversion_frame_type(conversion);
    settings.threshold = threshold;
    settings.dither = dither;
    return settings;
}

// True for a frame the maker takes; otherwise false, with its message.
bool side_ok(int width, int height, MessageLog& log) {
    if (width >= 1 && height >= 1 && width <= kMaxMakerSide && height <= kMaxMakerSide) return true;
    io::say(log.stream(), "Error: a frame of %dx%d pixels is outside 1 to %d a side\n", width,
            height, kMaxMakerSide);
    return false;
}

// Converts one frame of RGBA pixels (rows from the top, alpha ignored) with
// `converter`, straight from the canvas's rows; the frame's data is new
// memory in *out on R_NOERR.
RESULT convert_rgba(Converter& converter, const std::uint8_t* rgba, int width, int height,
                    Monochrome* out, MessageLog& log) {
    if (!side_ok(width, height, log)) return R_BMP_NOTBITMAP;
    PixelRows rows;
    rows.format = PIXELS_RGBA;
    rows.data = rgba;
    rows.width = static_cast<std::size_t>(width);
    rows.height = static_cast<std::size_t>(height);
    return converter.convert(rows, out, log.stream());
}

// The 24-bit BMP file of RGBA pixels (rows from the top, alpha dropped),
// bottom row first: what the tool would be given for the same frame.
std::vector<std::uint8_t> bmp_of_rgba(const std::uint8_t* rgba, int width, int height) {
    constexpr std::size_t kHeader = BMP_FILE_HEADER_SIZE;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t rwidth = bmp_row_bytes(w);
    std::vector<std::uint8_t> out(kHeader + rwidth * h, 0);
    std::uint8_t* b = out.data();
    BmpLayout layout;
    layout.width = static_cast<std::uint32_t>(w);
    layout.height = height;
    layout.data_size = static_cast<std::uint32_t>(rwidth * h);
    bmp_put_header(layout, b);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = b + kHeader + (h - 1 - y) * rwidth;
        const std::uint8_t* px = rgba + 4 * w * y;
        for (std::size_t x = 0; x < w; ++x) {
            row[3 * x] = px[4 * x + 2];
            row[3 * x + 1] = px[4 * x + 1];
            row[3 * x + 2] = px[4 * x];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// A budget (--max-bytes) for the maker: the frames are kept in memory as
// their BGR pixels (no BMP files), and at the end of the run
// the library's budget run (fit_run) makes the movie of them into the
// maker's movie writer.

// Reads the text of the "Max bytes" box: empty for no budget (0 bytes),
// otherwise what --max-bytes takes. False, with the option's message on
// `log`, for any other text.
bool budget_of(const char* text, std::uint64_t* bytes, MessageLog& log) {
    *bytes = 0;
    if (text == nullptr || *text == '\0') return true;
    if (fit_parse_bytes(text, bytes)) return true;
    io::say(log.stream(), "unknown max-bytes: %s\n", text);
    return false;
}

class BudgetRun {
  public:
    bool on() const { return budget_ != 0; }
    // Sets the budget; false for a text that is none (its message on `log`).
    bool set(const char* text, MessageLog& log) { return budget_of(text, &budget_, log); }
    // Keeps one frame of RGBA pixels (rows from the top). R_NOERR or R_ERROR_MALLOC.
    RESULT add(const std::uint8_t* rgba, int width, int height, MessageLog& log) {
        PixelRows rows;
        rows.format = PIXELS_RGBA;
        rows.data = rgba;
        rows.width = static_cast<std::size_t>(width);
        rows.height = static_cast<std::size_t>(height);
        return frames_.add(rows) ? R_NOERR : io::malloc_failed(log.stream());
    }
    // The budget run over the frames kept, into `writer`; its report line,
    // or its messages, on `log`.
    RESULT run(const ConvertSettings& settings, MovieWriter& writer, MessageLog& log) {
        FitMemoryStore store;
        FitOptions options;
        options.log = log.stream();
        options.output = "the movie";
        FitFigures figures;
        writer.set_log(log.stream());
        RESULT r = fit_run(frames_, store, settings, budget_, &writer, options, &figures);
        fit_refusal(figures, log.stream());
        writer.set_log(nullptr);
        if (r == R_END_OF_INPUT) r = R_NOERR;
        if (r == R_NOERR) fit_report(figures, log.stream());
        frames_ = FitMemorySource();  // the frames' memory back
        return r;
    }

  private:
    std::uint64_t budget_ = 0;
    FitMemorySource frames_;
};

// The maker: the library's converter and movie writer, onto memory.
class Maker {
  public:
    Maker(ConversionMode conversion, int threshold, int fps, int dither)
        : dither_number_(dither),
          dither_known_(dither_of(dither, &dither_)),
          settings_(settings_of(conversion, threshold, dither_)),
          converter_(settings_),
          writer_(movie_, conversion, static_cast<std::uint32_t>(fps)) {}
    Maker(const Maker&) = delete;
    Maker& operator=(const Maker&) = delete;

    RESULT add(const std::uint8_t* rgba, int width, int height);
    RESULT finish();
    // The --max-bytes budget, from the text of the page's box (empty: none).
    RESULT set_budget(const char* text) {
        MessageLog log;
        return budget_.set(text, log) ? R_NOERR : fail(R_OPTION_UNKNOW, log);
    }

    const std::string& message() const { return message_; }
    const std::uint8_t* movie() const { return movie_.data(); }
    std::size_t movie_size() const { return movie_.size(); }
    // The BMP file of the last frame, made when it is asked for.
    const std::vector<std::uint8_t>& bmp() {
        if (bmp_.empty() && !last_.empty()) bmp_ = bmp_of_rgba(last_.data(), last_w_, last_h_);
        return bmp_;
    }

  private:
    RESULT fail(RESULT r, MessageLog& log) {
        message_ = report(log.text(), r);
        return r;
    }

    int dither_number_;
    DitherMode dither_ = DITHER_NONE;
    bool dither_known_;
    ConvertSettings settings_;
    Converter converter_;  // the diffusion remembers the previous frame
    BudgetRun budget_;     // with a budget, the frames wait for the end
    MemorySink movie_;
    MovieWriter writer_;
    std::vector<std::uint8_t> last_;  // the last frame's RGBA pixels, for bmp()
    int last_w_ = 0;
    int last_h_ = 0;
    std::vector<std::uint8_t> bmp_;
    std::string message_;
};

RESULT Maker::add(const std::uint8_t* rgba, int width, int height) {
    MessageLog log;
    Monochrome cur;
    if (!dither_known_) return fail(unknown_dither(dither_number_, log), log);
    if (budget_.on()) {
        if (!side_ok(width, height, log)) return fail(R_BMP_NOTBITMAP, log);
        const RESULT k = budget_.add(rgba, width, height, log);
        if (k != R_NOERR) return fail(k, log);
        last_.assign(rgba,
                     rgba + 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        last_w_ = width;
        last_h_ = height;
        bmp_.clear();
        return R_NOERR;
    }
    RESULT r = convert_rgba(converter_, rgba, width, height, &cur, log);
    if (r != R_NOERR) return fail(r, log);
    last_.assign(rgba,
                 rgba + 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    last_w_ = width;
    last_h_ = height;
    bmp_.clear();
    // Room for the header and the largest coding of the frame, so that the
    // writes into memory cannot fail: memory that runs out is "Error: malloc".
    const std::uint64_t bound = qrf_compress_bound(static_cast<std::uint64_t>(cur.size));
    if (!movie_.reserve(static_cast<std::size_t>(bound) + QRF_HEADER_SIZE)) {
        bmp_free_mono(&cur);
        return fail(io::malloc_failed(log.stream()), log);
    }
    writer_.set_log(log.stream());
    r = writer_.append(std::move(cur));  // a refused frame goes with `cur`
    writer_.set_log(nullptr);
    if (r != R_NOERR) return fail(r, log);
    return R_NOERR;
}

RESULT Maker::finish() {
    if (budget_.on()) {
        MessageLog log;
        const RESULT r = budget_.run(settings_, writer_, log);
        (void)writer_.finish();
        if (r != R_NOERR) return fail(r, log);
        message_ = log.text();  // the budget run's report
        return R_NOERR;
    }
    (void)writer_.finish();  // into memory, which can always go back
    return R_NOERR;
}

ConversionMode conversion_of(int mode) {
    switch (mode) {
        case CONVERT_PBM:
            return CONVERT_PBM;
        case CONVERT_SEMI:
            return CONVERT_SEMI;
        default:
            return CONVERT_PBMRAW;
    }
}

// The preview's last frame: its dots and its size.
struct Preview {
    Buffer dots;
    int width = 0;
    int height = 0;
    std::string message;
};
Preview g_preview;

// The last C header made, or why it was not.
std::string g_c_header;

}  // namespace

// ---------------------------------------------------------------------------
// The functions the page calls.

extern "C" {

// Opens a movie whose `size` bytes the page has put at `bytes` (allocated with
// malloc; the player releases them). Returns a handle, also when the movie
// cannot be played (then player_result tells why); null only when memory ran out.
EMSCRIPTEN_KEEPALIVE Player* player_open(std::uint8_t* bytes, std::size_t size) {
    auto* player = new (std::nothrow) Player(bytes, size);
    if (player == nullptr) {
        std::free(bytes);
        return nullptr;
    }
    (void)player->open();  // a movie that cannot be played still has its message
    return player;
}

EMSCRIPTEN_KEEPALIVE void player_close(Player* player) {
    delete player;
}

// 0 when the movie opened and decodes to its end; otherwise the code that
// stopped it, on opening (no frame) or at frame player_info's `frames`.
EMSCRIPTEN_KEEPALIVE int player_result(const Player* player) {
    return static_cast<int>(player->result());
}

// 1 when the movie could be opened at all (its frames, if any, can be shown).
EMSCRIPTEN_KEEPALIVE int player_opened(const Player* player) {
    return player->dots() != nullptr ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE const char* player_message(const Player* player) {
    return player->message().c_str();
}

// The header and what follows from it, into out[0 .. 13):
// version, compression, imagetype, fps, width, height, framesize,
// frame bytes, frames that decode, semi-graphic (0/1), dots wide, dots high,
// file bytes.
EMSCRIPTEN_KEEPALIVE void player_info(const Player* player, double* out) {
    const QRFHeader& h = player->header();
    out[0] = h.version;
    out[1] = h.compression;
    out[2] = h.imagetype;
    out[3] = h.fps;
    out[4] = h.width;
    out[5] = h.height;
    out[6] = h.framesize;
    out[7] = static_cast<double>(player->frame_size());
    out[8] = player->frames();
    out[9] = player->semi() ? 1 : 0;
    out[10] = player->dots_width();
    out[11] = player->dots_height();
    out[12] = static_cast<double>(player->file_size());
}

// Decodes frame `frame` (0-based) and its dots. Returns its result code.
EMSCRIPTEN_KEEPALIVE int player_show(Player* player, int frame) {
    return static_cast<int>(player->show(frame));
}

// The dots of the frame shown: dots wide x dots high bytes, 1 set, 0 clear.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* player_dots(const Player* player) {
    return player->dots();
}

// The decoded bytes of the frame shown: frame bytes of them.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* player_frame(const Player* player) {
    return player->frame_bytes();
}

// Starts a movie: conversion 1 (-p), 2 (-b) or 3 (-s), the threshold (-t),
// the frame rate (-r) and the dither mode (--dither: 0 none, 1 ordered, 2 diffusion).
EMSCRIPTEN_KEEPALIVE Maker* maker_new(int conversion, int threshold, int fps, int dither) {
    return new (std::nothrow) Maker(conversion_of(conversion), threshold, fps, dither);
}

// Gives the movie a budget, --max-bytes=text (an empty text: none), before
// its first frame. Returns its result code; maker_message tells a bad value.
EMSCRIPTEN_KEEPALIVE int maker_budget(Maker* maker, const char* text) {
    return static_cast<int>(maker->set_budget(text));
}

// The message of a "Max bytes" text, as the tool gives it; empty for a good one.
EMSCRIPTEN_KEEPALIVE const char* max_bytes_message(const char* text) {
    static std::string message;
    MessageLog log;
    std::uint64_t bytes = 0;
    message = budget_of(text, &bytes, log) ? std::string() : log.text();
    return message.c_str();
}

EMSCRIPTEN_KEEPALIVE void maker_free(Maker* maker) {
    delete maker;
}

// Adds a frame of width x height RGBA pixels, rows from the top. Returns its
// result code; maker_message tells what went wrong.
EMSCRIPTEN_KEEPALIVE int maker_add(Maker* maker, const std::uint8_t* rgba, int width, int height) {
    return static_cast<int>(maker->add(rgba, width, height));
}

EMSCRIPTEN_KEEPALIVE int maker_finish(Maker* maker) {
    return static_cast<int>(maker->finish());
}

EMSCRIPTEN_KEEPALIVE const char* maker_message(const Maker* maker) {
    return maker->message().c_str();
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* maker_movie(const Maker* maker) {
    return maker->movie();
}

EMSCRIPTEN_KEEPALIVE double maker_movie_size(const Maker* maker) {
    return static_cast<double>(maker->movie_size());
}

// The BMP file that the last frame was converted from.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* maker_bmp(Maker* maker) {
    return maker->bmp().data();
}

EMSCRIPTEN_KEEPALIVE double maker_bmp_size(Maker* maker) {
    return static_cast<double>(maker->bmp().size());
}

// Converts one frame as the maker would and keeps its dots for preview_dots:
// width x height dots for a monochrome frame, the 64 x 48 grid for a
// semi-graphic one. Returns its result code.
EMSCRIPTEN_KEEPALIVE int preview_convert(const std::uint8_t* rgba, int width, int height,
                                         int conversion, int threshold, int dither) {
    MessageLog log;
    Monochrome frame;
    const ConversionMode mode = conversion_of(conversion);
    DitherMode dither_mode = DITHER_NONE;
    RESULT r = R_NOERR;
    if (dither_of(dither, &dither_mode)) {
        // One frame on its own, as the first of a movie.
        Converter converter(settings_of(mode, threshold, dither_mode));
        r = convert_rgba(converter, rgba, width, height, &frame, log);
    } else {
        r = unknown_dither(dither, log);
    }
    if (r == R_NOERR) {
        const bool semi = conversion_frame_type(mode) == BITMAP_SEMI;
        const int w = semi ? SEMI_WIDTH : frame.width;
        const int h = semi ? SEMI_HEIGHT : frame.height;
        const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        Buffer dots(static_cast<std::uint8_t*>(std::malloc(count)));
        const std::span<const std::uint8_t> data = frame.bytes();
        if (!dots) {
            r = io::malloc_failed(log.stream());
        } else if (semi ? bmp_semi_dots(data, dots.get())
                        : bmp_mono_dots(data, frame.width, frame.height, dots.get())) {
            g_preview.dots = std::move(dots);
            g_preview.width = w;
            g_preview.height = h;
        } else {
            r = R_ERR_UNKNOWN;
        }
        bmp_free_mono(&frame);
    }
    g_preview.message = report(log.text(), r);
    return static_cast<int>(r);
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* preview_dots() {
    return g_preview.dots.get();
}
EMSCRIPTEN_KEEPALIVE int preview_width() {
    return g_preview.width;
}
EMSCRIPTEN_KEEPALIVE int preview_height() {
    return g_preview.height;
}
EMSCRIPTEN_KEEPALIVE const char* preview_message() {
    return g_preview.message.c_str();
}

// The text of a result code.
EMSCRIPTEN_KEEPALIVE const char* reviruv_result_text(int code) {
    return result_text(code);
}

// The movie at `bytes` as a C header, the text reviruv-header writes for the
// file `file_name` but for its first line, which says the page made it
// (reviruv/c_header.h). Returns its result code; c_header_out gives the text,
// or the refusal's message.
EMSCRIPTEN_KEEPALIVE int c_header_make(const std::uint8_t* bytes, std::size_t size,
                                       const char* file_name) {
    const std::string name = c_header_name(file_name);
    const CHeader h = c_header(std::span<const std::uint8_t>(bytes, size), name, file_name,
                               c_header_first_line(name, file_name, "the reviruv web page"));
    g_c_header = h.code == R_NOERR ? h.text : h.message;
    return h.code;
}
EMSCRIPTEN_KEEPALIVE const char* c_header_out() {
    return g_c_header.c_str();
}

// The boards of the library's table (reviruv/boards.h), for the maker's
// flash sizes: how many, each one's name, and the bytes of movie it holds
// beside the bundled sketch.
EMSCRIPTEN_KEEPALIVE int board_count() {
    return static_cast<int>(REVIRUV_BOARDS);
}
EMSCRIPTEN_KEEPALIVE const char* board_name(int i) {
    return i >= 0 && i < board_count() ? reviruv_boards[i].name : "";
}
EMSCRIPTEN_KEEPALIVE double board_room(int i) {
    return i >= 0 && i < board_count() ? reviruv_board_room(&reviruv_boards[i]) : 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// What the page draws and measures by: the display facts it must not repeat,
// the memory limit it tells the user about, and the coded size of every frame
// for the player's plot. Kept in this one block.

namespace {

// The order of page_facts' values.
enum PageFact : int {
    FACT_SEMI_DOTS_WIDE,  // dots across the semi-graphic grid
    FACT_SEMI_DOTS_HIGH,  // dots down it
    FACT_CELL_DOTS_WIDE,  // dots across one cell
    FACT_CELL_DOTS_HIGH,  // dots down one cell
    FACT_HEADER_BYTES,    // the movie header
    FACT_IMAGETYPE_SEMI,  // the header's image type of a semi-graphic movie
    FACT_R_NOERR,         // result codes the page tells apart
    FACT_R_ERROR_MALLOC,
    FACT_MAX_FRAME_BYTES,  // the largest frame the player decodes
    FACT_MAX_MAKER_SIDE,   // the largest frame side the maker takes
    FACT_CONVERT_PBM,      // the maker's conversion numbers
    FACT_CONVERT_PBMRAW,
    FACT_CONVERT_SEMI,
    FACT_COUNT
};

}  // namespace

extern "C" {

// Writes the FACT_COUNT facts into out and returns their number.
EMSCRIPTEN_KEEPALIVE int page_facts(double* out) {
    out[FACT_SEMI_DOTS_WIDE] = SEMI_WIDTH;
    out[FACT_SEMI_DOTS_HIGH] = SEMI_HEIGHT;
    out[FACT_CELL_DOTS_WIDE] = SEMI_CELL_WIDTH;
    out[FACT_CELL_DOTS_HIGH] = SEMI_CELL_HEIGHT;
    out[FACT_HEADER_BYTES] = static_cast<double>(QRF_HEADER_SIZE);
    out[FACT_IMAGETYPE_SEMI] = qrf_imagetype(CONVERT_SEMI);
    out[FACT_R_NOERR] = R_NOERR;
    out[FACT_R_ERROR_MALLOC] = R_ERROR_MALLOC;
    out[FACT_MAX_FRAME_BYTES] = static_cast<double>(kMaxFrameBytes);
    out[FACT_MAX_MAKER_SIDE] = kMaxMakerSide;
    out[FACT_CONVERT_PBM] = CONVERT_PBM;
    out[FACT_CONVERT_PBMRAW] = CONVERT_PBMRAW;
    out[FACT_CONVERT_SEMI] = CONVERT_SEMI;
    return FACT_COUNT;
}

// The bytes of one frame of the movie whose first `size` bytes are at
// `bytes`; -1 when they hold no movie header.
EMSCRIPTEN_KEEPALIVE double movie_frame_bytes(const std::uint8_t* bytes, std::size_t size) {
    if (size < QRF_HEADER_SIZE) return -1;
    const QRFHeader h =
        qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE>(bytes, QRF_HEADER_SIZE));
    return qrf_header_magic_ok(h) ? static_cast<double>(qrf_frame_size(h)) : -1;
}

// Decodes the movie at `bytes` front to back and writes the coded size of
// each frame that decodes (end-of-frame code included) into out, at most
// `capacity` of them. Returns how many it wrote, -1 for no movie or too
// large a frame, -2 when memory ran out.
EMSCRIPTEN_KEEPALIVE int movie_coded_sizes(const std::uint8_t* bytes, std::size_t size,
                                           std::uint32_t* out, int capacity) {
    const double frame = movie_frame_bytes(bytes, size);
    if (frame < 0 || frame > static_cast<double>(kMaxFrameBytes)) return -1;
    const auto frame_size = static_cast<std::size_t>(frame);
    Buffer buffer(static_cast<std::uint8_t*>(std::calloc(frame_size == 0 ? 1 : frame_size, 1)));
    if (!buffer) return -2;
    ByteReader reader(std::span<const std::uint8_t>(bytes, size));
    reader.skip(QRF_HEADER_SIZE);
    MessageLog log;
    int n = 0;
    while (n < capacity) {
        const std::uint64_t start = reader.position();
        const RESULT r = qrf_decode(reader, buffer.get(), frame_size,
                                    n == 0 ? nullptr : buffer.get(), log.stream(), nullptr);
        if (r != R_NOERR) break;
        out[n++] = static_cast<std::uint32_t>(reader.position() - start);
    }
    return n;
}

}  // extern "C"
