// Helpers for the command-line tests: run the built reviruv (or any program)
// as a child process with chosen arguments and standard input, capture its
// standard output and standard error separately, and keep each test's files in
// a temporary directory of its own. The helpers that the fuzz targets share
// come from kit/kit.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/kit.h"

extern char** environ;

namespace testutil {

// The shared helpers (hex dumps, log capture, progress lines, files) are
// reachable as testutil:: too.
using namespace testkit;

// ---------------------------------------------------------------------------
// Files.

// True when something (file, directory, device) exists at `path`.
inline bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// A temporary directory for one test: created by the constructor under
// $TMPDIR (or /tmp), removed with everything in it by the destructor.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/reviruv-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's absolute path; empty when it could not be created.
    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// ---------------------------------------------------------------------------
// Running a program.

// How the child is started. Relative paths are taken from the test's own
// working directory, not from `cwd`.
struct RunOptions {
    std::string stdin_file;                 // standard input from this file; empty: /dev/null
    std::optional<std::string> stdin_data;  // or: these bytes through a pipe (wins over stdin_file)
    std::string stdout_file;                // standard output into this file (not truncated,
                                            // created when missing) instead of being captured
    std::string cwd;                        // working directory of the child; empty: inherited
    std::string argv0;                      // argv[0]; empty: the program's path
    int timeout_seconds = 60;               // then the child is killed and timed_out set
};

struct RunResult {
    int status = -1;          // exit status 0 to 255; -1 when it did not exit normally
    int signal = 0;           // the signal that ended it, 0 when it exited
    bool timed_out = false;   // killed after RunOptions::timeout_seconds
    std::string out;          // everything it wrote on standard output (unless redirected)
    std::string err;          // everything it wrote on standard error
    std::string spawn_error;  // set when the child could not be started
};

namespace detail {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

inline void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace detail

// Runs `program` with `args` (argv[1] on) and waits for it. Never throws; a
// failure to start is reported in spawn_error.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
    RunResult result;
    // A child that exits before taking all of its input must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out_pipe, err_pipe, in_pipe}) {
            detail::close_fd(p[0]);
            detail::close_fd(p[1]);
        }
    };
    const bool capture_out = options.stdout_file.empty();
    if ((capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (options.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
        result.spawn_error = std::string("pipe: ") + std::strerror(errno);
        close_all();
        return result;
    }

    detail::FileActions fa;
    const std::string in_path = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
    if (options.stdin_data) {
        posix_spawn_file_actions_adddup2(&fa.actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    if (capture_out) {
        posix_spawn_file_actions_adddup2(&fa.actions, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 1, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa.actions, err_pipe[1], 2);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd.c_str());

    detail::SpawnAttr sa;
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_store;
    argv_store.push_back(options.argv0.empty() ? program : options.argv0);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment as it is, minus what would change option parsing.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "POSIXLY_CORRECT=", 16) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    detail::close_fd(out_pipe[1]);
    detail::close_fd(err_pipe[1]);
    detail::close_fd(in_pipe[0]);
    if (rc != 0) {
        result.spawn_error = "posix_spawn " + program + ": " + std::strerror(rc);
        close_all();
        return result;
    }

    // Feed the input and drain both outputs together, so that no pipe fills up.
    std::string_view pending =
        options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    if (in_pipe[1] >= 0) {
        ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
        if (pending.empty()) detail::close_fd(in_pipe[1]);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    char buf[65536];
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int out_at = -1, err_at = -1, in_at = -1;
        if (out_pipe[0] >= 0) fds[out_at = n++] = {out_pipe[0], POLLIN, 0};
        if (err_pipe[0] >= 0) fds[err_at = n++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) fds[in_at = n++] = {in_pipe[1], POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        auto drain = [&](int at, int& fd, std::string& into) {
            if (at < 0 || (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                detail::close_fd(fd);
            }
        };
        drain(out_at, out_pipe[0], result.out);
        drain(err_at, err_pipe[0], result.err);
        if (in_at >= 0 && fds[in_at].revents != 0) {
            const ssize_t put = ::write(in_pipe[1], pending.data(), pending.size());
            if (put > 0) {
                pending.remove_prefix(static_cast<std::size_t>(put));
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                pending = {};  // the child closed its end
            }
            if (pending.empty()) detail::close_fd(in_pipe[1]);
        }
    }
    close_all();

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

#ifdef REVIRUV_EXE
// Runs the built reviruv.
inline RunResult run_reviruv(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(REVIRUV_EXE, args, options);
}
#endif

// The arguments as one line, each in brackets, for failure messages.
inline std::string join(const std::vector<std::string>& args) {
    std::string out = "args:";
    for (const std::string& a : args) out += " [" + a + "]";
    return out;
}

// The arguments and the outcome of a run, for failure messages.
inline std::string describe(const std::vector<std::string>& args, const RunResult& r) {
    std::string out = join(args) + "\nexit status " + std::to_string(r.status);
    if (r.signal != 0) out += ", killed by signal " + std::to_string(r.signal);
    if (r.timed_out) out += ", timed out";
    if (!r.spawn_error.empty()) out += ", " + r.spawn_error;
    out += "\nstdout: " + std::to_string(r.out.size()) + " bytes\nstderr:\n" + r.err;
    return out;
}

// Runs `program` with `args` under the peak-memory helper program `peak`
// (tests/peak.cpp) and returns the run's peak resident set in KiB, -1 when it
// could not be measured; the run's exit status in *status (-1 then too).
inline long peak_kib(const std::string& peak, const std::string& program,
                     const std::vector<std::string>& args, int* status) {
    *status = -1;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = run_program(peak, all);
    long kib = -1;
    if (r.status != 0 || std::sscanf(r.out.c_str(), "%d %ld", status, &kib) != 2) return -1;
    return kib;
}

}  // namespace testutil
