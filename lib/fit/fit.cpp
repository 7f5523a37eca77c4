// Fitting a movie into a byte budget: the first reading's measures, the
// layout of the stretches over the whole movie, and the second reading.
#include "reviruv/fit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "convert/dither.h"
#include "convert/rows.h"
#include "errcode/errcode.h"
#include "fit/blend.h"
#include "fit/pixels.h"
#include "movie/ahead.h"
#include "reviruv/codec.h"
#include "reviruv/frame.h"

namespace reviruv {

namespace {

constexpr std::uint64_t kHeader = 16;
constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 62;
// The most frames one coded frame stands for.
constexpr std::size_t kLongest = 64;
// The distances, in frames, at which the first reading codes a frame against
// an earlier one: what a coded frame costs after the display stood still.
constexpr std::array<std::size_t, 5> kDistances = {2, 4, 8, 16, 32};
// The most samples of a frame's small grey picture.
constexpr std::size_t kMostSamples = 512;
// A scene cut: the small picture changes by this much on the mean (0 to 255)
// and by three times as much as in the frames before and after.
constexpr double kCutLevel = 20;
constexpr double kCutRatio = 3;
// Times the rest of the movie is laid out again when the bytes spent stray
// from the layout's.
constexpr int kMostLayouts = 12;
// What a part of the last stretch is expected to take, of the layout's bytes for the whole.
constexpr double kTailShare = 0.7;
// How far a layout may go over the bytes it has, when the one below leaves as many unspent.
constexpr double kOverShare = 0.04;
// A dither that lost to the other on this many stretches in a row is tried
// on every kRetry-th stretch only, until it wins again.
constexpr std::uint64_t kLosses = 4;
constexpr std::uint64_t kRetry = 4;
// A win by less than this share of the loser's cost counts as a loss there:
// where the two come this close, which one a stretch takes matters little.
constexpr double kClearWin = 0.02;
// Prices of a byte this close (their ratio) give layouts a stretch or two apart.
constexpr double kPriceClose = 1.03;
// The most prices laid out in looking for where the best layout starts to fit.
constexpr int kMostCrossings = 24;
// The largest frame that is coded in part when it does not fit whole.
constexpr std::size_t kBlendMost = std::size_t{1} << 20;
// What a dot that toggles where the picture stands still counts for, in
// squared error: about three dots wrong for one frame, seen blurred.
constexpr double kToggle = 10000.0;
constexpr float kNever = std::numeric_limits<float>::infinity();
// A pixel whose stretch mean's luminance ((b + g + r) / 3) moved by at most
// this from the one its dot on display was decided on keeps its dot.
constexpr int kStill = 1;
// And one that stands still (by as little) from the frame before the stretch
// to its first frame, when its mean moved by at most this.
constexpr int kEdgeStill = 3;
// A still the movie ends on, of this many frames or more, begins a stretch
// of its own, with the last frames of the fade into it whose small pictures'
// changes up to it add up to at most kNearStill (0 to 255 on the mean).
constexpr std::uint64_t kStillEnd = 4;
constexpr double kNearStill = 20;
// Frames whose stretches' errors a layout holds at a time.
constexpr std::size_t kErrorRows = 256;
// The lengths a stretch may have.
constexpr std::array<std::size_t, 20> kLengths = {1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                  14, 16, 20, 24, 28, 32, 40, 48, 56, 64};
static_assert(kLengths.back() == kLongest);
// The slots of a stretch's length: kLengths, then one for the stretch from
// the first frame of its scene, whatever its length up to kLongest (a scene
// of 50 frames is one stretch).
constexpr std::size_t kSlots = kLengths.size() + 1;
static_assert(kLongest * 255 <= 0xFFFF, "a stretch's sums fit in 16 bits");
// The distances a layout looks up, from a stretch's last frame back to the first of the one before.
constexpr std::size_t kRateRow = 2 * kLongest + 2;
// From this distance on, a coded frame's rate is the same at every distance.
constexpr std::size_t kFlat = kDistances.back() + 1;
static_assert(kFlat < kRateRow);
// For a distance, the farthest of kDistances below it (kDistances.size(): none).
constexpr std::array<std::uint8_t, kRateRow + 1> kBelow = [] {
    std::array<std::uint8_t, kRateRow + 1> below{};
    for (std::size_t n = 0; n <= kRateRow; ++n) {
        below[n] = static_cast<std::uint8_t>(kDistances.size());
        for (std::size_t d = 0; d < kDistances.size(); ++d)
            if (kDistances[d] < n) below[n] = static_cast<std::uint8_t>(d);
    }
    return below;
}();
// The distance of a frame coded on its own.
constexpr std::uint64_t kAlone = std::numeric_limits<std::uint64_t>::max();

// The most bytes a frame of `size` bytes coded as a copy of the frame before
// can take: copies of 1023 bytes, then a rest of 1 to 3 bytes as literals
// (two bytes each when they are the escape byte), then the end-of-frame code.
std::uint64_t hold_bound(std::uint64_t size) {
    const std::uint64_t rest = size % QRF_MAX_COPY;
    return 3 * (size / QRF_MAX_COPY) + (rest >= QRF_MIN_CODE ? 3 : 2 * rest) + 2;
}

std::size_t code_of(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                    std::vector<std::uint8_t>& scratch) {
    const auto bound = static_cast<std::size_t>(qrf_compress_bound(cur.size()));
    if (scratch.size() < bound) scratch.resize(bound);
    return qrf_encode(cur, prev, cur.size(), scratch.data(), nullptr);
}

// The bytes a frame of `type` and `width` x `height` pixels takes.
std::int64_t frame_bytes(BitmapType type, std::size_t width, std::size_t height) {
    if (type == BITMAP_SEMI) return SEMI_FRAME_SIZE;
    return static_cast<std::int64_t>((width + 7) / 8 * height);
}

// A frame's own dimensions (its pixels may be only a part of it), and
// whether it came without any of its pixels, too large to keep.
std::size_t own_width(const FitFrame& frame) {
    return frame.part ? frame.width : frame.rows.width;
}
std::size_t own_height(const FitFrame& frame) {
    return frame.part ? frame.height : frame.rows.height;
}
bool too_large(const FitFrame& frame) {
    return frame.part && frame.rows.data == nullptr && frame.width != 0 && frame.height != 0;
}

// Row y of `rows` as BGR pixels: in place, or through `scratch`.
const std::uint8_t* bgr_row(const PixelRows& rows, std::size_t y,
                            std::vector<std::uint8_t>& scratch) {
    const std::size_t bytes = rows.format == PIXELS_RGBA ? 4 : rows.format == PIXELS_GREY ? 1 : 3;
    const std::size_t stride = rows.stride != 0 ? rows.stride : bytes * rows.width;
    const std::uint8_t* px = rows.data + y * stride;
    if (rows.format == PIXELS_BGR) return px;
    scratch.resize(3 * rows.width);
    for (std::size_t x = 0; x < rows.width; ++x) {
        std::uint8_t* out = scratch.data() + 3 * x;
        if (rows.format == PIXELS_GREY) {
            out[0] = out[1] = out[2] = px[x];
        } else {
            out[0] = px[4 * x + 2];
            out[1] = px[4 * x + 1];
            out[2] = px[4 * x];
        }
    }
    return scratch.data();
}

// The kernel the settings name.
BmpRowKernel kernel_of(const ConvertSettings& settings) {
    return settings.kernel == ConvertSettings::kFastestKernel ? bmp_row_kernel() : settings.kernel;
}

// The dots of `dots` that differ from `shown` where `at` (packed as they
// are) is set; none without `shown` or `at`.
std::uint64_t toggles(std::span<const std::uint8_t> dots, const std::uint8_t* shown,
                      const std::vector<std::uint8_t>& at) {
    if (shown == nullptr || at.size() != dots.size()) return 0;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i + 8 <= dots.size(); i += 8) {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint64_t m = 0;
        std::memcpy(&a, dots.data() + i, 8);
        std::memcpy(&b, shown + i, 8);
        std::memcpy(&m, at.data() + i, 8);
        n += static_cast<unsigned>(std::popcount((a ^ b) & m));
    }
    for (; i < dots.size(); ++i)
        n += static_cast<unsigned>(
            std::popcount(static_cast<unsigned>((dots[i] ^ shown[i]) & at[i])));
    return n;
}

// Dithers the picture `bgr` (BGR pixels, w x h, no gaps, neither 0) with
// `state` into *frame, a new 1-bit frame as the run's converter makes it,
// after the frame `shown` whose dots were decided on `ref` (both null: on its
// own). The pixels that `keep` sets (null: none) keep their dots on display,
// the error they leave passed on as for any other. `levels` (null: none) is
// the picture's luminance as luminance() gives it, taken instead of working
// it out again where the threshold does not move it. (*anew)[p] tells
// whether pixel p was decided anew. R_NOERR or R_ERROR_MALLOC.
RESULT dither_onto(DitherState& state, const ConvertSettings& settings, const std::uint8_t* bgr,
                   const std::uint8_t* levels, std::size_t w, std::size_t h,
                   const std::uint8_t* shown, const std::uint8_t* ref, const std::uint8_t* keep,
                   std::vector<std::uint8_t>* anew, Monochrome* frame) {
    const BmpRowKernel kernel = kernel_of(settings);
    std::uint8_t* luma = state.begin_frame(w, h);
    if (luma == nullptr) return R_ERROR_MALLOC;
    const int shift = 160 - (settings.threshold & 0xFF);
    if (levels != nullptr && shift == 0) std::memcpy(luma, levels, w * h);
    for (std::size_t y = 0; y < h; ++y) {
        if (levels == nullptr || shift != 0)
            bmp_luma_row(kernel, bgr + 3 * w * y, w, shift, luma + y * w);
        state.tone_row(luma + y * w, w, kernel);
    }
    const std::size_t line = (w + 7) / 8;
    try {
        anew->assign(w * h, 1);
        if (shown != nullptr && ref != nullptr) {
            state.remember(shown, line, ref, keep, anew->data());
        } else {
            state.forget();
        }
    } catch (const std::bad_alloc&) {
        return R_ERROR_MALLOC;
    }
    FrameData data = bmp_new_frame_data(line * h);
    if (data == nullptr) return R_ERROR_MALLOC;
    const std::uint64_t whites = state.diffuse(data.get(), line, kernel, 0, h);
    frame->type = BITMAP_PBM;
    frame->size = static_cast<std::int32_t>(line * h);
    frame->width = static_cast<std::int32_t>(w);
    frame->height = static_cast<std::int32_t>(h);
    frame->data = std::move(data);
    frame->white =
        static_cast<float>(static_cast<double>(whites) / static_cast<double>(line * h) / 8.0);
    return R_NOERR;
}

// The luminance of a picture of BGR pixels (w x h, no gaps): (b + g + r) / 3,
// rounded down, into `levels`.
void luminance(const std::uint8_t* bgr, std::size_t w, std::size_t h, BmpRowKernel kernel,
               std::vector<std::uint8_t>& levels) {
    levels.resize(w * h);
    for (std::size_t y = 0; y < h; ++y)
        bmp_luma_row(kernel, bgr + 3 * w * y, w, 0, levels.data() + y * w);
}

// What the first reading keeps of each frame.
struct Facts {
    std::uint32_t near = 0;  // coded after the frame before (the movie without a budget)
    std::array<std::uint32_t, kDistances.size()> far{};  // after the frame that far back
    std::uint32_t alone = 0;                             // coded on its own
    float change = 0;             // mean change of the small picture from the frame before
    bool cut = false;             // a stretch begins here
    std::uint8_t into_scene = 0;  // frames since its scene's first, at most 255
};

// One stretch of the layout.
struct Stretch {
    std::uint64_t start = 0;
    double bytes = 0;  // what the layout expects its coded frame to take
};

// The run's options with its logs resolved: null where nothing is kept.
struct Reporting {
    explicit Reporting(const FitOptions& options)
        : file_log(options.log),
          file_debug(options.debug),
          log(active(options.message_log != nullptr ? *options.message_log : file_log)),
          debug(active(options.debug_log != nullptr ? *options.debug_log : file_debug)),
          output(options.output),
          frame_done(options.frame_done),
          step(options.step),
          context(options.context) {}
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

    FileLog file_log;
    FileLog file_debug;
    Log* log;
    Log* debug;
    const char* output;
    void (*frame_done)(void* context, std::int32_t frames);
    void (*step)(void* context, const FitStep& step);
    void* context;
};

class Budget {
  public:
    Budget(FitSource& source, FitStore& store, const ConvertSettings& settings,
           const FitOptions& options, MovieWriter* writer, FitFigures* figures)
        : source_(source),
          store_(store),
          settings_(settings),
          options_(options),
          writer_(*writer),
          figures_(*figures) {}

    RESULT run(std::uint64_t budget);

  private:
    bool semi() const { return settings_.type == BITMAP_SEMI; }
    RESULT store_failed() const;
    RESULT measure();
    void summarize(const PixelRows& rows, std::uint8_t* out);
    void find_cuts();
    RESULT tabulate();
    double rate(std::uint64_t center, std::uint64_t distance) const;
    void rate_row(std::uint64_t center, float* row) const;
    double seen(std::uint64_t before, std::uint64_t first, std::uint64_t end) const;
    std::size_t length_of(std::size_t slot, std::uint64_t last) const;
    double lay_out(std::uint64_t from, std::int64_t shown_from, double price, bool keep,
                   std::vector<Stretch>* plan);
    double laid_out(std::uint64_t from, std::int64_t shown_from, bool keep,
                    std::vector<Stretch>* plan);
    RESULT plan(std::uint64_t from, std::int64_t shown_from, double bytes);
    RESULT read_frame(FitFrame* frame, std::uint64_t number);
    void warn_short(std::uint64_t number, const BmpReadInfo& info) const;
    void warn_larger(std::size_t width, std::size_t height);
    RESULT size_error(std::int64_t size) const;
    RESULT too_large_error(const FitFrame& frame) const;
    RESULT first_too_large();
    RESULT append(Monochrome&& frame, const CodedAhead* ahead = nullptr);
    RESULT hold();
    RESULT write_plain();
    RESULT write_fitted();
    RESULT after_last();

    FitSource& source_;
    FitStore& store_;
    ConvertSettings settings_;
    const Reporting options_;
    MovieWriter& writer_;
    FitFigures& figures_;

    std::vector<Facts> facts_;
    std::uint64_t frames_ = 0;
    std::size_t width_ = 0;  // the first frame's pixels
    std::size_t height_ = 0;
    std::int64_t frame_size_ = 0;  // bytes of a frame of the movie
    std::size_t sample_w_ = 0;     // the small picture's samples
    std::size_t sample_h_ = 0;
    double sample_weight_ = 1;      // pixels a sample stands for
    std::uint64_t hold_ = 0;        // the first frame coded as a copy of itself
    std::uint64_t still_from_ = 0;  // the first frame of the still the movie ends on (0: none)
    std::uint64_t budget_ = 0;
    std::uint64_t error_base_ = 0;  // where the stretches' errors begin in the store
    double scale_ = 1;              // the bytes of coded frames against the layout's
    double extra_ = 0;              // and what they took beyond that, a frame
    double price_ = 0;              // the last layout's price of a byte
    // A layout's tables: the stretches' errors (kSlots numbers a frame,
    // kErrorRows frames of them at a time), the coded frames' rates of the last kLongest
    // frames as centres, the layout's costs and bytes (the last kLongest + 1 ends) and choices
    // (kSlots bytes a frame).
    std::vector<float> errors_;
    std::vector<float> rates_;
    std::vector<float> rates_least_;  // the least of each row of rates_ at a distance or farther
    // A price laid out: the bytes of its layout, of the best layouts just
    // below and just above it (the same, unless the best layout changes
    // there), and its cost.
    struct Probe {
        double price = 0;
        double bytes = 0;
        double below = 0;
        double above = 0;
        double cost = 0;
    };
    std::vector<Probe> probes_;      // the prices laid out in one search, in their order
    double laid_cost_ = 0;           // the cost of the last layout
    double laid_price_ = -1;         // and its price, while its tables are whole (-1: none)
    std::uint64_t errors_from_ = 0;  // the first frame whose errors are in errors_
    std::vector<double> layout_cost_;
    std::vector<double> layout_bytes_;
    std::vector<std::uint8_t> layout_back_;
    std::vector<std::uint8_t>
        layout_order_;           // each end's slots by their costs (the last kLongest + 1)
    std::vector<Stretch> plan_;  // the stretches from plan_from_ on
    int layouts_ = 0;

    // The second reading.
    Monochrome shown_;              // the frame on display
    std::uint64_t shown_hold_ = 0;  // its code as a copy of itself
    std::int64_t shown_from_ = -1;  // the first frame of its stretch
    std::uint64_t spent_ = kHeader;
    std::uint64_t written_ = 0;
    std::uint64_t shown_for_ = 0;  // frames the frame on display was shown for so far
    bool told_larger_ = false;
    std::size_t read_width_ = 0;  // the last frame read's own dimensions
    std::size_t read_height_ = 0;
    std::vector<std::uint8_t> code_;     // one coded frame
    CodedAhead ahead_;                   // the frame to write, coded against the one on display
    CodedAhead other_ahead_;             // and the other dither's
    std::vector<std::uint8_t> row_;      // a row of pixels as BGR
    std::vector<std::uint32_t> column_;  // the sample of each column of a frame
    std::vector<std::uint64_t> sums_;    // a small picture's sums and pixel counts
    std::vector<std::uint32_t> counts_;
    BandSums band_;  // the rows of a frame under one row of samples
};

RESULT Budget::store_failed() const {
    say(options_.log, "Error: cannot keep the budget run's scratch\n");
    return R_BMP_WRITE_LESS;
}

// The small grey picture of a frame: sample_w_ x sample_h_ means of the
// pixels under each sample (of the top-left 64 x 48 of a semi-graphic
// frame, all it shows), on the same grid whatever the frame's dimensions.
void Budget::summarize(const PixelRows& rows, std::uint8_t* out) {
    const std::size_t w = semi() ? std::min<std::size_t>(rows.width, SEMI_WIDTH) : rows.width;
    const std::size_t h = semi() ? std::min<std::size_t>(rows.height, SEMI_HEIGHT) : rows.height;
    // The columns [column_[sx], column_[sx + 1]) under sample column sx.
    column_.resize(sample_w_ + 1);
    for (std::size_t sx = 0; sx <= sample_w_; ++sx)
        column_[sx] = static_cast<std::uint32_t>(sx * w / sample_w_);
    sums_.assign(sample_w_ * sample_h_, 0);
    counts_.assign(sample_w_ * sample_h_, 0);
    // A frame without columns or rows has no pixels, whatever its header claims
    // of the other: nothing is kept for its rows.
    band_.start(h != 0 ? 3 * w : 0);
    std::size_t band_base = 0;  // the first sample of the band's row of samples
    for (std::size_t y = 0; w != 0 && y < h; ++y) {
        const std::uint8_t* row = bgr_row(rows, y, row_);
        const std::size_t base = (y * sample_h_ / h) * sample_w_;
        if (base != band_base && !band_.empty())
            band_.flush(column_.data(), sample_w_, sums_.data() + band_base,
                        counts_.data() + band_base);
        band_base = base;
        band_.add(row);
    }
    if (!band_.empty())
        band_.flush(column_.data(), sample_w_, sums_.data() + band_base,
                    counts_.data() + band_base);
    // (sum + n / 2) / n, n three times the pixels, by a division of doubles:
    // the numbers are below 2^53, and a quotient below 256 that is not whole
    // is at least 1 / n from the next whole number, far more than the
    // division's error.
    for (std::size_t i = 0; i < sums_.size(); ++i) {
        const std::uint64_t n = 3 * std::uint64_t{counts_[i]};
        out[i] = static_cast<std::uint8_t>(
            n > 0 ? static_cast<std::uint64_t>(static_cast<double>(sums_[i] + n / 2) /
                                               static_cast<double>(n))
                  : 0);
    }
}

// The first reading: every frame converted and coded as a run without a
// budget makes it, and coded again against the frames kDistances back and
// on its own; its small picture goes to the store. It ends at the end of the
// input or at the first frame that such a run would stop at, saying nothing
// of it (the second reading does) unless it is the first.
RESULT Budget::measure() {
    Converter convert(settings_);
    std::array<std::vector<std::uint8_t>, kLongest + 1> past;  // the last frames' dots
    std::vector<std::uint8_t> summary;
    std::vector<std::uint8_t> before;  // the frame before's small picture
    figures_.natural = kHeader;
    for (;;) {
        FitFrame frame;
        const RESULT r = source_.next(&frame, log_or_none(frames_ == 0 ? options_.log : nullptr));
        if (r == R_END_OF_INPUT) break;
        if (r != R_NOERR) {
            if (frames_ == 0) return r;
            break;
        }
        const std::int64_t size = frame_bytes(settings_.type, own_width(frame), own_height(frame));
        if (frames_ > 0 && size != frame_size_) break;  // the run stops there
        if (too_large(frame)) {
            if (frames_ == 0) return too_large_error(frame);
            break;
        }
        if (frames_ == 0) {
            width_ = own_width(frame);
            height_ = own_height(frame);
            frame_size_ = size;
            const std::size_t w = semi() ? std::min<std::size_t>(width_, SEMI_WIDTH) : width_;
            const std::size_t h = semi() ? std::min<std::size_t>(height_, SEMI_HEIGHT) : height_;
            const auto pixels = static_cast<double>(std::max<std::size_t>(w * h, 1));
            const auto step = std::max<std::size_t>(
                2, static_cast<std::size_t>(std::ceil(std::sqrt(pixels / kMostSamples))));
            // A frame without pixels (no columns or no rows, whatever the
            // other side claims) has one sample.
            const bool empty = w == 0 || h == 0;
            sample_w_ = empty ? 1 : std::max<std::size_t>(1, (w + step - 1) / step);
            sample_h_ = empty ? 1 : std::max<std::size_t>(1, (h + step - 1) / step);
            sample_weight_ = pixels / static_cast<double>(sample_w_ * sample_h_);
            summary.resize(sample_w_ * sample_h_);
            // A frame of as many bytes has at most 8 pixels a byte: a larger one is of another
            // size, and its pixels are not needed.
            if (!semi()) {
                constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
                source_.use_only(kAll, kAll, 8 * static_cast<std::uint64_t>(size));
            }
        }
        Monochrome mono;
        RESULT c = convert.convert(frame.rows, &mono, log_or_none(options_.log));
        if (c != R_NOERR) return c;
        const std::span<const std::uint8_t> dots(mono.data.get(),
                                                 static_cast<std::size_t>(mono.size));
        Facts f;
        const std::uint64_t i = frames_;
        // On its own: what the first stretch's frame takes (and a bound for the later ones).
        f.alone = i < kLongest ? static_cast<std::uint32_t>(code_of(dots, nullptr, code_))
                               : facts_[i - 1].alone;
        f.near = i == 0 ? f.alone
                        : static_cast<std::uint32_t>(
                              code_of(dots, past[(i - 1) % past.size()].data(), code_));
        for (std::size_t d = 0; d < kDistances.size(); ++d) {
            if (kDistances[d] > i) {
                f.far[d] = f.alone;
                continue;
            }
            // After a still the frame that far back is the nearer one again: its code is known.
            const std::vector<std::uint8_t>& back = past[(i - kDistances[d]) % past.size()];
            const std::size_t nearer = d == 0 ? 1 : kDistances[d - 1];
            f.far[d] = back == past[(i - nearer) % past.size()]
                           ? (d == 0 ? f.near : f.far[d - 1])
                           : static_cast<std::uint32_t>(code_of(dots, back.data(), code_));
        }
        if (i == 0) hold_ = code_of(dots, mono.data.get(), code_);
        summarize(frame.rows, summary.data());
        if (i > 0) {
            std::int64_t change = 0;
            for (std::size_t s = 0; s < summary.size(); ++s)
                change += std::abs(int{summary[s]} - int{before[s]});
            f.change = static_cast<float>(static_cast<double>(change) /
                                          static_cast<double>(summary.size()));
            // A frame of other dimensions (as many bytes) begins a stretch: a mean takes one kind.
            f.cut = own_width(frame) != width_ || own_height(frame) != height_;
        }
        before = summary;
        if (!store_.append(summary)) return store_failed();
        try {
            past[i % past.size()].assign(dots.begin(), dots.end());
            facts_.push_back(f);
        } catch (const std::bad_alloc&) {
            return malloc_failed(options_.log);
        }
        figures_.natural += f.near;
        ++frames_;
    }
    find_cuts();
    return R_NOERR;
}

void Budget::find_cuts() {
    // A still the movie ends on (after a fade, say) begins a stretch too: the
    // mean over the fade is not the movie's end.
    std::uint64_t still = frames_ > 0 ? frames_ - 1 : 0;
    while (still > 0 && facts_[still].change == 0) --still;
    if (still > 0 && frames_ - still >= kStillEnd) {
        // With the last frames of the fade into it that differ from it by little.
        double near = facts_[still].change;  // from the frame before `still` to the still
        while (still > 1 && near <= kNearStill) {
            --still;
            near += facts_[still].change;
        }
        still_from_ = still;
    }
    // Not a scene cut, unless it is one of its own.
    const bool still_cut = still_from_ > 0 && !facts_[still_from_].cut;
    if (still_from_ > 0) facts_[still_from_].cut = true;
    for (std::uint64_t i = 1; i < frames_; ++i) {
        const double c = facts_[i].change;
        const double before = i >= 2 ? facts_[i - 1].change : 0.0;
        const double after = i + 1 < frames_ ? facts_[i + 1].change : 0.0;
        const bool scene = c >= kCutLevel && c >= kCutRatio * std::max(before, after);
        if (scene) facts_[i].cut = true;
        if (facts_[i].cut && (scene || i != still_from_ || !still_cut)) ++figures_.cuts;
        facts_[i].into_scene =
            facts_[i].cut ? 0
                          : static_cast<std::uint8_t>(std::min(255, facts_[i - 1].into_scene + 1));
    }
}

// The frames of a stretch of length slot `slot` that ends at frame `last`:
// 0 when there is no such stretch (the scene's slot of a scene longer than
// kLongest frames, or of a length that kLengths has).
std::size_t Budget::length_of(std::size_t slot, std::uint64_t last) const {
    if (slot < kLengths.size()) return kLengths[slot];
    // Whether a length is one of kLengths.
    static constexpr std::array<bool, kLongest + 1> kListed = [] {
        std::array<bool, kLongest + 1> listed{};
        for (const std::size_t n : kLengths) listed[n] = true;
        return listed;
    }();
    const std::size_t n = std::size_t{facts_[last].into_scene} + 1;
    return n > kLongest || kListed[n] ? 0 : n;
}

// The error of every stretch that a layout may take: for each end b (1 to
// the frame count), the squared error of the small pictures of frames
// [b - n, b) against their mean, n each length of kSlots, into the store
// (never for a stretch across a cut). The sums over a stretch come from running
// sums of the small pictures, the last kLongest + 1 of them kept.
RESULT Budget::tabulate() {
    const std::size_t samples = sample_w_ * sample_h_;
    error_base_ = store_.size();
    constexpr std::size_t kRing = kLongest + 1;
    std::vector<std::uint32_t> running(kRing * samples, 0);  // sums of frames [0, i)
    std::vector<double> squares(kRing, 0.0);                 // and of their squares
    std::vector<std::uint8_t> picture(samples);
    std::vector<float> row(kSlots);
    std::uint64_t last_cut = 0;  // the latest frame a stretch may begin at and go on from
    for (std::uint64_t b = 1; b <= frames_; ++b) {
        if (!store_.read((b - 1) * samples, std::span(picture))) return store_failed();
        const std::uint32_t* before = running.data() + ((b - 1) % kRing) * samples;
        std::uint32_t* now = running.data() + (b % kRing) * samples;
        double sq = squares[(b - 1) % kRing];
        for (std::size_t k = 0; k < samples; ++k) {
            now[k] = before[k] + picture[k];
            sq += static_cast<double>(picture[k]) * picture[k];
        }
        squares[b % kRing] = sq;
        if (facts_[b - 1].cut) last_cut = b - 1;
        for (std::size_t l = 0; l < kSlots; ++l) {
            const std::size_t n = length_of(l, b - 1);
            if (n == 0 || n > b || b - n < last_cut) {
                row[l] = kNever;
                continue;
            }
            const std::uint32_t* from = running.data() + ((b - n) % kRing) * samples;
            std::uint64_t total = 0;  // below 2^16 a sample, squared, 2^11 samples
            for (std::size_t k = 0; k < samples; ++k) {
                const std::uint64_t v = now[k] - from[k];
                total += v * v;
            }
            const double error =
                sq - squares[(b - n) % kRing] - static_cast<double>(total) / static_cast<double>(n);
            row[l] = static_cast<float>(std::max(0.0, error) * sample_weight_);
        }
        if (!store_.append(std::span(reinterpret_cast<const std::uint8_t*>(row.data()),
                                     row.size() * sizeof(float))))
            return store_failed();
    }
    return R_NOERR;
}

// The bytes a coded frame takes when the display stood on a frame
// `distance` frames before it since: the first reading's codes at the
// distances measured, in between along the logarithm of the distance, and at
// most the frame on its own; beyond the holds, scaled by what the coded
// frames of this reading took against the layout.
// For each distance (2 to kRateRow - 1): the first of kDistances at or beyond
// it, and how far along the logarithm between the one below and it.
const std::array<std::pair<std::uint8_t, float>, kRateRow>& along_table() {
    static const std::array<std::pair<std::uint8_t, float>, kRateRow> kAlong = [] {
        std::array<std::pair<std::uint8_t, float>, kRateRow> along{};
        for (std::size_t distance = 2; distance < kRateRow; ++distance) {
            std::size_t d = 0;
            while (d < kDistances.size() && kDistances[d] < distance) ++d;
            if (d == kDistances.size()) {
                along[distance] = {static_cast<std::uint8_t>(d), 1.0f};
                continue;
            }
            const double at_lo = d == 0 ? 1.0 : static_cast<double>(kDistances[d - 1]);
            along[distance] = {
                static_cast<std::uint8_t>(d),
                static_cast<float>(std::log2(distance / at_lo) / std::log2(kDistances[d] / at_lo))};
        }
        return along;
    }();
    return kAlong;
}

// The bytes of a frame coded after the one `distance` (2 to kRateRow - 1)
// before it: along the logarithm of the distance, between the distances
// measured, and at most the frame on its own.
double along(const Facts& f, std::size_t distance) {
    const auto [d, t] = along_table()[distance];
    double bytes = f.far.back();
    if (d < kDistances.size()) {
        const double hi = f.far[d];
        const double lo = d == 0 ? f.near : f.far[d - 1];
        bytes = lo + t * (hi - lo);
    }
    return std::min(bytes, static_cast<double>(f.alone));
}

double Budget::rate(std::uint64_t center, std::uint64_t distance) const {
    const Facts& f = facts_[center];
    double bytes = f.alone;
    if (distance == kAlone) {
        bytes = f.alone;
    } else if (distance <= 1) {
        bytes = f.near;
    } else {
        bytes = along(f, std::min<std::uint64_t>(distance, kRateRow - 1));
    }
    const auto hold = static_cast<double>(hold_);
    return hold + extra_ + scale_ * std::max(0.0, bytes - hold);
}

// rate(center, d) for d = 1 to kRateRow - 1, as floats, into row[d].
void Budget::rate_row(std::uint64_t center, float* row) const {
    const Facts& f = facts_[center];
    const auto hold = static_cast<double>(hold_);
    const double base = hold + extra_;
    const double alone = f.alone;
    row[1] = static_cast<float>(base + scale_ * std::max(0.0, f.near - hold));
    // along(f, d) a run of distances at a time, between the same two measured.
    const auto& table = along_table();
    std::size_t d = 2;
    for (std::size_t m = 0; m < kDistances.size(); ++m) {
        const double lo = m == 0 ? f.near : f.far[m - 1];
        const double span = f.far[m] - lo;
        for (; d <= kDistances[m]; ++d) {
            const double bytes = std::min(lo + table[d].second * span, alone);
            row[d] = static_cast<float>(base + scale_ * std::max(0.0, bytes - hold));
        }
    }
    const double beyond = std::min<double>(f.far.back(), alone);
    std::fill(row + d, row + kRateRow,
              static_cast<float>(base + scale_ * std::max(0.0, beyond - hold)));
}

// The farthest of the frames [first, end) that the first reading coded
// against frame `before` (one of kDistances after it), as rate() scales it:
// what a stretch's coded frame takes after the display stood on `before`,
// measured where rate() only reads along the distance. 0 when none of them
// is that far from it.
double Budget::seen(std::uint64_t before, std::uint64_t first, std::uint64_t end) const {
    const std::size_t d = kBelow[std::min<std::uint64_t>(end - before, kRateRow)];
    if (d == kDistances.size() || before + kDistances[d] < first) return 0;
    const auto hold = static_cast<double>(hold_);
    const double bytes = facts_[before + kDistances[d]].far[d];
    return hold + extra_ + scale_ * std::max(0.0, bytes - hold);
}

// One layout of frames [from, frames_): the cut into stretches (of the
// lengths of kSlots) whose summed error plus `price` times their bytes is
// least, the display having stood on the stretch that begins at `shown_from`
// (-1: nothing shown yet). A stretch's coded frame is priced as the dearer of
// its centre frame and its last frame, each coded after the display stood on
// the first frame of the stretch before it: the farthest of the frames whose
// mean is shown, so that a stretch that ends a fade is not taken for the
// still after it, nor one that begins a fade for the still before it. Returns the
// bytes it takes; with `keep`, *plan gets its stretches.
double Budget::lay_out(std::uint64_t from, std::int64_t shown_from, double price, bool keep,
                       std::vector<Stretch>* plan) {
    constexpr std::size_t kL = kSlots;
    constexpr std::size_t kRing = kLongest + 1;
    constexpr std::uint8_t kStart = 0xFF;
    const auto n = static_cast<std::size_t>(frames_ - from);
    const auto hold = static_cast<double>(hold_);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    laid_price_ = -1;  // until the tables are whole
    // For the layouts of [from, from + b) whose last stretch has length
    // slot l: their cost and bytes (the last kRing ends), and the
    // length of the stretch before it (every end).
    layout_cost_.assign(kRing * kL, kInf);
    layout_bytes_.assign(kRing * kL, 0.0);
    layout_back_.assign((n + 1) * kL, kStart);
    layout_order_.resize(kRing * kL);
    const double last_floor = rate(frames_ - 1, kAlone);
    for (std::size_t b = 1; b <= n; ++b) {
        // The coded frame's bytes for the frame ending here as a centre, at every distance.
        float* row = rates_.data() + ((from + b - 1) % kLongest) * kRateRow;
        rate_row(from + b - 1, row);
        // And the least of them at each distance or farther: what no stretch
        // before can beat. Beyond the farthest distance measured the rates are
        // all the same.
        float* least_row = rates_least_.data() + ((from + b - 1) % kLongest) * kRateRow;
        least_row[kFlat] = row[kFlat];
        for (std::size_t d = kFlat; d > 1; --d)
            least_row[d - 1] = std::min(row[d - 1], least_row[d]);
        // The errors of the stretches that end here, read from the store kErrorRows frames at a
        // time.
        const std::uint64_t end = from + b - 1;
        if (end < errors_from_ || end >= errors_from_ + kErrorRows) {
            errors_from_ = end;
            const std::uint64_t rows = std::min<std::uint64_t>(kErrorRows, frames_ - end);
            if (!store_.read(error_base_ + end * kL * sizeof(float),
                             std::span(reinterpret_cast<std::uint8_t*>(errors_.data()),
                                       static_cast<std::size_t>(rows) * kL * sizeof(float))))
                return kInf;  // plan() tells of the store's failure
        }
        const float* errors = errors_.data() + (end - errors_from_) * kL;
        double* cost_b = layout_cost_.data() + (b % kRing) * kL;
        double* bytes_b = layout_bytes_.data() + (b % kRing) * kL;
        std::fill(cost_b, cost_b + kL, kInf);
        for (std::size_t l = 0; l < kL; ++l) {
            const std::size_t k = length_of(l, from + b - 1);
            if (k == 0 || k > b) continue;
            const double error = errors[l];
            if (!std::isfinite(error)) continue;
            const std::size_t a = b - k;
            const std::uint64_t center = from + a + (k - 1) / 2;
            const double holds = hold * static_cast<double>(k - 1);
            double best = kInf;
            double best_bytes = 0;
            std::uint8_t best_j = kStart;
            // The movie's last coded frame at no less than a frame on its
            // own: its end is shown however the estimates stray.
            const double floor = b == n ? last_floor : 0.0;
            if (a == 0) {
                const auto at = static_cast<std::uint64_t>(shown_from);
                const double coded = std::max(
                    floor, shown_from < 0
                               ? rate(center, kAlone)
                               : std::max(rate(center, center - at), seen(at, from, from + b)));
                best = price * (coded + holds);
                best_bytes = coded + holds;
            } else {
                const double* cost_a = layout_cost_.data() + (a % kRing) * kL;
                const double* bytes_a = layout_bytes_.data() + (a % kRing) * kL;
                const float* rates = rates_.data() + (center % kLongest) * kRateRow;
                const std::size_t scene = length_of(kSlots - 1, from + a - 1);
                const std::uint8_t* order_a = layout_order_.data() + (a % kRing) * kL;
                // In the order of their costs: once a layout's cost with no
                // more than the holds and the least its coded frame can take
                // is above the best, so are the ones after it (the same
                // choice as in the order of j). The stretch before is at
                // least a frame long, so the coded frame is at least the
                // least rate of its centre and of its last frame from those
                // distances on.
                const float* least_center = rates_least_.data() + (center % kLongest) * kRateRow;
                const double least =
                    price *
                    (std::max({floor, static_cast<double>(least_center[center - (from + a) + 1]),
                               static_cast<double>(least_row[std::min(k, kFlat)])}) +
                     holds);
                for (std::size_t t = 0; t < kL; ++t) {
                    const std::size_t j = order_a[t];
                    if (!std::isfinite(cost_a[j]) || cost_a[j] + least > best) break;
                    const std::size_t len = j < kLengths.size() ? kLengths[j] : scene;
                    const std::uint64_t before = from + a - len;
                    double coded = std::max({floor, static_cast<double>(rates[center - before]),
                                             static_cast<double>(row[from + b - 1 - before])});
                    // The farthest frame of this stretch that the first reading coded against
                    // `before`, as seen() reads it (a rate at a distance measured is that code).
                    const std::size_t d = kBelow[k + len];
                    if (d < kDistances.size() && kDistances[d] >= len) {
                        const std::uint64_t at = before + kDistances[d];
                        coded = std::max<double>(
                            coded, rates_[(at % kLongest) * kRateRow + kDistances[d]]);
                    }
                    const double v = cost_a[j] + price * (coded + holds);
                    if (v < best || (v == best && j < best_j)) {
                        best = v;
                        best_bytes = bytes_a[j] + coded + holds;
                        best_j = static_cast<std::uint8_t>(j);
                    }
                }
            }
            if (!std::isfinite(best)) continue;
            cost_b[l] = best + error;
            bytes_b[l] = best_bytes;
            layout_back_[b * kL + l] = best_j;
        }
        // The slots of this end by their costs, ties by slot.
        std::uint8_t* order_b = layout_order_.data() + (b % kRing) * kL;
        for (std::size_t l = 0; l < kL; ++l) {
            std::size_t t = l;
            for (; t > 0 && cost_b[order_b[t - 1]] > cost_b[l]; --t) order_b[t] = order_b[t - 1];
            order_b[t] = static_cast<std::uint8_t>(l);
        }
    }
    laid_price_ = price;
    return laid_out(from, shown_from, keep, plan);
}

// The layout of frames [from, frames_) that lay_out() has just laid out, from
// its tables: its bytes (and cost), with `keep` its stretches into *plan.
double Budget::laid_out(std::uint64_t from, std::int64_t shown_from, bool keep,
                        std::vector<Stretch>* plan) {
    constexpr std::size_t kL = kSlots;
    constexpr std::size_t kRing = kLongest + 1;
    constexpr std::uint8_t kStart = 0xFF;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto n = static_cast<std::size_t>(frames_ - from);
    const double* cost_end = layout_cost_.data() + (n % kRing) * kL;
    const double* bytes_end = layout_bytes_.data() + (n % kRing) * kL;
    std::size_t last = kL;
    for (std::size_t l = 0; l < kL; ++l)
        if (std::isfinite(cost_end[l]) && (last == kL || cost_end[l] < cost_end[last])) last = l;
    if (last == kL) return kInf;
    const double total = bytes_end[last];
    laid_cost_ = cost_end[last];
    if (keep) {
        plan->clear();
        std::size_t b = n;
        std::uint8_t l = static_cast<std::uint8_t>(last);
        while (b > 0) {
            const std::size_t k = length_of(l, from + b - 1);
            plan->push_back(Stretch{from + b - k, 0});
            const std::uint8_t j = layout_back_[b * kL + l];
            b -= k;
            if (j == kStart) break;
            l = j;
        }
        std::reverse(plan->begin(), plan->end());
        // What each stretch's coded frame is expected to take.
        std::int64_t before = shown_from;
        for (std::size_t s = 0; s < plan->size(); ++s) {
            const std::uint64_t end = s + 1 < plan->size() ? (*plan)[s + 1].start : frames_;
            const std::uint64_t start = (*plan)[s].start;
            const std::uint64_t center = start + (end - start - 1) / 2;
            (*plan)[s].bytes =
                before < 0 ? rate(center, kAlone)
                           : std::max({rate(center, center - static_cast<std::uint64_t>(before)),
                                       rate(end - 1, end - 1 - static_cast<std::uint64_t>(before)),
                                       seen(static_cast<std::uint64_t>(before), start, end)});
            before = static_cast<std::int64_t>(start);
        }
    }
    return total;
}

// Lays out frames [from, frames_) to take at most `room` bytes: the price
// of a byte found by halving, in its logarithm, the range between a layout
// that codes every frame and one that codes as few as it can.
//
// A layout's cost is its error plus the price times its bytes, a line in the
// price; the least cost over all layouts is the lowest of those lines, so the
// bytes of the best layout never grow with the price, and a layout that is
// best at two prices is best at every price between them. The halving asks
// only whether a price's layout fits and, near its end, what the layout that
// fits takes: the prices where the best layout changes from one that is over
// to one that fits are found first, where the lines of the two layouts met so
// far cross, and the halving then lays out only the prices that those do not
// settle. It ends at the same price, with the same layout, as a halving that
// laid out every price.
RESULT Budget::plan(std::uint64_t from, std::int64_t shown_from, double room) {
    ++layouts_;
    // The errors of the stretches, and the rates of their coded frames.
    const std::size_t row = kSlots;
    try {
        errors_.resize(kErrorRows * row);
        rates_.resize(kLongest * kRateRow);
        rates_least_.resize(kLongest * kRateRow);
        probes_.clear();
    } catch (const std::bad_alloc&) {
        return malloc_failed(options_.log);
    }
    errors_from_ = frames_;  // nothing read yet
    laid_price_ = -1;        // the tables are of another layout

    // A price laid out: its bytes and its cost, kept in the order of the prices.
    const auto probe = [&](double price) {
        const double bytes = lay_out(from, shown_from, price, false, nullptr);
        Probe p{price, bytes, bytes, bytes, laid_cost_};
        const auto at = std::lower_bound(probes_.begin(), probes_.end(), price,
                                         [](const Probe& q, double v) { return q.price < v; });
        probes_.insert(at, p);
        return p;
    };
    // The least and the most bytes of the layout at `price`, as the prices
    // laid out so far bound them (the same when they tell its bytes).
    const auto bounds = [&](double price) -> std::pair<double, double> {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        const auto after = std::lower_bound(probes_.begin(), probes_.end(), price,
                                            [](const Probe& q, double v) { return q.price < v; });
        if (after != probes_.end() && after->price == price) return {after->bytes, after->bytes};
        // Beside a price where the layout changes the two lines cross only as
        // well as the rounding lets them: that price is laid out itself.
        constexpr double kNear = 1e-9;
        if (after != probes_.end() && price >= after->price * (1 - kNear)) return {-kInf, kInf};
        if (after != probes_.begin() && price <= (after - 1)->price * (1 + kNear))
            return {-kInf, kInf};
        // Beyond the prices laid out, bounded on one side only.
        const double least = after != probes_.end() ? after->below : -kInf;
        const double most = after != probes_.begin() ? (after - 1)->above : kInf;
        return {least, most};
    };
    // Whether the layout at `price` takes at most `limit` bytes, and whether
    // it takes less: laid out when the bounds do not tell.
    const auto at_most = [&](double price, double limit) {
        const auto [least, most] = bounds(price);
        if (most <= limit) return true;
        if (least > limit) return false;
        return probe(price).bytes <= limit;
    };
    const auto less = [&](double price, double limit) {
        const auto [least, most] = bounds(price);
        if (most < limit) return true;
        if (least >= limit) return false;
        return probe(price).bytes < limit;
    };

    // Around the last layout's price when there is one: the bytes left change little.
    double lo = price_ > 0 ? price_ / 64 : 1e-6;  // cheap bytes: more coded frames
    double hi = price_ > 0 ? price_ * 64 : 1e12;
    const int steps = price_ > 0 ? 8 : 20;
    // The last layout's price first (the halving's first price): the bytes
    // never grow with the price, so it tells whether the cheapest price is
    // over the room or the dearest fits, and the lines that cross below
    // start from it, closer to where the layout changes than the ends.
    std::optional<Probe> over;  // the dearest price laid out that is over the room
    std::optional<Probe> fits;  // and the cheapest that fits
    if (price_ > 0) {
        const Probe last = probe(price_);
        (last.bytes > room ? over : fits) = last;
    }
    if (!over) {
        const Probe first = probe(lo);
        if (first.bytes > room) over = first;
    }
    double over_at = lo;  // the prices whose bytes are `over` and `under`
    double under_at = -1;
    if (over) {
        Probe a = *over;
        under_at = hi;
        if (!fits) {
            Probe b = probe(hi);
            if (b.bytes > room) {
                // The halving goes on to the dearest price: what it takes
                // there bounds every price between.
                hi = 1e12;
                a = b;
                if (b.price != hi) b = probe(hi);
            }
            if (b.bytes <= room) fits = b;
        }
        if (fits) {
            Probe b = *fits;
            // Where the best layout changes from one over the room to one
            // that fits: where their lines cross, unless a third layout is
            // below both there.
            for (int i = 0; i < kMostCrossings; ++i) {
                const double cross = ((b.cost - b.price * b.bytes) - (a.cost - a.price * a.bytes)) /
                                     (a.bytes - b.bytes);
                if (!(cross > a.price && cross < b.price)) break;
                const Probe m = probe(cross);
                if (m.bytes == a.bytes || m.bytes == b.bytes) {
                    // Both are best there: below it the one, above it the other.
                    for (Probe& q : probes_) {
                        if (q.price != cross) continue;
                        q.below = a.bytes;
                        q.above = b.bytes;
                    }
                    break;
                }
                (m.bytes > room ? a : b) = m;
            }
        }
        // Done early when the prices are close and the layout that fits
        // leaves little unspent.
        for (int step = 0;
             step < steps && (hi > kPriceClose * lo || less(under_at, (1 - kOverShare) * room));
             ++step) {
            const double mid = std::sqrt(lo * hi);
            if (!at_most(mid, room)) {
                lo = mid;
                over_at = mid;
            } else {
                hi = mid;
                under_at = mid;
            }
        }
        // Between two prices the layout can jump by many stretches: when the
        // one that fits leaves much unspent and the other is over by little,
        // the other is taken (the second reading keeps the budget, holding
        // frames when it must).
        if (less(under_at, (1 - kOverShare) * room) && at_most(over_at, (1 + kOverShare) * room))
            hi = lo;
    } else {
        hi = lo;
    }
    price_ = hi;
    // The price laid out last is often the one kept: its tables are still there.
    const double bytes = laid_price_ == hi ? laid_out(from, shown_from, true, &plan_)
                                           : lay_out(from, shown_from, hi, true, &plan_);
    if (!std::isfinite(bytes)) return store_failed();
    if (options_.step != nullptr) {
        FitStep step;
        step.kind = FitStep::LAID_OUT;
        step.first = from;
        step.last = frames_ - 1;
        step.stretches = plan_.size();
        step.bytes = bytes;
        step.room = room;
        options_.step(options_.context, step);
    }
    return R_NOERR;
}

void Budget::warn_short(std::uint64_t number, const BmpReadInfo& info) const {
    if (info.held >= info.needed) return;
    say(options_.log, "Warning: input ends inside frame %llu: %llu of %llu pixel bytes read\n",
        static_cast<unsigned long long>(number), static_cast<unsigned long long>(info.held),
        static_cast<unsigned long long>(info.needed));
}

void Budget::warn_larger(std::size_t width, std::size_t height) {
    if (!semi() || told_larger_ || (width <= SEMI_WIDTH && height <= SEMI_HEIGHT)) return;
    say(options_.log,
        "Warning: picture %dx%d is larger than %dx%d: only its top-left %dx%d pixels are used\n",
        static_cast<int>(width), static_cast<int>(height), SEMI_WIDTH, SEMI_HEIGHT, SEMI_WIDTH,
        SEMI_HEIGHT);
    told_larger_ = true;
}

RESULT Budget::first_too_large() {
    figures_.refused = FIT_REFUSED_CHANGED;
    return R_OPTION_CONFLICT;
}

RESULT Budget::too_large_error(const FitFrame& frame) const {
    say(options_.log, "Error: a frame of %llux%llu pixels is too large for a budget run\n",
        static_cast<unsigned long long>(frame.width),
        static_cast<unsigned long long>(frame.height));
    return R_ERROR_MALLOC;
}

RESULT Budget::size_error(std::int64_t size) const {
    say(options_.log, "Error: frame size %d differs from the movie's %d\n", static_cast<int>(size),
        static_cast<int>(frame_size_));
    return R_MISMATCH_HEADER;
}

// The next frame of the second reading, with what the user should know of it.
RESULT Budget::read_frame(FitFrame* frame, std::uint64_t number) {
    const RESULT r = source_.next(frame, log_or_none(options_.log));
    if (r != R_NOERR) return r;
    read_width_ = own_width(*frame);
    read_height_ = own_height(*frame);
    warn_short(number, frame->info);
    warn_larger(read_width_, read_height_);
    const std::int64_t size = frame_bytes(settings_.type, read_width_, read_height_);
    if (size != frame_size_) return size_error(size);
    if (too_large(*frame)) return too_large_error(*frame);
    return R_NOERR;
}

// A frame the writer coded ahead goes in with its codes (null: coded again).
RESULT Budget::append(Monochrome&& frame, const CodedAhead* ahead) {
    if (semi()) {
        // Converted from the part of the frame kept: the movie tells the frame's own.
        frame.width = static_cast<std::int32_t>(read_width_);
        frame.height = static_cast<std::int32_t>(read_height_);
    }
    const RESULT w = ahead != nullptr ? WriterAhead::append(writer_, std::move(frame), *ahead)
                                      : writer_.append(std::move(frame));
    if (w == R_WRITE_HEADER || w == R_BMP_WRITE_LESS) {
        say(options_.log, "Error: cannot write output: %s\n", options_.output);
        return R_BMP_WRITE_LESS;
    }
    if (w != R_NOERR) return w;
    ++written_;
    if (options_.frame_done != nullptr)
        options_.frame_done(options_.context, static_cast<std::int32_t>(written_));
    return R_NOERR;
}

// The frame on display, once more.
RESULT Budget::hold() {
    Monochrome copy = bmp_copy_mono(shown_);
    if (copy.data == nullptr) return malloc_failed(options_.log);
    spent_ += shown_hold_;
    figures_.longest = std::max(figures_.longest, ++shown_for_);
    return append(std::move(copy));
}

// The frames after the first reading's: a frame of another size is the
// error it always is; any other means that the input grew, and is left out.
RESULT Budget::after_last() {
    FitFrame frame;
    const RESULT r = source_.next(&frame, log_or_none(options_.log));
    if (r == R_END_OF_INPUT) return R_NOERR;
    if (r != R_NOERR) return r;
    const std::int64_t size = frame_bytes(settings_.type, own_width(frame), own_height(frame));
    if (size != frame_size_) {
        warn_short(written_ + 1, frame.info);
        return size_error(size);
    }
    say(options_.log, "Warning: the input changed between its two readings; %d frames are kept\n",
        static_cast<int>(written_));
    return R_NOERR;
}

// The movie without a budget, frame by frame, as a run without one makes it;
// a frame that does not fit (the input changed) is held.
RESULT Budget::write_plain() {
    Converter convert(settings_);
    while (written_ < frames_) {
        FitFrame pixels;
        RESULT r = read_frame(&pixels, written_ + 1);
        if (r == R_END_OF_INPUT) return R_NOERR;
        if (r != R_NOERR) return r;
        Monochrome frame;
        say(options_.debug, semi() ? "converting to semi-graphic\n" : "converting to pbm\n");
        r = convert.convert(pixels.rows, &frame, log_or_none(options_.log));
        if (r != R_NOERR) return r;
        if (frame.size != frame_size_) return size_error(frame.size);
        const std::span<const std::uint8_t> dots(frame.data.get(),
                                                 static_cast<std::size_t>(frame.size));
        r = WriterAhead::code(writer_, frame, &ahead_);
        if (r != R_NOERR) return r;
        const std::uint64_t coded = ahead_.bytes();
        const std::uint64_t holds = code_of(dots, frame.data.get(), code_);
        const std::uint64_t after = (frames_ - written_ - 1) * holds;
        if (written_ == 0 && spent_ + coded + after > budget_) return first_too_large();
        if (spent_ + coded + after > budget_) {
            r = hold();
            if (r != R_NOERR) return r;
            continue;
        }
        spent_ += coded;
        ++figures_.coded;
        bmp_free_mono(&shown_);
        shown_ = bmp_copy_mono(frame);
        if (shown_.data == nullptr) return malloc_failed(options_.log);
        shown_hold_ = holds;
        shown_for_ = 1;
        figures_.longest = std::max<std::uint64_t>(figures_.longest, 1);
        r = append(std::move(frame), &ahead_);
        if (r != R_NOERR) return r;
    }
    return after_last();
}

// The movie of the layout: each stretch's frames read and averaged, the
// mean converted and coded, then held for the rest of the stretch. A coded
// frame that would leave too few bytes to hold every frame after it is not
// written: the frame before stays, and the rest is laid out again. Only the
// last stretch is coded in part.
RESULT Budget::write_fitted() {
    // The run's own dither, one coded frame after the other: what does not
    // change keeps its dots.
    Converter convert(settings_);
    // The same mean dithered for the picture alone (no dot kept for its own
    // sake, more of the error passed on): each stretch takes the one whose
    // error, over the frames it is shown, and bytes at the layout's price
    // come to less. Only for the 1-bit diffusion.
    // Both dither after the frame on display (its dots and the luminance each
    // was decided on), not after their own last picture.
    const bool choose = settings_.dither == DITHER_DIFFUSION && !semi();
    DitherState run_dither;
    run_dither.mode = DITHER_DIFFUSION;
    if (settings_.tuning != nullptr) run_dither.tuning = *settings_.tuning;
    DitherState faithful_dither;
    faithful_dither.mode = DITHER_DIFFUSION;
    faithful_dither.tuning = dither_picture_tuning();
    // The dither each stretch takes first, and the one tried against it: the
    // run's first, until the other has won kLosses stretches in a row; then
    // the other first, until the run's has.
    DitherState* lead = &run_dither;
    DitherState* second = &faithful_dither;
    std::uint64_t lost = 0;               // stretches the second lost in a row
    std::uint64_t won = 0;                // and won in a row
    std::uint64_t tried = 0;              // stretches of both dithers
    std::vector<std::uint8_t> shown_ref;  // what each dot on display was decided on
    std::vector<std::uint8_t> anew;       // the pixels a dither decided anew
    std::vector<std::uint8_t> other_anew;
    // The luminance, rounded down, of the mean, of the mean each dot on
    // display was decided on, of the stretch's first frame and of the frame
    // before it.
    const BmpRowKernel kernel = kernel_of(settings_);
    std::vector<std::uint8_t> levels;
    std::vector<std::uint8_t> shown_levels;
    std::vector<std::uint8_t> enter;
    std::vector<std::uint8_t> leave;
    std::vector<std::uint8_t> frame_levels;
    std::vector<std::uint8_t> last_levels;  // of the last frame read
    std::vector<std::uint8_t> keep;         // the pixels that keep their dots
    std::vector<std::uint8_t> edge_at;      // the pixels that stand still where the stretch begins
    std::vector<std::uint8_t> still_at;     // and as dots, packed
    std::size_t shown_w = 0;
    std::size_t shown_h = 0;
    DotsError error;
    StretchMean stretch;              // a stretch's pixels summed: kLongest * 255 at most
    std::vector<std::uint8_t> first;  // the first frame, for a first stretch that does not fit
    std::size_t first_w = 0;
    std::size_t first_h = 0;
    std::vector<std::uint8_t> spare;
    double planned = 0;             // what the coded frames were expected to take
    double taken = 0;               // and what they took
    std::uint64_t coded_since = 0;  // coded frames since the last layout
    double planned_all = 0;         // the same over the whole movie
    double taken_all = 0;
    std::uint64_t reserve = 0;  // bytes kept for the movie's last coded frame
    bool split = false;
    std::size_t s = 0;
    while (s < plan_.size()) {
        // The stretch before the still the movie ends on leaves the bytes the
        // layout expects the still to take.
        const auto for_still =
            s + 2 == plan_.size() && still_from_ > 0 && plan_.back().start == still_from_
                ? static_cast<std::uint64_t>(plan_.back().bytes)
                : 0;
        if (s + 1 == plan_.size() && !split) {
            // The last stretch: the bytes the layout leaves over go to more
            // coded frames in it, in stretches of equal length, as far as
            // the coded frames so far say they will go; the last of them
            // keeps its bytes.
            split = true;
            const double ratio = planned_all > 0 ? std::min(1.0, taken_all / planned_all) : 1.0;
            // (A stretch's mean codes in fewer bytes than its frames, the more the longer it is.)
            const double expected = std::max(1.0, kTailShare * plan_[s].bytes * ratio);
            const std::uint64_t first_frame = plan_[s].start;
            const std::uint64_t length = frames_ - first_frame;
            const std::uint64_t needed = (length - 1) * hold_;
            const double left =
                budget_ > spent_ + needed ? static_cast<double>(budget_ - spent_ - needed) : 0.0;
            const auto parts = static_cast<std::uint64_t>(
                std::clamp(std::floor(left / expected + 0.5), 1.0,
                           static_cast<double>(std::min<std::uint64_t>(length, 8))));
            if (parts > 1) {
                plan_.pop_back();
                for (std::uint64_t p = 0; p < parts; ++p)
                    plan_.push_back(Stretch{first_frame + p * length / parts, expected});
                reserve = static_cast<std::uint64_t>(expected);
            } else if (length >= 4 && left > 0) {
                // No room for a whole frame more: what is left goes to the last
                // two frames, coded in part.
                plan_.push_back(Stretch{frames_ - 2, expected});
            }
        }
        const std::uint64_t start = plan_[s].start;
        const std::uint64_t end = s + 1 < plan_.size() ? plan_[s + 1].start : frames_;
        const bool last = s + 1 == plan_.size();
        std::uint64_t count = 0;  // frames of the mean
        std::uint64_t read = 0;   // frames of the stretch read
        std::size_t w = 0;
        std::size_t h = 0;
        bool ended = false;
        for (std::uint64_t i = start; i < end; ++i) {
            FitFrame frame;
            const RESULT r = read_frame(&frame, i + 1);
            if (r == R_END_OF_INPUT) {
                ended = true;
                break;
            }
            if (r != R_NOERR) return r;
            ++read;
            if (count == 0 || frame.rows.width != w || frame.rows.height != h) {
                w = frame.rows.width;
                h = frame.rows.height;
                stretch.start(3 * w * h);
                count = 0;
            }
            const bool edge = choose && (i == start || i + 1 == end);
            if (edge) frame_levels.resize(w * h);
            for (std::size_t y = 0; w != 0 && y < h; ++y) {  // no pixels without columns
                const std::uint8_t* row = bgr_row(frame.rows, y, row_);
                stretch.add(3 * y * w, row, 3 * w);
                if (i == 0) first.insert(first.end(), row, row + 3 * w);
                if (edge) bmp_luma_row(kernel, row, w, 0, frame_levels.data() + y * w);
            }
            if (i == start && choose) enter = frame_levels;
            if (i + 1 == end && choose) last_levels.swap(frame_levels);
            if (i == 0) {
                first_w = w;
                first_h = h;
            }
            stretch.next();
            ++count;
        }
        if (read == 0) return R_NOERR;  // the input ended before the layout's end
        const std::vector<std::uint8_t>& mean = stretch.mean();
        PixelRows rows;
        rows.format = PIXELS_BGR;
        rows.data = mean.data();
        rows.width = w;
        rows.height = h;
        say(options_.debug, semi() ? "converting to semi-graphic\n" : "converting to pbm\n");
        const std::uint8_t* prev = written_ > 0 ? shown_.data.get() : nullptr;
        const bool own = choose && w != 0 && h != 0;  // the two dithers here
        const std::uint8_t* after_ref =
            prev != nullptr && shown_ref.size() == w * h && shown_w == w && shown_h == h
                ? shown_ref.data()
                : nullptr;
        // Where the mean stands still against what the dots on display were
        // decided on, or the frames on either side of the stretch's start do,
        // the dots on display stay.
        const bool still = own && after_ref != nullptr && shown_levels.size() == w * h;
        if (choose) luminance(mean.data(), w, h, kernel, levels);
        still_at.clear();
        if (still) {
            const bool edges = leave.size() == w * h && enter.size() == w * h;
            if (edges) still_at.assign((w + 7) / 8 * h, 0);
            keep.resize(w * h);
            edge_at.assign(w * h, 0);
            if (edges) {
                for (std::size_t p = 0; p < w * h; ++p)
                    edge_at[p] = std::abs(int{enter[p]} - int{leave[p]}) <= kStill ? 1 : 0;
                const std::size_t line = (w + 7) / 8;
                for (std::size_t y = 0; y < h; ++y) {
                    const std::uint8_t* at = edge_at.data() + y * w;
                    std::uint8_t* bits = still_at.data() + y * line;
                    std::size_t x = 0;
                    for (; x + 8 <= w; x += 8) {
                        unsigned byte = 0;
                        for (unsigned k = 0; k < 8; ++k) byte |= unsigned{at[x + k]} << (7 - k);
                        bits[x / 8] = static_cast<std::uint8_t>(byte);
                    }
                    for (; x < w; ++x)
                        bits[x / 8] = static_cast<std::uint8_t>(bits[x / 8] | at[x] << (7 - x % 8));
                }
            }
            for (std::size_t p = 0; p < w * h; ++p) {
                const int moved = std::abs(int{levels[p]} - int{shown_levels[p]});
                keep[p] = (moved <= kStill ? 1 : 0) | (edge_at[p] & (moved <= kEdgeStill ? 1 : 0));
            }
        }
        const std::uint8_t* kept = still ? keep.data() : nullptr;
        Monochrome coded;
        RESULT r = R_NOERR;
        if (own) {
            if (dither_onto(*lead, settings_, mean.data(), levels.data(), w, h,
                            after_ref ? prev : nullptr, after_ref, kept, &anew, &coded) != R_NOERR)
                return malloc_failed(options_.log);
        } else {
            r = convert.convert(rows, &coded, log_or_none(options_.log));
            if (r != R_NOERR) return r;
        }
        std::span<std::uint8_t> dots(coded.data.get(), static_cast<std::size_t>(coded.size));
        const DitherState* chosen = own ? lead : nullptr;
        // Coded as the writer's next frame: against the frame on display.
        r = WriterAhead::code(writer_, coded, &ahead_);
        if (r != R_NOERR) return r;
        bool coded_ahead = true;  // ahead_ holds the codes of `coded`
        std::uint64_t bytes = ahead_.bytes();
        std::uint64_t holds = code_of(dots, coded.data.get(), code_);
        const std::uint64_t after = frames_ - start - 1;  // slots after this one
        // The second dither is tried on every stretch until it has lost
        // kLosses in a row, then on every kRetry-th stretch until it wins
        // again; and whenever the faithful tuning leads and its frame leaves
        // too few bytes (the run's frame is the smaller as a rule).
        const bool rescue =
            lead == &faithful_dither &&
            spent_ + bytes + after * holds + (last ? 0 : reserve) + for_still > budget_;
        const bool try_other = own && (lost < kLosses || tried % kRetry == 0 || rescue);
        if (own) ++tried;
        if (try_other) {
            Monochrome other;
            if (dither_onto(*second, settings_, mean.data(), levels.data(), w, h,
                            after_ref ? prev : nullptr, after_ref, kept, &other_anew,
                            &other) != R_NOERR)
                return malloc_failed(options_.log);
            const std::span<std::uint8_t> other_dots(other.data.get(),
                                                     static_cast<std::size_t>(other.size));
            r = WriterAhead::code(writer_, other, &other_ahead_);
            if (r != R_NOERR) return r;
            const std::uint64_t other_bytes = other_ahead_.bytes();
            const std::uint64_t other_holds = code_of(other_dots, other.data.get(), code_);
            error.set_picture(mean.data(), w, h);
            const auto shown = static_cast<double>(read);
            const auto length = static_cast<double>(end - start);
            const double mine = shown * error.error(dots.data()) +
                                price_ * static_cast<double>(bytes + (length - 1) * holds) +
                                kToggle * static_cast<double>(toggles(dots, prev, still_at));
            const double theirs =
                shown * error.error(other_dots.data()) +
                price_ * static_cast<double>(other_bytes + (length - 1) * other_holds) +
                kToggle * static_cast<double>(toggles(other_dots, prev, still_at));
            const bool fits =
                spent_ + other_bytes + after * other_holds + (last ? 0 : reserve) + for_still <=
                budget_;
            const bool clear = theirs < mine * (1 - kClearWin);
            lost = clear ? 0 : lost + 1;
            won = clear ? won + 1 : 0;
            if ((theirs < mine || rescue) && fits) {
                std::swap(coded, other);
                dots = std::span(coded.data.get(), static_cast<std::size_t>(coded.size));
                bytes = other_bytes;
                holds = other_holds;
                std::swap(ahead_, other_ahead_);
                chosen = second;
                anew.swap(other_anew);
            }
            if (won == kLosses) {
                // The second leads from the next stretch on; the one it beat
                // has lost as often.
                std::swap(lead, second);
                won = 0;
                lost = kLosses;
            }
        }
        bool take = spent_ + bytes + after * holds + (last ? 0 : reserve) + for_still <= budget_;
        if (!take && reserve > 0 && for_still == 0 && spent_ + bytes + after * holds <= budget_) {
            // A part of the last stretch that needs the bytes kept for the
            // last: it shows the same scene sooner, and the parts after it
            // take what is left.
            take = true;
            reserve = 0;
        }
        bool in_part = false;
        if (!take && written_ == 0) {
            // The first frame on its own, held: the smallest movie, which fits.
            Converter alone(settings_);
            rows.data = first.data();
            rows.width = first_w;
            rows.height = first_h;
            bmp_free_mono(&coded);
            r = alone.convert(rows, &coded, log_or_none(options_.log));
            if (r != R_NOERR) return r;
            dots = std::span(coded.data.get(), static_cast<std::size_t>(coded.size));
            r = WriterAhead::code(writer_, coded, &ahead_);
            if (r != R_NOERR) return r;
            bytes = ahead_.bytes();
            holds = code_of(dots, coded.data.get(), code_);
            take = spent_ + bytes + after * holds <= budget_;
            if (!take) return first_too_large();
            chosen = nullptr;
        } else if (!take && last && dots.size() <= kBlendMost) {
            // No whole frame fits any more: as much of it as there is room for.
            const std::uint64_t bound = hold_bound(dots.size());
            const std::uint64_t left = budget_ - spent_;
            if (left > after * bound) {
                // Shown for a frame or two: nothing that stands still where it
                // begins changes its dot.
                if (still_at.size() == dots.size())
                    for (std::size_t i = 0; i < dots.size(); ++i)
                        dots[i] = static_cast<std::uint8_t>((dots[i] & ~still_at[i]) |
                                                            (shown_.data.get()[i] & still_at[i]));
                bytes =
                    fit_blend(dots, shown_.data.get(), left - after * bound, &spare, code_.data());
                coded_ahead = false;  // its dots changed: the writer codes it again
                holds = code_of(dots, coded.data.get(), code_);
                take = spent_ + bytes + after * holds <= budget_;
                in_part = take;
            }
        }
        if (options_.step != nullptr) {
            FitStep step;
            step.kind = FitStep::STRETCH;
            step.first = start;
            step.last = end - 1;
            step.bytes = static_cast<double>(bytes);
            step.expected = plan_[s].bytes;
            step.held = !take;
            options_.step(options_.context, step);
        }
        if (take) {
            spent_ += bytes;
            ++figures_.coded;
            if (in_part) ++figures_.in_part;
            taken += static_cast<double>(bytes);
            planned += plan_[s].bytes;
            ++coded_since;
            taken_all += static_cast<double>(bytes);
            planned_all += plan_[s].bytes;
            bmp_free_mono(&shown_);
            shown_ = bmp_copy_mono(coded);
            if (shown_.data == nullptr) return malloc_failed(options_.log);
            shown_hold_ = holds;
            shown_from_ = static_cast<std::int64_t>(start);
            if (chosen != nullptr) {
                // What each dot on display was decided on: a dot kept its old values.
                const std::uint8_t* refs = chosen->refs();
                if (after_ref != nullptr && shown_levels.size() == w * h) {
                    std::uint8_t* to_ref = shown_ref.data();
                    std::uint8_t* to_level = shown_levels.data();
                    const std::uint8_t* fresh = anew.data();
                    const std::uint8_t* now = levels.data();
                    for (std::size_t p = 0; p < w * h; ++p) {  // without branches
                        const auto m8 = static_cast<std::uint8_t>(0 - fresh[p]);
                        to_ref[p] = static_cast<std::uint8_t>((refs[p] & m8) | (to_ref[p] & ~m8));
                        to_level[p] =
                            static_cast<std::uint8_t>((now[p] & m8) | (to_level[p] & ~m8));
                    }
                } else {
                    shown_ref.assign(refs, refs + w * h);
                    shown_levels = levels;
                }
                shown_w = w;
                shown_h = h;
            } else {
                shown_ref.clear();
                shown_levels.clear();
            }
            shown_for_ = 1;
            figures_.longest = std::max<std::uint64_t>(figures_.longest, 1);
            r = append(std::move(coded), coded_ahead ? &ahead_ : nullptr);
            if (r != R_NOERR) return r;
        } else {
            r = hold();
            if (r != R_NOERR) return r;
        }
        for (std::uint64_t i = 1; i < read; ++i) {
            r = hold();
            if (r != R_NOERR) return r;
        }
        if (!first.empty()) std::vector<std::uint8_t>().swap(first);  // only the first stretch's
        if (choose) leave.swap(last_levels);  // the frame before the next stretch
        if (ended) return R_NOERR;
        ++s;
        // The layout again when the bytes stray from it, or when a coded
        // frame had no room.
        const double left = static_cast<double>(budget_ - spent_);
        const bool strayed = std::abs(taken - planned) > 0.03 * left + 4.0 * hold_;
        if (s < plan_.size() && (!take || strayed) && layouts_ < kMostLayouts) {
            // The rates of the layout were scaled by scale_: the next one's by what they came
            // to, and what that leaves over is added to each coded frame (a picture whose mean
            // costs more than its frames: a flicker).
            if (planned > 0 && taken > 0) {
                const double ratio = taken / planned;
                scale_ = std::clamp(scale_ * ratio, 0.25, 4.0);
                if (ratio > 4 && coded_since > 0)
                    extra_ += (taken - 4 * planned) / static_cast<double>(coded_since);
            }
            coded_since = 0;
            r = plan(end, shown_from_, left);
            if (r != R_NOERR) return r;
            s = 0;
            planned = 0;
            taken = 0;
            split = false;  // the new layout's last stretch spends what it leaves over
            reserve = 0;
        }
    }
    return after_last();
}

RESULT Budget::run(std::uint64_t budget) {
    budget_ = budget;
    figures_ = FitFigures{};
    figures_.budget = budget;
    RESULT r = measure();
    if (r != R_NOERR) return r;
    r = source_.rewind(log_or_none(options_.log));
    if (r != R_NOERR) return r;
    if (frames_ == 0) {
        // Nothing to fit: the second reading says what the input is.
        figures_.measured = true;
        figures_.plain = true;
        r = write_plain();
        figures_.bytes = spent_;
        figures_.frames = written_;
        return r;
    }
    figures_.smallest = kHeader + facts_[0].alone + (frames_ - 1) * hold_;
    if (budget < figures_.smallest) {
        figures_.refused = FIT_REFUSED_SMALLEST;
        return R_OPTION_CONFLICT;
    }
    figures_.measured = true;
    figures_.plain = figures_.natural <= budget;
    if (figures_.plain) {
        r = write_plain();
    } else {
        r = tabulate();
        if (r == R_NOERR) r = plan(0, -1, static_cast<double>(budget - kHeader));
        if (r == R_NOERR) r = write_fitted();
    }
    figures_.bytes = written_ > 0 ? spent_ : 0;  // the header goes with the first frame
    figures_.frames = written_;
    return r;
}

}  // namespace

bool fit_parse_bytes(const char* text, std::uint64_t* bytes) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    std::uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (value > (kMostBytes - digit) / 10) return false;  // checked before it could wrap
        value = value * 10 + digit;
    }
    std::uint64_t unit = 1;
    if (*p == 'K') {
        unit = 1024;
        ++p;
    } else if (*p == 'M') {
        unit = 1024 * 1024;
        ++p;
    }
    if (*p != '\0' || value == 0 || value > kMostBytes / unit) return false;
    *bytes = value * unit;
    return true;
}

RESULT fit_run(FitSource& source, FitStore& store, const ConvertSettings& settings,
               std::uint64_t budget, MovieWriter* writer, const FitOptions& options,
               FitFigures* figures) {
    if (settings.type == BITMAP_SEMI)
        source.use_only(SEMI_WIDTH, SEMI_HEIGHT, std::numeric_limits<std::uint64_t>::max());
    Budget run(source, store, settings, options, writer, figures);
    return run.run(budget);
}

}  // namespace reviruv
