// The reviruv command line's options: parsing argv, the long options and the
// usage text.
#include "cli/options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "file/say.h"
#include "reviruv/fit.h"

using namespace reviruv;

namespace {

constexpr const char* kVersion = "1.0.0";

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

void set_log(Configuration* config, std::FILE* stream) {
    config->log = stream;
}

void set_debug(Configuration* config, std::FILE* stream) {
    config->debug = stream;
}

// The line after an unknown option, and after an option that lacks its argument.
constexpr const char* kHelpHint = "hint: reviruv --help lists the options\n";
const char* missing_argument_hint(char c) {
    switch (c) {
        case 'o':
            return "hint: -o needs a file name\n";
        case 't':
            return "hint: -t needs a threshold from 0 to 255\n";
        default:
            return "hint: -r needs a frame rate from 0 to 255\n";
    }
}

// True when `text` is what -t and -r are documented to take: 1 to 3 decimal
// digits of value at most 255.
bool plain_byte(const char* text) {
    unsigned value = 0;
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (n == 3 || text[n] < '0' || text[n] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[n] - '0');
    }
    return n > 0 && value <= 255;
}

// Warns of a -t or -r argument (`text`, null when none was given) that is no
// plain number from 0 to 255, with the value the run uses: the low 8 bits of
// what the number reads as.
void warn_out_of_range(const Configuration* config, char letter, const char* text) {
    if (text == nullptr || plain_byte(text)) return;
    io::say(config->log, "Warning: -%c %s is not a number from 0 to 255; %d is used\n", letter,
            text, static_cast<int>(parse_number(text) & 0xFFu));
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
            config->threshold_text = arg;
            break;
        case 'r':
            config->fps = parse_number(arg);
            config->fps_text = arg;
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
        config->dither = DITHER_NONE;
    } else if (mode == "ordered") {
        config->dither = DITHER_ORDERED;
    } else if (mode == "diffusion") {
        config->dither = DITHER_DIFFUSION;
    } else {
        io::say(config->log, "unknown dither: %.*s\n", static_cast<int>(mode.size()), mode.data());
        io::say(config->log, "hint: --dither=none, --dither=ordered or --dither=diffusion\n");
        return R_OPTION_UNKNOW;
    }
    return R_NOERR;
}

// --max-bytes=N: the budget of a compression run, N bytes, or N K (1024) or N M (1024 * 1024).
RESULT apply_max_bytes(Configuration* config, const char* value, const char*) {
    config->max_bytes_text = value != nullptr ? value : "";
    if (!fit_parse_bytes(value, &config->max_bytes)) {
        io::say(config->log, "unknown max-bytes: %s\n", config->max_bytes_text);
        return R_OPTION_UNKNOW;
    }
    return R_NOERR;
}

constexpr LongOption kLongOptions[] = {
    {"help", "  --help          show this text on the standard output and exit\n", show_help},
    {"version", "  --version       show the version number and exit\n", show_version},
    {"dither", "  --dither=MODE   none (the threshold, default), ordered or diffusion\n",
     apply_dither},
    {"max-bytes", "  --max-bytes=N   make the movie at most N bytes (K: 1024, M: 1024 * 1024)\n",
     apply_max_bytes},
};

// What --help adds about the files and the numbers, after the long options.
constexpr const char* kHelpFiles =
    "Files and numbers:\n"
    "  -o FILE         written to a temporary file beside FILE, renamed over it at the end\n"
    "                  of a run that wrote something; a run that writes nothing, fails to\n"
    "                  write or is interrupted leaves FILE as it was (a hard link to FILE\n"
    "                  is not kept)\n"
    "  without -o      the standard output, which must not be a terminal\n"
    "  without a file  the standard input, which must not be a terminal\n"
    "  -t, -r          0 to 255; any other text is warned of, and its low 8 bits are used\n";

RESULT show_help(Configuration*, const char*, const char* prg) {
    print_usage(stdout, prg);
    std::fputs("Long options:\n", stdout);
    for (const LongOption& option : kLongOptions) std::fputs(option.help, stdout);
    std::fputs(kHelpFiles, stdout);
    return R_FINISHED;
}

// Applies the long option `arg` ("--" and more), `next` being the argument
// after it (null: none). Names are never abbreviated.
RESULT apply_long_option(Configuration* config, const char* arg, const char* next,
                         const char* prg) {
    const std::string_view body(arg + 2);
    const std::string_view name = body.substr(0, body.find('='));
    const char* value = name.size() < body.size() ? arg + 2 + name.size() + 1 : nullptr;
    for (const LongOption& option : kLongOptions) {
        if (name != option.name) continue;
        const RESULT r = option.apply(config, value, prg);
        // "--max-bytes 16K": the budget given as the next argument.
        std::uint64_t bytes = 0;
        if (r == R_OPTION_UNKNOW && value == nullptr && name == "max-bytes" && next != nullptr &&
            fit_parse_bytes(next, &bytes))
            io::say(config->log, "hint: --max-bytes=%s: the value follows an equals sign\n", next);
        return r;
    }
    io::say(config->log, "unknown option: --%.*s\n", static_cast<int>(name.size()), name.data());
    io::say(config->log, "%s", kHelpHint);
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
            const char* next = i + 1 < args->size() ? (*args)[i + 1] : nullptr;
            const RESULT r = apply_long_option(config, arg, next, prg);
            if (r != R_NOERR) return r;
            continue;
        }
        for (const char* p = arg + 1; *p != '\0'; ++p) {
            const char c = *p;
            if (!is_option(c)) {
                io::say(config->log, "unknown option: %c\n", c);
                io::say(config->log, "%s", kHelpHint);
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
                io::say(config->log, "unknown option: %c\n", c);
                io::say(config->log, "%s", missing_argument_hint(c));
                return R_OPTION_UNKNOW;
            }
            if (apply_option(config, c, value, prg) != R_NOERR) return R_USAGE;
            break;
        }
    }
    *args = std::move(aside);
    return R_NOERR;
}

}  // namespace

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
    const char* prg = argc > 0 ? argv[0] : "reviruv";
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    while (!args.empty()) {
        const RESULT r = parse_pass(config, &args, prg);
        if (r != R_NOERR) return r;
        if (config->compression == COMPRESSION_NONE && config->conversion != CONVERT_PBM) {
            io::say(config->debug, "Warning: non-pbm with no compression\n");
        }
        if (args.empty()) break;
        if (config->infile != nullptr) {
            io::say(config->log, "too much files specified\n");
            return R_OPTION_TOOMUCHFILES;
        }
        config->infile = args.front();
        args.erase(args.begin());
    }
    // A budget is a compression run's, whatever order the options came in.
    if (config->max_bytes_text != nullptr && config->compression != COMPRESSION_COMPRESS) {
        io::say(config->log, "unknown max-bytes: %s\n", config->max_bytes_text);
        io::say(config->log, "hint: --max-bytes is for compression runs\n");
        return R_OPTION_UNKNOW;
    }
    warn_out_of_range(config, 't', config->threshold_text);
    warn_out_of_range(config, 'r', config->fps_text);
    return R_NOERR;
}
