// Unit tests of the output replacement: where the temporary file is made and
// with which permission bits, named or not, what commit and discard leave
// behind, links, descriptor names, signals, and the errors that keep the old
// file.
#include "file/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

using namespace reviruv;

namespace {

using testutil::read_file;
using testutil::write_file;

// The names in `dir`, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool write_text(io::File& f, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
}

// Sets the umask for its lifetime.
class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

class Replace : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string path(const std::string& name) const { return dir_.file(name); }
    testutil::TempDir dir_;
};

TEST_F(Replace, ExistingFileIsReplacedOnlyByCommit) {
    for (const io::Naming naming : {io::Naming::named, io::Naming::unnamed_where_possible}) {
        const bool named = naming == io::Naming::named;
        SCOPED_TRACE(named ? "named from the start" : "unnamed until the commit");
        const std::string target = path("film.qrf");
        ASSERT_TRUE(write_file(target, "old movie"));
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

        io::Replacement r;
        io::File f = r.open(target.c_str(), naming);
        ASSERT_TRUE(f) << std::strerror(errno);
        ASSERT_TRUE(r.active());
        EXPECT_EQ(r.target_path(), target);
        if (named) {
            // Beside the target, hidden, named after it.
            const std::string temp = r.temp_path();
            EXPECT_EQ(temp.rfind(dir_.path() + "/.film.qrf.", 0), 0u) << temp;
            EXPECT_EQ(mode_of(temp), 0640u);
        } else {
            // Linux file systems such as ext4, xfs, btrfs and tmpfs make unnamed files.
            EXPECT_TRUE(r.unnamed());
            EXPECT_EQ(r.temp_path(), "");
            EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"film.qrf"});
        }
        EXPECT_TRUE(r.empty());

        ASSERT_TRUE(write_text(f, "new movie, longer"));
        ASSERT_TRUE(f.close());
        EXPECT_FALSE(r.empty());
        EXPECT_EQ(read_file(target), "old movie");  // nothing seen before the commit

        ASSERT_TRUE(r.commit());
        EXPECT_FALSE(r.active());
        EXPECT_EQ(read_file(target), "new movie, longer");
        EXPECT_EQ(mode_of(target), 0640u);
        EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"film.qrf"});
    }
}

// The set-user-ID, set-group-ID and sticky bits stay with the old file.
TEST_F(Replace, SpecialBitsAreNotCarried) {
    for (const io::Naming naming : {io::Naming::named, io::Naming::unnamed_where_possible}) {
        for (const mode_t mode : {mode_t{04755}, mode_t{02750}, mode_t{01644}, mode_t{07777}}) {
            SCOPED_TRACE(mode);
            const std::string target = path("tool");
            ASSERT_TRUE(write_file(target, "old"));
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            io::Replacement r;
            io::File f = r.open(target.c_str(), naming);
            ASSERT_TRUE(f);
            ASSERT_TRUE(write_text(f, "new"));
            ASSERT_TRUE(f.close());
            ASSERT_TRUE(r.commit());
            EXPECT_EQ(mode_of(target), mode & 0777);
        }
    }
}

TEST_F(Replace, DiscardKeepsTheOldFileOrNone) {
    const std::string old = path("old.qrf");
    ASSERT_TRUE(write_file(old, "old movie"));
    for (const std::string& target : {old, path("new.qrf")}) {
        SCOPED_TRACE(target);
        {
            io::Replacement r;
            io::File f = r.open(target.c_str());
            ASSERT_TRUE(f);
            ASSERT_TRUE(write_text(f, "half a movie"));
            ASSERT_TRUE(f.close());
            r.discard();
            EXPECT_FALSE(r.active());
        }
        {
            io::Replacement r;  // the destructor discards too
            io::File f = r.open(target.c_str());
            ASSERT_TRUE(f);
            ASSERT_TRUE(write_text(f, "half a movie"));
        }
        EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"old.qrf"});
        EXPECT_EQ(read_file(old), "old movie");
    }
}

TEST_F(Replace, NewFileGetsTheModeOfANewFile) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const std::string target = path("new" + std::to_string(mask));
        const Umask umask(mask);
        io::Replacement r;
        io::File f = r.open(target.c_str());
        ASSERT_TRUE(f);
        ASSERT_TRUE(write_text(f, "x"));
        ASSERT_TRUE(f.close());
        ASSERT_TRUE(r.commit());
        EXPECT_EQ(mode_of(target), 0666u & ~mask);
    }
}

TEST_F(Replace, SymbolicLinksAreFollowedAndKept) {
    std::filesystem::create_directory(path("sub"));
    ASSERT_TRUE(write_file(path("sub/real.qrf"), "old"));
    struct Case {
        const char* link;       // in the test directory
        std::string points_to;  // the link's text
        const char* target;     // the file replaced
    } cases[] = {
        {"abs", path("sub/real.qrf"), "sub/real.qrf"},
        {"rel", "sub/real.qrf", "sub/real.qrf"},
        {"sub/near", "real.qrf", "sub/real.qrf"},      // relative to the link's own directory
        {"chain", "rel", "sub/real.qrf"},              // a link to a link
        {"dangling", "sub/made.qrf", "sub/made.qrf"},  // the target is created
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(::symlink(c.points_to.c_str(), path(c.link).c_str()), 0);
        io::Replacement r;
        io::File f = r.open(path(c.link).c_str(), io::Naming::named);
        ASSERT_TRUE(f);
        // The temporary file lies beside the target, not beside the link.
        EXPECT_EQ(r.temp_path().rfind(path("sub/."), 0), 0u) << r.temp_path();
        ASSERT_TRUE(write_text(f, std::string("through ") + c.link));
        ASSERT_TRUE(f.close());
        ASSERT_TRUE(r.commit());
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(path(c.link), ec));
        EXPECT_EQ(read_file(path(c.target)), std::string("through ") + c.link);
    }
    EXPECT_EQ(listing(path("sub")), (std::vector<std::string>{"made.qrf", "near", "real.qrf"}));
}

TEST_F(Replace, HardLinkKeepsTheOldBytes) {
    ASSERT_TRUE(write_file(path("a.qrf"), "old"));
    ASSERT_EQ(::link(path("a.qrf").c_str(), path("b.qrf").c_str()), 0);
    io::Replacement r;
    io::File f = r.open(path("a.qrf").c_str());
    ASSERT_TRUE(f);
    ASSERT_TRUE(write_text(f, "new"));
    ASSERT_TRUE(f.close());
    ASSERT_TRUE(r.commit());
    EXPECT_EQ(read_file(path("a.qrf")), "new");
    EXPECT_EQ(read_file(path("b.qrf")), "old");
}

TEST_F(Replace, DevicesAreWrittenAsTheyAre) {
    io::Replacement r;
    io::File f = r.open("/dev/null");
    ASSERT_TRUE(f);
    EXPECT_FALSE(r.active());
    EXPECT_TRUE(write_text(f, "gone"));
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(r.commit());  // nothing to do
}

TEST_F(Replace, OpenErrorsSayWhy) {
    ASSERT_TRUE(write_file(path("file"), "x"));
    ASSERT_EQ(::symlink("loop2", path("loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", path("loop2").c_str()), 0);
    struct Case {
        std::string name;
        int error;
    } cases[] = {
        {path("nodir/film.qrf"), ENOENT}, {path("file/film.qrf"), ENOTDIR},
        {path("loop1"), ELOOP},           {dir_.path(), EISDIR},
        {path("nodir/"), EISDIR},  // names a directory, as open(2) says
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::Replacement r;
        errno = 0;
        const io::File f = r.open(c.name.c_str());
        EXPECT_FALSE(f);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_FALSE(r.active());
    }
    EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{"file", "loop1", "loop2"}));
}

// Without the right to write, as a user: a read-only file, a directory where no
// temporary file can be made. Root has every right, so these run as a user only.
TEST_F(Replace, NoRightToWriteKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anything";
    ASSERT_TRUE(write_file(path("ro.qrf"), "old"));
    ASSERT_EQ(::chmod(path("ro.qrf").c_str(), 0444), 0);
    std::filesystem::create_directory(path("locked"));
    ASSERT_TRUE(write_file(path("locked/film.qrf"), "old"));
    ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
    for (const std::string& name : {path("ro.qrf"), path("locked/film.qrf"), path("locked/new")}) {
        SCOPED_TRACE(name);
        io::Replacement r;
        errno = 0;
        EXPECT_FALSE(r.open(name.c_str()));
        EXPECT_EQ(errno, EACCES);
    }
    ASSERT_EQ(::chmod(path("locked").c_str(), 0755), 0);
    EXPECT_EQ(listing(path("locked")), std::vector<std::string>{"film.qrf"});
    EXPECT_EQ(read_file(path("ro.qrf")), "old");
}

TEST_F(Replace, FailedRenameRemovesTheTemporaryFile) {
    for (const io::Naming naming : {io::Naming::named, io::Naming::unnamed_where_possible}) {
        SCOPED_TRACE(naming == io::Naming::named ? "named" : "unnamed");
        ASSERT_TRUE(write_file(path("film.qrf"), "old"));
        io::Replacement r;
        io::File f = r.open(path("film.qrf").c_str(), naming);
        ASSERT_TRUE(f);
        ASSERT_TRUE(write_text(f, "new"));
        ASSERT_TRUE(f.close());
        // The name became a directory that is not empty: no rename can go over it.
        ASSERT_EQ(::unlink(path("film.qrf").c_str()), 0);
        std::filesystem::create_directories(path("film.qrf/inside"));
        errno = 0;
        EXPECT_FALSE(r.commit());
        EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY) << std::strerror(errno);
        EXPECT_FALSE(r.active());
        EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"film.qrf"});
        EXPECT_TRUE(std::filesystem::is_directory(path("film.qrf/inside")));
        std::filesystem::remove_all(path("film.qrf"));
    }
}

// A child process that replaces "film.qrf" and is ended by `sig` while it
// writes: the temporary file is gone, the old file is whole, and the child
// ended by that very signal.
TEST_F(Replace, SignalsRemoveTheTemporaryFileAndEndTheProcess) {
    const struct rlimit no_core = {0, 0};
    for (const io::Naming naming : {io::Naming::named, io::Naming::unnamed_where_possible}) {
        for (const int sig :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGKILL}) {
            // No process can clean up after SIGKILL: only a file without a name goes with it.
            if (sig == SIGKILL && naming == io::Naming::named) continue;
            SCOPED_TRACE(std::string(naming == io::Naming::named ? "named" : "unnamed") +
                         ", signal " + std::to_string(sig));
            ASSERT_TRUE(write_file(path("film.qrf"), "old movie"));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT dumps no core here
                io::Replacement r;
                io::File f = r.open(path("film.qrf").c_str(), naming);
                if (!f || !write_text(f, "half a movie") || std::fflush(f.get()) != 0) _exit(90);
                if (naming == io::Naming::named && r.temp_path().empty()) _exit(91);
                ::raise(sig);
                _exit(92);  // not reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), sig);
            }
            EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"film.qrf"});
            EXPECT_EQ(read_file(path("film.qrf")), "old movie");
        }
    }
}

// /dev/stdout, /dev/fd/N and the like: a pipe behind them is written as it is,
// a regular file is replaced.
TEST_F(Replace, DescriptorNames) {
    const struct Name {
        const char* path;
        int fd;
    } names[] = {
        {"/dev/stdout", 1},   {"/dev/stderr", 2},     {"/dev/fd/0", 0},
        {"/dev/fd/17", 17},   {"/proc/self/fd/3", 3}, {"/dev/fd/", -1},
        {"/dev/fd/3x", -1},   {"/dev/fd/-1", -1},     {"/dev/stdin", -1},
        {"/proc/1/fd/3", -1}, {"dev/stdout", -1},     {"/dev/fd/12345678901", -1},
    };
    for (const Name& n : names) EXPECT_EQ(io::named_descriptor(n.path), n.fd) << n.path;

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    for (const std::string& name :
         {"/dev/fd/" + std::to_string(p[1]), "/proc/self/fd/" + std::to_string(p[1])}) {
        SCOPED_TRACE(name);
        io::Replacement r;
        io::File f = r.open(name.c_str());
        ASSERT_TRUE(f) << std::strerror(errno);
        EXPECT_FALSE(r.active());
        ASSERT_TRUE(write_text(f, "through"));
        ASSERT_TRUE(f.close());
        ASSERT_TRUE(r.commit());
        char got[8] = {};
        EXPECT_EQ(::read(p[0], got, 7), 7);
        EXPECT_STREQ(got, "through");
    }
    // The descriptor itself stays open: only its copy was closed.
    EXPECT_EQ(::write(p[1], "x", 1), 1);
    ::close(p[0]);
    ::close(p[1]);

    const int fd = ::open(path("film.qrf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    {
        io::Replacement r;
        io::File f = r.open(("/dev/fd/" + std::to_string(fd)).c_str());
        ASSERT_TRUE(f);
        EXPECT_TRUE(r.active());
        EXPECT_EQ(r.target_path(), path("film.qrf"));
        ASSERT_TRUE(write_text(f, "new"));
        ASSERT_TRUE(f.close());
        ASSERT_TRUE(r.commit());
    }
    ::close(fd);
    EXPECT_EQ(read_file(path("film.qrf")), "new");
    EXPECT_EQ(listing(dir_.path()), std::vector<std::string>{"film.qrf"});

    io::Replacement r;
    errno = 0;
    EXPECT_FALSE(r.open("/dev/fd/987654"));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Replace, OneGuardedFileAtATime) {
    io::Replacement first;
    io::File a = first.open(path("a").c_str(), io::Naming::named);
    ASSERT_TRUE(a);
    io::Replacement second;
    errno = 0;
    EXPECT_FALSE(second.open(path("b").c_str(), io::Naming::named));
    EXPECT_EQ(errno, EBUSY);
    // A file without a name needs no guard; its commit leaves the guarded one guarded.
    {
        io::Replacement unnamed;
        io::File c = unnamed.open(path("c").c_str());
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_text(c, "c"));
        ASSERT_TRUE(c.close());
        ASSERT_TRUE(unnamed.commit());
        EXPECT_FALSE(second.open(path("b").c_str(), io::Naming::named));
    }
    // A move hands the guarded file on; the next one may begin once it is done.
    io::Replacement moved = std::move(first);
    EXPECT_FALSE(first.active());
    EXPECT_TRUE(moved.active());
    ASSERT_TRUE(a.close());
    moved.discard();
    io::File b = second.open(path("b").c_str(), io::Naming::named);
    EXPECT_TRUE(b);
}

}  // namespace
