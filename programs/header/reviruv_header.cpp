// reviruv-header: turns a movie into a C header for firmware.
//
//   reviruv-header [--name=NAME] [-o FILE.h] MOVIE.qrf
//   reviruv-header --card -o CARD.img MOVIE.qrf
//
// The text and its checks are the library's (reviruv/c_header.h): the movie
// is first decoded to its end with the firmware decoder (qrf_device.h); a
// movie whose header does not read, that does not decode or that has no
// frames is refused with its result code and a message, and nothing is
// written. The header then gives the bytes as `const unsigned char NAME[]`
// (NAME defaults to the file name, letters and digits kept, the rest '_':
// film.qrf gives film_qrf) and beside them NAME_LEN, _WIDTH, _HEIGHT, _FPS,
// _FRAMES and _IMAGETYPE. The array stays in flash: on ARM a const array is
// placed there anyway, on AVR it is declared PROGMEM (read it with
// QRFD_PROGMEM defined before qrf_device.h). The file of a program that
// includes the header as it is holds the bytes; the others define
// REVIRUV_DECLARE_MOVIES first and only declare them.
//
// --card writes, in place of the header, an image of an SD card for a
// player that reads raw blocks (the Arduino library's SdOled sketch): block
// 0 holds the movie's length (4 bytes, little-endian, then zeros), the movie
// follows from block 1, padded with zeros to a whole block.
//
// --board=BOARD (reviruv/boards.h) refuses, with status 11 and nothing
// written, a movie larger than the board's flash holds beside the bundled
// sketch, and says how much smaller it must be and which boards it fits.
//
// -o replaces its file as reviruv replaces its output: the text goes into a
// temporary file beside it, renamed over it once complete, so that a failed
// write (a full disk, a file-size limit) or a signal leaves the old file byte
// for byte; the message then gives the reason. A card image is never written
// to a terminal.
//
// Exit status: 0; 2 a bad option or no movie (4 two movies); 5 the movie
// cannot be read, 6 the output cannot be written; else the decoder's result
// code, as reviruv -d gives it.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file/replace.h"
#include "reviruv/boards.h"
#include "reviruv/c_header.h"
#include "reviruv/result.h"

using namespace reviruv;

namespace {

constexpr int kUsage = R_OPTION_UNKNOW;
constexpr int kInput = R_OPEN_INPUT;

void usage(std::FILE* out) {
    std::fputs(
        "Usage: reviruv-header [--name=NAME] [--board=BOARD] [--card] [-o FILE.h] MOVIE.qrf\n"
        "Writes a reviruv movie as a C header for firmware (standard output by default),\n"
        "once the movie decodes to its end.\n"
        "  --name=NAME  the array's name (default: the file name, film.qrf gives film_qrf)\n"
        "  --board=BOARD  refuse a movie that does not fit the board's flash beside the\n"
        "               bundled sketch (uno, nano, mega, leonardo)\n"
        "  --card       write an SD card image instead: the length in block 0, the movie from "
        "block 1\n"
        "  -o FILE.h    write the header to FILE.h\n"
        "  --help       show this text\n",
        out);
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

// Writes `text` to the standard output (a card image: refused on a terminal)
// or replaces the file `path` with it whole: the old file stays as it was
// unless every byte reached the new one. 0, or R_OPEN_OUTPUT with a message.
int write_output(const char* path, const std::string& text, bool binary) {
    const char* name = path != nullptr ? path : "output";
    io::Replacement replacement;
    io::File out;
    const int descriptor = path != nullptr ? io::named_descriptor(path) : STDOUT_FILENO;
    if (binary && descriptor >= 0 && isatty(descriptor) != 0) {
        std::fprintf(stderr,
                     "reviruv-header: the output is a terminal; name a file with -o or redirect "
                     "the output\n");
        return R_OPEN_OUTPUT;
    }
    if (path != nullptr) {
        out = replacement.open(path);
        if (!out) {
            std::fprintf(stderr, "reviruv-header: cannot write %s\nreason: %s\n", name,
                         std::strerror(errno));
            return R_OPEN_OUTPUT;
        }
    } else {
        out = io::File(stdout);
    }
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) error = errno;
    if (!out.close() && error == 0) error = errno;
    if (error == 0 && !replacement.commit()) error = errno;
    replacement.discard();
    if (error != 0) {
        std::fprintf(stderr, "reviruv-header: cannot write %s\nreason: %s\n", name,
                     std::strerror(error));
        return R_OPEN_OUTPUT;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit is a failed write, told as such, not a silent death.
    std::signal(SIGXFSZ, SIG_IGN);
    const char* file = nullptr;
    const char* out_path = nullptr;
    std::string name;
    bool card = false;
    const reviruv_board* board = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a.starts_with("--name=")) {
            name = std::string(a.substr(7));
            if (const std::string fault = reviruv::c_header_name_fault(name); !fault.empty()) {
                std::fprintf(stderr, "reviruv-header: --name takes a C name: %s\n", fault.c_str());
                return kUsage;
            }
        } else if (a.starts_with("--board=")) {
            if ((board = reviruv_board_named(argv[i] + 8)) == nullptr) {
                std::string names;
                for (const reviruv_board& b : reviruv_boards)
                    names += std::string(names.empty() ? "" : ", ") + b.name;
                std::fprintf(stderr, "reviruv-header: --board takes one of %s\n", names.c_str());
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
    // Checked with the firmware decoder, then written (lib/cheader).
    const reviruv::CHeader made = reviruv::c_header(movie, name, file, "");
    if (made.code != reviruv::R_NOERR) {
        std::fprintf(stderr, "reviruv-header: %s %s\n", file, made.message.c_str());
        return made.code;
    }
    if (board != nullptr && !card && movie.size() > reviruv_board_room(board)) {
        // what would: the boards it fits, and how much smaller it must be for this one
        std::string fits;
        for (const reviruv_board& b : reviruv_boards)
            if (movie.size() <= reviruv_board_room(&b))
                fits += std::string(fits.empty() ? "" : ", ") + b.name;
        std::fprintf(stderr,
                     "reviruv-header: %s does not fit the %s: %zu bytes of movie, where its %lu "
                     "bytes of flash hold %lu beside the sketch's %lu. A movie %zu bytes smaller "
                     "would (fewer frames, a smaller picture, or a lower rate of change)%s%s.\n",
                     file, board->name, movie.size(), static_cast<unsigned long>(board->flash),
                     static_cast<unsigned long>(reviruv_board_room(board)),
                     static_cast<unsigned long>(board->sketch),
                     movie.size() - reviruv_board_room(board),
                     fits.empty() ? "" : "; as it is, it fits the ", fits.c_str());
        return R_ERROR_MALLOC;
    }
    std::string text;
    if (card) {
        const auto len = static_cast<std::uint32_t>(movie.size());
        text.assign(512, '\0');
        for (int k = 0; k < 4; ++k) text[k] = static_cast<char>(len >> (8 * k) & 0xFF);
        text.append(movie.begin(), movie.end());
        text.resize((text.size() + 511) / 512 * 512, '\0');
    } else {
        text = made.text;
    }

    return write_output(out_path, text, card);
}
