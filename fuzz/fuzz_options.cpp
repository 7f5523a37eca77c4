// Fuzz target: the option parser. The input is an argument vector, its
// arguments separated by NUL bytes (at most 64 of them), behind a fixed
// program name.
//
// Checks: the result is R_NOERR, R_USAGE, R_FINISHED (--help, --version),
// R_OPTION_UNKNOW or R_OPTION_TOOMUCHFILES; the modes hold one of their values; the input name
// is null or one of the arguments, the output name null or a pointer into
// one; the arguments' text is unchanged; the codec's stream handles follow the
// configuration's. And the parser agrees with the platform's getopt, driven
// by the same passes (options until the end of options, then one file name,
// again until the arguments are used up): the same result and, on success,
// the same modes, numbers, names and streams. The long options are the
// platform's getopt_long ones, "--name" or "--name=value", except that a name
// must be given whole (getopt_long also takes a unique abbreviation). Numbers are compared where
// their digits fit in 32 bits (past that any value is allowed).
//
// The parser prints its messages and the usage text on the standard error
// stream, --help and --version on the standard output; run libFuzzer with
// -close_fd_mask=3 to silence them.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_util.h"

namespace {

constexpr std::size_t kMaxArgs = 64;

// The long options; getopt_long returns kLongOption for each.
constexpr int kLongOption = 0x100;
const option kLong[] = {
    {"help", optional_argument, nullptr, kLongOption},
    {"version", optional_argument, nullptr, kLongOption},
    {"dither", optional_argument, nullptr, kLongOption},
    {nullptr, 0, nullptr, 0},
};

struct Expect {
    RESULT r = R_NOERR;
    CompressionMode compression = COMPRESSION_COMPRESS;
    ConversionMode conversion = CONVERT_PBMRAW;
    std::optional<std::uint32_t> threshold = 160;  // nullopt: digits past 32 bits
    std::optional<std::uint32_t> fps = 0;
    std::optional<std::string> infile, outfile;
    bool quiet = false, verbose = false;
    DitherMode dither = DITHER_NONE;
};

// An option's number the way atoi reads it, when it fits in 32 bits.
std::optional<std::uint32_t> number(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// The passes of the configuration over the platform's getopt. Each pass
// starts getopt afresh on the rest of the command line (the program name,
// then what the previous pass left after the name it took): glibc's getopt
// carries its permutation state from one call to the next, and called again
// after a name was taken it would hand that name out once more.
Expect with_getopt(const std::vector<std::string>& args) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Expect e;
    opterr = 0;
    bool first_pass = true;
    while (first_pass || !rest.empty()) {
        first_pass = false;
        std::vector<std::string> copy{args[0]};
        copy.insert(copy.end(), rest.begin(), rest.end());
        std::vector<char*> argv;
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(copy.size());
        optind = 0;  // glibc: start afresh
        int c;
        int which = -1;
        while ((c = getopt_long(argc, argv.data(), "hqvcdnpbst:r:o:", kLong, &which)) != -1) {
            if (c == kLongOption) {
                // The argument just taken, after the permutation: the name
                // must be all of it up to an "=".
                const std::string_view arg = argv[static_cast<std::size_t>(optind) - 1];
                const std::string_view name = arg.substr(2, arg.find('=') - 2);
                if (name != kLong[which].name) {
                    e.r = R_OPTION_UNKNOW;
                    return e;
                }
                if (name == "dither") {
                    // A mode, or "unknown dither" (also for an empty value or none).
                    const std::string_view mode = optarg != nullptr ? optarg : "";
                    if (mode == "none") {
                        e.dither = DITHER_NONE;
                    } else if (mode == "ordered") {
                        e.dither = DITHER_ORDERED;
                    } else if (mode == "diffusion") {
                        e.dither = DITHER_DIFFUSION;
                    } else {
                        e.r = R_OPTION_UNKNOW;
                        return e;
                    }
                    continue;
                }
                e.r = R_FINISHED;
                return e;
            }
            switch (c) {
                case 'h':
                    e.r = R_USAGE;
                    return e;
                case 'q':
                    e.quiet = true;
                    break;
                case 'v':
                    e.verbose = true;
                    break;
                case 'c':
                    e.compression = COMPRESSION_COMPRESS;
                    break;
                case 'd':
                    e.compression = COMPRESSION_DECOMPRESS;
                    break;
                case 'n':
                    e.compression = COMPRESSION_NONE;
                    break;
                case 'p':
                    e.conversion = CONVERT_PBM;
                    break;
                case 'b':
                    e.conversion = CONVERT_PBMRAW;
                    break;
                case 's':
                    e.conversion = CONVERT_SEMI;
                    break;
                case 't':
                    e.threshold = number(optarg);
                    break;
                case 'r':
                    e.fps = number(optarg);
                    break;
                case 'o':
                    e.outfile = optarg;
                    break;
                default:
                    e.r = R_OPTION_UNKNOW;
                    return e;
            }
        }
        if (optind >= argc) break;
        if (e.infile) {
            e.r = R_OPTION_TOOMUCHFILES;
            return e;
        }
        e.infile = argv[static_cast<std::size_t>(optind)];
        rest.assign(argv.begin() + optind + 1, argv.end() - 1);
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unsetenv("POSIXLY_CORRECT");  // the parser always permutes
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"reviruv"};
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size && args.size() <= kMaxArgs; ++i) {
        if (i == size || data[i] == 0) {
            if (i < size || start < size)
                args.emplace_back(reinterpret_cast<const char*>(data + start), i - start);
            start = i + 1;
        }
    }
    const std::vector<std::string> original = args;
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::vector<char*> pointers = argv;
    const int argc = static_cast<int>(args.size());

    Configuration config{};
    const RESULT r = parse_command_line(&config, argc, argv.data());
    FUZZ_CHECK(r == R_NOERR || r == R_USAGE || r == R_FINISHED || r == R_OPTION_UNKNOW ||
               r == R_OPTION_TOOMUCHFILES);
    for (std::size_t i = 0; i < original.size(); ++i)
        FUZZ_CHECK(std::strcmp(pointers[i], original[i].c_str()) == 0);
    FUZZ_CHECK(config.compression == COMPRESSION_NONE ||
               config.compression == COMPRESSION_COMPRESS ||
               config.compression == COMPRESSION_DECOMPRESS);
    FUZZ_CHECK(config.conversion == CONVERT_PBM || config.conversion == CONVERT_PBMRAW ||
               config.conversion == CONVERT_SEMI);
    FUZZ_CHECK(config.log == stderr || config.log == nullptr);
    FUZZ_CHECK(config.debug == stderr || config.debug == nullptr);
    FUZZ_CHECK(qrf_info == config.log && qrf_debug == config.debug);
    if (config.infile != nullptr) {
        bool found = false;
        for (std::size_t i = 1; i < original.size(); ++i)
            found = found || config.infile == pointers[i];
        FUZZ_CHECK(found);
    }
    if (config.outfile != nullptr) {
        bool inside = false;
        for (std::size_t i = 1; i < original.size(); ++i)
            inside = inside || (config.outfile >= pointers[i] &&
                                config.outfile <= pointers[i] + original[i].size());
        FUZZ_CHECK(inside);
    }

    const Expect e = with_getopt(original);
    FUZZ_CHECK(r == e.r);
    if (r == R_NOERR) {
        FUZZ_CHECK(config.compression == e.compression);
        FUZZ_CHECK(config.conversion == e.conversion);
        FUZZ_CHECK(!e.threshold || config.threshold == *e.threshold);
        FUZZ_CHECK(!e.fps || config.fps == *e.fps);
        FUZZ_CHECK((config.infile == nullptr) == !e.infile);
        FUZZ_CHECK(!e.infile || *e.infile == config.infile);
        FUZZ_CHECK((config.outfile == nullptr) == !e.outfile);
        FUZZ_CHECK(!e.outfile || *e.outfile == config.outfile);
        FUZZ_CHECK((config.log == nullptr) == e.quiet);
        FUZZ_CHECK((config.debug != nullptr) == e.verbose);
        FUZZ_CHECK(config.dither.mode == e.dither);
    }
    return 0;
}
