// Frame writers: one frame, as a file format holds it, onto a sink. A new
// format is a writer here and a line in the command line's table of them.
#pragma once

#include "reviruv/frame.h"
#include "reviruv/result.h"
#include "reviruv/sink.h"
#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// Writes "P4\n<width> <height>\n" and the frame's bytes (a frame of size 0:
// the header line alone): a PBM image. R_NOERR, or R_BMP_WRITE_LESS when not
// every byte was written; R_INVALID_IMAGETYPE, nothing written, for a record
// without data (an empty one, or one moved from).
[[nodiscard]] RESULT output_pbm(Sink& sink, const Monochrome& frame);

// Writes the frame's bytes alone (nothing for size 0), with the sink's
// write_frame. R_NOERR, R_BMP_WRITE_LESS or R_INVALID_IMAGETYPE as above.
[[nodiscard]] RESULT output_raw(Sink& sink, const Monochrome& frame);

}  // namespace REVIRUV_PUBLIC
