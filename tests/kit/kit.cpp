#include "kit/kit.h"

#include <cstdlib>

using namespace reviruv;

namespace testkit {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string from_hex(std::string_view digits) {
    std::string out;
    int high = -1;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == ',' || c == '\n' || c == '\t') {
            if (high >= 0) std::abort();
            continue;
        } else {
            std::abort();
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) std::abort();
    return out;
}

std::string first_difference(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "equal";
    std::string out = "first difference at offset " + std::to_string(i) + ": ";
    out += i < a.size() ? hex(a.substr(i, 1)) : std::string("end");
    out += " vs ";
    out += i < b.size() ? hex(b.substr(i, 1)) : std::string("end");
    out += " (sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
    return out;
}

std::string progress(std::size_t frames) {
    std::string out;
    for (std::size_t i = 1; i <= frames; ++i) out += std::to_string(i) + "\r";
    return out;
}

Capture::Capture() : file_(open_memstream(&buf_, &len_)) {}

Capture::~Capture() {
    (void)file_.close();  // the buffer is the stream's until it is closed
    std::free(buf_);
}

std::string Capture::text() {
    if (!file_ || std::fflush(file_.get()) != 0 || buf_ == nullptr) return std::string();
    return std::string(buf_ + mark_, len_ - mark_);
}

void Capture::clear() {
    if (file_ && std::fflush(file_.get()) == 0) mark_ = len_;
}

std::string read_stream(std::FILE* stream) {
    std::string out;
    if (stream == nullptr) return out;
    std::rewind(stream);
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) out.append(chunk, n);
    return out;
}

std::string read_file(const std::string& path) {
    const io::File f = io::File::open(path.c_str(), "rb");
    return read_stream(f.get());
}

bool write_file(const std::string& path, std::string_view bytes) {
    io::File f = io::File::open(path.c_str(), "wb");
    if (!f) return false;
    const bool wrote = write_all(f.get(), bytes_of(bytes));
    return f.close() && wrote;
}

io::File temp_with(std::span<const std::uint8_t> bytes) {
    io::File f = io::File::temporary();
    if (!f) return f;
    if (!write_all(f.get(), bytes) || std::fflush(f.get()) != 0) return io::File();
    std::rewind(f.get());
    return f;
}

}  // namespace testkit
