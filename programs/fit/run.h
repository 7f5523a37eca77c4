// The whole of a budget run (--max-bytes), for any front end: the command
// line runs it over its input file or pipe, the web page over the frames it
// made, and both get the same bytes for the same frames.
#pragma once

#include <cstdint>
#include <cstdio>

#include "errcode/errcode.h"
#include "file/file.h"
#include "fit/fit.h"
#include "reviruv/convert.h"
#include "reviruv/movie.h"
#include "reviruv/reader.h"

using namespace reviruv;

// The streams of a budget run and where it reports.
struct FitRunIo {
    io::File* stream = nullptr;  // the input, nothing read yet (a spool may stand in for it)
    ByteReader* in = nullptr;    // reading *stream
    const char* name = "";       // the input's name, in messages
    const char* output = "";     // the output's name, in the message of a failed write
    std::FILE* log = nullptr;
    std::FILE* debug = nullptr;  // trace lines (null: none)
    // Called after each frame the writer took, with the frames written so far.
    void (*frame_done)(void* context, std::int32_t frames) = nullptr;
    void* context = nullptr;
};

// Runs the frames of a compression run with a budget of `budget` bytes (the
// whole movie, header included) into `writer`: makes the input readable
// twice, measures it, sets the budget, then writes the movie slot by slot
// (frames left out, averaged, coded or held, as `fit` chooses), and after
// the slots any frames the first reading did not take, as a plain run
// would. Without a budget that needs it, the movie is the plain run's. The
// writer is not finished here; `fit` keeps what it chose, for its report.
// Returns R_NOERR or R_END_OF_INPUT (the input ended) or the code of the
// first failure, its message on io.log: R_OPTION_CONFLICT for a budget
// below the input's smallest movie, with nothing written. *frames counts
// the frames written.
[[nodiscard]] RESULT fit_run(const FitRunIo& io, const ConvertSettings& settings,
                             std::uint64_t budget, Fitter* fit, MovieWriter* writer,
                             std::int32_t* frames);
