#include "errcode/errcode.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"  // IWYU pragma: associated

namespace reviruv {

MovieReader::~MovieReader() {
    bmp_free_mono(&frame_);
}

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
    FrameData data = bmp_new_frame_data(static_cast<std::size_t>(size));
    if (data == nullptr) return malloc_failed(log_);
    bmp_free_mono(&frame_);
    const MovieKind* kind = movie_kind_of_imagetype(header_.imagetype);
    frame_.type = kind != nullptr ? kind->frame : BITMAP_PBM;
    frame_.data = data.release();
    frame_.width = header_.width;
    frame_.height = header_.height;
    frame_.size = static_cast<std::int32_t>(size);
    started_ = true;
    return R_NOERR;
}

RESULT MovieReader::next() {
    if (!started_) {
        say(log_, "Error: no frame to decode into\n");
        return R_ERR_UNKNOWN;
    }
    frame_start_ = in_.position() - base_;
    const RESULT r = qrf_decode(in_, frame_.data, static_cast<std::size_t>(frame_.size),
                                frames_ == 0 ? nullptr : frame_.data, log_, debug_);
    if (r == R_NOERR) ++frames_;
    return r;
}

}  // namespace reviruv
