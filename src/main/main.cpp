// The reviruv command line: options, streams, the frame loop and the three
// kinds of run (no compression, compression, decompression).
#include "main/main.h"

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

constexpr std::uint32_t kDefaultThreshold = 160;
constexpr const char* kVersion = "1.0.0";
constexpr std::size_t kOutputBuffer = std::size_t{256} << 10;
constexpr std::size_t kErrorBuffer = std::size_t{1} << 16;

// Decimal conversion as atoi reads it: optional white space, an optional
// sign, digits up to the first other character. Digits past the 32-bit range
// wrap instead of overflowing.
std::uint32_t parse_number(const char* s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    std::uint32_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) value = value * 10u + static_cast<std::uint32_t>(*s - '0');
    return negative ? 0u - value : value;
}

void reset(Configuration* config) {
    config->conversion = static_cast<ConversionMode>(0);
    config->compression = COMPRESSION_NONE;
    config->threshold = 0;
    config->fps = 0;
    config->header = QRFHeader{};
    config->current = Monochrome{};
    config->prev = Monochrome{};
    config->infile = nullptr;
    config->in_stream = io::File{};
    config->outfile = nullptr;
    config->out = io::File{};
    config->replacement = io::Replacement{};
    config->out_buffer.reset();
    config->log = nullptr;
    config->debug = nullptr;
    config->dither.mode = DITHER_NONE;
    config->dither.forget();
}

void set_log(Configuration* config, std::FILE* stream) {
    config->log = stream;
    qrf_info = stream;
}

void set_debug(Configuration* config, std::FILE* stream) {
    config->debug = stream;
    qrf_debug = stream;
}

bool takes_argument(char c) {
    return c == 't' || c == 'r' || c == 'o';
}
bool is_option(char c) {
    return c != '\0' && std::strchr("hqvcdnpbstro", c) != nullptr;
}

// Applies one option letter. Returns R_NOERR, or R_USAGE for -h.
[[nodiscard]] RESULT apply_option(Configuration* config, char c, const char* arg, const char* prg) {
    switch (c) {
        case 'h':
            usage(prg);
            return R_USAGE;
        case 'q':
            set_log(config, nullptr);
            break;
        case 'v':
            set_debug(config, stderr);
            break;
        case 'c':
            config->compression = COMPRESSION_COMPRESS;
            break;
        case 'd':
            config->compression = COMPRESSION_DECOMPRESS;
            break;
        case 'n':
            config->compression = COMPRESSION_NONE;
            break;
        case 'p':
            config->conversion = CONVERT_PBM;
            break;
        case 'b':
            config->conversion = CONVERT_PBMRAW;
            break;
        case 's':
            config->conversion = CONVERT_SEMI;
            break;
        case 't':
            config->threshold = parse_number(arg);
            break;
        case 'r':
            config->fps = parse_number(arg);
            break;
        case 'o':
            config->outfile = arg;
            break;
        default:
            break;
    }
    return R_NOERR;
}

// --help: the usage text and the long options, on the standard output.
RESULT show_help(Configuration*, const char*, const char* prg);
// --version: the version number, on the standard output.
RESULT show_version(Configuration*, const char*, const char*) {
    std::printf("reviruv %s\n", kVersion);
    return R_FINISHED;
}

// The long options ("--name" or "--name=value"), found wherever option
// letters would be. `apply` receives the text after "=" (null without one)
// and returns R_NOERR to go on with the parsing, or the code that ends it.
struct LongOption {
    const char* name;  // without the dashes
    const char* help;  // its line in the --help text
    RESULT (*apply)(Configuration* config, const char* value, const char* prg);
};
// --dither=MODE: none (the threshold), ordered or diffusion.
RESULT apply_dither(Configuration* config, const char* value, const char*) {
    const std::string_view mode = value != nullptr ? value : "";
    if (mode == "none") {
        config->dither.mode = DITHER_NONE;
    } else if (mode == "ordered") {
        config->dither.mode = DITHER_ORDERED;
    } else if (mode == "diffusion") {
        config->dither.mode = DITHER_DIFFUSION;
    } else {
        say(config->log, "unknown dither: %.*s\n", static_cast<int>(mode.size()), mode.data());
        return R_OPTION_UNKNOW;
    }
    return R_NOERR;
}

constexpr LongOption kLongOptions[] = {
    {"help", "  --help          show this text on the standard output and exit\n", show_help},
    {"version", "  --version       show the version number and exit\n", show_version},
    {"dither", "  --dither=MODE   none (the threshold, default), ordered or diffusion\n",
     apply_dither},
};

RESULT show_help(Configuration*, const char*, const char* prg) {
    print_usage(stdout, prg);
    std::fputs("Long options:\n", stdout);
    for (const LongOption& option : kLongOptions) std::fputs(option.help, stdout);
    return R_FINISHED;
}

// Applies the long option `arg` ("--" and more). Names are never abbreviated.
RESULT apply_long_option(Configuration* config, const char* arg, const char* prg) {
    const std::string_view body(arg + 2);
    const std::string_view name = body.substr(0, body.find('='));
    const char* value = name.size() < body.size() ? arg + 2 + name.size() + 1 : nullptr;
    for (const LongOption& option : kLongOptions) {
        if (name == option.name) return option.apply(config, value, prg);
    }
    say(config->log, "unknown option: --%.*s\n", static_cast<int>(name.size()), name.data());
    return R_OPTION_UNKNOW;
}

// One parsing pass over `args`, the arguments not yet taken, in their current
// order. Options are applied where they stand; the other arguments are set
// aside in order, and an argument "--" ends the pass and sets aside all that
// follows it. On return `args` holds what was set aside: the permuted order
// in which the first argument is the next file name.
RESULT parse_pass(Configuration* config, std::vector<char*>* args, const char* prg) {
    std::vector<char*> aside;
    for (std::size_t i = 0; i < args->size(); ++i) {
        char* arg = (*args)[i];
        if (std::strcmp(arg, "--") == 0) {
            aside.insert(aside.end(), args->begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args->end());
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') {  // a lone "-" is an ordinary argument
            aside.push_back(arg);
            continue;
        }
        if (arg[1] == '-') {  // "--" and more: a long option
            const RESULT r = apply_long_option(config, arg, prg);
            if (r != R_NOERR) return r;
            continue;
        }
        for (const char* p = arg + 1; *p != '\0'; ++p) {
            const char c = *p;
            if (!is_option(c)) {
                say(config->log, "unknown option: %c\n", c);
                return R_OPTION_UNKNOW;
            }
            if (!takes_argument(c)) {
                if (apply_option(config, c, nullptr, prg) != R_NOERR) return R_USAGE;
                continue;
            }
            const char* value = nullptr;
            if (p[1] != '\0') {
                value = p + 1;  // attached, as in -t128
            } else if (i + 1 < args->size()) {
                value = (*args)[++i];  // the next argument, whatever it begins with
            } else {
                say(config->log, "unknown option: %c\n", c);
                return R_OPTION_UNKNOW;
            }
            if (apply_option(config, c, value, prg) != R_NOERR) return R_USAGE;
            break;
        }
    }
    *args = std::move(aside);
    return R_NOERR;
}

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

RESULT init(Run* run) {
    Configuration* config = &run->config;
    if (config->compression != COMPRESSION_DECOMPRESS) return R_NOERR;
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
bool patch_max_frame_size(Run* run) {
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

void compression_report(const Run* run) {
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

}  // namespace

// ---------------------------------------------------------------------------

void print_usage(std::FILE* stream, const char* prg) {
    std::fprintf(stream, "%s: Quro movie maker, version %s 20080714\n", prg, kVersion);
    static const char* const lines[] = {
        "Copyright (C) 2026 the reviruv developers. Free to use, copy and change.\n",
        "Usage: reviruv [options] [input file]\n",
        "General options:\n",
        "  -h show usage\n",
        "  -q quiet mode\n",
        "  -v verbose output\n",
        "Compression options:\n",
        "  -c compress\n",
        "  -d decompress\n",
        "  -n no compression (pbm)\n",
        "Conversion options:\n",
        "  -p pbm\n",
        "  -b raw bitmap\n",
        "  -s semi graphic\n",
        "  -t <0-255> b/w threshold (higher makes darker)\n",
        "  -r <0-255> frame rate, 0 if not specified\n",
        "File handling:\n",
        "  -o <file> output file\n",
        "default input: <stdin>, default output: <stdout>\n",
        "default options: -c -b -t 160 -r 0\n",
    };
    for (const char* line : lines) std::fputs(line, stream);
}

void usage(const char* prg) {
    print_usage(stderr, prg);
}

RESULT parse_command_line(Configuration* config, int argc, char** argv) {
    reset(config);
    config->compression = COMPRESSION_COMPRESS;
    config->conversion = CONVERT_PBMRAW;
    config->threshold = kDefaultThreshold;
    set_log(config, stderr);
    set_debug(config, nullptr);  // discarded unless -v
    config->fps = 0;

    const char* prg = argc > 0 ? argv[0] : "reviruv";
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    while (!args.empty()) {
        const RESULT r = parse_pass(config, &args, prg);
        if (r != R_NOERR) return r;
        if (config->compression == COMPRESSION_NONE && config->conversion != CONVERT_PBM) {
            say(config->debug, "Warning: non-pbm with no compression\n");
        }
        if (args.empty()) break;
        if (config->infile != nullptr) {
            say(config->log, "too much files specified\n");
            return R_OPTION_TOOMUCHFILES;
        }
        config->infile = args.front();
        args.erase(args.begin());
    }
    return R_NOERR;
}

RESULT configuration(Configuration* config, int argc, char** argv) {
    const RESULT r = parse_command_line(config, argc, argv);
    if (r != R_NOERR) return r;

    // The streams are held here until everything has succeeded: a failure
    // returns, and whatever was opened closes on the way out.
    io::File in_stream;
    if (config->infile != nullptr) {
        in_stream = io::File::open(config->infile, "rb");
        if (!in_stream) {
            say(config->log, "cannot open input: %s\n", config->infile);
            return R_OPEN_INPUT;
        }
    } else {
        config->infile = "stdin";
        in_stream = io::File(stdin);
    }

    // Writing onto the file being read would truncate it, or feed the run its own output.
    const bool named_output = config->outfile != nullptr;
    if (same_file(in_stream.get(), config->outfile)) {
        say(config->log, "cannot open output: %s\n", named_output ? config->outfile : "stdout");
        return R_OPEN_OUTPUT;
    }
    io::Replacement replacement;  // a named file is replaced only at the end of a run
    io::File out;
    if (named_output) {
        out = replacement.open(config->outfile);
        if (!out) {
            say(config->log, "cannot open output: %s\n", config->outfile);
            return R_OPEN_OUTPUT;
        }
    } else {
        config->outfile = "stdout";
        out = io::File(stdout);
    }
    // setvbuf without a buffer of our own keeps the library's small default size.
    config->out_buffer.reset(new (std::nothrow) char[kOutputBuffer]);
    if (config->out_buffer)
        std::setvbuf(out.get(), config->out_buffer.get(), _IOFBF, kOutputBuffer);
    if (!config->in.attach(in_stream.get())) return malloc_failed(config->log);

    switch (config->compression) {
        case COMPRESSION_NONE:
            say(config->log, "converting file without compression:%s to %s\n", config->infile,
                config->outfile);
            break;
        case COMPRESSION_COMPRESS:
            say(config->log, "converting file with compression:%s to %s\n", config->infile,
                config->outfile);
            break;
        case COMPRESSION_DECOMPRESS:
            say(config->log, "decompressing file:%s to %s\n", config->infile, config->outfile);
            break;
        default:
            say(config->log, "unknown mode\n");
            return R_OPTION_ILLEGAL_MODE;
    }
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
    if (config->compression == COMPRESSION_COMPRESS) run.out_start = ftello(config->out.get());

    run.r = init(&run);
    while (run.r == R_NOERR && !config->in.at_end()) {
        switch (config->compression) {
            case COMPRESSION_NONE:
                run.r = step_none(&run);
                break;
            case COMPRESSION_COMPRESS:
                run.r = step_compress(&run);
                break;
            case COMPRESSION_DECOMPRESS:
                run.r = step_decompress(&run);
                break;
        }
        if (run.r != R_NOERR) break;
        ++run.frames;
        std::fprintf(stderr, "%d\r", run.frames);
        say(config->debug, "frame=%d, code=%d\n", run.frames, run.r);
    }

    bool output_ok = true;
    if (config->compression == COMPRESSION_COMPRESS) output_ok = patch_max_frame_size(&run);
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
    if (run.r == R_NOERR && run.frames == 0 && config->compression != COMPRESSION_DECOMPRESS)
        say(config->log, "Warning: no frames in the input\n");

    if (config->compression == COMPRESSION_COMPRESS) {
        compression_report(&run);
    } else {
        say(config->log, "Total frames:%d\n", run.frames);
    }
    std::fflush(stderr);
    return run.r;
}
