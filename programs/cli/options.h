// The reviruv command line's options: what a run does, as parsed from argv,
// and the usage text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "file/file.h"
#include "file/replace.h"
#include "reviruv/convert.h"
#include "reviruv/movie.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"

using namespace reviruv;

// What a run does.
enum CompressionMode : std::int32_t {
    COMPRESSION_NONE = 0,        // convert BMP frames and write them uncompressed
    COMPRESSION_COMPRESS = 1,    // convert and compress them into a movie file
    COMPRESSION_DECOMPRESS = 2,  // decode a movie file into raw frames
};

inline constexpr std::uint32_t kDefaultThreshold = 160;  // -t without the option

// What the options ask for, and the streams of the run. main owns the only
// instance. A new record holds the defaults: -c -b -t 160 -r 0, the log on
// the standard error stream, the debug stream discarded, nothing opened.
struct Configuration {
    ConversionMode conversion = CONVERT_PBMRAW;
    CompressionMode compression = COMPRESSION_COMPRESS;
    std::uint32_t threshold = kDefaultThreshold;
    std::uint32_t fps = 0;
    const char* threshold_text = nullptr;  // the argument of the last -t; null without one
    const char* fps_text = nullptr;        // the argument of the last -r; null without one
    const char* infile = nullptr;          // the input's name as given, or "stdin"
    ByteReader in;                         // the input, read through its own buffer
    io::File in_stream;  // the stream behind `in` (standard input too), closed with the record
    const char* outfile = nullptr;       // the -o argument as given, or "stdout"
    std::unique_ptr<char[]> out_buffer;  // the output's stdio buffer; goes after `out` closes
    io::File out;                        // the output (standard output too), closed with the record
    io::Replacement replacement;         // the temporary file a named output is written to
    std::FILE* log = stderr;             // log stream; null under -q (discarded)
    std::FILE* debug = nullptr;          // debug stream; null unless -v (discarded)
    DitherMode dither = DITHER_NONE;     // --dither
    std::uint64_t max_bytes = 0;         // --max-bytes: the movie's budget in bytes; 0 for none
    const char* max_bytes_text = nullptr;  // the value as given, null without the option
};

// Prints the 21 lines of the usage text on `stream`, each with a write of its own.
void print_usage(std::FILE* stream, const char* prg);
// Prints the usage text on the standard error stream (-h).
void usage(const char* prg);

// Applies the options of argv to *config, a new record (which holds the
// defaults), and takes the input name, without opening anything: the option part of configuration.
// Returns R_NOERR, R_USAGE (-h, usage printed), R_FINISHED (--help or --version, its text printed
// on the standard output), R_OPTION_UNKNOW or R_OPTION_TOOMUCHFILES, with its message (and a hint)
// on the log stream. On success, a -t or -r whose text is not a plain number from 0 to 255 has been
// warned of, with the value that is used.
[[nodiscard]] RESULT parse_command_line(Configuration* config, int argc, char** argv);
