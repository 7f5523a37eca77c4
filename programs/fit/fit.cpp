// Fitting a movie into a byte budget: the two readings of the input and the
// choices of the second one.
#include "fit/fit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bmp/bmp.h"
#include "convert/dither.h"
#include "io/le.h"
#include "io/write.h"
#include "reviruv/codec.h"

using namespace reviruv;

namespace {

constexpr std::uint64_t kHeader = 16;
constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 62;
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

// The cost model: a frame coded after the display has stood still while the
// picture moved by m (the first-reading bytes of the frames in between,
// beyond their holds) takes about scale * m ^ kCostPower bytes beyond a hold.
// Movement adds up less than in proportion: much of what changes in one frame
// changes again in the next.
constexpr double kCostPower = 0.6;
// How much of the model's error on a coded frame goes into its scale.
constexpr double kCostLearn = 0.5;
// The largest frame that is coded in part when it does not fit whole.
constexpr std::size_t kBlendMost = std::size_t{1} << 20;
// The longest stretch that one frame stands for (its mean's sums stay within 16 bits).
constexpr std::uint64_t kLongest = 250;
// The most bytes of BGR pixels whose frames are averaged.
constexpr std::uint64_t kMeanMost = std::uint64_t{6} << 20;

// The most bytes a frame of `size` bytes coded as a copy of the frame before
// can take: copies of 1023 bytes, then a rest of 1 to 3 bytes as literals
// (two bytes each when they are the escape byte), then the end-of-frame code.
std::uint64_t hold_bound(std::uint64_t size) {
    const std::uint64_t rest = size % QRF_MAX_COPY;
    return 3 * (size / QRF_MAX_COPY) + (rest >= QRF_MIN_CODE ? 3 : 2 * rest) + 2;
}

}  // namespace

DiffusionTuning fit_diffusion_tuning() {
    // Tuned with the budget table of bench/quality.sh.
    DiffusionTuning tuning = dither_default_tuning();
    tuning.keep = 0;
    tuning.bias = 160;
    tuning.weight = 14;
    return tuning;
}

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

std::uint8_t* FitBuffer::reserve(std::size_t n) {
    if (n > size_ || bytes_ == nullptr) {
        bytes_.reset();
        bytes_.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(n, 1)]);
        size_ = bytes_ != nullptr ? n : 0;
    }
    return bytes_.get();
}

std::size_t fit_blend(std::span<std::uint8_t> cur, const std::uint8_t* prev, std::uint64_t room,
                      FitBuffer* spare, std::uint8_t* dst) {
    const std::size_t size = cur.size();
    std::uint8_t* head = spare->reserve(size);
    if (head == nullptr) return qrf_compress_bound(size) + 1;
    if (size > 0) std::memcpy(head, cur.data(), size);
    const auto code = [&](std::size_t keep) {
        if (keep > 0) std::memcpy(cur.data(), head, keep);
        if (size > keep) std::memcpy(cur.data() + keep, prev + keep, size - keep);
        return qrf_encode(cur, prev, size, dst, nullptr);
    };
    // The longest head of the new frame whose code fits (the size grows with
    // the head, if not strictly: the search settles on one that fits).
    std::size_t lo = 0;
    std::size_t hi = size;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (code(mid) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return code(lo);
}

RESULT FitMean::add(ByteReader& in, std::FILE* log, BmpReadInfo* info, bool semi) {
    BmpFrame bmp;
    const RESULT r = bmp.begin(in, log);
    if (r != R_NOERR) return r;
    // A semi-graphic frame takes the top-left 64 x 48 pixels alone: only they are added.
    const std::uint64_t width =
        semi ? std::min<std::uint64_t>(bmp.width(), SEMI_WIDTH) : bmp.width();
    const std::uint64_t rows = semi ? std::min<std::uint64_t>(bmp.rows(), SEMI_HEIGHT) : bmp.rows();
    // Frames of other dimensions (a run takes them when their frames are as
    // large): the mean starts again with this one.
    if (width != width_ || rows != rows_) frames_ = 0;
    const std::uint64_t bytes = 3 * width * rows;
    if (frames_ == 0) {
        if (bytes > kMeanMost) {
            bmp.finish(info);
            return R_ERROR_MALLOC;
        }
        if (bytes > capacity_ || sum_ == nullptr) {
            sum_.reset();
            mean_.reset();
            const auto n = std::max<std::size_t>(static_cast<std::size_t>(bytes), 1);
            sum_.reset(new (std::nothrow) std::uint16_t[n]);
            mean_.reset(new (std::nothrow) std::uint8_t[n]);
            capacity_ = sum_ != nullptr && mean_ != nullptr ? n : 0;
            if (capacity_ == 0) {
                bmp.finish(info);
                return R_ERROR_MALLOC;
            }
        }
        width_ = width;
        rows_ = rows;
        std::fill_n(sum_.get(), static_cast<std::size_t>(bytes), std::uint16_t{0});
    }
    // The rows kept are the stored rows [first, first + rows): the first ones
    // of a top-down image, the last ones of a bottom-up one.
    const bool top_down = bmp.top_down();
    const std::uint64_t first = top_down ? 0 : bmp.rows() - rows;
    const auto line = static_cast<std::size_t>(3 * width_);
    for (std::uint64_t s = first; s < first + rows_ && bmp.more(); ++s) {
        const std::uint64_t y = top_down ? s : bmp.rows() - 1 - s;
        std::uint16_t* row = sum_.get() + y * line;
        const RowRead got = bmp.row(s, static_cast<std::size_t>(width_),
                                    [&](const std::uint8_t* px, std::size_t n, std::size_t done) {
                                        std::uint16_t* at = row + 3 * done;
                                        for (std::size_t i = 0; i < 3 * n; ++i) at[i] += px[i];
                                        return std::uint64_t{0};
                                    });
        if (got.no_memory) {
            bmp.finish(info);
            return R_ERROR_MALLOC;
        }
    }
    bmp.finish(info);
    ++frames_;
    return R_NOERR;
}

PixelRows FitMean::mean() {
    const auto bytes = static_cast<std::size_t>(3 * width_ * rows_);
    // (sum + n / 2) / n, by a product: sum + n / 2 + 0.5 is an odd number of
    // halves, its quotient at least 0.5 / n from a whole number, far more
    // than the product's error on a value below 256.
    const auto n = static_cast<std::uint32_t>(std::max<std::uint64_t>(frames_, 1));
    const float half = static_cast<float>(n / 2) + 0.5f;
    const float inv = 1.0f / static_cast<float>(n);
    const std::uint16_t* sum = sum_.get();
    std::uint8_t* mean = mean_.get();
    for (std::size_t i = 0; i < bytes; ++i)
        mean[i] =
            static_cast<std::uint8_t>(static_cast<int>((static_cast<float>(sum[i]) + half) * inv));
    PixelRows rows;
    rows.format = PIXELS_BGR;
    rows.data = mean_.get();
    rows.width = static_cast<std::size_t>(width_);
    rows.height = static_cast<std::size_t>(rows_);
    return rows;
}

io::File fit_temporary(std::FILE* log) {
    return io::File::scratch(log);
}

RESULT Fitter::make_rewindable(io::File* stream, ByteReader* in, const char* name, std::FILE* log) {
    struct stat st {};
    const int fd = fileno(stream->get());
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            start_ = at;
            source_ = stream->get();
            return R_NOERR;
        }
    }
    io::File spool = fit_temporary(log);
    if (!spool) {
        say(log, "Error: cannot make a temporary file for the input in /tmp\nreason: %s\n",
            std::strerror(errno));
        return R_BMP_WRITE_LESS;
    }
    std::vector<std::uint8_t> chunk(kCopyChunk);
    for (;;) {
        const std::size_t n = in->read(chunk.data(), chunk.size());
        if (n > 0 && !write_all(spool.get(), std::span(chunk.data(), n))) {
            say(log, "Error: cannot write the temporary copy of the input\n");
            return R_BMP_WRITE_LESS;
        }
        if (n < chunk.size()) break;
    }
    if (in->failed()) {
        say(log, "Error: cannot read input: %s\n", name);
        return R_OPEN_INPUT;
    }
    if (std::fflush(spool.get()) != 0 || std::ferror(spool.get()) != 0) {
        say(log, "Error: cannot write the temporary copy of the input\n");
        return R_BMP_WRITE_LESS;
    }
    *stream = std::move(spool);
    start_ = 0;
    source_ = stream->get();
    if (lseek(fileno(source_), 0, SEEK_SET) != 0 || !in->attach(source_)) return malloc_failed(log);
    return R_NOERR;
}

RESULT Fitter::measure(ByteReader* in, const ConvertSettings& settings, std::FILE* log) {
    sizes_ = fit_temporary(log);
    if (!sizes_) {
        say(log, "Error: cannot make a temporary file for the frame sizes in /tmp\nreason: %s\n",
            std::strerror(errno));
        return R_BMP_WRITE_LESS;
    }
    Converter convert(settings);
    OwnedMonochrome prev;
    FitBuffer coded;
    frames_ = 0;
    natural_ = kHeader;
    movement_ = 0;
    double powered = 0;
    while (!in->at_end()) {
        OwnedMonochrome cur;
        if (convert.next_bmp(*in, &cur.frame) != R_NOERR) break;
        if (frames_ > 0 && cur.frame.size != prev.frame.size) break;  // the run stops there
        const auto size = static_cast<std::size_t>(cur.frame.size);
        if (coded.reserve(static_cast<std::size_t>(qrf_compress_bound(size))) == nullptr)
            return malloc_failed(log);
        const std::span<const std::uint8_t> bytes(cur.frame.data, size);
        const std::size_t n =
            qrf_encode(bytes, frames_ > 0 ? prev.frame.data : nullptr, size, coded.data(), nullptr);
        if (frames_ == 0) {
            first_ = n;
            // A later frame of other dimensions has as many bytes, so at
            // most 8 pixels a byte (a semi-graphic mean is 64 x 48 at most).
            can_mean_ = settings.type == BITMAP_SEMI || 24 * std::uint64_t{size} <= kMeanMost;
            hold_bound_ = hold_bound(size);
            smallest_hold_ = qrf_encode(bytes, cur.frame.data, size, coded.data(), nullptr);
        } else if (n > hold_bound_) {
            const double m = static_cast<double>(n - hold_bound_);
            movement_ += m;
            powered += std::pow(m, kCostPower);
        }
        std::uint8_t le[4];
        put_le32(le, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
        if (!write_all(sizes_.get(), le)) {
            say(log, "Error: cannot write the temporary frame sizes\n");
            return R_BMP_WRITE_LESS;
        }
        natural_ += n;
        ++frames_;
        std::swap(prev.frame, cur.frame);
    }
    if (in->failed()) return R_NOERR;  // the second reading meets it too and says so
    if (!rewind(in)) {
        say(log, "Error: cannot read the input again\n");
        return R_OPEN_INPUT;
    }
    if (frames_ > 0 && settings.dither == DITHER_DIFFUSION) {
        // The budget run's first frame, as it makes it: the smallest movie has it.
        const DiffusionTuning tuning = fit_diffusion_tuning();
        ConvertSettings tuned = settings;
        tuned.tuning = &tuning;
        Converter tuned_convert(tuned);
        OwnedMonochrome first;
        if (tuned_convert.next_bmp(*in, &first.frame) == R_NOERR &&
            first.frame.size == prev.frame.size) {
            const auto size = static_cast<std::size_t>(first.frame.size);
            const std::span<const std::uint8_t> bytes(first.frame.data, size);
            tuned_first_ = qrf_encode(bytes, nullptr, size, coded.data(), nullptr);
            tuned_hold_ = qrf_encode(bytes, first.frame.data, size, coded.data(), nullptr);
            can_tune_ = true;
        }
        if (!rewind(in)) {
            say(log, "Error: cannot read the input again\n");
            return R_OPEN_INPUT;
        }
    }
    smallest_ = frames_ > 0 ? kHeader + first_ + (frames_ - 1) * smallest_hold_ : 0;
    if (can_tune_) smallest_ = std::min(smallest_, tuned_smallest());
    // Scaled so that coding every frame costs what it did in this reading.
    cost_scale_ = powered > 0 ? movement_ / powered : 1.0;
    if (std::fflush(sizes_.get()) != 0 || std::fseek(sizes_.get(), 0, SEEK_SET) != 0) {
        say(log, "Error: cannot write the temporary frame sizes\n");
        return R_BMP_WRITE_LESS;
    }
    return R_NOERR;
}

std::uint64_t Fitter::tuned_smallest() const {
    return kHeader + tuned_first_ + (frames_ > 0 ? frames_ - 1 : 0) * tuned_hold_;
}

bool Fitter::rewind(ByteReader* in) const {
    return lseek(fileno(source_), start_, SEEK_SET) == start_ && in->attach(source_);
}

bool Fitter::set_budget(std::uint64_t budget, std::FILE* log) {
    budget_ = budget;
    if (frames_ > 0 && budget < smallest_) {
        say(log,
            "Error: max-bytes %llu is below the smallest movie of this input: %llu bytes (its "
            "first frame, then every frame held)\n",
            static_cast<unsigned long long>(budget), static_cast<unsigned long long>(smallest_));
        return false;
    }
    // The diffusion tuned for the budget when its smallest movie fits too.
    tuned_ = can_tune_ && budget >= tuned_smallest();
    if (tuned_) {
        first_ = tuned_first_;
        smallest_hold_ = tuned_hold_;
    }
    // Room for holds whatever frame they show, or else for the holds of the first frame alone.
    holds_only_ = frames_ > 0 && budget < kHeader + first_ + (frames_ - 1) * hold_bound_;
    movement_left_ = movement_;
    ready_ = true;
    return true;
}

std::uint64_t Fitter::read_size() {
    std::uint8_t le[4];
    ++laid_;
    return std::fread(le, 1, sizeof le, sizes_.get()) == sizeof le ? get_le32(le) : 0;
}

void Fitter::lay_out() {
    const std::uint64_t first = index_;
    const std::uint64_t left = frames_ - first;
    if (holds_only_) {  // the first frame for the whole movie
        end_ = frames_;
        center_ = 0;
        return;
    }
    if (first == 0) (void)read_size();  // the first frame is coded on its own
    // Stretches the bytes left pay for, by the model: n stretches of equal
    // movement M / n cost n * scale * (M / n) ^ p beyond their holds.
    const std::uint64_t fixed = spent_ + (first == 0 ? first_ : 0) + left * hold_bound_;
    const double room = budget_ > fixed ? static_cast<double>(budget_ - fixed) : 0.0;
    const double whole = std::max(movement_left_, 1.0);
    double stretches =
        std::pow(room / (cost_scale_ * std::pow(whole, kCostPower)), 1.0 / (1.0 - kCostPower));
    // A frame coded after a long stand costs little more than one coded on its own.
    if (first_ > hold_bound_)
        stretches = std::max(stretches, room / static_cast<double>(first_ - hold_bound_));
    // A whole number of them: the bytes of a part stretch would go unspent.
    double share = whole / std::max(std::ceil(stretches - 0.05), 1.0);
    if (first == 0) share /= 2;  // the first frame stands for the half stretch after it
    // The stretch: frames up to the share of movement; its centre, where half of it is.
    std::vector<double> moves;
    double total = 0;
    while (laid_ < frames_ && moves.size() < kLongest && (moves.empty() || total < share)) {
        const std::uint64_t n = read_size();
        const double m = n > hold_bound_ ? static_cast<double>(n - hold_bound_) : 0.0;
        moves.push_back(m);
        total += m;
    }
    movement_left_ -= total;
    end_ = laid_;
    if (first == 0) {
        center_ = 0;
        after_center_ = total;
        return;
    }
    std::size_t c = 0;
    double before = moves.empty() ? 0.0 : moves[0];
    while (c + 1 < moves.size() && before < total / 2) before += moves[++c];
    center_ = first + c;
    since_coded_ += after_center_ + before;
    after_center_ = total - before;
}

Fitter::Slot Fitter::next_slot() {
    if (index_ == 0 || index_ >= end_) {
        stretch_ = index_;
        lay_out();
        longest_ = std::max(longest_, end_ - stretch_);
    }
    Slot slot{0, false, 1};
    if (index_ == stretch_) {
        slot.code = true;
        if (index_ > 0 && laid_ < frames_ && can_mean_ && end_ - stretch_ > 1) {
            // The stretch's mean stands for it best; the last stretch, whose
            // frames after its centre may yet be coded, shows its centre.
            slot.drop = stretch_ - read_;
            slot.mean = end_ - stretch_;
            read_ = end_;
        } else {
            slot.drop = center_ - read_;
            read_ = center_ + 1;
        }
    } else if (index_ >= read_) {
        slot.drop = index_ + 1 - read_;
        read_ = index_ + 1;
        // In the last stretch, bytes that no stretch will take go to the
        // frames after its centre, as far as they go (a frame the bytes do
        // not pay for whole changes in part).
        if (laid_ == frames_ && !holds_only_ && index_ > 0 && room() > 4 * hold_bound_ + 16) {
            slot.drop -= 1;
            slot.code = true;
        }
    }
    return slot;
}

std::uint64_t Fitter::room() const {
    const std::uint64_t after = (frames_ - std::min(frames_, index_ + 1)) * hold_bound_;
    return budget_ > spent_ + after ? budget_ - spent_ - after : 0;
}

bool Fitter::choose(std::uint64_t coded) {
    if (index_ == 0) return true;  // the smallest movie has the first frame: it fits
    if (coded <= room()) return true;
    ++forced_;
    return false;
}

Fitter::Coded Fitter::code(const Slot& slot, std::span<std::uint8_t> frame,
                           const std::uint8_t* shown, FitBuffer* scratch, FitBuffer* spare) {
    const std::size_t size = frame.size();
    if (scratch->reserve(static_cast<std::size_t>(qrf_compress_bound(size))) == nullptr)
        return Coded{0, false};
    Coded c{0, false};
    if (slot.code || shown == nullptr) {
        c.size = qrf_encode(frame, shown, size, scratch->data(), nullptr);
        c.taken = choose(c.size);
        if (!c.taken && shown != nullptr && size <= kBlendMost) {
            // No room for all of it: as much of it as there is room for.
            c.size = fit_blend(frame, shown, room(), spare, scratch->data());
            c.taken = c.size <= room();
        }
    }
    if (!c.taken) {
        // The display goes on showing the frame before.
        c.size = qrf_encode(std::span<const std::uint8_t>(shown, size), shown, size,
                            scratch->data(), nullptr);
    }
    account(c.size, !c.taken);
    return c;
}

void Fitter::account(std::uint64_t written, bool held) {
    spent_ += written;
    if (!held) {
        if (index_ > 0 && since_coded_ >= 1) {
            // The model's error on this frame, in part, goes into its scale.
            const double beyond =
                std::max(1.0, static_cast<double>(written) - static_cast<double>(hold_bound_));
            const double ratio = beyond / (cost_scale_ * std::pow(since_coded_, kCostPower));
            cost_scale_ *= std::pow(std::clamp(ratio, 0.25, 4.0), kCostLearn);
        }
        since_coded_ = 0;
        ++coded_;
    }
    ++index_;
}

void Fitter::report(std::FILE* log) const {
    if (!ready_) return;
    if (fits_unbudgeted()) {
        say(log, "max-bytes: %llu of %llu bytes: the movie without a budget fits\n",
            static_cast<unsigned long long>(natural_), static_cast<unsigned long long>(budget_));
        return;
    }
    const double used = budget_ > 0 ? 100.0 * static_cast<double>(spent_) / budget_ : 0.0;
    say(log,
        "max-bytes: %llu of %llu bytes (%.1f%%), %llu of %llu frames coded, each shown for the "
        "frames around it (up to %llu)",
        static_cast<unsigned long long>(spent_), static_cast<unsigned long long>(budget_), used,
        static_cast<unsigned long long>(coded_), static_cast<unsigned long long>(index_),
        static_cast<unsigned long long>(longest_));
    if (forced_ > 0)
        say(log, ", %llu of them in part for want of room",
            static_cast<unsigned long long>(forced_));
    say(log, "; without a budget %llu, smallest %llu\n", static_cast<unsigned long long>(natural_),
        static_cast<unsigned long long>(smallest_));
}
