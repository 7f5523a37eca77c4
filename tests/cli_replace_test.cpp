// Command-line tests of how a named output is replaced: whole, at the end of
// a run that wrote something and lost nothing, or not at all. Runs that write
// nothing, fail to write or are ended by a signal leave the old file byte for
// byte (or no file); no temporary file is ever left in the directory.
// Symbolic links, permission bits, and outputs that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bmpgen.h"
#include "fixtures.h"
#include "test_util.h"

using namespace reviruv;

namespace {

using namespace fixtures;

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

// Output beyond a file-size limit (ulimit -f, with SIGXFSZ ignored) fails as
// a full disk would: at the first frame without compression, where a 38,400-byte
// frame goes straight to the file, and at a flush of the buffer in a movie.
TEST_F(Replace, OldFileSurvivesAFailedWrite) {
    const std::string old = old_contents();
    put("big.bmps", big_frames(24));
    const std::string failed =
        "Error: cannot write output: keep.raw\nError:20:Error on writing bitmap file\n";
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "over an old file" : "no file before");
        const Args names = existed ? Args{"big.bmps", "keep.raw"} : Args{"big.bmps"};
        std::filesystem::remove(path("keep.raw"));
        if (existed) put("keep.raw", old);
        RunResult r = run_after("ulimit -f 16; trap '' XFSZ", {"-n", "-o", "keep.raw", "big.bmps"});
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.err, without_compression("big.bmps", "keep.raw") + failed + total(0));
        EXPECT_EQ(listing(), names);
        if (existed) {
            EXPECT_TRUE(content("keep.raw") == old) << "the old file changed";
        }

        r = run_after("ulimit -f 16; trap '' XFSZ", {"-o", "keep.raw", "big.bmps"});
        EXPECT_EQ(r.status, 20);
        EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
        EXPECT_EQ(listing(), names);
        if (existed) {
            EXPECT_TRUE(content("keep.raw") == old) << "the old file changed";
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
// standard output goes to /dev/null, its standard error to `err_file`.
class FedChild {
  public:
    FedChild(const Args& args, const std::string& cwd, const std::string& err_file = "/dev/null") {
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
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&sa, &defaults);
        posix_spawnattr_setsigmask(&sa, &empty);
        posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> store = {REVIRUV_EXE};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, REVIRUV_EXE, &fa, &sa, argv.data(), environ) != 0) pid_ = -1;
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

// The size of the temporary file for "film.*" in `dir`; -1 while there is none.
long long temporary_size(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".film.", 0) == 0) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(entry.path(), ec);
            return ec ? 0 : static_cast<long long>(size);
        }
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
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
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
                while (temporary_size(dir()) < (mode.bytes_seen ? 1 : 0) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_GE(temporary_size(dir()), mode.bytes_seen ? 1 : 0) << "no run under way";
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
    while (temporary_size(dir()) < 38400 * 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(temporary_size(dir()), 38400 * 2);
    std::filesystem::remove(path("film.raw"));
    std::filesystem::create_directories(path("film.raw/inside"));
    child.close_input();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 20);
    EXPECT_EQ(testutil::read_file(err_file),
              without_compression("stdin", "film.raw") + "1\r2\r" +
                  "Error: cannot write output: film.raw\nError:20:Error on writing bitmap file\n" +
                  total(2));
    EXPECT_EQ(listing(), Args{"film.raw"});
    EXPECT_TRUE(std::filesystem::is_directory(path("film.raw/inside")));
}

}  // namespace
