#include "file/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace io {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The longest temporary file name the signal handler can hold: PATH_MAX on Linux.
constexpr std::size_t kMaxTemp = 4096;
// Of the replaced file's name, this much goes into the temporary file's name,
// so that the dot and the six random letters fit the usual 255-byte limit.
constexpr std::size_t kMaxBase = 240;
// Names tried for the link of an unnamed temporary file before giving up.
constexpr int kLinkTries = 100;
// As many symbolic links as the system itself follows in one name.
constexpr int kMaxLinks = 40;

// The guarded temporary file. The handler reads only these, and only while
// `g_armed` is set; they change only while the signals are blocked.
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

// Holds the guarded signals back for its lifetime; one that arrives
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

// A stream that writes `fd` and owns it; an empty File, with `fd` closed, on failure.
File stream_on(int fd) {
    if (fd < 0) return File();
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return File(stream);
}

// A device, a FIFO or a name that can name no file: opened for writing as it is.
File open_as_is(const char* path) {
    return stream_on(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// A stream on a copy of descriptor `fd`, which stays open as it is.
File open_descriptor(int fd) {
    return stream_on(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// The digits of a descriptor number, and nothing else: N, or -1.
int descriptor_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return -1;
    int n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// "/proc/self/fd/N", the name through which the system links an open file.
std::string proc_name(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A new file without a name in `dir` (O_TMPFILE), that can be given one at
// the end; -1 where the system or the file system cannot make one.
int unnamed_file(const std::string& dir) {
#if defined(__linux__) && defined(O_TMPFILE)
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Without /proc the file could be linked by root alone: a name from the start instead.
    struct stat st {};
    if (::stat(proc_name(fd).c_str(), &st) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    (void)dir;
    return -1;
#endif
}

// Six letters for a temporary file's name, different at each call.
std::string random_letters() {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t state = 0;
    state +=
        0x9E3779B97F4A7C15ULL ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::string letters;
    for (int i = 0; i < 6; ++i) {
        letters += kLetters[z % (sizeof kLetters - 1)];
        z /= sizeof kLetters - 1;
    }
    return letters;
}

// Gives the unnamed file `fd` the name `*name`, its last six letters
// ("XXXXXX") replaced by ones that name no file yet. False on an error (errno).
bool link_unnamed(int fd, std::string* name) {
    for (int tries = 0; tries < kLinkTries; ++tries) {
        name->replace(name->size() - 6, 6, random_letters());
        if (::linkat(AT_FDCWD, proc_name(fd).c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) ==
            0)
            return true;
        if (errno == EEXIST) continue;
#if defined(__linux__) && defined(AT_EMPTY_PATH)
        const int saved = errno;
        if (::linkat(fd, "", AT_FDCWD, name->c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) continue;
        errno = saved;
#endif
        return false;
    }
    errno = EEXIST;
    return false;
}

// The temporary file's name for `target`: ".NAME.XXXXXX" beside it.
std::string temp_name_for(const std::string& target) {
    const std::string dir = directory_of(target);
    return dir + "." + target.substr(dir.size(), kMaxBase) + ".XXXXXX";
}

// Closes `fd`, keeping errno.
void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

int named_descriptor(const char* path) {
    const std::string_view name = path;
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.starts_with(prefix)) return descriptor_number(name.substr(prefix.size()));
    }
    return -1;
}

Replacement::Replacement(Replacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::exchange(other.target_, {})) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        temp_ = std::exchange(other.temp_, {});
        target_ = std::exchange(other.target_, {});
    }
    return *this;
}

File Replacement::open(const char* path, Naming naming) {
    discard();
    // A descriptor that is a pipe, a socket or a device has no name to replace: write it.
    const int descriptor = named_descriptor(path);
    if (descriptor >= 0) {
        struct stat st {};
        if (::fstat(descriptor, &st) != 0) return File();
        if (!S_ISREG(st.st_mode)) return open_descriptor(descriptor);
    }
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

    std::string temp = temp_name_for(target);
    if (temp.size() > kMaxTemp) {
        errno = ENAMETOOLONG;
        return File();
    }
    int fd = naming == Naming::unnamed_where_possible ? unnamed_file(directory_of(target)) : -1;
    if (fd >= 0) {
        temp.clear();  // named at the end, in commit()
    } else {
        if (g_armed != 0) {  // another output is being replaced already
            errno = EBUSY;
            return File();
        }
        const Blocked blocked;
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return File();
        arm(temp);
    }
    fd_ = fd;
    temp_ = std::move(temp);
    target_ = std::move(target);

    if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed for another owner: the new file is the user's own.
    }
    // The stream writes through a descriptor of its own; fd_ keeps the file until the end.
    File stream = ::fchmod(fd, mode) == 0 ? open_descriptor(fd) : File();
    if (!stream) {
        const int saved = errno;
        discard();
        errno = saved;
    }
    return stream;
}

bool Replacement::empty() const {
    if (!active()) return true;
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size == 0;
}

bool Replacement::commit() {
    if (!active()) return true;
    // On the disk before the old file goes, so that a crash leaves one of the two whole.
    bool ok = ::fsync(fd_) == 0 || errno == EINVAL || errno == ENOTSUP;
    const bool guarded = !temp_.empty();  // named from the start, and so guarded
    {
        const Blocked blocked;
        if (ok && temp_.empty()) {
            std::string name = temp_name_for(target_);
            ok = link_unnamed(fd_, &name);
            if (ok) temp_ = std::move(name);
        }
        if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) ok = false;
        if (!ok && !temp_.empty()) {
            const int saved = errno;
            ::unlink(temp_.c_str());
            errno = saved;
        }
        if (guarded) disarm();
    }
    close_keeping_errno(fd_);
    fd_ = -1;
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
        if (!temp_.empty()) ::unlink(temp_.c_str());
        ::close(fd_);
        errno = saved;
        if (!temp_.empty()) disarm();
    }
    fd_ = -1;
    temp_.clear();
    target_.clear();
}

}  // namespace io
