// Command-line tests of how a named output is replaced: whole, at the end of
// a run that wrote something and lost nothing, or not at all. Runs that write
// nothing, fail to write (a full disk, a file-size limit) or are ended by a
// signal leave the old file byte for byte (or no file); no temporary file is
// ever left in the directory or in $TMPDIR. Symbolic links, permission bits,
// outputs that cannot be written, the names of descriptors, and
// reviruv-header's files, which are replaced the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bmpgen.h"
#include "fixtures.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using namespace fixtures;

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 &&
           std::strcmp(ci, "0") != 0;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// 640 x 480 frames of the seeded movie, as one BMP stream.
std::string big_frames(int count) {
    return testutil::to_string(bmpgen::make_stream(640, 480, count, 11));
}

class Replace : public fixtures::RunDir {
  protected:
    // reviruv through /bin/sh, which first runs `setup` (ulimit, umask, trap).
    RunResult run_after(const std::string& setup, const Args& args) const {
        Args all = {"-c", setup + "; exec \"$0\" \"$@\"", REVIRUV_EXE};
        all.insert(all.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir();
        return testutil::run_program("/bin/sh", all, options);
    }
};

// --- Runs that end ------------------------------------------------------------

TEST_F(Replace, OldFileSurvivesARunThatWritesNothing) {
    const std::string old = old_contents();
    put("empty", "");
    put("f01.png", testutil::from_hex("89 50 4E 47 0D 0A 1A 0A") + std::string(60, '\0'));
    put("clip.bmps", bmp(frame_a()) + bmp(frame_b()));
    struct Row {
        const char* name;
        Args args;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"no frames",
         {"-n", "-o", "keep.qrf", "empty"},
         0,
         without_compression("empty", "keep.qrf") + fixtures::kNoFramesWarning + total(0)},
        {"not a BMP",
         {"-n", "-o", "keep.qrf", "f01.png"},
         18,
         without_compression("f01.png", "keep.qrf") + "Error: not a bmp file:[?P]\n" +
             fixtures::kPngHint + "Error:18:Illegal bitmap file header\n" + total(0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(existed ? "over an old file" : "no file before");
            std::filesystem::remove(path("keep.qrf"));
            if (existed) put("keep.qrf", old);
            const RunResult r = run(row.args);
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(r.out, "");
            const Args left = existed ? Args{"clip.bmps", "empty", "f01.png", "keep.qrf"}
                                      : Args{"clip.bmps", "empty", "f01.png"};
            EXPECT_EQ(listing(), left);
            if (existed) {
                EXPECT_TRUE(content("keep.qrf") == old) << "the old file changed";
            }
        }
    }
}

// Output beyond a file-size limit (ulimit -f) fails as a full disk would,
// whether the signal of that limit (SIGXFSZ) was left to its default or
// ignored already: at the first frame without compression, where a
// 38,400-byte frame goes straight to the file, and at a flush of the buffer
// in a movie.
TEST_F(Replace, OldFileSurvivesAFailedWrite) {
    const std::string old = old_contents();
    put("big.bmps", big_frames(24));
    const std::string failed =
        "Error: cannot write output: keep.raw\nError:20:Error on writing bitmap file\n";
    for (const char* limit : {"ulimit -f 16", "ulimit -f 16; trap '' XFSZ"}) {
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(std::string(limit) +
                         (existed ? ", over an old file" : ", no file before"));
            const Args names = existed ? Args{"big.bmps", "keep.raw"} : Args{"big.bmps"};
            std::filesystem::remove(path("keep.raw"));
            if (existed) put("keep.raw", old);
            RunResult r = run_after(limit, {"-n", "-o", "keep.raw", "big.bmps"});
            EXPECT_EQ(r.status, 20);
            EXPECT_EQ(r.err, without_compression("big.bmps", "keep.raw") + failed + total(0));
            EXPECT_EQ(listing(), names);
            if (existed) {
                EXPECT_TRUE(content("keep.raw") == old) << "the old file changed";
            }

            r = run_after(limit, {"-o", "keep.raw", "big.bmps"});
            EXPECT_EQ(r.status, 20);
            EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
            EXPECT_EQ(listing(), names);
            if (existed) {
                EXPECT_TRUE(content("keep.raw") == old) << "the old file changed";
            }
        }
    }
}

TEST_F(Replace, OldFileIsReplacedByAGoodRunAndByOneThatStopsAtADamagedFrame) {
    const std::string old = old_contents();
    put("clip.bmps", bmp(frame_a()) + bmp(frame_b()));
    put("bad.bmps", bmp(frame_a()) + "GIF89a" + std::string(60, '\0'));
    struct Row {
        Args args;
        int status;
        std::string bytes;
    };
    const Row rows[] = {
        {{"-n", "-p", "-o", "keep", "clip.bmps"}, 0, "P4\n10 2\n" + kDataA + "P4\n9 3\n" + kDataB},
        {{"-n", "-o", "keep", "bad.bmps"}, 18, kDataA},  // the frame before the damage
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::join(row.args));
        for (const bool existed : {true, false}) {
            std::filesystem::remove(path("keep"));
            if (existed) put("keep", old);
            const RunResult r = run(row.args);
            EXPECT_EQ(r.status, row.status) << r.err;
            EXPECT_EQ(content("keep"), row.bytes);
            EXPECT_EQ(listing(), (Args{"bad.bmps", "clip.bmps", "keep"}));
        }
    }

    // A movie whose header is rewritten at the end: the same bytes as a fresh file.
    put("two.bmps", bmp(frame_b()) + bmp(frame_b()));
    ASSERT_EQ(run({"-o", "fresh.qrf", "two.bmps"}).status, 0);
    put("keep.qrf", old);
    const RunResult r = run({"-o", "keep.qrf", "two.bmps"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(content("keep.qrf"), content("fresh.qrf"));
}

// --- Runs ended by a signal ------------------------------------------------------

// reviruv with the test feeding its standard input through a pipe; its
// standard output goes to /dev/null, its standard error to `err_file`; its
// TMPDIR is `tmpdir` when that is given.
class FedChild {
  public:
    FedChild(const Args& args, const std::string& cwd, const std::string& err_file = "/dev/null",
             const std::string& tmpdir = "") {
        ::signal(SIGPIPE, SIG_IGN);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t sa;
        posix_spawnattr_init(&sa);
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        for (const int sig :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ})
            sigaddset(&defaults, sig);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&sa, &defaults);
        posix_spawnattr_setsigmask(&sa, &empty);
        posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> store = {REVIRUV_EXE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store;
        for (char** e = environ; *e != nullptr; ++e) {
            if (tmpdir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) env_store.push_back(*e);
        }
        if (!tmpdir.empty()) env_store.push_back("TMPDIR=" + tmpdir);
        std::vector<char*> envp;
        for (std::string& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, REVIRUV_EXE, &fa, &sa, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&sa);
        ::close(p[0]);
        in_ = p[1];
    }
    ~FedChild() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    FedChild(const FedChild&) = delete;
    FedChild& operator=(const FedChild&) = delete;

    bool started() const { return pid_ > 0 && in_ >= 0; }
    pid_t pid() const { return pid_; }
    // Writes all of `bytes` (the child reads them as they come).
    bool feed(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // Ends the input: the run finishes.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Waits for the end; the raw wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
};

// The size of the file in `dir` that process `pid` holds open for writing
// (its temporary file, with a name or without one); -1 while there is none.
long long temporary_size(pid_t pid, const std::string& where) {
    const std::string dir = std::filesystem::weakly_canonical(where).string();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string to = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (link_ec || to.rfind(dir + "/", 0) != 0) continue;
        const std::string name = to.substr(dir.size() + 1);
        if (name.rfind(".film.", 0) != 0 && name.rfind("#", 0) != 0) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        return static_cast<long long>(st.st_size);
    }
    return -1;
}

TEST_F(Replace, SignalsDuringARunFromAPipeLeaveTheOldFile) {
    const std::string old = old_contents();
    const std::string frames = big_frames(6);
    struct Mode {
        const char* name;
        Args args;
        bool bytes_seen;  // the frames reach the temporary file before the end
    } modes[] = {
        {"movie", {"-o", "film.qrf"}, false},
        {"raw frames", {"-n", "-b", "-o", "film.qrf"}, true},
    };
    for (const Mode& mode : modes) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
            for (const bool existed : {true, false}) {
                SCOPED_TRACE(std::string(mode.name) + ", signal " + std::to_string(sig) +
                             (existed ? ", over an old file" : ", no file before"));
                std::filesystem::remove(path("film.qrf"));
                if (existed) put("film.qrf", old);
                FedChild child(mode.args, dir());
                ASSERT_TRUE(child.started());
                // Six frames read, and the run waits for more.
                ASSERT_TRUE(child.feed(frames));
                ASSERT_TRUE(child.feed(frames.substr(0, 100)));
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (temporary_size(child.pid(), dir()) < (mode.bytes_seen ? 1 : 0) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_GE(temporary_size(child.pid(), dir()), mode.bytes_seen ? 1 : 0)
                    << "no run under way";
                child.signal(sig);
                const int status = child.wait();
                EXPECT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(WTERMSIG(status), sig);
                }
                EXPECT_EQ(listing(), existed ? Args{"film.qrf"} : Args{});
                if (existed) {
                    EXPECT_TRUE(content("film.qrf") == old) << "the old file changed";
                }
            }
        }
    }
}

// --- Links, permission bits, rights -----------------------------------------------

TEST_F(Replace, SymbolicLinkStaysAndItsTargetIsReplaced) {
    put("one.bmp", bmp(frame_a()));
    std::filesystem::create_directory(path("store"));
    put("store/film.raw", old_contents());
    ASSERT_EQ(::symlink("store/film.raw", path("link.raw").c_str()), 0);
    ASSERT_EQ(::symlink("nothing.raw", path("store/dangling.raw").c_str()), 0);
    const RunResult r = run({"-n", "-o", "link.raw", "one.bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, without_compression("one.bmp", "link.raw") + "1\r" + total(1));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.raw")));
    EXPECT_EQ(content("store/film.raw"), kDataA);
    // A link to nothing yet: its target is made, in the link's directory.
    EXPECT_EQ(run({"-n", "-o", "store/dangling.raw", "one.bmp"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(path("store/dangling.raw")));
    EXPECT_EQ(content("store/nothing.raw"), kDataA);
    EXPECT_EQ(listing(), (Args{"link.raw", "one.bmp", "store"}));
    EXPECT_EQ(listing("store"), (Args{"dangling.raw", "film.raw", "nothing.raw"}));
}

TEST_F(Replace, PermissionBitsOfTheOldFileOrOfANewOne) {
    put("one.bmp", bmp(frame_a()));
    for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0755}, mode_t{0604}}) {
        SCOPED_TRACE(mode);
        put("film.raw", "old");
        ASSERT_EQ(::chmod(path("film.raw").c_str(), mode), 0);
        const RunResult r = run_after("umask 077", {"-n", "-o", "film.raw", "one.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content("film.raw"), kDataA);
        EXPECT_EQ(mode_of(path("film.raw")), mode);
    }
    for (const char* mask : {"022", "027", "002"}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove(path("new.raw"));
        const RunResult r =
            run_after(std::string("umask ") + mask, {"-n", "-o", "new.raw", "one.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(path("new.raw")),
                  0666u & ~static_cast<mode_t>(std::stoi(mask, nullptr, 8)));
    }
}

// A read-only output and a directory without write permission refuse a user.
// Run as that user: directly when the tests are not root, else through setpriv
// as "nobody" (skipped when neither can be).
TEST_F(Replace, OutputsAUserMayNotWriteAreRefused) {
    const bool root = ::geteuid() == 0;
    if (root && !testutil::file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv for root";
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);  // nobody works here too
    put("one.bmp", bmp(frame_a()));
    const std::string old = old_contents();
    put("ro.raw", old);
    ASSERT_EQ(::chmod(path("ro.raw").c_str(), 0444), 0);
    std::filesystem::create_directory(path("locked"));
    put("locked/film.raw", old);
    ASSERT_EQ(::chmod(path("locked/film.raw").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);

    const auto run_as_user = [&](const Args& args) {
        RunOptions options;
        options.cwd = dir();
        if (!root) return testutil::run_reviruv(args, options);
        Args all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", REVIRUV_EXE};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_program("/usr/bin/setpriv", all, options);
    };
    for (const char* out : {"ro.raw", "locked/film.raw", "locked/new.raw"}) {
        SCOPED_TRACE(out);
        const RunResult r = run_as_user({"-n", "-o", out, "one.bmp"});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err,
                  std::string("cannot open output: ") + out + "\nreason: Permission denied\n");
    }
    EXPECT_TRUE(content("ro.raw") == old);
    EXPECT_TRUE(content("locked/film.raw") == old);
    EXPECT_EQ(listing("locked"), Args{"film.raw"});
    ASSERT_EQ(::chmod(path("locked").c_str(), 0755), 0);

    // Root may write a read-only file, as before; it stays read-only.
    if (root) {
        const RunResult r = run({"-n", "-o", "ro.raw", "one.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content("ro.raw"), kDataA);
        EXPECT_EQ(mode_of(path("ro.raw")), 0444u);
    }
}

// A FIFO and a device are written as they are: no temporary file, nothing renamed.
TEST_F(Replace, FifoAndDeviceAreWrittenAsTheyAre) {
    put("one.bmp", bmp(frame_a()));
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    std::string got;
    std::thread reader([&] { got = testutil::read_file(path("pipe")); });
    const RunResult r = run({"-n", "-o", "pipe", "one.bmp"});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, kDataA);
    EXPECT_TRUE(std::filesystem::is_fifo(path("pipe")));
    EXPECT_EQ(run({"-n", "-o", "/dev/null", "one.bmp"}).status, 0);
    EXPECT_EQ(listing(), (Args{"one.bmp", "pipe"}));
}

// The name turns into a directory during the run: the rename at the end fails.
TEST_F(Replace, FailedRenameIsAWriteFailure) {
    put("film.raw", old_contents());
    const testutil::TempDir elsewhere;
    const std::string err_file = elsewhere.file("err");
    FedChild child({"-n", "-o", "film.raw"}, dir(), err_file);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.feed(big_frames(2)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (temporary_size(child.pid(), dir()) < 38400 * 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(temporary_size(child.pid(), dir()), 38400 * 2);
    std::filesystem::remove(path("film.raw"));
    std::filesystem::create_directories(path("film.raw/inside"));
    child.close_input();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 20);
    EXPECT_EQ(testutil::read_file(err_file),
              without_compression("stdin", "film.raw") + "1\r2\r" +
                  "Error: cannot write output: film.raw\nreason: Is a directory\n" +
                  "Error:20:Error on writing bitmap file\n" + total(2));
    EXPECT_EQ(listing(), Args{"film.raw"});
    EXPECT_TRUE(std::filesystem::is_directory(path("film.raw/inside")));
}

// --- Lost at the end, signals at any moment, descriptors, reviruv-header -----------

// A small tmpfs of its own, unmounted at the end of the test. Mounting needs
// root: where it cannot be done the test is skipped, but not under CI.
class Tmpfs {
  public:
    explicit Tmpfs(const std::string& dir) : dir_(dir) {
        std::filesystem::create_directory(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~Tmpfs() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Fills what room is left with the file "fill".
    bool fill() const {
        const int fd = ::open((dir_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        // Nothing more fits, not even a single byte.
        const int probe = ::open((dir_ + "/fill").c_str(), O_WRONLY | O_APPEND);
        const bool none = probe >= 0 && ::write(probe, "x", 1) < 0;
        if (probe >= 0) ::close(probe);
        return full && none;
    }

  private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

#define REQUIRE_TMPFS(fs)                                                             \
    do {                                                                              \
        if (!(fs).mounted()) {                                                        \
            if (in_ci()) FAIL() << "cannot mount a tmpfs under CI: " << (fs).error(); \
            GTEST_SKIP() << "cannot mount a tmpfs (" << (fs).error() << ")";          \
        }                                                                             \
    } while (0)

// Where the closing report of a run's log begins.
std::size_t report_at(const std::string& err) {
    const std::size_t total = err.find("Total frames:");
    return total != std::string::npos ? total : err.find("file=");
}

// A run whose output cannot be written at the end (a full disk at the close,
// its bytes still in the buffer) says so and ends with status 20, after the
// very messages it gives on a disk with room, whatever else stopped it; only
// the closing error line changes. The old file stays byte for byte.
TEST_F(Replace, OutputLostAtTheEndIsStatus20AfterAnyOtherError) {
    const Tmpfs full(path("full"));
    REQUIRE_TMPFS(full);
    std::filesystem::create_directory(path("room"));
    const std::string old = "old movie\n";
    bmpgen::MovieGenerator big(64, 48, 5);
    std::string frames;
    for (int i = 0; i < 6; ++i) frames += bmp(big.next());
    put("good.bmps", frames);
    put("gif.bmps", frames + "GIF89a" + std::string(60, '\0'));
    put("sizes.bmps", frames + bmp(frame_a()));
    // A movie cut inside its fourth frame.
    ASSERT_EQ(run({"-o", "movie.qrf", "good.bmps"}).status, 0);
    const std::string movie = content("movie.qrf");
    put("cut.qrf", movie.substr(0, movie.size() - 200));
    struct Row {
        const char* name;
        Args args;
        int status;  // with room on the disk
    } rows[] = {
        {"a good run", {"-n", "good.bmps"}, 0},
        {"garbage after the frames", {"-n", "-p", "gif.bmps"}, 18},
        {"a frame of another size", {"sizes.bmps"}, 10},
        {"a cut movie", {"-d", "cut.qrf"}, 13},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Args args = row.args;
        args.back() = path(args.back());
        args.insert(args.end() - 1, {"-o", "film.out"});
        RunOptions options;
        options.cwd = path("room");
        const RunResult roomy = run(args, options);
        ASSERT_EQ(roomy.status, row.status) << roomy.err;
        ASSERT_FALSE(content("room/film.out").empty());

        put("full/film.out", old);
        ASSERT_TRUE(full.fill());
        options.cwd = path("full");
        const RunResult r = run(args, options);
        EXPECT_EQ(r.status, 20);
        // The closing error line becomes status 20's, after the line that says why.
        std::string expected = roomy.err;
        const std::string lost =
            "Error: cannot write output: film.out\nError:20:Error on writing bitmap file\n";
        if (row.status != 0) {
            const std::size_t at = expected.find("Error:" + std::to_string(row.status) + ":");
            ASSERT_NE(at, std::string::npos) << expected;
            expected.replace(at, expected.find('\n', at) + 1 - at, lost);
        } else {
            const std::size_t at = report_at(expected);
            ASSERT_NE(at, std::string::npos) << expected;
            expected.insert(at, lost);
        }
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(content("full/film.out"), old);
        EXPECT_EQ(listing("full"), (Args{"fill", "film.out"}));
        std::filesystem::remove(path("full/fill"));
    }

    // The standard output that refuses the bytes at the end: the same status.
    RunOptions options;
    options.stdout_file = "/dev/full";
    const RunResult r = run({"-n", "gif.bmps"}, options);
    EXPECT_EQ(r.status, 20);
    EXPECT_NE(r.err.find(kGifHint + "Error: cannot write output: stdout\nError:20:"),
              std::string::npos)
        << r.err;
}

// Each run gets a signal at a moment of its own (once its output is open,
// after a random part of its input and a random pause): the process ends by that
// signal, the old file is whole, and nothing is left beside it or in $TMPDIR
// (the budget run's copy of the piped input). The input is never ended, so
// that no run can reach its end and replace the file. SIGKILL too: the
// temporary file has no name until the end.
TEST_F(Replace, SignalAtAnyMomentLeavesNothing) {
    struct rlimit core_before {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_before), 0);
    const struct rlimit no_core = {0, core_before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);  // SIGQUIT dumps no core in the directory
    std::filesystem::create_directory(path("out"));
    std::filesystem::create_directory(path("tmp"));
    const std::string old = old_contents();
    bmpgen::MovieGenerator generator(160, 120, 9);
    std::string frames;
    for (int i = 0; i < 12; ++i) frames += bmp(generator.next());
    const Args modes[] = {
        {"-o", "film.qrf"},
        {"-n", "-b", "-o", "film.qrf"},
        {"--max-bytes=9000", "-o", "film.qrf"},
    };
    std::mt19937 rng(29);
    int runs = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Args& mode : modes) {
            for (const int sig :
                 {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGKILL}) {
                const bool existed = (runs++ % 2) == 0;
                const std::size_t fed =
                    std::uniform_int_distribution<std::size_t>(0, frames.size())(rng);
                const int pause_us = std::uniform_int_distribution<int>(0, 2000)(rng);
                SCOPED_TRACE(testutil::join(mode) + ", signal " + std::to_string(sig) + ", " +
                             std::to_string(fed) + " bytes, " + std::to_string(pause_us) + " us" +
                             (existed ? ", over an old file" : ", no file before"));
                std::filesystem::remove(path("out/film.qrf"));
                if (existed) put("out/film.qrf", old);
                FedChild child(mode, path("out"), "/dev/null", path("tmp"));
                ASSERT_TRUE(child.started());
                // From the moment the output is open.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (temporary_size(child.pid(), path("out")) < 0 &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                ASSERT_GE(temporary_size(child.pid(), path("out")), 0) << "no run under way";
                ASSERT_TRUE(child.feed(frames.substr(0, fed)));
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                child.signal(sig);
                const int status = child.wait();
                EXPECT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(WTERMSIG(status), sig);
                }
                EXPECT_EQ(listing("out"), existed ? Args{"film.qrf"} : Args{});
                if (existed) {
                    EXPECT_TRUE(content("out/film.qrf") == old) << "the old file changed";
                }
                EXPECT_EQ(listing("tmp"), Args{});
            }
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core_before), 0);
}

// -o /dev/stdout, /dev/fd/N, /proc/self/fd/N: a pipe behind the name gets the
// bytes as the standard output would, a regular file is replaced whole, a
// terminal is refused as the standard output is, a closed descriptor cannot
// be opened.
TEST_F(Replace, DescriptorNamesWriteWhatIsBehindThem) {
    put("one.bmp", bmp(frame_a()));
    struct Row {
        const char* name;
        std::string shell;  // how the shell sets the descriptors up; $0 is reviruv
        const char* out;    // -o
        bool to_file;       // the bytes land in "film.raw", else on the captured pipe
    } rows[] = {
        {"stdout, a pipe", "exec \"$0\" \"$@\"", "/dev/stdout", false},
        {"fd 3, a pipe", "exec \"$0\" \"$@\" 3>&1 >/dev/null", "/dev/fd/3", false},
        {"proc fd 3, a pipe", "exec \"$0\" \"$@\" 3>&1 >/dev/null", "/proc/self/fd/3", false},
        {"stdout, a file", "exec \"$0\" \"$@\" >film.raw", "/dev/stdout", true},
        {"fd 3, a file", "exec \"$0\" \"$@\" 3>film.raw", "/dev/fd/3", true},
        {"fd 3, a file opened for appending", "exec \"$0\" \"$@\" 3>>film.raw", "/dev/fd/3", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        put("film.raw", "old bytes");
        RunOptions options;
        options.cwd = dir();
        const RunResult r = testutil::run_program(
            "/bin/sh", {"-c", row.shell, REVIRUV_EXE, "-n", "-o", row.out, "one.bmp"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, without_compression("one.bmp", row.out) + "1\r" + total(1));
        EXPECT_EQ(r.out, row.to_file ? "" : kDataA);
        EXPECT_EQ(content("film.raw"), row.to_file ? kDataA : "old bytes");
        EXPECT_EQ(listing(), (Args{"film.raw", "one.bmp"}));
    }

    // A terminal behind the name, and a descriptor that is not open.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    RunOptions options;
    options.cwd = dir();
    RunResult r = testutil::run_program(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" 3>" + terminal, REVIRUV_EXE, "-n", "-o", "/dev/fd/3", "one.bmp"},
        options);
    ::close(master);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err,
              "Error: the output is a terminal; name a file with -o or redirect the output\n");
    r = run({"-n", "-o", "/dev/fd/9", "one.bmp"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "cannot open output: /dev/fd/9\nreason: Bad file descriptor\n");
    EXPECT_EQ(listing(), (Args{"film.raw", "one.bmp"}));
}

// A budget run that reads a pipe copies it into $TMPDIR; where no file can be
// made there, a warning names the directory and the reason, and /tmp serves.
TEST_F(Replace, BudgetRunCopiesItsPipeIntoTmpdirOrTmp) {
    bmpgen::MovieGenerator generator(64, 48, 4);
    std::string frames;
    for (int i = 0; i < 8; ++i) frames += bmp(generator.next());
    put("clip.bmps", frames);
    ASSERT_EQ(run({"--max-bytes=900", "-o", "from_file.qrf", "clip.bmps"}).status, 0);
    put("plain", "x");
    struct Row {
        std::string tmpdir;
        std::string warning;
    } rows[] = {
        {path(""), ""},
        {path("missing"), "Warning: cannot make a temporary file in " + path("missing") +
                              ": No such file or directory; /tmp is used\n"},
        {path("plain"), "Warning: cannot make a temporary file in " + path("plain") +
                            ": Not a directory; /tmp is used\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tmpdir);
        RunOptions options;
        options.cwd = dir();
        options.stdin_data = frames;
        const RunResult r = testutil::run_program(
            "/usr/bin/env",
            {"TMPDIR=" + row.tmpdir, REVIRUV_EXE, "--max-bytes=900", "-o", "piped.qrf"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1 + row.warning.size()),
                  with_compression("stdin", "piped.qrf") + row.warning);
        EXPECT_EQ(content("piped.qrf"), content("from_file.qrf"));
        EXPECT_EQ(listing(), (Args{"clip.bmps", "from_file.qrf", "piped.qrf", "plain"}));
    }
}

// reviruv-header replaces its file as reviruv does: on a full disk and beyond
// a file-size limit the old file stays byte for byte, nothing is left beside
// it, and the message gives the reason.
TEST_F(Replace, HeaderAndCardAreReplacedWholeOrNotAtAll) {
    bmpgen::MovieGenerator generator(64, 48, 6);
    std::string frames;
    for (int i = 0; i < 10; ++i) frames += bmp(generator.next());
    put("clip.bmps", frames);
    ASSERT_EQ(run({"-o", "film.qrf", "clip.bmps"}).status, 0);
    const std::string old = "old header\n";
    RunOptions options;
    options.cwd = dir();
    const Args kinds[] = {{}, {"--card"}};

    // A good run over an old file, and the bytes it writes.
    std::string made[2];
    for (int k = 0; k < 2; ++k) {
        Args args = kinds[k];
        args.insert(args.end(), {"-o", "made.h", "film.qrf"});
        put("made.h", old);
        const RunResult r = testutil::run_program(HEADER_EXE, args, options);
        ASSERT_EQ(r.status, 0) << r.err;
        made[k] = content("made.h");
        ASSERT_GT(made[k].size(), std::size_t{2048});
        EXPECT_EQ(listing(), (Args{"clip.bmps", "film.qrf", "made.h"}));
    }
    std::filesystem::remove(path("made.h"));

    // Beyond a file-size limit: 1 block of 512 bytes.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "header, ulimit -f" : "card, ulimit -f");
        put("film.h", old);
        Args args = {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", HEADER_EXE};
        args.insert(args.end(), kinds[k].begin(), kinds[k].end());
        args.insert(args.end(), {"-o", "film.h", "film.qrf"});
        const RunResult r = testutil::run_program("/bin/sh", args, options);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "reviruv-header: cannot write film.h\nreason: File too large\n");
        EXPECT_EQ(content("film.h"), old);
        EXPECT_EQ(listing(), (Args{"clip.bmps", "film.h", "film.qrf"}));
    }

    const Tmpfs full(path("full"));
    REQUIRE_TMPFS(full);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "header, full disk" : "card, full disk");
        put("full/film.h", old);
        ASSERT_TRUE(full.fill());
        Args args = kinds[k];
        args.insert(args.end(), {"-o", "full/film.h", "film.qrf"});
        RunResult r = testutil::run_program(HEADER_EXE, args, options);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err,
                  "reviruv-header: cannot write full/film.h\nreason: No space left on device\n");
        EXPECT_EQ(content("full/film.h"), old);
        EXPECT_EQ(listing("full"), (Args{"fill", "film.h"}));
        // With room again: the same bytes as anywhere else.
        std::filesystem::remove(path("full/fill"));
        r = testutil::run_program(HEADER_EXE, args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(content("full/film.h"), made[k]);
        EXPECT_EQ(listing("full"), Args{"film.h"});
    }
}

// A card image is no text for a terminal; the header is.
TEST_F(Replace, CardImageRefusesATerminal) {
    bmpgen::MovieGenerator generator(64, 48, 6);
    put("clip.bmps", bmp(generator.next()) + bmp(generator.next()));
    ASSERT_EQ(run({"-o", "film.qrf", "clip.bmps"}).status, 0);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    RunOptions options;
    options.cwd = dir();
    for (const char* target : {"", "-o /dev/stdout"}) {
        SCOPED_TRACE(target);
        const RunResult card = testutil::run_program(
            "/bin/sh",
            {"-c", std::string("exec \"$0\" --card ") + target + " film.qrf >" + terminal,
             HEADER_EXE},
            options);
        EXPECT_EQ(card.status, 6);
        EXPECT_EQ(card.err,
                  "reviruv-header: the output is a terminal; name a file with -o or redirect the "
                  "output\n");
    }
    std::atomic<bool> done{false};
    std::thread drain([master, &done] {
        char buf[4096];
        while (!done) {
            while (::read(master, buf, sizeof buf) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const RunResult text = testutil::run_program(
        "/bin/sh", {"-c", "exec \"$0\" film.qrf >" + terminal, HEADER_EXE}, options);
    done = true;
    drain.join();
    EXPECT_EQ(text.status, 0) << text.err;
    ::close(master);
    EXPECT_EQ(listing(), (Args{"clip.bmps", "film.qrf"}));
}

}  // namespace
