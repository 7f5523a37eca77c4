// Fitting a movie into a byte budget (--max-bytes).
//
// A budget run reads its input twice. The first reading makes the movie as it
// would be without a budget, writes nothing, and keeps, for each frame, the
// size of its code in a temporary file (memory stays that of two frames,
// whatever the movie's length). When that movie fits, the second reading
// makes it again, byte for byte. Otherwise the second reading cuts the movie
// into stretches of frames and codes one frame of each stretch, which the
// display shows for the whole stretch: every other frame of it is held (coded
// as a copy of the frame before, a few bytes). The coded frame is the mean of
// its stretch's frames, pixel by pixel: of all pictures the one whose squared
// error summed over the stretch is least (a moving part comes out blurred
// along its way, which also codes in fewer bytes). The first stretch begins
// with the first frame, coded alone, which stands for the frames up to the
// middle of the stretch; the last one shows its middle frame, since bytes
// left at the end go to the frames after it.
//
// The length of a stretch follows the bytes left: the frames' sizes in the
// first reading tell how much the picture moves, a stretch covers a share of
// the movement still to come (so a busy stretch of the clip gets more coded
// frames than a quiet one), and a model of what a coded frame costs after a
// given amount of movement, corrected after each coded frame, tells how many
// stretches the bytes left will pay for. Whatever the model says, a frame is
// held when coding it would leave too few bytes to hold every frame after it,
// so the movie always fits.
//
// The smallest movie of an input is its first frame, then every later frame
// held. A budget below it is refused before anything is written.
//
// The input is read again from where it began when it is a regular file; any
// other input (a pipe, a terminal) is first copied into a temporary file that
// has no name in the file system from the moment it is made, so that nothing
// is left behind, whatever ends the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "convert/dither.h"
#include "errcode/errcode.h"
#include "file/file.h"
#include "reviruv/convert.h"
#include "reviruv/frame.h"
#include "reviruv/reader.h"

using namespace reviruv;

// Reads the --max-bytes value: decimal digits and an optional K (1024) or M
// (1024 * 1024) suffix, nothing else, at least 1 and at most 2^62. Returns
// false for any other text.
[[nodiscard]] bool fit_parse_bytes(const char* text, std::uint64_t* bytes);

// A buffer that is not cleared when it grows, so that its memory costs only
// where bytes are written (a code of a huge frame of zero bytes is short).
class FitBuffer {
  public:
    // Room for at least `n` bytes, its old bytes lost; null when it cannot be had.
    std::uint8_t* reserve(std::size_t n);
    std::uint8_t* data() const { return bytes_.get(); }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// Codes, into `dst`, the frame `cur` with its bytes from some position on
// replaced by those of `prev` (the frame shown before it, same size), taking
// as many of cur's bytes as keep the code within `room` bytes; a frame the
// budget has no room for thus changes as far as the bytes allow. `cur` is
// replaced by the frame coded, `spare` (grown to the frame's size) holds its
// first bytes meanwhile. `dst` holds qrf_compress_bound(size) bytes. Returns
// the coded size; over `room` only when even a hold is.
std::size_t fit_blend(std::span<std::uint8_t> cur, const std::uint8_t* prev, std::uint64_t room,
                      FitBuffer* spare, std::uint8_t* dst);

// The mean of a stretch of BMP frames, pixel by pixel: the one picture that
// stands best, in squared error, for every frame of the stretch.
class FitMean {
  public:
    // Starts a new mean.
    void clear() { frames_ = 0; }
    // Reads the next BMP frame of `in` and adds it: with `semi`, its top-left
    // 64 x 48 pixels alone, which are all a semi-graphic frame shows. A frame
    // of other dimensions than the ones added before starts the mean anew.
    // Returns R_NOERR, the reader's failures with their messages on `log`,
    // or R_ERROR_MALLOC (also for more than 6 MiB of pixels). *info tells
    // what the input held of it.
    [[nodiscard]] RESULT add(ByteReader& in, std::FILE* log, BmpReadInfo* info, bool semi);
    // The mean of the frames added, top row first, valid until the next add
    // or clear; at least one frame added.
    PixelRows mean();
    std::uint64_t width() const { return width_; }
    std::uint64_t rows() const { return rows_; }

  private:
    std::unique_ptr<std::uint16_t[]> sum_;
    std::unique_ptr<std::uint8_t[]> mean_;
    std::size_t capacity_ = 0;  // bytes of BGR pixels the buffers hold
    std::uint64_t width_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t frames_ = 0;
};

// A temporary file with no name from the moment it exists (where the system
// allows it): removed by the system when it is closed or the process ends.
// Made in $TMPDIR when it is set, else (and when no file can be made there,
// with a warning on `log`) in /tmp.
[[nodiscard]] io::File fit_temporary(std::FILE* log = nullptr);

// The diffusion of a budget run's coded frames. They follow each other at a
// distance, so they are dithered as faithfully as the diffusion goes (no
// drift kept, more of the error passed on, a lighter map), at the cost of
// bytes that frames coded one after the other would keep.
DiffusionTuning fit_diffusion_tuning();

// The budget of one run and the choices made for it, frame by frame.
class Fitter {
  public:
    // Makes `in` (reading `stream`, nothing read yet) readable twice: a
    // regular file is read again from where it stands now; anything else is
    // copied into a temporary file first, which then stands in for *stream.
    // Returns R_NOERR, R_OPEN_INPUT (a read failed, with its message) or
    // R_BMP_WRITE_LESS (the temporary file, with its message).
    [[nodiscard]] RESULT make_rewindable(io::File* stream, ByteReader* in, const char* name,
                                         std::FILE* log);

    // The first reading: converts and codes every frame of `in` as a run
    // without a budget would, up to the end of the input or the first frame
    // that such a run would stop at, and keeps their coded sizes. Then puts
    // `in` back at the start. Prints nothing but its own failures (the second
    // reading reports what is wrong with the input). R_NOERR, or the code of
    // a failure of its temporary file or of memory. With the diffusion, the
    // first frame is measured once more as a budget run makes its frames
    // (fit_diffusion_tuning), which it uses from its first frame on unless
    // only the smallest movie of the default diffusion fits the budget.
    [[nodiscard]] RESULT measure(ByteReader* in, const ConvertSettings& settings, std::FILE* log);

    // Sets the budget (the whole movie, header included) once measured.
    // Returns false, printing the smallest size on `log`, when the budget is
    // below the smallest movie of the input.
    [[nodiscard]] bool set_budget(std::uint64_t budget, std::FILE* log);

    // True when the movie without a budget fits: the run is then a plain one.
    bool fits_unbudgeted() const { return natural_ <= budget_; }

    // What the next frame of the movie (a "slot") takes from the input.
    struct Slot {
        std::uint64_t drop;  // frames to read and leave out first
        bool code;           // then read one more frame and give it to code()
        // With `code`: the frames whose mean (FitMean) is the frame to code,
        // read after the ones left out; 1 for that frame alone.
        std::uint64_t mean;
    };
    // The next slot, while there is one (frames() of them in all); without
    // `code` the slot is a hold.
    Slot next_slot();
    bool slots_left() const { return index_ < frames_; }

    // The most bytes the current slot may take and leave room to hold every
    // frame after it.
    std::uint64_t room() const;

    // The code of one slot, from next_slot(): for a slot with `code`, `frame`
    // is the frame read for it, coded against `shown` (the frame on display;
    // null for the first slot, which always codes), in part (blended in place
    // with `shown` by fit_blend) when the budget has no room for all of it;
    // for a hold, or when not even part of it fits, the code of `shown` as a
    // copy of itself. The code goes into *scratch (grown as needed, `spare`
    // is fit_blend's); the slot is accounted for. Returns the code's size and
    // whether `frame` (as it now stands) is the frame shown from here on; 0
    // bytes when the memory for the code cannot be had. Frames above 1 MiB
    // are never coded in part: they are held when they do not fit.
    struct Coded {
        std::size_t size;
        bool taken;
    };
    Coded code(const Slot& slot, std::span<std::uint8_t> frame, const std::uint8_t* shown,
               FitBuffer* scratch, FitBuffer* spare);
    // One line on `log`: what was chosen and the bytes used against the budget.
    void report(std::FILE* log) const;

    // True when the frames are to be dithered with fit_diffusion_tuning().
    bool tuned() const { return tuned_; }

    std::uint64_t frames() const { return frames_; }
    std::uint64_t natural() const { return natural_; }
    std::uint64_t smallest() const { return smallest_; }

  private:
    // Puts `in` back at the start of the input.
    [[nodiscard]] bool rewind(ByteReader* in) const;
    // The smallest movie with the first frame dithered for a budget run.
    std::uint64_t tuned_smallest() const;
    // Called for a slot with `code`: the size of its frame coded against the
    // frame shown before it. Returns true to write the coded frame, false to
    // hold the frame before (the budget has no room for it).
    bool choose(std::uint64_t coded);
    // The bytes the slot took (the coded frame, or its hold).
    void account(std::uint64_t written, bool held);

    // The first-reading size of the next frame not yet laid out.
    std::uint64_t read_size();
    // Lays out the stretch that begins at the current slot.
    void lay_out();

    io::File sizes_;                   // coded size of each frame of the first reading
    std::int64_t start_ = 0;           // where the input began in its file
    std::FILE* source_ = nullptr;      // the file read twice
    std::uint64_t frames_ = 0;         // frames of the first reading
    std::uint64_t natural_ = 0;        // bytes of the movie without a budget
    std::uint64_t smallest_ = 0;       // first frame, then every frame held
    std::uint64_t first_ = 0;          // coded size of the first frame
    std::uint64_t smallest_hold_ = 0;  // the first frame coded as a copy of itself
    std::uint64_t hold_bound_ = 0;     // most bytes a hold can take
    double movement_ = 0;              // first-reading sizes of the frames after the first
    double cost_scale_ = 1;            // the cost model: scale * movement ^ kCostPower
    std::uint64_t budget_ = 0;
    std::uint64_t tuned_first_ = 0;  // the first frame, dithered for a budget run
    std::uint64_t tuned_hold_ = 0;   // that frame coded as a copy of itself
    bool can_tune_ = false;          // the diffusion, measured both ways
    bool tuned_ = false;             // the frames dithered for a budget run
    bool ready_ = false;             // measured, and the budget set
    bool holds_only_ = false;        // the budget leaves room for holds alone
    bool can_mean_ = false;          // frames small enough to be averaged

    // The second reading.
    std::uint64_t index_ = 0;    // slots done
    std::uint64_t laid_ = 0;     // frames whose first-reading size has been read
    std::uint64_t spent_ = 16;   // bytes written so far, header included
    double movement_left_ = 0;   // first-reading sizes of the frames not yet laid out
    double since_coded_ = 0;     // movement from the last coded frame to the next one
    double after_center_ = 0;    // movement from the current centre to its stretch's end
    std::uint64_t stretch_ = 0;  // the first slot of the current stretch
    std::uint64_t end_ = 0;      // one past the current stretch
    std::uint64_t center_ = 0;   // the frame the current stretch shows
    std::uint64_t read_ = 0;     // frames of the input read so far
    std::uint64_t coded_ = 0;    // frames coded
    std::uint64_t forced_ = 0;   // frames held because the budget had no room
    std::uint64_t longest_ = 0;  // longest stretch
};
