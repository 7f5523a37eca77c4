// The command line's side of a budget run.
#include "fit/fit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file/say.h"

namespace {

constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

}  // namespace

io::File fit_temporary(std::FILE* log) {
    return io::File::scratch(log);
}

RESULT FitFileSource::prepare(std::FILE* log) {
    struct stat st {};
    const int fd = fileno(stream_->get());
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            start_ = at;
            rewindable_ = true;
            return R_NOERR;
        }
    }
    // Not a BMP file from its first bytes (or nothing at all): nothing is
    // copied, the first reading refuses it as a run without a budget would.
    const std::uint8_t* head = nullptr;
    if (in_->peek(2, &head) < 2 || head[0] != 'B' || head[1] != 'M') return R_NOERR;
    io::File spool = fit_temporary(log);
    if (!spool) {
        io::say(log, "Error: cannot make a temporary file for the input in /tmp\nreason: %s\n",
                std::strerror(errno));
        return R_BMP_WRITE_LESS;
    }
    std::vector<std::uint8_t> chunk(kCopyChunk);
    for (;;) {
        const std::size_t n = in_->read(chunk.data(), chunk.size());
        if (n > 0 && std::fwrite(chunk.data(), 1, n, spool.get()) != n) {
            io::say(log, "Error: cannot write the temporary copy of the input\n");
            return R_BMP_WRITE_LESS;
        }
        if (n < chunk.size()) break;
    }
    if (in_->failed()) {
        io::say(log, "Error: cannot read input: %s\n", name_);
        return R_OPEN_INPUT;
    }
    if (std::fflush(spool.get()) != 0 || std::ferror(spool.get()) != 0) {
        io::say(log, "Error: cannot write the temporary copy of the input\n");
        return R_BMP_WRITE_LESS;
    }
    *stream_ = std::move(spool);
    start_ = 0;
    rewindable_ = true;
    return rewind(log);
}

RESULT FitFileSource::rewind(Log& log) {
    if (!rewindable_) return R_NOERR;  // refused unread: there is nothing to read again
    std::FILE* file = stream_->get();
    if (lseek(fileno(file), start_, SEEK_SET) != start_) {
        log.print("Error: cannot read the input again\n");
        return R_OPEN_INPUT;
    }
    if (!in_->attach(file)) {
        log.print("Error: malloc\n");
        return R_ERROR_MALLOC;
    }
    return R_NOERR;
}

bool FitFileStore::append(std::span<const std::uint8_t> bytes) {
    if (!file_) file_ = fit_temporary(log_);
    if (!file_) return false;
    const int fd = fileno(file_.get());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    size_ += bytes.size();
    return true;
}

bool FitFileStore::read(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (offset > size_ || bytes.size() > size_ - offset) return false;
    if (bytes.empty()) return true;
    const int fd = fileno(file_.get());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void fit_report(const FitFigures& f, std::FILE* log) {
    if (!f.measured) return;
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    if (f.plain) {
        io::say(log, "max-bytes: %llu of %llu bytes: the movie without a budget fits\n",
                u(f.natural), u(f.budget));
        return;
    }
    const double used = f.budget > 0 ? 100.0 * static_cast<double>(f.bytes) / f.budget : 0.0;
    io::say(log,
            "max-bytes: %llu of %llu bytes (%.1f%%), %llu of %llu frames coded, each shown for its "
            "stretch (up to %llu)",
            u(f.bytes), u(f.budget), used, u(f.coded), u(f.frames), u(f.longest));
    if (f.in_part > 0) io::say(log, ", %llu of them in part for want of room", u(f.in_part));
    io::say(log, "; without a budget %llu, smallest %llu\n", u(f.natural), u(f.smallest));
}

void fit_refusal(const FitFigures& f, std::FILE* log) {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    switch (f.refused) {
        case FIT_REFUSED_SMALLEST:
            io::say(log,
                    "Error: max-bytes %llu is below the smallest movie of this input: %llu bytes "
                    "(its first frame, then every frame held)\n",
                    u(f.budget), u(f.smallest));
            break;
        case FIT_REFUSED_CHANGED:
            io::say(log,
                    "Error: the input changed between its two readings: its first frame no longer "
                    "fits max-bytes %llu\n",
                    u(f.budget));
            break;
        case FIT_REFUSED_NONE:
            break;
    }
}

void fit_step(const FitStep& step, std::FILE* debug) {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    if (step.kind == FitStep::LAID_OUT) {
        io::say(debug, "max-bytes: frames %llu on laid out in %zu stretches, %.0f of %.0f bytes\n",
                u(step.first), step.stretches, step.bytes, step.room);
    } else {
        io::say(debug, "max-bytes: frames %llu to %llu: %llu bytes (%.0f expected)%s\n",
                u(step.first), u(step.last), u(static_cast<std::uint64_t>(step.bytes)),
                step.expected, step.held ? ", held" : "");
    }
}
