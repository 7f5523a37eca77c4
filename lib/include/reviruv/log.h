// Where the library's messages go. Every call that can fail returns its
// code; what it has to say about the failure (and the warnings and trace
// lines) goes to a Log of the caller's: a stdio stream (FileLog), a string
// (StringLog), or any class of the caller's own. The library prints nothing
// anywhere else.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

class Log {
  public:
    // `keeps` false: a log that keeps nothing, for which the library formats
    // nothing (a FileLog of no stream is one).
    constexpr explicit Log(bool keeps = true) : keeps_(keeps) {}
    virtual ~Log() = default;
    // Takes the text of one message, or of a part of one (a message may come
    // in several pieces; each piece is whole text, lines end with '\n').
    virtual void write(std::string_view text) = 0;
    // False for a log that keeps nothing.
    bool enabled() const { return keeps_; }
    // Formats as printf does and writes the text; nothing when !enabled().
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  protected:
    Log(const Log&) = default;
    Log& operator=(const Log&) = default;

  private:
    bool keeps_;
};

// A stdio stream of the caller's (not owned, never closed here); a null
// stream keeps nothing.
class FileLog final : public Log {
  public:
    constexpr explicit FileLog(std::FILE* file = nullptr) : Log(file != nullptr), file_(file) {}
    void write(std::string_view text) override;
    std::FILE* file() const { return file_; }

  private:
    std::FILE* file_;
};

// The messages in memory, in the order they came (what cannot be kept for
// want of memory is dropped).
class StringLog final : public Log {
  public:
    void write(std::string_view text) override;
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    std::string text_;
};

}  // namespace REVIRUV_PUBLIC
