// A named output that is replaced whole, or not at all.
//
// The output a run names is written into a new temporary file in the same
// directory as the file it replaces, ".NAME.XXXXXX", and only at the end of
// the run renamed over that file: a run that writes nothing, fails to write,
// or is stopped by a signal leaves the old file as it was (or no file, when
// there was none). Symbolic links are followed first, so that the link stays
// and its target is replaced. The temporary file gets the permission bits of
// the file it replaces (and its owner, where the system allows it), or those
// of a new file (0666 less the umask). A hard link to the old file is not
// kept: the name becomes a new file, and the other names keep the old one.
//
// Devices and FIFOs are written as they are, without a temporary file.
//
// While a temporary file exists, SIGINT, SIGTERM and SIGHUP remove it and then
// end the process by the same signal with its earlier action (the default
// one, unless the process had a handler of its own; a signal that was ignored
// stays ignored). One temporary file at a time is guarded so.
#pragma once

#include <string>

#include "file/file.h"

namespace io {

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
    // or discard(). Anything else (a device, a FIFO) is opened for writing as
    // it is, and *this holds nothing. An empty File when the output cannot be
    // opened: an existing file that cannot be written, a temporary file that
    // cannot be made, a name that cannot be opened; errno then says why.
    [[nodiscard]] File open(const char* path);

    // True while a temporary file is held.
    bool active() const { return !temp_.empty(); }
    // The temporary file's name; empty when none is held.
    const std::string& temp_path() const { return temp_; }
    // The file that commit() replaces, symbolic links followed; empty when
    // none is held.
    const std::string& target_path() const { return target_; }
    // True when the temporary file holds no byte (or none is held). Ask after
    // the stream is closed, so that everything written has reached it.
    bool empty() const;

    // Makes the temporary file's bytes durable and renames it over the target.
    // Call after the stream is closed. False when that failed (errno says
    // why): then the temporary file is removed and the target is as it was.
    // True, doing nothing, when no temporary file is held.
    [[nodiscard]] bool commit();
    // Removes the temporary file, if one is held; the target stays as it was.
    void discard();

  private:
    std::string temp_;
    std::string target_;
};

}  // namespace io
