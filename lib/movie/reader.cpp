#include "errcode/errcode.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"  // IWYU pragma: associated

namespace reviruv {

MovieReader::MovieReader(ByteReader& in, Log& log) : in_(in), log_(active(log)), debug_(nullptr) {}

MovieReader::MovieReader(ByteReader& in, Log& log, Log& debug)
    : in_(in), log_(active(log)), debug_(active(debug)) {}

MovieReader::MovieReader(ByteReader& in, std::FILE* log, std::FILE* debug)
    : in_(in),
      file_log_(log),
      file_debug_(debug),
      log_(active(file_log_)),
      debug_(active(file_debug_)) {}

MovieReader::~MovieReader() = default;

RESULT MovieReader::open() {
    opened_ = false;
    started_ = false;
    base_ = in_.position();
    std::uint8_t bytes[QRF_HEADER_SIZE];
    if (in_.read(bytes, QRF_HEADER_SIZE) != QRF_HEADER_SIZE) return R_READ_HEADER;
    header_ = qrf_header_unpack(bytes);
    if (!qrf_header_magic_ok(header_)) {
        say(log_, "header mismatch\n");
        return R_MISMATCH_HEADER;
    }
    opened_ = true;
    return R_NOERR;
}

RESULT MovieReader::start() {
    if (!opened_) {
        say(log_, "Error: no movie header read\n");
        return R_READ_HEADER;
    }
    const std::uint64_t size = qrf_frame_size(header_);  // at most 8192 * 65535: fits an int32
    // Zeroed, so that a damaged movie can never show what the heap held before.
    const MovieKind* kind = movie_kind_of_imagetype(header_.imagetype);
    Monochrome frame = bmp_new_mono(kind != nullptr ? kind->frame : BITMAP_PBM, header_.width,
                                    header_.height, static_cast<std::int32_t>(size));
    if (frame.data == nullptr) return malloc_failed(log_);
    frame_ = std::move(frame);
    started_ = true;
    return R_NOERR;
}

RESULT MovieReader::next() {
    if (!started_) {
        say(log_, "Error: no frame to decode into\n");
        return R_ERR_UNKNOWN;
    }
    frame_start_ = in_.position() - base_;
    const RESULT r = qrf_decode(in_, frame_.data.get(), static_cast<std::size_t>(frame_.size),
                                frames_ == 0 ? nullptr : frame_.data.get(), log_or_none(log_),
                                log_or_none(debug_));
    if (r == R_NOERR) ++frames_;
    return r;
}

}  // namespace reviruv
