// The owner of a stdio stream, for the programs: the library itself never
// opens or closes a file. replace.h replaces a named output whole.
#pragma once

#include <cstdio>

namespace io {

// Owns one stdio stream and closes it once. close() reports whether
// everything written through the stream reached the file (flush, the
// stream's error indicator and fclose itself); the destructor closes a
// stream still open and drops that answer, so call close() where it matters.
class File {
  public:
    File() = default;
    explicit File(std::FILE* stream) : stream_(stream) {}
    ~File() { (void)close(); }
    File(File&& other) noexcept : stream_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // fopen(path, mode); an empty owner when the file cannot be opened.
    [[nodiscard]] static File open(const char* path, const char* mode);
    // A new anonymous temporary file (tmpfile); empty when none can be made.
    [[nodiscard]] static File temporary();
    // A new temporary file for reading and writing that has no name from the
    // moment it exists where the system allows it (O_TMPFILE on Linux; else
    // it is made and unlinked at once), in $TMPDIR, or in /tmp when TMPDIR is
    // not set or no file can be made there: then a warning on `log` (unless
    // null; once a process) names the directory and the reason. Empty when none can be made
    // in /tmp either; errno says why.
    [[nodiscard]] static File scratch(std::FILE* log);

    std::FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // Gives the stream up without closing it.
    std::FILE* release();
    // Flushes and closes the stream; true when nothing written was lost (an
    // empty owner: true). The owner is empty afterwards.
    [[nodiscard]] bool close();

  private:
    std::FILE* stream_ = nullptr;
};

}  // namespace io
