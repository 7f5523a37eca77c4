#include "file/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace io {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The longest temporary file name the signal handler can hold: PATH_MAX on Linux.
constexpr std::size_t kMaxTemp = 4096;
// Of the replaced file's name, this much goes into the temporary file's name,
// so that the dot and the six random letters fit the usual 255-byte limit.
constexpr std::size_t kMaxBase = 240;
// As many symbolic links as the system itself follows in one name.
constexpr int kMaxLinks = 40;

// The guarded temporary file. The handler reads only these, and only while
// `g_armed` is set; they change only while the three signals are blocked.
char g_temp[kMaxTemp + 1];
volatile std::sig_atomic_t g_armed = 0;
struct sigaction g_before[kSignalCount];
bool g_installed[kSignalCount] = {};

// Removes the temporary file, puts the signal's earlier action back and
// raises the signal again: with the default action the process ends by it.
void on_signal(int sig) {
    const int saved = errno;
    if (g_armed != 0) ::unlink(g_temp);
    g_armed = 0;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig && g_installed[i]) {
            ::sigaction(sig, &g_before[i], nullptr);
            g_installed[i] = false;
        }
    }
    ::raise(sig);  // SA_NODEFER: delivered at once
    errno = saved;
}

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; one that arrives
// meanwhile is delivered when it ends. errno is kept.
class Blocked {
  public:
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kSignals) sigaddset(&set, sig);
        const int saved = errno;
        ::sigprocmask(SIG_BLOCK, &set, &old_);
        errno = saved;
    }
    ~Blocked() {
        const int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

  private:
    sigset_t old_;
};

// With the signals blocked: guards `temp` until disarm().
void arm(const std::string& temp) {
    std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
    g_armed = 1;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) continue;
        struct sigaction before {};
        if (::sigaction(kSignals[i], nullptr, &before) != 0) continue;
        const bool ignored = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
        if (ignored) continue;  // as under nohup: the run goes on, and so does the file
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        if (::sigaction(kSignals[i], &action, nullptr) != 0) continue;
        g_before[i] = before;
        g_installed[i] = true;
    }
}

// With the signals blocked: no temporary file is guarded, the earlier actions are back.
void disarm() {
    g_armed = 0;
    g_temp[0] = '\0';
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (!g_installed[i]) continue;
        ::sigaction(kSignals[i], &g_before[i], nullptr);
        g_installed[i] = false;
    }
}

// The directory part of `path` with its slash ("" for a bare name).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows the symbolic links of `path` to the name that is no link: *target,
// with its lstat in *st when it exists (*exists). False on an error (errno):
// a loop of links, a directory that cannot be searched, a part that is no
// directory. A missing name, or a missing directory in it, is no error here.
bool resolve(const char* path, std::string* target, struct stat* st, bool* exists) {
    std::string at = path;
    for (int hops = 0;; ++hops) {
        if (::lstat(at.c_str(), st) != 0) {
            if (errno != ENOENT) return false;
            *exists = false;
            *target = std::move(at);
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            *target = std::move(at);
            return true;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char link[kMaxTemp];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) == sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string to(link, static_cast<std::size_t>(n));
        at = to.front() == '/' ? to : directory_of(at) + to;
    }
}

// A device, a FIFO or a name that can name no file: opened for writing as it is.
File open_as_is(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return File();
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return File(stream);
}

}  // namespace

Replacement::Replacement(Replacement&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::exchange(other.target_, {})) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        discard();
        temp_ = std::exchange(other.temp_, {});
        target_ = std::exchange(other.target_, {});
    }
    return *this;
}

File Replacement::open(const char* path) {
    discard();
    std::string target;
    struct stat st {};
    bool exists = false;
    if (!resolve(path, &target, &st, &exists)) return File();
    if ((exists && !S_ISREG(st.st_mode)) || target.empty() || target.back() == '/')
        return open_as_is(path);

    mode_t mode;
    if (exists) {
        // The old file must be writable, as if it were written in place.
        const int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) return File();
        ::close(probe);
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    const std::string dir = directory_of(target);
    std::string temp = dir + "." + target.substr(dir.size(), kMaxBase) + ".XXXXXX";
    if (temp.size() > kMaxTemp) {
        errno = ENAMETOOLONG;
        return File();
    }
    if (g_armed != 0) {  // another output is being replaced already
        errno = EBUSY;
        return File();
    }
    int fd;
    {
        const Blocked blocked;
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return File();
        arm(temp);
    }
    temp_ = std::move(temp);
    target_ = std::move(target);

    if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed for another owner: the new file is the user's own.
    }
    std::FILE* stream = ::fchmod(fd, mode) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        discard();
        errno = saved;
    }
    return File(stream);
}

bool Replacement::empty() const {
    if (!active()) return true;
    struct stat st {};
    return ::stat(temp_.c_str(), &st) == 0 && st.st_size == 0;
}

bool Replacement::commit() {
    if (!active()) return true;
    // On the disk before the old file goes, so that a crash leaves one of the two whole.
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ok = false;
    if (fd >= 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    {
        const Blocked blocked;
        if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
        if (!ok) {
            const int saved = errno;
            ::unlink(temp_.c_str());
            errno = saved;
        }
        disarm();
    }
    if (ok) {
        // The rename itself, on the disk too; a directory that cannot be synced changes nothing.
        const std::string dir = directory_of(target_);
        const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)::fsync(dfd);
            ::close(dfd);
        }
    }
    temp_.clear();
    target_.clear();
    return ok;
}

void Replacement::discard() {
    if (!active()) return;
    {
        const Blocked blocked;
        const int saved = errno;
        ::unlink(temp_.c_str());
        errno = saved;
        disarm();
    }
    temp_.clear();
    target_.clear();
}

}  // namespace io
