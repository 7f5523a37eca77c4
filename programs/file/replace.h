// A named output that is replaced whole, or not at all.
//
// The output a run names is written into a new temporary file in the same
// directory as the file it replaces, and only at the end of the run put in
// that file's place: a run that writes nothing, fails to write, or is stopped
// by a signal leaves the old file as it was (or no file, when there was none).
// On Linux, where the file system allows it, the temporary file has no name
// until the end (O_TMPFILE): then it is flushed, linked as ".NAME.XXXXXX" and
// renamed over the file it replaces, and the directory is flushed, so that a
// process killed at any moment but that last link and rename leaves nothing
// behind. Elsewhere the temporary file is ".NAME.XXXXXX" from the start.
//
// Symbolic links are followed first, so that the link stays and its target is
// replaced. The temporary file gets the read, write and execute bits of the
// file it replaces (and its owner, where the system allows it), or those of a
// new file (0666 less the umask); the set-user-ID, set-group-ID and sticky
// bits are not carried over. A hard link to the old file is not kept: the
// name becomes a new file, and the other names keep the old one.
//
// Devices and FIFOs are written as they are, without a temporary file, and
// so are the names of a descriptor (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N) that is no regular file: the descriptor itself is written.
//
// While a named temporary file exists, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2 and SIGALRM remove it and then end the process by the same
// signal with its earlier action (the default one, unless the process had a
// handler of its own; a signal that was ignored stays ignored). One named
// temporary file at a time is guarded so. The link and the rename at the end
// run with these signals held back: one that comes meanwhile ends the process
// after the rename.
#pragma once

#include <string>

#include "file/file.h"

namespace io {

// How the temporary file of a replacement is made.
enum class Naming {
    unnamed_where_possible,  // O_TMPFILE where the system and the file system allow it
    named,                   // ".NAME.XXXXXX" from the start
};

// The descriptor that `path` names: 1 for /dev/stdout, 2 for /dev/stderr, N
// for /dev/fd/N and /proc/self/fd/N; -1 for any other name.
[[nodiscard]] int named_descriptor(const char* path);

class Replacement {
  public:
    Replacement() = default;
    ~Replacement() { discard(); }
    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Opens the output `path` for writing. A regular file, or a name that does
    // not exist yet (after following symbolic links), gets a new temporary
    // file that the returned stream writes to, held by *this until commit()
    // or discard(). A descriptor's name (see named_descriptor) that is no
    // regular file gets a stream on a copy of that descriptor. Anything else
    // (a device, a FIFO) is opened for writing as it is. In these two cases
    // *this holds nothing. An empty File when the output cannot be opened: an
    // existing file that cannot be written, a temporary file that cannot be
    // made, a descriptor that is not open, a name that cannot be opened;
    // errno then says why.
    [[nodiscard]] File open(const char* path, Naming naming = Naming::unnamed_where_possible);

    // True while a temporary file is held.
    bool active() const { return fd_ >= 0; }
    // True while the temporary file held has no name yet.
    bool unnamed() const { return active() && temp_.empty(); }
    // The temporary file's name; empty when none is held or it has no name.
    const std::string& temp_path() const { return temp_; }
    // The file that commit() replaces, symbolic links followed; empty when
    // none is held.
    const std::string& target_path() const { return target_; }
    // True when the temporary file holds no byte (or none is held). Ask after
    // the stream is closed, so that everything written has reached it.
    bool empty() const;

    // Makes the temporary file's bytes durable and puts it in the target's
    // place. Call after the stream is closed. False when that failed (errno
    // says why): then the temporary file is removed and the target is as it
    // was. True, doing nothing, when no temporary file is held.
    [[nodiscard]] bool commit();
    // Removes the temporary file, if one is held; the target stays as it was.
    void discard();

  private:
    int fd_ = -1;       // the temporary file, held open so that an unnamed one lives on
    std::string temp_;  // its name, once it has one
    std::string target_;
};

}  // namespace io
