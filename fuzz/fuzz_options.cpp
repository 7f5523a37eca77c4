// Fuzz target: the option parser. The input is an argument vector, its
// arguments separated by NUL bytes (at most 64 of them), behind a fixed
// program name.
//
// Checks: the result is R_NOERR, R_USAGE, R_FINISHED (--help, --version),
// R_OPTION_UNKNOW or R_OPTION_TOOMUCHFILES; the modes hold one of their values; the input name
// is null or one of the arguments, the output name null or a pointer into
// one; the arguments' text is unchanged. And the parser agrees with the platform's getopt, driven
// by the same passes (options until the end of options, then one file name,
// again until the arguments are used up): the same result and, on success,
// the same modes, numbers, names and streams. The long options are the
// platform's getopt_long ones, "--name" or "--name=value", except that a name
// must be given whole (getopt_long also takes a unique abbreviation). Numbers are compared where
// their digits fit in 32 bits (past that any value is allowed).
//
// The standard error stream is caught, and holds what the model says: the
// unknown-option, unknown-dither and too-many-files messages with their hint
// lines, the warnings for a last -t or -r that is no plain number from 0 to
// 255 (with the value used, where its digits fit in 32 bits), the non-pbm
// warning under -v, and the usage text for -h; nothing of the log stream
// once -q has been seen.
//
// The parser prints its messages and the usage text on the standard error
// stream, --help and --version on the standard output; run libFuzzer with
// -close_fd_mask=3 to silence them.
#include <fcntl.h>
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

using namespace reviruv;

namespace {

constexpr std::size_t kMaxArgs = 64;

// The long options; getopt_long returns kLongOption for each.
constexpr int kLongOption = 0x100;
const option kLong[] = {
    {"help", optional_argument, nullptr, kLongOption},
    {"version", optional_argument, nullptr, kLongOption},
    {"dither", optional_argument, nullptr, kLongOption},
    {"max-bytes", optional_argument, nullptr, kLongOption},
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
    std::optional<std::uint64_t> max_bytes;  // the budget of the last --max-bytes
    std::string max_bytes_text;              // and its text
    std::string log;                         // the standard error stream, from the start
    std::optional<std::string> threshold_text, fps_text;  // of the last -t, -r
    // Prints on the log stream, unless -q has been seen.
    void say(const std::string& text) {
        if (!quiet) log += text;
    }
};

const std::string kHelpHint = "hint: reviruv --help lists the options\n";

// The warning for a -t or -r argument `text` that is no plain number from 0
// to 255: its first part, and (where the digits fit in 32 bits) the whole.
struct RangeWarning {
    std::string prefix, whole;
};
std::optional<RangeWarning> range_warning(char letter, const std::string& text) {
    bool plain = !text.empty() && text.size() <= 3;
    for (const char c : text) plain = plain && c >= '0' && c <= '9';
    if (plain && std::stoi(text) <= 255) return std::nullopt;
    RangeWarning w;
    w.prefix = std::string("Warning: -") + letter + " " + text + " is not a number from 0 to 255; ";
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX)
        w.whole = w.prefix + std::to_string(static_cast<std::uint32_t>(v) & 0xFFu) + " is used\n";
    return w;
}

// A --max-bytes value: decimal digits, then K (1024) or M (1024 * 1024) or
// nothing; at least 1 and at most 2^62 bytes.
std::optional<std::uint64_t> budget(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::size_t zeros = 0;  // leading zeros count for nothing
    while (zeros < digits && text[zeros] == '0') ++zeros;
    if (digits - zeros > 19) return std::nullopt;  // 2^62 has 19 digits
    const std::string_view unit = text.substr(digits);
    if (!unit.empty() && unit != "K" && unit != "M") return std::nullopt;
    const std::uint64_t scale = unit.empty() ? 1 : unit == "K" ? 1024 : 1024 * 1024;
    const std::uint64_t value =
        zeros == digits ? 0 : std::stoull(std::string(text.substr(zeros, digits - zeros)));
    const std::uint64_t most = std::uint64_t{1} << 62;
    if (value == 0 || value > most / scale) return std::nullopt;
    return value * scale;
}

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
                    e.say("unknown option: --" + std::string(name) + "\n" + kHelpHint);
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
                        e.say("unknown dither: " + std::string(mode) +
                              "\nhint: --dither=none, --dither=ordered or --dither=diffusion\n");
                        e.r = R_OPTION_UNKNOW;
                        return e;
                    }
                    continue;
                }
                if (name == "max-bytes") {
                    // A budget, or "unknown max-bytes" (also for an empty value or none).
                    const std::string_view value = optarg != nullptr ? optarg : "";
                    e.max_bytes = budget(value);
                    e.max_bytes_text = value;
                    if (!e.max_bytes) {
                        e.say("unknown max-bytes: " + std::string(value) + "\n");
                        // "--max-bytes 16K": a budget as the next argument gets a hint.
                        if (optarg == nullptr && optind < argc && budget(argv[optind]))
                            e.say("hint: --max-bytes=" + std::string(argv[optind]) +
                                  ": the value follows an equals sign\n");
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
                    e.r = R_USAGE;  // the usage text follows, whatever -q says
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
                    e.threshold_text = optarg;
                    break;
                case 'r':
                    e.fps = number(optarg);
                    e.fps_text = optarg;
                    break;
                case 'o':
                    e.outfile = optarg;
                    break;
                default:
                    if (optopt == 0) {  // a long option of no known name
                        const std::string_view arg = argv[static_cast<std::size_t>(optind) - 1];
                        e.say("unknown option: --" + std::string(arg.substr(2, arg.find('=') - 2)) +
                              "\n" + kHelpHint);
                    } else {
                        const char letter = static_cast<char>(optopt);
                        e.say(std::string("unknown option: ") + letter + "\n");
                        if (letter == 'o') {
                            e.say("hint: -o needs a file name\n");
                        } else if (letter == 't') {
                            e.say("hint: -t needs a threshold from 0 to 255\n");
                        } else if (letter == 'r') {
                            e.say("hint: -r needs a frame rate from 0 to 255\n");
                        } else {
                            e.say(kHelpHint);
                        }
                    }
                    e.r = R_OPTION_UNKNOW;
                    return e;
            }
        }
        if (e.verbose && e.compression == COMPRESSION_NONE && e.conversion != CONVERT_PBM)
            e.log += "Warning: non-pbm with no compression\n";  // the debug stream
        if (optind >= argc) break;
        if (e.infile) {
            e.say("too much files specified\n");
            e.r = R_OPTION_TOOMUCHFILES;
            return e;
        }
        e.infile = argv[static_cast<std::size_t>(optind)];
        rest.assign(argv.begin() + optind + 1, argv.end() - 1);
    }
    // A budget belongs to a compression run, in whatever order the options came.
    if (e.max_bytes && e.compression != COMPRESSION_COMPRESS) {
        e.say("unknown max-bytes: " + e.max_bytes_text + "\n" +
              "hint: --max-bytes is for compression runs\n");
        e.r = R_OPTION_UNKNOW;
    }
    return e;
}

// The standard error stream of one parse, caught in a file of its own.
class CaughtStderr {
  public:
    CaughtStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (file_ >= 0 && saved_ >= 0 && ftruncate(file_, 0) == 0 && lseek(file_, 0, SEEK_SET) == 0)
            dup2(file_, STDERR_FILENO);
    }
    // Ends the catch and gives what was written.
    std::string text() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::string s;
        char buf[4096];
        ssize_t n;
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    ~CaughtStderr() { (void)text(); }
    CaughtStderr(const CaughtStderr&) = delete;
    CaughtStderr& operator=(const CaughtStderr&) = delete;

  private:
    static inline const int file_ = [] {
        char name[] = "/tmp/fuzz_options_stderr_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) unlink(name);
        return fd;
    }();
    int saved_ = -1;
};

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
    CaughtStderr caught;
    const RESULT r = parse_command_line(&config, argc, argv.data());
    const std::string err = caught.text();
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

    Expect e = with_getopt(original);
    FUZZ_CHECK(r == e.r);
    if (r == R_USAGE) {
        FUZZ_CHECK(err.compare(0, e.log.size(), e.log) == 0);
        const std::string first = "reviruv: Quro movie maker, ";
        FUZZ_CHECK(err.compare(e.log.size(), first.size(), first) == 0);
    } else if (r == R_NOERR) {
        // The warnings of the last -t and -r close the text.
        std::string rest = err;
        FUZZ_CHECK(rest.compare(0, e.log.size(), e.log) == 0);
        rest.erase(0, e.log.size());
        const std::pair<char, const std::optional<std::string>*> numbers[] = {
            {'t', &e.threshold_text}, {'r', &e.fps_text}};
        for (const auto& [letter, text] : numbers) {
            if (e.quiet || !*text) continue;
            const std::optional<RangeWarning> w = range_warning(letter, **text);
            if (!w) continue;
            FUZZ_CHECK(rest.compare(0, w->prefix.size(), w->prefix) == 0);
            std::size_t end = rest.find(" is used\n", w->prefix.size());
            FUZZ_CHECK(end != std::string::npos);
            end += 9;
            FUZZ_CHECK(w->whole.empty() || rest.compare(0, end, w->whole) == 0);
            rest.erase(0, end);
        }
        FUZZ_CHECK(rest.empty());
    } else {
        FUZZ_CHECK(err == e.log);
    }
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
        FUZZ_CHECK(config.dither == e.dither);
        FUZZ_CHECK(config.max_bytes == e.max_bytes.value_or(0));
    }
    return 0;
}
