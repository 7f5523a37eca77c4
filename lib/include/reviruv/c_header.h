// A movie as a C header for firmware: the text reviruv-header writes, and the
// page's "C header" button too. The movie is checked first with the firmware
// decoder (qrf_device.h), as the board will decode it: a movie whose header
// does not read, that does not decode to its end, or that has no frames is
// refused with its code and a message, and gives no text.
//
//   const reviruv::CHeader h = reviruv::c_header(movie, "", "film.qrf", "");
//   if (h.code != reviruv::R_NOERR) ... h.message ...; else ... h.text ...
//
// The header defines NAME[] with the bytes (in program memory on AVR) and
// NAME_LEN, _WIDTH, _HEIGHT, _FPS, _FRAMES and _IMAGETYPE (NAME upper-cased).
// The file of a program that includes it with nothing defined holds the
// bytes; any other file defines REVIRUV_DECLARE_MOVIES first and gets their
// declaration only, so the program links one copy with no help from the
// linker. A movie of more than 32,767 bytes is also given, for AVR, in
// parts of at most 32,767 bytes (what an AVR array holds) placed after the
// code, read with far addresses: NAME_far(i) is the address of byte i, for
// qrf_device.h's qrfd_far_read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reviruv/result.h"

namespace reviruv REVIRUV_PUBLIC {

struct CHeader {
    RESULT code = R_NOERR;     // R_NOERR, or why the movie was refused
    std::string message;       // the refusal, for a person; empty when there is none
    std::string text;          // the header; empty after a refusal
    std::uint32_t frames = 0;  // the frames of the movie
};

// The array name a file name gives: its last path component with each byte
// that is no letter or digit made '_', a run of '_' made one and none at the
// end; "movie_" before a name that would start with a digit or '_', be
// empty or be a keyword of C or C++. "film.qrf" gives "film_qrf".
std::string c_header_name(std::string_view file_name);

// Why `name` cannot name the array (empty when it can): not letters, digits
// and '_' starting with a letter, a name the C and C++ standards reserve
// (starting with '_', holding "__", or ending in '_', which the macros' "_LEN"
// would make "__"), or a keyword.
std::string c_header_name_fault(std::string_view name);

// The usual first comment line: "NAME: the movie FILE, made by MADE_BY, for qrf_device.h."
std::string c_header_first_line(std::string_view name, std::string_view file_name,
                                std::string_view made_by);

// The header of `movie` (its bytes), naming the array `name` (empty:
// c_header_name of file_name), the movie file's name `file_name` (its last
// path component is used), with `first_line` as the comment's first line
// (empty: c_header_first_line(name, file_name, "reviruv-header")). A name
// with a fault is refused with R_OPTION_UNKNOW.
CHeader c_header(std::span<const std::uint8_t> movie, std::string_view name,
                 std::string_view file_name, std::string_view first_line);

}  // namespace REVIRUV_PUBLIC
