// Dithered conversion: the optional alternative to the plain threshold.
//
// Every mode works on the luminance v = (b + g + r) / 3 of a pixel, first
// shifted by the threshold t (its low 8 bits): v' = min(255, max(0, v + 160 -
// t)), so that the default 160 leaves the picture as it is and a higher t makes
// it darker. A flat grey v' then gives about v' / 255 set dots.
//
// - DITHER_ORDERED: a dot is set when v' is greater than the map value at the
//   pixel's place in the frame, map[y % 8][x % 8] = 4 * bayer8[y % 8][x % 8] + 2
//   (values 2, 6, ..., 254). A still area gives the same dots in every frame.
//
// - DITHER_DIFFUSION: error diffusion (7/16 right, 3/16, 5/16, 1/16 on the next
//   row), rows from the top of the frame down, that remembers the previous
//   frame of the run. A pixel whose v' lies within a tolerance of the value its
//   dot was last decided on keeps that dot; the other pixels are decided anew
//   against a threshold that leans toward the dot they had (hysteresis) and is
//   biased by the ordered map, so that the dots of a moving picture move with
//   it instead of shimmering. A frame of other dimensions, or the first one,
//   is dithered on its own. The state lives in a DitherState, one per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "convert/rows.h"
#include "reviruv/convert.h"  // DitherMode

namespace reviruv {

// The 8 x 8 ordered map: map[y % 8][x % 8], 2 to 254, each value once.
extern const std::uint8_t dither_map[8][8];

// The per-pixel limits of the ordered dither for frame row y and threshold t,
// for bmp_ordered_row: limits[k] for the pixels with x % 8 == k, so that a
// pixel's dot is set when b + g + r > limits[k], which is the test v' >
// map[y % 8][k].
void dither_ordered_limits(unsigned y, std::uint8_t threshold, std::int16_t limits[8]);

// The tuning of the frame-stable diffusion, in luminance steps.
struct DiffusionTuning {
    int keep;       // a pixel whose v' moved by at most this keeps its dot
    int lean;       // threshold shift toward the dot the pixel had
    int bias;       // weight of the ordered map in the threshold, of 256
    int error_cap;  // the error a pixel passes on is clamped to +-error_cap
    int weight;     // share of the error passed on, of 16
};
// The tuning the tool uses.
DiffusionTuning dither_default_tuning();
// A tuning for a picture that stands alone: no dot kept for its own sake, more
// of the error passed on (the budget run's choice for a stretch's picture).
DiffusionTuning dither_picture_tuning();

// The state of a dithered run: the previous frame's dots and the luminance
// they were decided on, the current frame's luminance and the error rows.
// Memory follows the frame's size, never the movie's length.
class DitherState {
  public:
    DitherState() = default;
    DitherState(const DitherState&) = delete;
    DitherState& operator=(const DitherState&) = delete;

    DitherMode mode = DITHER_NONE;
    DiffusionTuning tuning = dither_default_tuning();

    // Diffusion: makes room for a frame of width x height pixels and returns
    // the luminance rows to fill (row y of the frame, counted from the top, at
    // y * width), each value v' put through tone_row(). A frame of other
    // dimensions than the remembered one forgets it. Returns null when the
    // memory cannot be had.
    [[nodiscard]] std::uint8_t* begin_frame(std::size_t width, std::size_t height);
    // Diffuses the rows first .. end - 1 of the frame filled since begin_frame
    // into packed rows of `line` bytes at `out` (already cleared), rows from
    // the top, the first pixel in bit 7, and remembers the frame when that is
    // all of it (a frame cut short is dithered as far as it goes, and the next
    // one is dithered on its own). Every kernel gives the same dots. Returns
    // the count of bits set.
    std::uint64_t diffuse(std::uint8_t* out, std::size_t line, BmpRowKernel kernel,
                          std::size_t first, std::size_t end);
    // Forgets the previous frame.
    void forget() { have_prev_ = false; }
    // Takes another previous frame, for a run that chooses its frames
    // elsewhere: `packed` (rows of `line` bytes, the first pixel in bit 7) and
    // `ref`, the v' each of its dots was decided on, both of the dimensions of
    // the last begin_frame; between begin_frame (its v' filled) and diffuse.
    // A pixel that `keep` sets (one a pixel, 0 or 1; null: none) keeps its
    // dot; fresh[p] (null: not told) tells whether pixel p will be decided
    // anew.
    void remember(const std::uint8_t* packed, std::size_t line, const std::uint8_t* ref,
                  const std::uint8_t* keep = nullptr, std::uint8_t* fresh = nullptr);
    // The v' each dot of the frame last diffused was decided on, width x
    // height of it (the dots kept from the frame before keep theirs).
    const std::uint8_t* refs() const { return ref_.get(); }

    // Puts a luminance row through this run's tone curve (dither_tone_curve)
    // with dither_tone_row. Ready once begin_frame succeeded.
    void tone_row(std::uint8_t* row, std::size_t width, BmpRowKernel kernel) const;

  private:
    void make_tone();

    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<std::uint8_t[], Free> luma_;  // this frame's v'
    std::unique_ptr<std::uint8_t[], Free> dots_;  // previous frame's dots, 0 or 1 a pixel
    std::unique_ptr<std::uint8_t[], Free> ref_;   // v' each remembered dot was decided on
    std::unique_ptr<std::int16_t[], Free> err_;   // two error rows of width + 2, 16ths
    std::unique_ptr<std::int16_t[], Free> band_;  // the vector kernel's band of rows
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t capacity_ = 0;    // pixels the buffers hold
    std::size_t band_lanes_ = 0;  // rows of the band whose padding band_ holds, 0 for none
    bool have_prev_ = false;
    std::uint8_t tone_[256] = {};  // dither_tone_curve of `tone_tuning_`
    DiffusionTuning tone_tuning_{-1, 0, 0, 0, 0};
};

// The tone curve of the diffusion: tone[v'] is the level whose flat field the
// diffusion (with `tuning`, on a frame of its own) covers with the share of
// dots closest to v' / 255. The diffusion passes only part of its error on,
// which keeps moving pictures stable but would leave flat greys too light or
// too dark near black and white; the curve puts that right.
void dither_tone_curve(const DiffusionTuning& tuning, std::uint8_t tone[256]);

// The curve of dither_default_tuning(), as dither_tone_curve gives it: made
// by tools/dither_tone.cpp into convert/dither_tone.inc (the tests check that the
// two agree), so that a run need not work it out.
extern const std::uint8_t dither_default_tone[256];
// The same for dither_picture_tuning(), in convert/dither_picture_tone.inc.
extern const std::uint8_t dither_picture_tone[256];

// row[x] = tone[row[x]] for `width` bytes, with `kernel` (an unavailable one
// means the plain loop); every kernel gives the same bytes.
void dither_tone_row(BmpRowKernel kernel, const std::uint8_t tone[256], std::uint8_t* row,
                     std::size_t width);

// The threshold of pixel (x, y) with luminance v and its remembered dot and
// reference: updates *ref when the pixel is decided anew; a pixel that keeps
// its dot gets a threshold above or below every value.
std::int16_t dither_diffusion_threshold(const DiffusionTuning& tuning, unsigned x, unsigned y,
                                        int v, bool have_prev, std::uint8_t* dot,
                                        std::uint8_t* ref);

// The frame-stable diffusion on its own, for the tests and the tuning: the
// plain reference loop over one row. `luma` is the row's v', `cur` and `next`
// the error rows (width + 2 entries, index x + 1 for pixel x, sixteenths),
// `dots` and `ref` the remembered row, updated in place; `have_prev` false
// dithers without the previous frame. Writes the packed row to `out`
// (cleared) and returns its count of set bits.
std::uint64_t dither_diffuse_row(const DiffusionTuning& tuning, const std::uint8_t* luma,
                                 std::size_t width, unsigned y, bool have_prev,
                                 const std::int16_t* cur, std::int16_t* next, std::uint8_t* dots,
                                 std::uint8_t* ref, std::uint8_t* out);

}  // namespace reviruv
