// The reviruv command line's run: the streams, the frame steps shared by the
// modes, and the frame loop over the mode's steps.
#include "cli/run.h"

#include <fcntl.h>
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
#include <string_view>
#include <utility>
#include <vector>

#include "io/le.h"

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
    say(config->log, "Error: cannot write output: %s\n", config->outfile);
    return R_BMP_WRITE_LESS;
}

// ---------------------------------------------------------------------------
// Frame steps shared by the modes.

RESULT convert_bitmap(Configuration* config, BmpReadInfo* info) {
    const int threshold = static_cast<int>(config->threshold);
    if (config->conversion == CONVERT_SEMI) {
        say(config->debug, "converting to semi-graphic\n");
        return bmp_bmp2semi(config->in, config->log, &config->current, threshold, bmp_row_kernel(),
                            info, &config->dither);
    }
    say(config->debug, "converting to pbm\n");
    return bmp_bmp2pbm(config->in, config->log, &config->current, threshold, bmp_row_kernel(), info,
                       &config->dither);
}

RESULT write_bitmap(Configuration* config) {
    RESULT r;
    if (config->compression == COMPRESSION_DECOMPRESS) {
        r = bmp_write_raw(config->out.get(), &config->current);
    } else {
        switch (config->conversion) {
            case CONVERT_PBM:
                r = bmp_write_pbm(config->out.get(), &config->current);
                break;
            case CONVERT_PBMRAW:
            case CONVERT_SEMI:
                r = bmp_write_raw(config->out.get(), &config->current);
                break;
            default:
                return R_ERR_UNKNOWN;
        }
    }
    if (r == R_BMP_WRITE_LESS) return output_failed(config);
    return r;
}

// ---------------------------------------------------------------------------
// The movie header.

RESULT write_header(Configuration* config) {
    const std::optional<QRFHeader> h =
        qrf_first_header(config->current, config->conversion, config->fps);
    if (!h) {
        say(config->log, "invlalid image type\n");
        return R_INVALID_IMAGETYPE;
    }
    config->header = *h;
    if (!io::write_all(config->out.get(), qrf_header_pack(*h))) return R_WRITE_HEADER;
    return R_NOERR;
}

RESULT read_header(Configuration* config) {
    std::uint8_t bytes[QRF_HEADER_SIZE];
    if (config->in.read(bytes, QRF_HEADER_SIZE) != QRF_HEADER_SIZE) {
        // A read that failed (a directory, an I/O error) is no short movie.
        if (!config->in.failed()) return R_READ_HEADER;
        say(config->log, "Error: cannot read input: %s\n", config->infile);
        return R_OPEN_INPUT;
    }
    config->header = qrf_header_unpack(bytes);
    const QRFHeader& h = config->header;
    if (!qrf_header_magic_ok(h)) {
        say(config->log, "header mismatch\n");
        if (bytes[0] == 'B' && bytes[1] == 'M')
            say(config->log, "hint: this is a BMP stream; leave out -d to make a movie of it\n");
        return R_MISMATCH_HEADER;
    }
    say(config->log, "ver=%d, comp=%d, image=%d, ", h.version, h.compression, h.imagetype);
    say(config->log, "size=%dx%d, bpf=%d, fps=%d\n", h.width, h.height, h.framesize, h.fps);
    const std::uint64_t size = qrf_frame_size(h);  // at most 8192 * 65535: fits an int32
    // Zeroed, so that a damaged movie can never show what the heap held before.
    FrameData data = bmp_new_frame_data(static_cast<std::size_t>(size));
    if (data == nullptr) return malloc_failed(config->log);
    config->current.data = data.release();
    config->current.width = h.width;
    config->current.height = h.height;
    config->current.size = static_cast<std::int32_t>(size);
    return R_NOERR;
}

// ---------------------------------------------------------------------------
// The run.

// Releases whatever frame data the run still holds, each buffer once.
void release_frames(Configuration* config) {
    if (config->current.data != config->prev.data) bmp_free_mono(&config->current);
    bmp_free_mono(&config->prev);
    config->current.data = nullptr;
    config->prev.data = nullptr;
}

// One run: the configuration and what the frame loop adds up. Its frames and
// streams are released with it, on every way out.
struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { release_frames(&config); }

    Configuration config{};
    std::uint64_t total = 0;         // compressed bytes of the run
    std::uint64_t maxframesize = 0;  // largest compressed frame
    float white = 0;                 // sum of the frames' white ratios
    RESULT r = R_NOERR;
    std::int32_t frames = 0;
    std::int64_t out_start = -1;        // where the movie begins in the output; -1: cannot seek
    std::vector<std::uint8_t> scratch;  // one compressed frame, reused for the whole run
    bool told_larger = false;           // the semi-graphic picture-size warning was given
};

// The conversion step, and what the user should know of the frame it read:
// that the input ended inside its pixel data, and, once a run, that a
// semi-graphic picture does not fit the grid.
RESULT convert_frame(Run* run) {
    Configuration* config = &run->config;
    BmpReadInfo info;
    const RESULT r = convert_bitmap(config, &info);
    if (r != R_NOERR) return r;
    if (info.held < info.needed) {
        say(config->log, "Warning: input ends inside frame %d: %llu of %llu pixel bytes read\n",
            run->frames + 1, static_cast<unsigned long long>(info.held),
            static_cast<unsigned long long>(info.needed));
    }
    const Monochrome& frame = config->current;
    if (config->conversion == CONVERT_SEMI && !run->told_larger &&
        (frame.width > SEMI_WIDTH || frame.height > SEMI_HEIGHT)) {
        say(config->log,
            "Warning: picture %dx%d is larger than 64x48: only its top-left 64x48 pixels are "
            "used\n",
            frame.width, frame.height);
        run->told_larger = true;
    }
    return R_NOERR;
}

RESULT init_none(Run*) {
    return R_NOERR;
}

// Where the movie begins in the output, for the framesize patch at the end.
RESULT init_compress(Run* run) {
    run->out_start = ftello(run->config.out.get());
    return R_NOERR;
}

RESULT init_decompress(Run* run) {
    Configuration* config = &run->config;
    const RESULT r = read_header(config);
    say(config->debug, "source bitmap size=%d\n", config->current.size);
    return r;
}

RESULT step_none(Run* run) {
    Configuration* config = &run->config;
    const RESULT r = convert_frame(run);
    if (r != R_NOERR) return r;
    const RESULT w = write_bitmap(config);
    bmp_free_mono(&config->current);
    config->current.data = nullptr;
    return w;
}

RESULT step_compress(Run* run) {
    Configuration* config = &run->config;
    RESULT r = convert_frame(run);
    if (r != R_NOERR) return r;
    if (run->frames > 0 && config->current.size != config->prev.size) {
        say(config->log, "Error: frame size %d differs from the movie's %d\n", config->current.size,
            config->prev.size);
        bmp_free_mono(&config->current);
        config->current = config->prev;  // as after a failed conversion
        return R_MISMATCH_HEADER;
    }
    say(config->debug, "source bitmap size=%d\n", config->current.size);
    if (run->frames == 0) {
        say(config->debug, "writing header\n");
        r = write_header(config);
        if (r == R_WRITE_HEADER) return output_failed(config);
        if (r != R_NOERR) return r;
    }
    const Compressed c =
        qrf_compress(config->out.get(), &config->current, &config->prev, &run->scratch);
    if (c.result == R_BMP_WRITE_LESS) return output_failed(config);
    if (c.result != R_NOERR) return c.result;
    run->white += config->current.white;
    run->total += c.written;
    run->maxframesize = std::max(run->maxframesize, c.written);
    bmp_free_mono(&config->prev);
    config->prev = config->current;
    return R_NOERR;
}

RESULT step_decompress(Run* run) {
    Configuration* config = &run->config;
    const RESULT r =
        qrf_decompress(config->in, &config->current, run->frames == 0 ? nullptr : &config->prev);
    if (r != R_NOERR) return r;
    const RESULT w = write_bitmap(config);
    if (w != R_NOERR) return w;
    config->prev = config->current;
    return R_NOERR;
}

// Rewrites the header's framesize with the largest compressed frame. A run
// without frames wrote nothing and patches nothing. An output that cannot
// seek, or that appends every write, keeps the uncompressed size there, with
// a warning. Returns false when the output had already failed: then there is
// nothing worth patching, and the failure is the run's error.
bool end_compress(Run* run) {
    Configuration* config = &run->config;
    std::FILE* out = config->out.get();
    if (run->frames == 0) return true;
    if (std::fflush(out) != 0 || std::ferror(out) != 0) return false;
    const int flags = fcntl(fileno(out), F_GETFL);
    const bool appends = flags != -1 && (flags & O_APPEND) != 0;
    if (run->out_start < 0 || appends ||
        fseeko(out, run->out_start + static_cast<off_t>(QRF_FRAMESIZE_OFFSET), SEEK_SET) != 0) {
        say(config->log, "Warning: modifying max frame size\n");
        return true;
    }
    std::uint8_t bytes[2];
    io::put_le16(bytes, qrf_framesize_field(run->maxframesize));
    if (!io::write_all(out, bytes)) say(config->log, "Warning: modifying max frame size\n");
    return true;
}

void report_compress(const Run* run) {
    const Configuration& config = run->config;
    const float bpf = run->frames != 0 ? static_cast<float>(run->total) / run->frames : 0.0f;
    const float ratio = config.current.size != 0 ? bpf * 100 / config.current.size : 0.0f;
    const float white = run->frames != 0 ? run->white / run->frames * 100 : 0.0f;
    say(config.log, "file=%s, size=%4dx%4d,%8lld bytes(%6.2f%%),%6d frames\n", config.infile,
        config.current.width, config.current.height, static_cast<long long>(run->total),
        static_cast<double>(ratio), run->frames);
    say(config.log, "bpf=%8.2f(max:%5lld), fps=%3d, cutoff=%d, white=%6.2f%%\n",
        static_cast<double>(bpf), static_cast<long long>(run->maxframesize),
        static_cast<int>(config.fps), static_cast<int>(config.threshold),
        static_cast<double>(white));
}

bool end_plain(Run*) {
    return true;
}

void report_frames(const Run* run) {
    say(run->config.log, "Total frames:%d\n", run->frames);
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

}  // namespace

RESULT configuration(Configuration* config, int argc, char** argv) {
    const RESULT r = parse_command_line(config, argc, argv);
    if (r != R_NOERR) return r;

    // The streams are held here until everything has succeeded: a failure
    // returns, and whatever was opened closes on the way out.
    io::File in_stream;
    if (config->infile != nullptr) {
        in_stream = io::File::open(config->infile, "rb");
        if (!in_stream) {
            const int error = errno;
            say(config->log, "cannot open input: %s\n", config->infile);
            say(config->log, "reason: %s\n", std::strerror(error));
            return R_OPEN_INPUT;
        }
    } else {
        // Frames typed on a keyboard never come: a run that waits for them looks hung.
        if (isatty(STDIN_FILENO) != 0) {
            say(config->log, "Error: the input is a terminal; name a file or pipe the frames in\n");
            return R_OPEN_INPUT;
        }
        config->infile = "stdin";
        in_stream = io::File(stdin);
    }

    // Writing onto the file being read would truncate it, or feed the run its own output.
    const bool named_output = config->outfile != nullptr;
    if (same_file(in_stream.get(), config->outfile)) {
        say(config->log, "cannot open output: %s\n", named_output ? config->outfile : "stdout");
        say(config->log, "reason: it is the input file\n");
        return R_OPEN_OUTPUT;
    }
    io::Replacement replacement;  // a named file is replaced only at the end of a run
    io::File out;
    if (named_output) {
        out = replacement.open(config->outfile);
        if (!out) {
            const int error = errno;
            say(config->log, "cannot open output: %s\n", config->outfile);
            say(config->log, "reason: %s\n", std::strerror(error));
            return R_OPEN_OUTPUT;
        }
    } else {
        // A movie's bytes would garble the terminal, and nothing could be made of them.
        if (isatty(STDOUT_FILENO) != 0) {
            say(config->log,
                "Error: the output is a terminal; name a file with -o or redirect the output\n");
            return R_OPEN_OUTPUT;
        }
        config->outfile = "stdout";
        out = io::File(stdout);
    }
    // setvbuf without a buffer of our own keeps the library's small default size.
    config->out_buffer.reset(new (std::nothrow) char[kOutputBuffer]);
    if (config->out_buffer)
        std::setvbuf(out.get(), config->out_buffer.get(), _IOFBF, kOutputBuffer);
    if (!config->in.attach(in_stream.get())) return malloc_failed(config->log);

    const Mode* mode = find_mode(config->compression);
    if (mode == nullptr) {
        say(config->log, "unknown mode\n");
        return R_OPTION_ILLEGAL_MODE;
    }
    say(config->log, mode->announcement, config->infile, config->outfile);
    config->in_stream = std::move(in_stream);
    config->out = std::move(out);
    config->replacement = std::move(replacement);
    return R_NOERR;
}

int reviruv_main(int argc, char** argv) {
    // The progress counter writes once a frame: live on a terminal, buffered elsewhere.
    if (isatty(STDERR_FILENO) == 0) std::setvbuf(stderr, nullptr, _IOFBF, kErrorBuffer);
    // A reader that goes away is a failed write, reported like any other, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    Run run;  // its frames live on the heap; the streams and frames go with it
    Configuration* config = &run.config;
    run.r = configuration(config, argc, argv);
    if (run.r == R_FINISHED) return R_NOERR;
    if (run.r != R_NOERR) return run.r;
    const Mode& mode = *find_mode(config->compression);  // configuration found it

    run.r = mode.init(&run);
    while (run.r == R_NOERR && !config->in.at_end()) {
        run.r = mode.step(&run);
        if (run.r != R_NOERR) break;
        ++run.frames;
        std::fprintf(stderr, "%d\r", run.frames);
        say(config->debug, "frame=%d, code=%d\n", run.frames, run.r);
    }

    bool output_ok = mode.end(&run);
    const bool read_failed = config->in.failed();
    (void)config->in_stream.close();
    output_ok = config->out.close() && output_ok;
    // A named file takes the new bytes only from a run that wrote some and lost none of them.
    bool replaced = true;
    io::Replacement& replacement = config->replacement;
    if (output_ok && run.r != R_BMP_WRITE_LESS && !replacement.empty()) {
        replaced = replacement.commit();
    } else {
        replacement.discard();
    }

    if (run.r == R_END_OF_INPUT) run.r = R_NOERR;
    if ((run.r == R_NOERR && !output_ok) || !replaced) run.r = output_failed(config);
    if (run.r == R_NOERR && read_failed) {
        say(config->log, "Error: cannot read input: %s\n", config->infile);
        run.r = R_OPEN_INPUT;
    }
    if (run.r != R_NOERR) say(config->log, "Error:%d:%s\n", run.r, result_text(run.r));
    if (run.r == R_NOERR && run.frames == 0 && mode.warns_empty)
        say(config->log, "Warning: no frames in the input\n");

    mode.report(&run);
    std::fflush(stderr);
    return run.r;
}
