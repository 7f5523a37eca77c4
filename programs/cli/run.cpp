// The reviruv command line's run: the streams, the frame steps shared by the
// modes, and the frame loop over the mode's steps.
#include "cli/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "file/say.h"
#include "fit/fit.h"
#include "reviruv/output.h"
#include "reviruv/sink.h"

using namespace reviruv;

namespace {

constexpr std::size_t kOutputBuffer = std::size_t{256} << 10;
constexpr std::size_t kErrorBuffer = std::size_t{1} << 16;

// True when `stream` and `path` are the same existing regular file.
bool same_file(std::FILE* stream, const char* path) {
    struct stat a {};
    struct stat b {};
    if (fstat(fileno(stream), &a) != 0 || !S_ISREG(a.st_mode)) return false;
    if (path != nullptr) {
        if (stat(path, &b) != 0) return false;
    } else if (fileno(stream) == STDOUT_FILENO || fstat(STDOUT_FILENO, &b) != 0) {
        return false;  // a closed standard output handed its descriptor to the input
    }
    return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

RESULT output_failed(const Configuration* config) {
    io::say(config->log, "Error: cannot write output: %s\n", config->outfile);
    return R_BMP_WRITE_LESS;
}

// ---------------------------------------------------------------------------
// The run: the library's converter, movie writer and reader over the streams.

// One run: the configuration, the library's parts it uses, and what the frame
// loop adds up. Its frames and streams are released with it, on every way out.
struct Run {
    Configuration config{};
    StreamSink out{nullptr};            // config.out, once it is open
    std::optional<Converter> convert;   // -n and -c
    std::optional<MovieWriter> writer;  // -c
    std::optional<MovieReader> reader;  // -d
    Monochrome current;                 // -n: the frame being written
    RESULT r = R_NOERR;
    std::int32_t frames = 0;
    bool told_larger = false;  // the semi-graphic picture-size warning was given
    FitFigures fit;            // --max-bytes: what the budget run chose
};

// The frame writer of the output: PBM images for -n -p, bare bytes otherwise.
RESULT write_frame(Run* run, const Monochrome& frame) {
    const Configuration* config = &run->config;
    const bool pbm =
        config->compression != COMPRESSION_DECOMPRESS && config->conversion == CONVERT_PBM;
    const RESULT r = pbm ? output_pbm(run->out, frame) : output_raw(run->out, frame);
    if (r == R_BMP_WRITE_LESS) return output_failed(config);
    return r;
}

// What to do with an input the BMP reader refused, told by what its header
// looked like; nothing for a header of no format known here.
void advise(std::FILE* log, BmpRefusal refused) {
    switch (refused) {
        case BMP_REFUSED_NONE:
            return;
        case BMP_REFUSED_MOVIE:
            io::say(log, "hint: this is a movie; -d decodes it\n");
            return;
        case BMP_REFUSED_PNG:
            io::say(log,
                    "hint: this is a PNG picture; convert it to a 24-bit BMP first (ImageMagick: "
                    "convert in.png -type TrueColor in.bmp)\n");
            return;
        case BMP_REFUSED_JPEG:
            io::say(log,
                    "hint: this is a JPEG picture; convert it to a 24-bit BMP first (ImageMagick: "
                    "convert in.jpg -type TrueColor in.bmp)\n");
            return;
        case BMP_REFUSED_GIF:
            io::say(
                log,
                "hint: this is a GIF; ffmpeg turns its frames into BMP frames: ffmpeg -i in.gif "
                "-pix_fmt bgr24 -f image2pipe -c:v bmp - | reviruv -o film.qrf\n");
            return;
        case BMP_REFUSED_VIDEO:
            io::say(log,
                    "hint: this is a video; ffmpeg turns it into BMP frames: ffmpeg -i in.mp4 -vf "
                    "scale=128:64 -pix_fmt bgr24 -f image2pipe -c:v bmp - | reviruv -o film.qrf\n");
            return;
        case BMP_REFUSED_DEPTH:
            io::say(log,
                    "hint: only 24-bit BMP frames are read (ffmpeg: -pix_fmt bgr24, ImageMagick: "
                    "-type TrueColor)\n");
            return;
    }
}

// The conversion step, and what the user should know of the frame it read:
// that the input ended inside its pixel data, and, once a run, that a
// semi-graphic picture does not fit the grid.
RESULT convert_frame(Run* run, Monochrome* frame) {
    Configuration* config = &run->config;
    const auto number = static_cast<std::uint64_t>(run->frames) + 1;
    const bool semi = conversion_frame_type(config->conversion) == BITMAP_SEMI;
    io::say(config->debug, semi ? "converting to semi-graphic\n" : "converting to pbm\n");
    BmpReadInfo info;
    const RESULT r = run->convert->next_bmp(config->in, frame, config->log, &info);
    if (r != R_NOERR) {
        advise(config->log, info.refused);
        return r;
    }
    if (info.held < info.needed) {
        io::say(config->log,
                "Warning: input ends inside frame %llu: %llu of %llu pixel bytes read\n",
                static_cast<unsigned long long>(number), static_cast<unsigned long long>(info.held),
                static_cast<unsigned long long>(info.needed));
    }
    if (semi && !run->told_larger && (frame->width > SEMI_WIDTH || frame->height > SEMI_HEIGHT)) {
        io::say(config->log,
                "Warning: picture %dx%d is larger than %dx%d: only its top-left %dx%d pixels are "
                "used\n",
                frame->width, frame->height, SEMI_WIDTH, SEMI_HEIGHT, SEMI_WIDTH, SEMI_HEIGHT);
        run->told_larger = true;
    }
    return R_NOERR;
}

ConvertSettings convert_settings(const Configuration& config) {
    ConvertSettings settings;
    settings.type = conversion_frame_type(config.conversion);
    settings.threshold = static_cast<int>(config.threshold);
    settings.dither = config.dither;
    return settings;
}

RESULT init_none(Run* run) {
    run->convert.emplace(convert_settings(run->config));
    return R_NOERR;
}

RESULT init_compress(Run* run) {
    const Configuration& config = run->config;
    run->convert.emplace(convert_settings(config));
    run->writer.emplace(run->out, config.conversion, config.fps, config.log, config.debug);
    return R_NOERR;
}

RESULT init_decompress(Run* run) {
    Configuration* config = &run->config;
    MovieReader& reader = run->reader.emplace(config->in, config->log, config->debug);
    RESULT r = reader.open();
    if (r == R_MISMATCH_HEADER && reader.header().magic[0] == 'B' &&
        reader.header().magic[1] == 'M') {
        io::say(config->log, "hint: this is a BMP stream; leave out -d to make a movie of it\n");
    }
    // A read that failed (a directory, an I/O error) is no short movie.
    if (r == R_READ_HEADER && config->in.failed()) {
        io::say(config->log, "Error: cannot read input: %s\n", config->infile);
        r = R_OPEN_INPUT;
    }
    if (r == R_NOERR) {
        const QRFHeader& h = reader.header();
        io::say(config->log, "ver=%d, comp=%d, image=%d, ", h.version, h.compression, h.imagetype);
        io::say(config->log, "size=%dx%d, bpf=%d, fps=%d\n", h.width, h.height, h.framesize, h.fps);
        r = reader.start();
    }
    io::say(config->debug, "source bitmap size=%d\n", reader.frame().size);
    return r;
}

RESULT step_none(Run* run) {
    const RESULT r = convert_frame(run, &run->current);
    if (r != R_NOERR) return r;
    const RESULT w = write_frame(run, run->current);
    bmp_free_mono(&run->current);
    return w;
}

RESULT step_compress(Run* run) {
    Monochrome frame;
    const RESULT r = convert_frame(run, &frame);
    if (r != R_NOERR) return r;
    const RESULT w = run->writer->append(std::move(frame));  // a refused frame goes with `frame`
    if (w == R_WRITE_HEADER || w == R_BMP_WRITE_LESS) return output_failed(&run->config);
    return w;
}

RESULT step_decompress(Run* run) {
    const RESULT r = run->reader->next();
    if (r != R_NOERR) return r;
    return write_frame(run, run->reader->frame());
}

bool end_compress(Run* run) {
    return run->writer->finish() == R_NOERR;
}

void report_compress(const Run* run) {
    const Configuration& config = run->config;
    const MovieFigures& m = run->writer->figures();
    const float bpf = m.frames != 0 ? static_cast<float>(m.total) / m.frames : 0.0f;
    const float ratio = m.frame_size != 0 ? bpf * 100 / m.frame_size : 0.0f;
    const float white = m.frames != 0 ? m.white / m.frames * 100 : 0.0f;
    io::say(config.log, "file=%s, size=%4dx%4d,%8lld bytes(%6.2f%%),%6d frames\n", config.infile,
            m.width, m.height, static_cast<long long>(m.total), static_cast<double>(ratio),
            m.frames);
    io::say(config.log, "bpf=%8.2f(max:%5lld), fps=%3d, cutoff=%d, white=%6.2f%%\n",
            static_cast<double>(bpf), static_cast<long long>(m.largest),
            static_cast<int>(config.fps), static_cast<int>(config.threshold),
            static_cast<double>(white));
    if (config.max_bytes != 0) fit_report(run->fit, config.log);
}

bool end_plain(Run*) {
    return true;
}

void report_frames(const Run* run) {
    io::say(run->config.log, "Total frames:%d\n", run->frames);
}

// A mode of the run: its announcement and its steps. The run calls `init`
// once, `step` once a frame until the input ends or a step fails, `end` once
// before the streams close (false: the output had already failed), and
// `report` last, for the closing figures.
struct Mode {
    CompressionMode compression;
    const char* announcement;  // printf format of the input's name and the output's
    RESULT (*init)(Run* run);
    RESULT (*step)(Run* run);
    bool (*end)(Run* run);
    void (*report)(const Run* run);
    bool warns_empty;  // a run without frames is worth a warning
};

constexpr Mode kModes[] = {
    {COMPRESSION_NONE, "converting file without compression:%s to %s\n", init_none, step_none,
     end_plain, report_frames, true},
    {COMPRESSION_COMPRESS, "converting file with compression:%s to %s\n", init_compress,
     step_compress, end_compress, report_compress, true},
    {COMPRESSION_DECOMPRESS, "decompressing file:%s to %s\n", init_decompress, step_decompress,
     end_plain, report_frames, false},
};

// The mode of `compression`; null for a value that names none.
const Mode* find_mode(CompressionMode compression) {
    for (const Mode& mode : kModes) {
        if (mode.compression == compression) return &mode;
    }
    return nullptr;
}

// "cannot open input" (R_OPEN_INPUT) or "cannot open output" (R_OPEN_OUTPUT)
// for `name`, with the reason: the system's text for `error`, or, for 0, that
// the output is the input.
RESULT cannot_open(std::FILE* log, const char* which, const char* name, int error) {
    io::say(log, "cannot open %s: %s\n", which, name);
    io::say(log, "reason: %s\n", error != 0 ? std::strerror(error) : "it is the input file");
    return std::strcmp(which, "input") == 0 ? R_OPEN_INPUT : R_OPEN_OUTPUT;
}

// The progress counter, and the trace line of each frame written.
void show_progress(void* context, std::int32_t frames) {
    std::fprintf(stderr, "%d\r", frames);
    io::say(static_cast<Configuration*>(context)->debug, "frame=%d, code=%d\n", frames,
            static_cast<int>(R_NOERR));
}

// The trace line of each step of a budget run.
void show_step(void* context, const FitStep& step) {
    fit_step(step, static_cast<Configuration*>(context)->debug);
}

}  // namespace

RESULT configuration(Configuration* config, int argc, char** argv) {
    const RESULT r = parse_command_line(config, argc, argv);
    if (r != R_NOERR) return r;

    // The streams are held here until everything has succeeded: a failure
    // returns, and whatever was opened closes on the way out.
    io::File in_stream;
    if (config->infile != nullptr) {
        in_stream = io::File::open(config->infile, "rb");
        if (!in_stream) return cannot_open(config->log, "input", config->infile, errno);
    } else {
        // Frames typed on a keyboard never come: a run that waits for them looks hung.
        if (isatty(STDIN_FILENO) != 0) {
            io::say(config->log,
                    "Error: the input is a terminal; name a file or pipe the frames in\n");
            return R_OPEN_INPUT;
        }
        config->infile = "stdin";
        in_stream = io::File(stdin);
    }

    // Writing onto the file being read would truncate it, or feed the run its own output.
    const bool named_output = config->outfile != nullptr;
    if (same_file(in_stream.get(), config->outfile)) {
        return cannot_open(config->log, "output", named_output ? config->outfile : "stdout", 0);
    }
    io::Replacement replacement;  // a named file is replaced only at the end of a run
    io::File out;
    // A movie's bytes would garble the terminal, and nothing could be made of them.
    const char* terminal =
        "Error: the output is a terminal; name a file with -o or redirect the output\n";
    if (named_output) {
        // -o /dev/stdout and the like write that descriptor, as the standard output is written.
        const int descriptor = io::named_descriptor(config->outfile);
        if (descriptor >= 0 && isatty(descriptor) != 0) {
            io::say(config->log, "%s", terminal);
            return R_OPEN_OUTPUT;
        }
        out = replacement.open(config->outfile);
        if (!out) return cannot_open(config->log, "output", config->outfile, errno);
    } else {
        if (isatty(STDOUT_FILENO) != 0) {
            io::say(config->log, "%s", terminal);
            return R_OPEN_OUTPUT;
        }
        config->outfile = "stdout";
        out = io::File(stdout);
    }
    // setvbuf without a buffer of our own keeps the library's small default size.
    config->out_buffer.reset(new (std::nothrow) char[kOutputBuffer]);
    if (config->out_buffer)
        std::setvbuf(out.get(), config->out_buffer.get(), _IOFBF, kOutputBuffer);
    if (!config->in.attach(in_stream.get())) return io::malloc_failed(config->log);

    const Mode* mode = find_mode(config->compression);
    if (mode == nullptr) {
        io::say(config->log, "unknown mode\n");
        return R_OPTION_ILLEGAL_MODE;
    }
    io::say(config->log, mode->announcement, config->infile, config->outfile);
    config->in_stream = std::move(in_stream);
    config->out = std::move(out);
    config->replacement = std::move(replacement);
    return R_NOERR;
}

// A budget run (--max-bytes): the library's over the input file read twice
// (a pipe through its copy) and a temporary file for its scratch.
RESULT budget_run(Run* run) {
    Configuration* config = &run->config;
    FitFileSource source(&config->in_stream, &config->in, config->infile);
    RESULT r = source.prepare(config->log);
    if (r != R_NOERR) return r;
    FitFileStore store(config->log);
    FitOptions options;
    options.log = config->log;
    options.debug = config->debug;
    options.output = config->outfile;
    options.frame_done = show_progress;
    if (config->debug != nullptr) options.step = show_step;
    options.context = config;
    r = fit_run(source, store, convert_settings(*config), config->max_bytes, &*run->writer, options,
                &run->fit);
    fit_refusal(run->fit, config->log);
    if (r == R_BMP_NOTBITMAP || r == R_BMP_COLORDEPTH) advise(config->log, source.refused());
    run->frames = static_cast<std::int32_t>(run->fit.frames);
    return r;
}

int reviruv_main(int argc, char** argv) {
    // The progress counter writes once a frame: live on a terminal, buffered elsewhere.
    if (isatty(STDERR_FILENO) == 0) std::setvbuf(stderr, nullptr, _IOFBF, kErrorBuffer);
    // A reader that goes away, and a file-size limit, are failed writes, reported like any
    // other, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    Run run;  // its frames live on the heap; the streams and frames go with it
    Configuration* config = &run.config;
    run.r = configuration(config, argc, argv);
    if (run.r == R_FINISHED) return R_NOERR;
    if (run.r != R_NOERR) return run.r;
    const Mode& mode = *find_mode(config->compression);  // configuration found it
    run.out = StreamSink(config->out.get());

    run.r = mode.init(&run);
    // A budget run drives its frames itself: it reads its input twice, and ahead of its frames.
    const bool budget = config->compression == COMPRESSION_COMPRESS && config->max_bytes != 0;
    if (run.r == R_NOERR && budget) {
        run.r = budget_run(&run);
    }
    while (run.r == R_NOERR && !budget && !config->in.at_end()) {
        run.r = mode.step(&run);
        if (run.r != R_NOERR) break;
        ++run.frames;
        show_progress(config, run.frames);
    }

    bool output_ok = mode.end(&run);
    const bool read_failed = config->in.failed();
    (void)config->in_stream.close();
    output_ok = config->out.close() && output_ok;
    // A named file takes the new bytes only from a run that wrote some and lost none of them.
    bool replaced = true;
    int replace_error = 0;
    io::Replacement& replacement = config->replacement;
    if (output_ok && run.r != R_BMP_WRITE_LESS && !replacement.empty()) {
        replaced = replacement.commit();
        if (!replaced) replace_error = errno;
    } else {
        replacement.discard();
    }

    if (run.r == R_END_OF_INPUT) run.r = R_NOERR;
    // Output lost at the end outweighs the error that stopped the run: the status says that
    // the movie was not kept. A failure already reported (status 20) is not told twice.
    if (run.r != R_BMP_WRITE_LESS && (!output_ok || !replaced)) {
        run.r = output_failed(config);
        if (replace_error != 0) io::say(config->log, "reason: %s\n", std::strerror(replace_error));
    }
    if (run.r == R_NOERR && read_failed) {
        io::say(config->log, "Error: cannot read input: %s\n", config->infile);
        run.r = R_OPEN_INPUT;
    }
    if (run.r != R_NOERR) io::say(config->log, "Error:%d:%s\n", run.r, result_text(run.r));
    if (run.r == R_NOERR && run.frames == 0 && mode.warns_empty)
        io::say(config->log, "Warning: no frames in the input\n");

    // A budget the input cannot meet wrote nothing: no figures of an empty movie.
    if (!(budget && run.r == R_OPTION_CONFLICT && !run.fit.measured)) mode.report(&run);
    std::fflush(stderr);
    return run.r;
}
