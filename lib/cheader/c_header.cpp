// The C header of a movie: checked with the firmware decoder, then written.
#include "reviruv/c_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "errcode/errcode.h"
#include "qrf_device.h"

namespace reviruv {

namespace {

// What an AVR array holds: its size must fit a signed 16-bit int.
constexpr std::size_t kAvrPart = 32767;

constexpr std::array<std::string_view, 98> kKeywords = {
    "alignas",
    "alignof",
    "and",
    "and_eq",
    "asm",
    "auto",
    "bitand",
    "bitor",
    "bool",
    "break",
    "case",
    "catch",
    "char",
    "char16_t",
    "char32_t",
    "char8_t",
    "class",
    "co_await",
    "co_return",
    "co_yield",
    "compl",
    "complex",
    "concept",
    "const",
    "const_cast",
    "consteval",
    "constexpr",
    "constinit",
    "continue",
    "decltype",
    "default",
    "delete",
    "do",
    "double",
    "dynamic_cast",
    "else",
    "enum",
    "explicit",
    "export",
    "extern",
    "false",
    "float",
    "for",
    "friend",
    "goto",
    "if",
    "imaginary",
    "inline",
    "int",
    "long",
    "mutable",
    "namespace",
    "new",
    "noexcept",
    "not",
    "not_eq",
    "nullptr",
    "operator",
    "or",
    "or_eq",
    "private",
    "protected",
    "public",
    "register",
    "reinterpret_cast",
    "requires",
    "restrict",
    "return",
    "short",
    "signed",
    "sizeof",
    "static",
    "static_assert",
    "static_cast",
    "struct",
    "switch",
    "template",
    "this",
    "thread_local",
    "throw",
    "true",
    "try",
    "typedef",
    "typeid",
    "typename",
    "typeof",
    "union",
    "unsigned",
    "using",
    "virtual",
    "void",
    "volatile",
    "wchar_t",
    "while",
    "xor",
    "xor_eq",
    "_Bool",
    "_Generic",
};

bool is_keyword(std::string_view s) {
    return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
}

bool word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path;
}

std::string upper(std::string_view s) {
    std::string up;
    for (const char c : s) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return up;
}

// The decimal value with a suffix that keeps it unsigned on a 16-bit int.
std::string number(std::uint64_t v) {
    return std::to_string(v) + (v > 0xFFFF ? "ul" : "u");
}

void put_bytes(std::string& t, std::span<const std::uint8_t> bytes) {
    char cell[16];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%s0x%02x,", i % 12 == 0 ? "\n    " : " ", bytes[i]);
        t += cell;
    }
    t += "\n};\n";
}

CHeader refuse(RESULT code, std::string message) {
    CHeader h;
    h.code = code;
    h.message = std::move(message);
    return h;
}

}  // namespace

std::string c_header_name(std::string_view file_name) {
    std::string name;
    for (const char c : base_name(file_name)) {
        const char k = word_byte(c) ? c : '_';
        if (k == '_' && (name.empty() || name.back() == '_')) {
            if (name.empty()) name += '_';  // a leading one, taken off below
            continue;
        }
        name += k;
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    const bool leading = !name.empty() && name[0] == '_';
    if (leading) name.erase(0, 1);
    if (leading || name.empty() || (name[0] >= '0' && name[0] <= '9') || is_keyword(name))
        name.insert(0, "movie_");
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

std::string c_header_name_fault(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') ||
        !std::all_of(name.begin(), name.end(), [](char c) { return word_byte(c) || c == '_'; }))
        return "a C name is letters, digits and _, not starting with a digit";
    if (name[0] == '_' || name.find("__") != std::string_view::npos || name.back() == '_')
        return "C and C++ reserve names that start with _ or hold __ (and NAME_LEN and the "
               "like of a name ending in _ would)";
    if (is_keyword(name)) return "a keyword of C or C++";
    return {};
}

std::string c_header_first_line(std::string_view name, std::string_view file_name,
                                std::string_view made_by) {
    return std::string(name) + ": the movie " + std::string(base_name(file_name)) + ", made by " +
           std::string(made_by) + ", for qrf_device.h.";
}

CHeader c_header(std::span<const std::uint8_t> movie, std::string_view name_given,
                 std::string_view file_name, std::string_view first_line) {
    const std::string name =
        name_given.empty() ? c_header_name(file_name) : std::string(name_given);
    if (const std::string fault = c_header_name_fault(name); !fault.empty())
        return refuse(R_OPTION_UNKNOW, name + " cannot name the array: " + fault);
    if (movie.size() > 0xFFFFFFFFu) return refuse(R_OPEN_INPUT, "larger than 4 GiB");
    const auto len = static_cast<std::uint32_t>(movie.size());

    // Decode every frame, as the board will.
    qrfd d;
    qrfd_header h{};
    int r = qrfd_open(&d, &h, movie.data(), len);
    if (r != QRFD_OK) {
        char m[160];
        std::snprintf(m, sizeof m, "is not a movie: its header %s (result %d, %s)",
                      r == QRFD_READ_HEADER ? "is cut short, fewer than 16 bytes"
                                            : "does not start with QRFt",
                      r, result_text(r));
        return refuse(static_cast<RESULT>(r), m);
    }
    std::vector<std::uint8_t> fb(h.frame_size, 0);
    while ((r = qrfd_decode(&d, fb.data(), h.frame_size, nullptr, nullptr)) == QRFD_OK) {
    }
    if (r != QRFD_END) {
        char m[200];
        std::snprintf(m, sizeof m, "does not decode: %s (result %d, frame %lu, byte %lu)",
                      result_text(r), r, static_cast<unsigned long>(d.frames) + 1,
                      static_cast<unsigned long>(qrfd_offset(&d)));
        return refuse(static_cast<RESULT>(r), m);
    }
    if (d.frames == 0) return refuse(R_QRF_EOF, "the movie has no frames");

    CHeader out;
    out.frames = d.frames;
    const std::string up = upper(name);
    const char* kind = h.imagetype == QRFD_SEMI_TYPE ? "semi-graphic" : "monochrome";
    std::string& t = out.text;
    char line[256];
    t = "/* " +
        (first_line.empty() ? c_header_first_line(name, file_name, "reviruv-header")
                            : std::string(first_line)) +
        "\n";
    std::snprintf(line, sizeof line, " * %u x %u %s, %u fps, %lu %s, %lu bytes.\n", h.width,
                  h.height, kind, h.fps, static_cast<unsigned long>(d.frames),
                  d.frames == 1 ? "frame" : "frames", static_cast<unsigned long>(len));
    t += line;
    t += " * The file of a program that includes it with nothing defined holds the\n"
         " * bytes; every other file defines REVIRUV_DECLARE_MOVIES before including\n"
         " * it and gets their declaration only: one copy, with no help from the linker.\n"
         " * On AVR it stays in program memory: define QRFD_PROGMEM before qrf_device.h.";
    const bool parts = len > kAvrPart;
    const std::size_t nparts = (len + kAvrPart - 1) / kAvrPart;
    if (parts)
        t += "\n * It is more than an AVR array holds: there it comes in parts placed after\n"
             " * the program's code (the low 64 KB stay for its own program-memory data),\n"
             " * read with far addresses: " +
             name + "_far(i) is byte i's, for qrfd_far_read.";
    t += " */\n";
    t += "#ifndef " + up + "_H\n#define " + up + "_H\n/* clang-format off */\n\n";
    const std::pair<const char*, std::uint64_t> fields[] = {
        {"LEN", len},   {"WIDTH", h.width},   {"HEIGHT", h.height},
        {"FPS", h.fps}, {"FRAMES", d.frames}, {"IMAGETYPE", h.imagetype},
    };
    for (const auto& [field, value] : fields)
        t += "#define " + up + "_" + field + " " + number(value) + "\n";
    t += "\n#if defined(__AVR__)\n#include <avr/pgmspace.h>\n#define " + up +
         "_FLASH PROGMEM\n#else\n#define " + up + "_FLASH\n#endif\n\n";
    t += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    const std::string weak =
        "#if defined(__GNUC__)\n__attribute__((weak))\n#endif\n"
        "#ifdef __cplusplus\nextern /* a const with an initializer: public "
        "all the same */\n#endif\n";
    if (parts) {
        t += "#if defined(__AVR__)\n";
        for (std::size_t k = 0; k < nparts; ++k) {
            const std::size_t n = std::min<std::size_t>(kAvrPart, len - k * kAvrPart);
            t += "extern const unsigned char " + name + "_" + std::to_string(k) + "[" +
                 std::to_string(n) + "];\n";
        }
        t += "#ifndef REVIRUV_DECLARE_MOVIES\n";
        for (std::size_t k = 0; k < nparts; ++k) {
            const std::size_t n = std::min<std::size_t>(kAvrPart, len - k * kAvrPart);
            t += weak + "const unsigned char " + name + "_" + std::to_string(k) + "[" +
                 std::to_string(n) + "] __attribute__((section(\".text." + name + "_" +
                 std::to_string(k) + "\"))) = {";
            put_bytes(t, movie.subspan(k * kAvrPart, n));
        }
        t += "#endif\n";
        t += "/* The far address of byte i of the movie. */\nstatic inline unsigned long " + name +
             "_far(unsigned long i) {\n";
        for (std::size_t k = 0; k + 1 < nparts; ++k)
            t += "    if (i < " + std::to_string((k + 1) * kAvrPart) +
                 "ul) return pgm_get_far_address(" + name + "_" + std::to_string(k) + ") + (i - " +
                 std::to_string(k * kAvrPart) + "ul);\n";
        t += "    return pgm_get_far_address(" + name + "_" + std::to_string(nparts - 1) +
             ") + (i - " + std::to_string((nparts - 1) * kAvrPart) + "ul);\n}\n#else\n";
    }
    t += "extern const unsigned char " + name + "[" + up + "_LEN];\n";
    t += "#ifndef REVIRUV_DECLARE_MOVIES\n" + weak;
    t += "const unsigned char " + name + "[" + up + "_LEN] " + up + "_FLASH = {";
    put_bytes(t, movie);
    t += "#endif\n";
    if (parts) t += "#endif\n";
    t += "#ifdef __cplusplus\n}\n#endif\n/* clang-format on */\n\n#endif\n";
    return out;
}

}  // namespace reviruv
