// The drive of a budget run: the fitter's slots read from the input,
// converted, coded and written, with what the user should know of each frame.
#include "fit/run.h"

#include <cstring>
#include <optional>
#include <span>

#include "reviruv/frame.h"

using namespace reviruv;

namespace {

// One budget run's state between its frames.
class Drive {
  public:
    Drive(const FitRunIo& io, const ConvertSettings& settings, Fitter* fit, MovieWriter* writer)
        : io_(io), settings_(settings), fit_(*fit), writer_(*writer) {}
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    ~Drive() { bmp_free_mono(&shown_); }

    RESULT run(std::uint64_t budget, std::int32_t* frames);

  private:
    bool semi() const { return settings_.type == BITMAP_SEMI; }
    void warn_short(std::uint64_t number, const BmpReadInfo& info) const;
    RESULT convert_frame(Monochrome* frame, std::uint64_t number);
    RESULT drop_frame(std::uint64_t number);
    RESULT convert_mean(std::uint64_t count, Monochrome* frame);
    RESULT step_fit();
    RESULT step_plain();
    RESULT append(Monochrome* frame);

    const FitRunIo& io_;
    ConvertSettings settings_;
    Fitter& fit_;
    MovieWriter& writer_;
    std::optional<Converter> convert_;
    std::optional<Converter> drop_;  // the frames left out, as plain dots
    Monochrome shown_{};             // the frame on display
    FitBuffer code_;                 // the code of one frame
    FitBuffer blend_;                // a frame coded in part
    FitMean mean_;                   // the frames of a stretch, averaged
    std::int32_t frames_ = 0;        // frames written
    std::uint64_t read_ = 0;         // frames read (a budget run reads ahead)
    bool told_larger_ = false;       // the semi-graphic picture-size warning was given
};

void Drive::warn_short(std::uint64_t number, const BmpReadInfo& info) const {
    if (info.held >= info.needed) return;
    say(io_.log, "Warning: input ends inside frame %llu: %llu of %llu pixel bytes read\n",
        static_cast<unsigned long long>(number), static_cast<unsigned long long>(info.held),
        static_cast<unsigned long long>(info.needed));
}

// The conversion step, and what the user should know of the frame it read:
// that the input ended inside its pixel data, and, once a run, that a
// semi-graphic picture does not fit the grid.
RESULT Drive::convert_frame(Monochrome* frame, std::uint64_t number) {
    say(io_.debug, semi() ? "converting to semi-graphic\n" : "converting to pbm\n");
    BmpReadInfo info;
    const RESULT r = convert_->next_bmp(*io_.in, frame, io_.log, &info);
    if (r != R_NOERR) return r;
    warn_short(number, info);
    if (semi() && !told_larger_ && (frame->width > SEMI_WIDTH || frame->height > SEMI_HEIGHT)) {
        say(io_.log,
            "Warning: picture %dx%d is larger than %dx%d: only its top-left %dx%d pixels are "
            "used\n",
            frame->width, frame->height, SEMI_WIDTH, SEMI_HEIGHT, SEMI_WIDTH, SEMI_HEIGHT);
        told_larger_ = true;
    }
    return R_NOERR;
}

// Reads the next frame that the movie leaves out (its slot shows a frame
// near it), as plain dots: only its warnings and errors matter.
RESULT Drive::drop_frame(std::uint64_t number) {
    Monochrome frame{};
    BmpReadInfo info;
    const RESULT r = drop_->next_bmp(*io_.in, &frame, io_.log, &info);
    if (r != R_NOERR) return r;
    const std::int32_t size = frame.size;
    bmp_free_mono(&frame);
    warn_short(number, info);
    if (size != shown_.size) {
        say(io_.log, "Error: frame size %d differs from the movie's %d\n", size, shown_.size);
        return R_MISMATCH_HEADER;
    }
    return R_NOERR;
}

// Reads the next `count` frames and converts their mean into *frame, with
// what convert_frame and drop_frame tell of each.
RESULT Drive::convert_mean(std::uint64_t count, Monochrome* frame) {
    mean_.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        read_ += 1;
        BmpReadInfo info;
        const RESULT r = mean_.add(*io_.in, io_.log, &info, semi());
        if (r == R_ERROR_MALLOC) return malloc_failed(io_.log);
        if (r != R_NOERR) return r;
        warn_short(read_, info);
    }
    say(io_.debug, semi() ? "converting to semi-graphic\n" : "converting to pbm\n");
    return convert_->convert(mean_.mean(), frame, io_.log);
}

RESULT Drive::append(Monochrome* frame) {
    const RESULT w = writer_.append(frame);
    bmp_free_mono(frame);  // a refused frame stays the caller's
    if (w == R_WRITE_HEADER || w == R_BMP_WRITE_LESS) {
        say(io_.log, "Error: cannot write output: %s\n", io_.output);
        return R_BMP_WRITE_LESS;
    }
    return w;
}

// One frame of the movie: either the coded frame of a stretch, read after
// the frames of the stretch it leaves out before it, or a hold (the frame
// shown before, which the display keeps showing), with the input read on to
// the frame the slot stands for. The writer codes the frame shown against
// the one before, as the fitter did to choose it.
RESULT Drive::step_fit() {
    const Fitter::Slot slot = fit_.next_slot();
    for (std::uint64_t i = 0; i < slot.drop; ++i) {
        read_ += 1;
        const RESULT r = drop_frame(read_);
        if (r != R_NOERR) return r;
    }
    Monochrome frame{};
    if (slot.code && slot.mean > 1) {
        const RESULT r = convert_mean(slot.mean, &frame);
        if (r != R_NOERR) return r;
    } else if (slot.code) {
        read_ += 1;
        const RESULT r = convert_frame(&frame, read_);
        if (r != R_NOERR) return r;
        if (frames_ > 0 && frame.size != shown_.size) {
            say(io_.log, "Error: frame size %d differs from the movie's %d\n", frame.size,
                shown_.size);
            bmp_free_mono(&frame);
            return R_MISMATCH_HEADER;
        }
    }
    Monochrome& source = slot.code ? frame : shown_;
    const auto size = static_cast<std::size_t>(source.size);
    const std::uint8_t* shown = frames_ > 0 ? shown_.data : nullptr;
    const Fitter::Coded c = fit_.code(slot, std::span(source.data, size), shown, &code_, &blend_);
    if (c.size == 0) {
        bmp_free_mono(&frame);
        return malloc_failed(io_.log);
    }
    if (slot.code && c.taken) {
        bmp_free_mono(&shown_);
        shown_ = frame;
    } else {
        bmp_free_mono(&frame);
    }
    Monochrome copy = shown_;
    FrameData data = bmp_new_frame_data(size);
    if (data == nullptr) return malloc_failed(io_.log);
    if (size > 0) std::memcpy(data.get(), shown_.data, size);
    copy.data = data.release();
    return append(&copy);
}

// A frame as a run without a budget writes it.
RESULT Drive::step_plain() {
    Monochrome frame{};
    const RESULT r = convert_frame(&frame, static_cast<std::uint64_t>(frames_) + 1);
    if (r != R_NOERR) return r;
    return append(&frame);
}

RESULT Drive::run(std::uint64_t budget, std::int32_t* frames) {
    *frames = 0;
    RESULT r = fit_.make_rewindable(io_.stream, io_.in, io_.name, io_.log);
    if (r != R_NOERR) return r;
    r = fit_.measure(io_.in, settings_, io_.log);
    if (r != R_NOERR) return r;
    if (!fit_.set_budget(budget, io_.log)) return R_OPTION_CONFLICT;
    const bool fitting = !fit_.fits_unbudgeted();
    if (fitting) {
        // The coded frames stand for stretches: the diffusion tuned for
        // pictures more than for small changes from one frame to the next.
        ConvertSettings settings = settings_;
        const DiffusionTuning tuning = fit_diffusion_tuning();
        if (fit_.tuned()) settings.tuning = &tuning;
        convert_.emplace(settings);
        ConvertSettings plain = settings_;
        plain.dither = DITHER_NONE;
        drop_.emplace(plain);
    } else {
        convert_.emplace(settings_);
    }
    // The fitter reads ahead of the frames it writes: its last slots may come
    // after the input's end.
    while (!io_.in->at_end() || (fitting && fit_.slots_left())) {
        r = fitting && fit_.slots_left() ? step_fit() : step_plain();
        if (r != R_NOERR) return r;
        *frames = ++frames_;
        if (io_.frame_done != nullptr) io_.frame_done(io_.context, frames_);
    }
    return R_NOERR;
}

}  // namespace

RESULT fit_run(const FitRunIo& io, const ConvertSettings& settings, std::uint64_t budget,
               Fitter* fit, MovieWriter* writer, std::int32_t* frames) {
    Drive drive(io, settings, fit, writer);
    return drive.run(budget, frames);
}
