#include "bmp/bmp.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// ByteReader

ByteReader::~ByteReader() { std::free(buffer_); }

void ByteReader::attach(std::span<const std::uint8_t> bytes) {
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    file_ = nullptr;
    begin_ = bytes.data();
    cur_ = begin_;
    end_ = begin_ + bytes.size();
    base_ = 0;
    at_end_ = false;
    failed_ = false;
    file_done_ = true;  // nothing beyond the span
}

bool ByteReader::attach(std::FILE* file, std::size_t buffer_size) {
    if (buffer_size == 0) buffer_size = 1;
    if (buffer_ == nullptr || capacity_ != buffer_size) {
        std::free(buffer_);
        buffer_ = static_cast<std::uint8_t*>(std::malloc(buffer_size));
        capacity_ = buffer_ == nullptr ? 0 : buffer_size;
    }
    base_ = 0;
    at_end_ = false;
    failed_ = false;
    if (buffer_ == nullptr) {
        // Left as an empty memory reader: every request meets the end.
        file_ = nullptr;
        begin_ = cur_ = end_ = nullptr;
        file_done_ = true;
        return false;
    }
    file_ = file;
    begin_ = cur_ = end_ = buffer_;
    file_done_ = file == nullptr;
    return true;
}

std::size_t ByteReader::refill() {
    const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (file_ == nullptr || file_done_ || avail >= capacity_) return avail;
    base_ += static_cast<std::uint64_t>(cur_ - begin_);
    if (avail > 0 && cur_ != buffer_) std::memmove(buffer_, cur_, avail);
    begin_ = cur_ = buffer_;
    const std::size_t want = capacity_ - avail;
    const std::size_t got = std::fread(buffer_ + avail, 1, want, file_);
    end_ = buffer_ + avail + got;
    if (got < want) {
        // fread comes back short only at the end of the file or on an error.
        file_done_ = true;
        if (std::ferror(file_)) failed_ = true;
    }
    return avail + got;
}

int ByteReader::next_slow() {
    if (refill() > 0) return *cur_++;
    at_end_ = true;
    return -1;
}

std::size_t ByteReader::peek(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill();
    *data = cur_;
    return std::min(avail, n);
}

std::size_t ByteReader::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail > 0) {
            const std::size_t k = std::min(avail, n - done);
            std::memcpy(dst + done, cur_, k);
            cur_ += k;
            done += k;
            continue;
        }
        if (file_ == nullptr || file_done_) break;
        const std::size_t want = n - done;
        if (want >= capacity_) {
            // A request of a buffer or more goes straight into the caller's memory.
            base_ += static_cast<std::uint64_t>(cur_ - begin_);
            begin_ = cur_ = end_ = buffer_;
            const std::size_t got = std::fread(dst + done, 1, want, file_);
            base_ += got;
            done += got;
            if (got < want) {
                file_done_ = true;
                if (std::ferror(file_)) failed_ = true;
            }
            continue;
        }
        if (refill() == 0) break;
    }
    if (done < n) at_end_ = true;
    return done;
}

std::uint64_t ByteReader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail == 0) {
            if (refill() == 0) break;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n - done));
        cur_ += k;
        done += k;
    }
    if (done < n) at_end_ = true;
    return done;
}

// ---------------------------------------------------------------------------
// Semi-graphic dot table.

namespace {

// The dot in column x of dot row `row` (0 top, 2 bottom) of a cell row.
constexpr SemiPos semi_pos(int row, int x) {
    return SemiPos{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(5 - 2 * row - x % 2)};
}

}  // namespace

#define REVIRUV_SEMI_8(r, x)                                                                   \
    semi_pos(r, x), semi_pos(r, x + 1), semi_pos(r, x + 2), semi_pos(r, x + 3),                \
        semi_pos(r, x + 4), semi_pos(r, x + 5), semi_pos(r, x + 6), semi_pos(r, x + 7)
#define REVIRUV_SEMI_ROW(r)                                                                    \
    {REVIRUV_SEMI_8(r, 0),  REVIRUV_SEMI_8(r, 8),  REVIRUV_SEMI_8(r, 16), REVIRUV_SEMI_8(r, 24), \
     REVIRUV_SEMI_8(r, 32), REVIRUV_SEMI_8(r, 40), REVIRUV_SEMI_8(r, 48), REVIRUV_SEMI_8(r, 56)}
constinit const SemiPos semi_map[3][SEMI_WIDTH] = {REVIRUV_SEMI_ROW(0), REVIRUV_SEMI_ROW(1),
                                                   REVIRUV_SEMI_ROW(2)};
#undef REVIRUV_SEMI_ROW
#undef REVIRUV_SEMI_8
// STUB-REST
RESULT bmp_bmp2pbm(ByteReader&, std::FILE*, Monochrome*, int) { return R_ERR_UNKNOWN; }
RESULT bmp_bmp2semi(ByteReader&, std::FILE*, Monochrome*, int) { return R_ERR_UNKNOWN; }
void bmp_free_bmp(Bitmap* bitmap) { if (bitmap != nullptr) std::free(bitmap->data); }
void bmp_free_mono(Monochrome* mono) { if (mono != nullptr) std::free(mono->data); }
RESULT bmp_write_pbm(std::FILE*, const Monochrome*) { return R_ERR_UNKNOWN; }
RESULT bmp_write_raw(std::FILE*, const Monochrome*) { return R_ERR_UNKNOWN; }
int bmp_is_valid(const Monochrome* mono) { return mono != nullptr && mono->type != BITMAP_INVALID; }
