// One BMP frame through a converter of its own: the first frame of a movie,
// the way the tests that look at single frames take them.
#pragma once

#include <cstdio>

#include "convert/rows.h"
#include "reviruv/convert.h"
#include "reviruv/output.h"
#include "reviruv/sink.h"

using namespace reviruv;

inline ConvertSettings settings_of(bool semi, int threshold = 160,
                                   BmpRowKernel kernel = bmp_row_kernel()) {
    ConvertSettings s;
    s.type = semi ? BITMAP_SEMI : BITMAP_PBM;
    s.threshold = threshold;
    s.kernel = kernel;
    return s;
}

[[nodiscard]] inline RESULT convert_one(ByteReader& in, Monochrome* frame,
                                        const ConvertSettings& settings, std::FILE* log = nullptr,
                                        BmpReadInfo* info = nullptr) {
    Converter converter(settings);
    return converter.next_bmp(in, frame, log, info);
}

// The frame writers onto a stdio stream, as the command line has them.
[[nodiscard]] inline RESULT write_pbm(std::FILE* file, const Monochrome* frame) {
    StreamSink sink(file);
    return output_pbm(sink, *frame);
}
[[nodiscard]] inline RESULT write_raw(std::FILE* file, const Monochrome* frame) {
    StreamSink sink(file);
    return output_raw(sink, *frame);
}
