// reviruv-header: turns a movie into a C header for firmware.
//
//   reviruv-header [--name=NAME] [-o FILE.h] MOVIE.qrf
//   reviruv-header --card -o CARD.img MOVIE.qrf
//
// The movie is first decoded to its end with the firmware decoder
// (qrf_device.h); a movie that does not decode is refused with the
// decoder's result code and a message, and nothing is written. The header
// then gives the bytes as `const unsigned char NAME[]` (NAME defaults to the
// file name, letters and digits kept, the rest '_': film.qrf gives film_qrf)
// and beside them NAME_LEN, _WIDTH, _HEIGHT, _FPS, _FRAMES and _IMAGETYPE.
// The array stays in flash: on ARM a const array is placed there anyway, on
// AVR it is declared PROGMEM (read it with QRFD_PROGMEM defined before
// qrf_device.h). Any number of files may include the header: the array is a
// weak definition (GCC and clang), so the linker keeps one copy.
//
// --card writes, in place of the header, an image of an SD card for a
// player that reads raw blocks (the Arduino library's SdOled sketch): block
// 0 holds the movie's length (4 bytes, little-endian, then zeros), the movie
// follows from block 1, padded with zeros to a whole block.
//
// Exit status: 0; 2 a bad option or no movie (4 two movies); 5 the movie
// cannot be read, 6 the output cannot be written; else the decoder's result
// code, as reviruv -d gives it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "errcode/errcode.h"
#include "qrf_device.h"

using namespace reviruv;

namespace {

constexpr int kUsage = R_OPTION_UNKNOW;
constexpr int kInput = R_OPEN_INPUT;

void usage(std::FILE* out) {
    std::fputs(
        "Usage: reviruv-header [--name=NAME] [--card] [-o FILE.h] MOVIE.qrf\n"
        "Writes a reviruv movie as a C header for firmware (standard output by default),\n"
        "once the movie decodes to its end.\n"
        "  --name=NAME  the array's name (default: the file name, film.qrf gives film_qrf)\n"
        "  --card       write an SD card image instead: the length in block 0, the movie from "
        "block 1\n"
        "  -o FILE.h    write the header to FILE.h\n"
        "  --help       show this text\n",
        out);
}

// The array name a file name gives: letters, digits and '_', not starting with a digit.
std::string name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    std::string name;
    for (const char c : path) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += word ? c : '_';
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "movie_");
    return name;
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

bool read_all(const char* path, std::vector<std::uint8_t>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

std::string header_text(const std::string& name, const std::string& file,
                        const std::vector<std::uint8_t>& movie, const qrfd_header& h,
                        std::uint32_t frames) {
    std::string up;
    for (const char c : name) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const char* kind = h.imagetype == QRFD_SEMI_TYPE ? "semi-graphic" : "monochrome";
    std::string t;
    char line[256];
    std::snprintf(line, sizeof line,
                  "/* %s: the movie %s, made by reviruv-header, for qrf_device.h.\n"
                  " * %u x %u %s, %u fps, %lu %s, %zu bytes.\n",
                  name.c_str(), file.c_str(), h.width, h.height, kind, h.fps,
                  static_cast<unsigned long>(frames), frames == 1 ? "frame" : "frames",
                  movie.size());
    t += line;
    t += " * Include it from any number of files: the array is defined once (weak).\n"
         " * On AVR it stays in program memory: define QRFD_PROGMEM before qrf_device.h. */\n";
    t += "#ifndef " + up + "_H\n#define " + up + "_H\n/* clang-format off */\n\n";
    const std::pair<const char*, unsigned long> fields[] = {
        {"LEN", static_cast<unsigned long>(movie.size())},
        {"WIDTH", h.width},
        {"HEIGHT", h.height},
        {"FPS", h.fps},
        {"FRAMES", static_cast<unsigned long>(frames)},
        {"IMAGETYPE", h.imagetype},
    };
    for (const auto& [field, value] : fields) {
        std::snprintf(line, sizeof line, "#define %s_%s %luu\n", up.c_str(), field, value);
        t += line;
    }
    t += "\n#if defined(__AVR__)\n#include <avr/pgmspace.h>\n#define " + up +
         "_FLASH PROGMEM\n#else\n#define " + up + "_FLASH\n#endif\n\n";
    t += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    t += "extern const unsigned char " + name + "[" + up + "_LEN];\n";
    t += "#if defined(__GNUC__)\n__attribute__((weak))\n#endif\n";
    t += "#ifdef __cplusplus\nextern /* a const with an initializer: public all the same "
         "*/\n#endif\n";
    t += "const unsigned char " + name + "[" + up + "_LEN] " + up + "_FLASH = {";
    for (std::size_t i = 0; i < movie.size(); ++i) {
        std::snprintf(line, sizeof line, "%s0x%02x,", i % 12 == 0 ? "\n    " : " ", movie[i]);
        t += line;
    }
    t += "\n};\n#ifdef __cplusplus\n}\n#endif\n/* clang-format on */\n\n#endif\n";
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    const char* out_path = nullptr;
    std::string name;
    bool card = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a.starts_with("--name=")) {
            name = std::string(a.substr(7));
            if (!valid_name(name)) {
                std::fprintf(stderr,
                             "reviruv-header: --name takes a C name (letters, digits, _)\n");
                return kUsage;
            }
        } else if (a == "--card") {
            card = true;
        } else if (a == "-o") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "reviruv-header: -o needs a file name\n");
                return kUsage;
            }
            out_path = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "reviruv-header: unknown option %s (see --help)\n", argv[i]);
            return kUsage;
        } else if (file != nullptr) {
            std::fprintf(stderr, "reviruv-header: one movie at a time (see --help)\n");
            return R_OPTION_TOOMUCHFILES;
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) {
        usage(stderr);
        return kUsage;
    }
    std::vector<std::uint8_t> movie;
    if (!read_all(file, movie)) {
        std::fprintf(stderr, "reviruv-header: cannot read %s: %s\n", file, std::strerror(errno));
        return kInput;
    }
    if (movie.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "reviruv-header: %s: larger than 4 GiB\n", file);
        return kInput;
    }
    const auto len = static_cast<std::uint32_t>(movie.size());

    // Decode every frame, as the board will.
    qrfd d;
    qrfd_header h{};
    int r = qrfd_open(&d, &h, movie.data(), len);
    std::vector<std::uint8_t> fb;
    if (r == QRFD_OK) {
        fb.assign(h.frame_size, 0);
        while ((r = qrfd_decode(&d, fb.data(), h.frame_size, nullptr, nullptr)) == QRFD_OK) {
        }
    }
    if (r != QRFD_END) {
        std::fprintf(stderr,
                     "reviruv-header: %s does not decode: %s (result %d, frame %lu, byte %lu)\n",
                     file, result_text(r), r, static_cast<unsigned long>(d.frames) + 1,
                     static_cast<unsigned long>(qrfd_offset(&d)));
        return r;
    }
    if (name.empty()) name = name_of(file);
    std::string_view base = file;
    if (base.rfind('/') != std::string_view::npos) base.remove_prefix(base.rfind('/') + 1);
    std::string text;
    if (card) {
        text.assign(512, '\0');
        for (int k = 0; k < 4; ++k) text[k] = static_cast<char>(len >> (8 * k) & 0xFF);
        text.append(movie.begin(), movie.end());
        text.resize((text.size() + 511) / 512 * 512, '\0');
    } else {
        text = header_text(name, std::string(base), movie, h, d.frames);
    }

    std::FILE* out = stdout;
    if (out_path != nullptr && (out = std::fopen(out_path, "wb")) == nullptr) {
        std::fprintf(stderr, "reviruv-header: cannot write %s: %s\n", out_path,
                     std::strerror(errno));
        return R_OPEN_OUTPUT;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fflush(out) == 0 && ok;
    if (out != stdout) ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "reviruv-header: cannot write %s\n", out_path ? out_path : "output");
        return R_OPEN_OUTPUT;
    }
    return 0;
}
