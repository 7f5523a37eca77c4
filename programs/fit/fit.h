// The command line's side of a budget run (--max-bytes): its input read
// twice, its scratch in a temporary file, and its report line.
//
// The input is read again from where it began when it is a regular file; any
// other input (a pipe, a terminal) is first copied into a temporary file that
// has no name in the file system from the moment it is made, so that nothing
// is left behind, whatever ends the process. A stream that does not begin as
// a BMP file is not copied: the run refuses it at its first frame.
#pragma once

#include <cstdint>
#include <cstdio>

#include "file/file.h"
#include "reviruv/fit.h"
#include "reviruv/reader.h"

using namespace reviruv;

// A temporary file with no name from the moment it exists (where the system
// allows it): removed by the system when it is closed or the process ends.
// Made in $TMPDIR when it is set, else (and when no file can be made there,
// with a warning on `log`) in /tmp.
[[nodiscard]] io::File fit_temporary(std::FILE* log = nullptr);

// The BMP frames of the command line's input, readable twice.
class FitFileSource : public FitBmpSource {
  public:
    // `stream` is the input (nothing read yet), `in` reads it; `name` names it in messages.
    FitFileSource(io::File* stream, ByteReader* in, const char* name)
        : FitBmpSource(in), stream_(stream), name_(name) {}
    // Makes the input readable twice (see above). R_NOERR, R_OPEN_INPUT (a
    // read failed, with its message) or R_BMP_WRITE_LESS (the temporary
    // file, with its message).
    [[nodiscard]] RESULT prepare(std::FILE* log);
    [[nodiscard]] RESULT rewind(Log& log) override;
    using FitBmpSource::rewind;

  private:
    io::File* stream_;
    const char* name_;
    std::int64_t start_ = 0;   // where the input began in its file
    bool rewindable_ = false;  // false: the input was refused unread
};

// A scratch store in a temporary file (fit_temporary), made at the first
// append; its warning goes to `log`.
class FitFileStore : public FitStore {
  public:
    explicit FitFileStore(std::FILE* log = nullptr) : log_(log) {}
    [[nodiscard]] bool append(std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] bool read(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
    std::uint64_t size() const override { return size_; }

  private:
    std::FILE* log_;
    io::File file_;
    std::uint64_t size_ = 0;
};

// The report line of a budget run, from its figures (nothing before the
// budget was checked against the input).
void fit_report(const FitFigures& figures, std::FILE* log);
// The error line of a budget that the run could not meet (figures.refused;
// nothing for FIT_REFUSED_NONE).
void fit_refusal(const FitFigures& figures, std::FILE* log);
// The trace line of one step of a budget run.
void fit_step(const FitStep& step, std::FILE* debug);
