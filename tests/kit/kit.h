// Helpers shared by the tests and the fuzz targets: hex dumps, a message
// stream captured in memory, the progress counter's text, a scope guard for
// a process-wide handle, and whole files read and written through io::File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file/file.h"
#include "io/write.h"

using namespace reviruv;

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

// Bytes seen as characters and back, so that outputs compare with ==.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view chars_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string to_string(std::span<const std::uint8_t> b) {
    return std::string(chars_of(b));
}

// The bytes in hex, upper case, one space between bytes ("00 40 FF C0").
std::string hex(std::span<const std::uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
    return hex(bytes_of(bytes));
}
inline std::string hex(const std::uint8_t* p, std::size_t n) {
    return hex(std::span<const std::uint8_t>(p, n));
}

// Bytes from hex digits; white space and commas between bytes are allowed
// ("00 40 FF C0"). An odd digit or any other character aborts the program:
// that is a typo in the test itself.
std::string from_hex(std::string_view digits);
inline Bytes bytes_from_hex(std::string_view digits) {
    const std::string s = from_hex(digits);
    return Bytes(s.begin(), s.end());
}

// Where two byte strings first differ, in words ("equal" when they do not).
std::string first_difference(std::string_view a, std::string_view b);

// The progress counter of a run that completed `frames` frames: "1\r2\r...".
std::string progress(std::size_t frames);

// A message stream whose text can be read back: a stdio stream into memory.
// It stands in for the log and debug streams.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::FILE* get() const { return file_.get(); }
    // What was written since the capture began or was last cleared.
    std::string text();
    void clear();

  private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t mark_ = 0;
    io::File file_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Everything left in an open stream, from its start (rewound first).
std::string read_stream(std::FILE* stream);
// Creates or truncates `path` and writes `bytes`; false on any failure.
bool write_file(const std::string& path, std::string_view bytes);
inline bool write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    return write_file(path, chars_of(bytes));
}
// A new anonymous temporary file holding `bytes`, rewound (empty when none
// can be made).
io::File temp_with(std::span<const std::uint8_t> bytes);
inline io::File temp_with(std::string_view bytes) {
    return temp_with(bytes_of(bytes));
}

}  // namespace testkit
