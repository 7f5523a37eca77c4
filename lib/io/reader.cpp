#include "reviruv/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace reviruv {

void ByteReader::attach(std::span<const std::uint8_t> bytes) {
    buffer_.reset();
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
    buffer_size = std::max(buffer_size, kLookAhead);
    if (buffer_ == nullptr || capacity_ != buffer_size) {
        buffer_.reset();  // the old buffer goes before the new one is asked for
        buffer_.reset(new (std::nothrow) std::uint8_t[buffer_size]);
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
    begin_ = cur_ = end_ = buffer_.get();
    file_done_ = file == nullptr;
    return true;
}

std::size_t ByteReader::fill(std::uint8_t* dst, std::size_t want, std::size_t need) {
    const int fd = fileno(file_);
    if (fd < 0) {
        // A stream without a descriptor (one in memory): the library reads it.
        const std::size_t got = std::fread(dst, 1, want, file_);
        if (got < want) {
            // fread comes back short only at the end of the file or on an error.
            file_done_ = true;
            if (std::ferror(file_)) failed_ = true;
        }
        return got;
    }
    // Straight from the descriptor: a file comes in blocks as large as asked
    // for, a pipe gives what it holds as soon as it holds `need` bytes, so a
    // frame is handed on when it arrives, not when a buffer's worth has.
    std::size_t got = 0;
    while (got < need) {
        const ssize_t n = ::read(fd, dst + got, want - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            file_done_ = true;
            if (n < 0) failed_ = true;
            break;
        }
    }
    return got;
}

std::size_t ByteReader::refill(std::size_t need) {
    const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (file_ == nullptr || file_done_ || avail >= capacity_ || avail >= need) return avail;
    base_ += static_cast<std::uint64_t>(cur_ - begin_);
    if (avail > 0 && cur_ != buffer_.get()) std::memmove(buffer_.get(), cur_, avail);
    begin_ = cur_ = buffer_.get();
    end_ = buffer_.get() + avail;
    need = std::min(need, capacity_);
    end_ += fill(buffer_.get() + avail, capacity_ - avail, need - avail);
    return static_cast<std::size_t>(end_ - cur_);
}

int ByteReader::next_slow() {
    if (refill(1) > 0) return *cur_++;
    at_end_ = true;
    return -1;
}

std::size_t ByteReader::peek(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill(n);
    *data = cur_;
    return std::min(avail, n);
}

std::size_t ByteReader::window(std::size_t n, const std::uint8_t** data) {
    std::size_t avail = static_cast<std::size_t>(end_ - cur_);
    if (avail < n) avail = refill(n);
    *data = cur_;
    return avail;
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
            begin_ = cur_ = end_ = buffer_.get();
            const std::size_t got = fill(dst + done, want, want);
            base_ += got;
            done += got;
            continue;
        }
        if (refill(want) == 0) break;
    }
    if (done < n) at_end_ = true;
    return done;
}

std::uint64_t ByteReader::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t avail = static_cast<std::size_t>(end_ - cur_);
        if (avail == 0) {
            if (refill(static_cast<std::size_t>(std::min<std::uint64_t>(n - done, capacity_))) == 0)
                break;
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n - done));
        cur_ += k;
        done += k;
    }
    if (done < n) at_end_ = true;
    return done;
}

}  // namespace reviruv
