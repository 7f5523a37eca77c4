#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "errcode/errcode.h"
#include "io/le.h"
#include "movie/ahead.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"  // IWYU pragma: associated

namespace reviruv {

MovieWriter::MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, Log& log)
    : sink_(sink),
      conversion_(conversion),
      fps_(fps),
      log_(active(log)),
      debug_(nullptr),
      start_(sink.position()) {}

MovieWriter::MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, Log& log,
                         Log& debug)
    : sink_(sink),
      conversion_(conversion),
      fps_(fps),
      log_(active(log)),
      debug_(active(debug)),
      start_(sink.position()) {}

MovieWriter::MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, std::FILE* log,
                         std::FILE* debug)
    : sink_(sink),
      conversion_(conversion),
      fps_(fps),
      file_log_(log),
      file_debug_(debug),
      log_(active(file_log_)),
      debug_(active(file_debug_)),
      start_(sink.position()) {}

void MovieWriter::set_log(Log& log) {
    log_ = active(log);
}

void MovieWriter::set_log(std::FILE* log) {
    file_log_ = FileLog(log);
    log_ = active(file_log_);
}

MovieWriter::~MovieWriter() = default;

RESULT MovieWriter::refusal(const Monochrome& frame) {
    if (frame.data == nullptr || frame.size < 0) {
        say(log_, "Error: no frame to write\n");
        return R_INVALID_IMAGETYPE;
    }
    const MovieKind* kind = movie_kind(conversion_);
    if (kind != nullptr && frame.type != kind->frame) {
        say(log_, "Error: a frame of type %d in a movie of type %d frames\n",
            static_cast<int>(frame.type), static_cast<int>(kind->frame));
        return R_INVALID_IMAGETYPE;
    }
    if (kind != nullptr && kind->frame == BITMAP_SEMI && frame.size != SEMI_FRAME_SIZE) {
        say(log_, "Error: frame size %d differs from the movie's %d\n", frame.size,
            SEMI_FRAME_SIZE);
        return R_MISMATCH_HEADER;
    }
    if (figures_.frames > 0 && frame.size != prev_.size) {
        say(log_, "Error: frame size %d differs from the movie's %d\n", frame.size, prev_.size);
        return R_MISMATCH_HEADER;
    }
    return R_NOERR;
}

RESULT MovieWriter::code(const Monochrome& frame, const CodedAhead* ahead) {
    figures_.width = frame.width;
    figures_.height = frame.height;
    figures_.frame_size = frame.size;
    say(debug_, "source bitmap size=%d\n", frame.size);
    if (figures_.frames == 0) {
        say(debug_, "writing header\n");
        const std::optional<QRFHeader> h = qrf_first_header(frame, conversion_, fps_);
        if (!h) {
            say(log_, "invlalid image type\n");
            return R_INVALID_IMAGETYPE;
        }
        if (!sink_.write(qrf_header_pack(*h))) return R_WRITE_HEADER;
    }
    Compressed c{R_NOERR, 0};
    if (ahead != nullptr) {
        c.written = ahead->codes.size();
        if (!sink_.write(ahead->codes)) c.result = R_BMP_WRITE_LESS;
    } else {
        c = qrf_compress(sink_, &frame, &prev_, &scratch_, log_or_none(log_), log_or_none(debug_));
    }
    if (c.result != R_NOERR) return c.result;
    figures_.white += frame.white;
    figures_.total += c.written;
    figures_.largest = std::max(figures_.largest, c.written);
    ++figures_.frames;
    return R_NOERR;
}

RESULT MovieWriter::append(Monochrome&& frame) {
    RESULT r = refusal(frame);
    if (r == R_NOERR) r = code(frame);
    if (r != R_NOERR) return r;
    prev_ = std::move(frame);  // the frame the next one is coded against
    return R_NOERR;
}

RESULT MovieWriter::append(const Monochrome& frame) {
    RESULT r = refusal(frame);
    if (r != R_NOERR) return r;
    // The copy the next frame is coded against: its room is had before the
    // frame is written (the frames after the first have the first's size).
    FrameData room;
    if (prev_.data == nullptr || prev_.size != frame.size) {
        room = bmp_new_frame_data(static_cast<std::size_t>(frame.size));
        if (room == nullptr) return malloc_failed(log_);
    }
    r = code(frame);
    if (r != R_NOERR) return r;
    if (room != nullptr) prev_.data = std::move(room);
    if (frame.size > 0)
        std::memcpy(prev_.data.get(), frame.data.get(), static_cast<std::size_t>(frame.size));
    prev_.type = frame.type;
    prev_.size = frame.size;
    prev_.width = frame.width;
    prev_.height = frame.height;
    prev_.white = frame.white;
    return R_NOERR;
}

RESULT MovieWriter::code_ahead(const Monochrome& frame, CodedAhead* out) {
    const std::size_t size =
        frame.data != nullptr && frame.size > 0 ? static_cast<std::size_t>(frame.size) : 0;
    try {
        out->codes.resize(static_cast<std::size_t>(qrf_compress_bound(size)));
    } catch (const std::bad_alloc&) {
        return malloc_failed(log_);
    }
    // Against the frame coded last, as code() codes it.
    const bool has_prev = bmp_is_valid(&prev_) && prev_.data != nullptr;
    const std::size_t prev_size =
        has_prev && prev_.size > 0 ? static_cast<std::size_t>(prev_.size) : 0;
    const std::size_t n =
        qrf_encode(std::span<const std::uint8_t>(frame.data.get(), size),
                   has_prev ? prev_.data.get() : nullptr, prev_size, out->codes.data(), nullptr);
    out->codes.resize(n);
    out->writer = this;
    out->after = figures_.frames;
    out->dots = frame.data.get();
    out->size = frame.size;
    return R_NOERR;
}

RESULT MovieWriter::append_ahead(Monochrome&& frame, const CodedAhead& ahead) {
    RESULT r = refusal(frame);
    if (r != R_NOERR) return r;
    if (ahead.writer != this || ahead.after != figures_.frames || ahead.dots != frame.data.get() ||
        ahead.size != frame.size) {
        say(log_, "Error: a frame's codes made for another frame or another movie\n");
        return R_INVALID_IMAGETYPE;
    }
    // With trace lines the frame is coded again: they tell its codes.
    r = code(frame, debug_ != nullptr ? nullptr : &ahead);
    if (r != R_NOERR) return r;
    prev_ = std::move(frame);
    return R_NOERR;
}

RESULT MovieWriter::finish() {
    if (figures_.frames == 0) return R_NOERR;
    std::uint8_t bytes[2];
    put_le16(bytes, qrf_framesize_field(figures_.largest));
    const std::int64_t at =
        start_ < 0 ? -1 : start_ + static_cast<std::int64_t>(QRF_FRAMESIZE_OFFSET);
    switch (sink_.rewrite(at, bytes)) {
        case Rewrite::kDone:
            return R_NOERR;
        case Rewrite::kCannot:
            say(log_, "Warning: modifying max frame size\n");
            return R_NOERR;
        case Rewrite::kFailed:
            break;
    }
    return R_BMP_WRITE_LESS;
}

}  // namespace reviruv
