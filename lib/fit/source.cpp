// The frames and the scratch store of a budget run: BMP frames of a reader,
// frames kept in memory, and a store in memory.
#include <algorithm>
#include <cstring>
#include <new>

#include "bmp/bmp.h"
#include "errcode/errcode.h"
#include "reviruv/fit.h"

namespace reviruv {

namespace {

std::size_t pixel_bytes(PixelFormat format) {
    return format == PIXELS_RGBA ? 4 : format == PIXELS_GREY ? 1 : 3;
}

// n pixels of `format` into `bgr`.
void to_bgr(const std::uint8_t* px, std::size_t n, PixelFormat format, std::uint8_t* bgr) {
    if (format == PIXELS_BGR) {
        if (n > 0) std::memcpy(bgr, px, 3 * n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i, bgr += 3) {
        if (format == PIXELS_GREY) {
            bgr[0] = bgr[1] = bgr[2] = px[i];
        } else {
            bgr[0] = px[4 * i + 2];
            bgr[1] = px[4 * i + 1];
            bgr[2] = px[4 * i];
        }
    }
}

}  // namespace

RESULT FitSource::rewind(std::FILE* log) {
    FileLog to(log);
    return rewind(to);
}

RESULT FitSource::next(FitFrame* frame, std::FILE* log) {
    FileLog to(log);
    return next(frame, to);
}

RESULT FitBmpSource::next(FitFrame* frame, Log& log_to) {
    Log* const log = active(log_to);
    BmpFrame bmp;
    const RESULT r = bmp.begin(*in_, log);
    refused_ = bmp.refused();
    if (r != R_NOERR) return r;
    const std::uint64_t own_width = bmp.width();
    const std::uint64_t own_rows = bmp.rows();
    // Only the top-left part the run uses is kept: what the header claims
    // beyond it costs nothing, and a frame the input ends inside holds 0s there.
    const std::uint64_t width = std::min<std::uint64_t>(own_width, most_columns_);
    const std::uint64_t rows = std::min<std::uint64_t>(own_rows, most_rows_);
    frame->part = width != own_width || rows != own_rows;
    frame->width = static_cast<std::size_t>(own_width);
    frame->height = static_cast<std::size_t>(own_rows);
    frame->rows = PixelRows{};
    if (width * rows > kMostPixels || own_width * own_rows > most_pixels_) {
        frame->part = true;
        // Its dimensions only: the run tells whether it needs its pixels.
        bmp.finish(&frame->info);
        return R_NOERR;
    }
    const auto pixels = static_cast<std::size_t>(width * rows);
    try {
        bgr_.resize(3 * pixels);
    } catch (const std::bad_alloc&) {
        bmp.finish(&frame->info);
        return malloc_failed(log);
    }
    const bool top_down = bmp.top_down();
    // A frame without columns has rows of no bytes: none to walk, however
    // many its header claims (the converter skips them too).
    // Pixels the input does not reach read as 0.
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
    // The stored rows of the part kept: the first ones of a top-down frame, else the last ones.
    const std::uint64_t from = top_down ? 0 : own_rows - rows;
    std::uint64_t s = from;
    for (; width != 0 && s < from + rows && bmp.more(); ++s) {
        const std::uint64_t y = top_down ? s : own_rows - 1 - s;
        std::uint8_t* row = bgr_.data() + y * row_bytes;
        std::size_t filled = 0;  // bytes of the row read
        const RowRead got = bmp.row(s, static_cast<std::size_t>(width),
                                    [&](const std::uint8_t* px, std::size_t n, std::size_t done) {
                                        if (n > 0) std::memcpy(row + 3 * done, px, 3 * n);
                                        filled = std::max(filled, 3 * (done + n));
                                        return std::uint64_t{0};
                                    });
        if (got.no_memory) {
            bmp.finish(&frame->info);
            return malloc_failed(log);
        }
        std::fill(row + filled, row + row_bytes, std::uint8_t{0});
    }
    // The rows after the last one read: at the bottom of a top-down frame, else at the top.
    const auto read = static_cast<std::size_t>(s - from);
    const std::size_t rest = static_cast<std::size_t>(rows) - read;
    std::uint8_t* unread = bgr_.data() + (top_down ? read * row_bytes : 0);
    std::fill(unread, unread + rest * row_bytes, std::uint8_t{0});
    bmp.finish(&frame->info);
    frame->rows.format = PIXELS_BGR;
    frame->rows.data = bgr_.data();
    frame->rows.width = static_cast<std::size_t>(width);
    frame->rows.height = static_cast<std::size_t>(rows);
    frame->rows.stride = 0;
    return R_NOERR;
}

bool FitMemorySource::add(const PixelRows& rows) {
    try {
        Kept kept;
        kept.width = rows.width;
        kept.height = rows.height;
        kept.bgr.resize(3 * rows.width * rows.height);
        const std::size_t stride =
            rows.stride != 0 ? rows.stride : pixel_bytes(rows.format) * rows.width;
        for (std::size_t y = 0; y < rows.height; ++y)
            to_bgr(rows.data + y * stride, rows.width, rows.format,
                   kept.bgr.data() + 3 * y * rows.width);
        frames_.push_back(std::move(kept));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

RESULT FitMemorySource::next(FitFrame* frame, Log&) {
    if (at_ >= frames_.size()) return R_END_OF_INPUT;
    const Kept& kept = frames_[at_++];
    frame->rows.format = PIXELS_BGR;
    frame->rows.data = kept.bgr.data();
    frame->rows.width = kept.width;
    frame->rows.height = kept.height;
    frame->rows.stride = 0;
    frame->info = BmpReadInfo{};
    return R_NOERR;
}

bool FitMemoryStore::append(std::span<const std::uint8_t> bytes) {
    try {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool FitMemoryStore::read(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) return false;
    if (!bytes.empty()) std::memcpy(bytes.data(), bytes_.data() + offset, bytes.size());
    return true;
}

RESULT FitBmpSource::rewind(Log& log) {
    say(active(log), "Error: cannot read the input again\n");
    return R_OPEN_INPUT;
}

}  // namespace reviruv
