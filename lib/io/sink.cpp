#include "reviruv/sink.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io/write.h"

namespace reviruv {

bool StreamSink::write(std::span<const std::uint8_t> bytes) {
    return write_all(stream_, bytes);
}

bool StreamSink::write_frame(std::span<const std::uint8_t> bytes) {
    return reviruv::write_frame(stream_, bytes);
}

std::int64_t StreamSink::position() {
    return stream_ == nullptr ? -1 : static_cast<std::int64_t>(ftello(stream_));
}

Rewrite StreamSink::rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (stream_ == nullptr || std::fflush(stream_) != 0 || std::ferror(stream_) != 0)
        return Rewrite::kFailed;
    // An appending stream would put the bytes at the end, whatever the seek.
    const int flags = fcntl(fileno(stream_), F_GETFL);
    const bool appends = flags != -1 && (flags & O_APPEND) != 0;
    if (offset < 0 || appends || fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return Rewrite::kCannot;
    return write_all(stream_, bytes) ? Rewrite::kDone : Rewrite::kCannot;
}

MemorySink::~MemorySink() {
    std::free(data_);
}

bool MemorySink::reserve(std::size_t more) {
    if (capacity_ - size_ >= more) return true;
    const std::size_t want = std::max(size_ + more, capacity_ * 2);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, want));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = want;
    return true;
}

bool MemorySink::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (!reserve(bytes.size())) return false;
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

Rewrite MemorySink::rewrite(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > size_ ||
        size_ - static_cast<std::size_t>(offset) < bytes.size())
        return Rewrite::kCannot;
    if (!bytes.empty()) std::memcpy(data_ + offset, bytes.data(), bytes.size());
    return Rewrite::kDone;
}

}  // namespace reviruv
