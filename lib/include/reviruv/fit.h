// Fitting a movie into a byte budget (--max-bytes).
//
// A budget run reads its frames twice. The first reading makes the movie as
// it would be without a budget, writes nothing, and keeps a few numbers a
// frame in memory (the coded size of the frame after the one before it, and
// after the frames 2, 4, ... 64 before it) and a small grey picture of each
// frame in a scratch store that the caller supplies. When that movie fits,
// the second reading makes it again, byte for byte. Otherwise the movie is cut
// into stretches of frames, each shown as one coded frame (the mean of its
// frames, pixel by pixel) and then held. The stretches are chosen over the
// whole movie at once: of all the ways to cut it, the one whose summed
// squared error (of the small pictures against the stretch means) plus a
// price on its bytes is least, with the price set so that the bytes fit. A
// scene cut always starts a stretch, and a scene of up to 64 frames may be
// one. The coded frames are dithered one after the other after the frame on
// display, so that what does not change keeps its dots and codes as copies:
// a dot stays where the mean moved by at most 1 (of 255) from what it was
// decided on, or by a little more where the frames on either side of the
// stretch's start stand still.
//
// The second reading keeps to the budget whatever its frames are: a frame
// that does not fit is held, and what is left is laid out again; only the
// last stretch is coded in part when no whole frame fits. Frames beyond the
// first reading's count are not written.
//
// The library reads no file: the frames come from a FitSource that can be
// read twice, and the scratch store is a FitStore; both are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "reviruv/bmp.h"
#include "reviruv/convert.h"
#include "reviruv/log.h"
#include "reviruv/movie.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"

namespace reviruv REVIRUV_PUBLIC {

// Reads a budget: decimal digits and an optional K (1024) or M (1024 * 1024)
// suffix, nothing else, at least 1 and at most 2^62. False for any other text.
[[nodiscard]] bool fit_parse_bytes(const char* text, std::uint64_t* bytes);

// One frame of a budget run's input.
struct FitFrame {
    PixelRows rows;    // its pixels (any format), valid until the source's next call
    BmpReadInfo info;  // what the input held of its pixel data (a short frame reads as 0)
    // Set when rows hold only the top-left part of a frame of width x height
    // pixels (FitSource::use_only), or none of it (rows.data null: a frame the
    // run cannot use, or too large to keep); else rows are the whole frame.
    bool part = false;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Frames that can be read twice.
class FitSource {
  public:
    virtual ~FitSource() = default;
    // Back to the first frame. R_NOERR, or the failure with its message on `log`.
    [[nodiscard]] virtual RESULT rewind(Log& log) = 0;
    // The next frame into *frame. R_NOERR; R_END_OF_INPUT after the last one;
    // or the failure of this frame, with its message on `log`.
    [[nodiscard]] virtual RESULT next(FitFrame* frame, Log& log) = 0;
    // The run uses only the top-left `columns` x `rows` pixels of each frame
    // (a semi-graphic movie's), and no frame of more than `most` pixels (one
    // of another size than the movie's): a source may hand on only those.
    virtual void use_only(std::size_t columns, std::size_t rows, std::uint64_t most) {
        (void)columns;
        (void)rows;
        (void)most;
    }
    // The same, messages on a stream (null: discarded).
    [[nodiscard]] RESULT rewind(std::FILE* log);
    [[nodiscard]] RESULT next(FitFrame* frame, std::FILE* log);
};

// BMP frames of a byte reader, handed on as their BGR pixels, rows from the
// top (rows the input does not reach read as 0). Putting the reader back at the
// first frame is the owner's, who overrides rewind(); this one cannot.
class FitBmpSource : public FitSource {
  public:
    explicit FitBmpSource(ByteReader* in) : in_(in) {}
    // R_NOERR, R_END_OF_INPUT, the BMP reader's failures, or R_ERROR_MALLOC.
    // A frame of more pixels than the run uses, or whose part kept has more
    // than kMostPixels, comes without them (FitFrame::part, rows.data null).
    [[nodiscard]] RESULT next(FitFrame* frame, Log& log) override;
    [[nodiscard]] RESULT rewind(Log& log) override;
    void use_only(std::size_t columns, std::size_t rows, std::uint64_t most) override {
        most_columns_ = columns;
        most_rows_ = rows;
        most_pixels_ = most;
    }
    using FitSource::next;
    using FitSource::rewind;
    // What the header the last next() refused looked like (BMP_REFUSED_NONE
    // when it refused none, or none for its format).
    BmpRefusal refused() const { return refused_; }

    static constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 24;

  protected:
    ByteReader* in_;

  private:
    std::vector<std::uint8_t> bgr_;
    BmpRefusal refused_ = BMP_REFUSED_NONE;
    std::uint64_t most_columns_ = UINT64_MAX;  // the part of each frame kept
    std::uint64_t most_rows_ = UINT64_MAX;
    std::uint64_t most_pixels_ = UINT64_MAX;
};

// Frames kept in memory as BGR pixels, 3 bytes a pixel.
class FitMemorySource : public FitSource {
  public:
    // Keeps a copy of `rows` (any format). False when the memory cannot be had.
    [[nodiscard]] bool add(const PixelRows& rows);
    [[nodiscard]] RESULT rewind(Log&) override {
        at_ = 0;
        return R_NOERR;
    }
    [[nodiscard]] RESULT next(FitFrame* frame, Log& log) override;
    using FitSource::next;
    using FitSource::rewind;
    std::size_t frames() const { return frames_.size(); }

  private:
    struct Kept {
        std::vector<std::uint8_t> bgr;
        std::size_t width = 0;
        std::size_t height = 0;
    };
    std::vector<Kept> frames_;
    std::size_t at_ = 0;
};

// The scratch store of a budget run: bytes appended, read back from anywhere.
class FitStore {
  public:
    virtual ~FitStore() = default;
    // Appends all of `bytes`; false when the store cannot take them.
    [[nodiscard]] virtual bool append(std::span<const std::uint8_t> bytes) = 0;
    // Reads bytes.size() bytes from `offset`; false when they are not all there.
    [[nodiscard]] virtual bool read(std::uint64_t offset, std::span<std::uint8_t> bytes) = 0;
    // Bytes appended so far.
    virtual std::uint64_t size() const = 0;
};

// A store in memory.
class FitMemoryStore : public FitStore {
  public:
    [[nodiscard]] bool append(std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] bool read(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
    std::uint64_t size() const override { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Why a budget run made no movie of a budget (R_OPTION_CONFLICT).
enum FitRefusal {
    FIT_REFUSED_NONE,
    FIT_REFUSED_SMALLEST,  // the budget is below the smallest movie (figures.smallest)
    FIT_REFUSED_CHANGED,   // the input changed between its readings: its first frame no longer fits
};

// What a budget run chose, for its report.
struct FitFigures {
    bool measured = false;       // the budget was checked against the input (a report is due)
    bool plain = false;          // the movie without a budget fits: it was made
    std::uint64_t budget = 0;    // bytes, header included
    std::uint64_t natural = 0;   // the movie without a budget
    std::uint64_t smallest = 0;  // the first frame, then every frame held
    std::uint64_t bytes = 0;     // the movie written, header included
    std::uint64_t frames = 0;    // frames written
    std::uint64_t coded = 0;     // of them coded (the others held)
    std::uint64_t in_part = 0;   // of the coded ones, coded in part for want of room
    std::uint64_t longest = 0;   // most frames one coded frame is shown for
    std::uint64_t cuts = 0;      // scene cuts found
    FitRefusal refused = FIT_REFUSED_NONE;  // why the budget could not be met
};

// One step of a budget run's second reading, for a trace.
struct FitStep {
    enum Kind {
        LAID_OUT,  // frames [first, the movie's end) laid out in `stretches`, `bytes` of `room`
        STRETCH,   // frames [first, last] of a stretch: its coded frame `bytes` (`expected`), or
                   // held
    } kind = LAID_OUT;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::size_t stretches = 0;
    double bytes = 0;
    double room = 0;
    double expected = 0;
    bool held = false;
};

// Where a budget run reports, and what it tells its caller on the way.
struct FitOptions {
    std::FILE* log = nullptr;    // messages (null: discarded)
    std::FILE* debug = nullptr;  // trace lines (null: none)
    // Logs of the caller's that take the place of the streams above when not
    // null; they must outlive the run.
    Log* message_log = nullptr;
    Log* debug_log = nullptr;
    const char* output = "";  // the output's name, in the message of a failed write
    // Called after each frame the writer took, with the frames written so far.
    void (*frame_done)(void* context, std::int32_t frames) = nullptr;
    // Called at each layout and each stretch of the second reading (null: none).
    void (*step)(void* context, const FitStep& step) = nullptr;
    void* context = nullptr;
};

// Makes the movie of `source` with a budget of `budget` bytes (the whole
// movie, header included) into `writer` (not finished here), using `store`
// for its scratch. Returns R_NOERR or the code of the first failure with its
// message on the options' log: the source's failures (a frame that is no BMP, a
// frame of another size, as a run without a budget), R_OPTION_CONFLICT when
// the budget cannot be met (nothing written; figures->refused tells why, and
// the caller says it), R_BMP_WRITE_LESS for a store or writer that failed,
// R_ERROR_MALLOC. *figures tells what was chosen.
[[nodiscard]] RESULT fit_run(FitSource& source, FitStore& store, const ConvertSettings& settings,
                             std::uint64_t budget, MovieWriter* writer, const FitOptions& options,
                             FitFigures* figures);

}  // namespace REVIRUV_PUBLIC
