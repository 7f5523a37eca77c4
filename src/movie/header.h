// The movie file and its header.
//
// A movie file is a 16-byte header followed by the compressed frames (see
// reviruv/codec.h), with no frame count, index or trailer. The header:
//
//   offset size field       meaning
//   0      4    magic       "QRFt", no terminator
//   4      1    version     1
//   5      1    compression 1
//   6      1    imagetype   3: monochrome (-p), 4: monochrome (-b), 5: semi-graphic (-s)
//   7      1    fps         frame rate, low 8 bits; 0 when none was given
//   8      2    width       frame width in pixels, low 16 bits, little-endian
//   10     2    height      frame height in pixels, low 16 bits
//   12     2    framesize   first the uncompressed frame size (low 16 bits); at
//                           the end of a compression run the largest compressed
//                           frame, end-of-frame code included (at most 65535)
//   14     2    reserved    zero
//
// A decoded frame has 512 bytes when imagetype is 5, else ceil(width / 8) *
// height bytes. The reader accepts any version, compression, fps, framesize
// and imagetype; it checks only the magic, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "reviruv/frame.h"

// How a BMP frame is converted.
enum ConversionMode : std::int32_t {
    CONVERT_PBM = 1,     // monochrome frame, written uncompressed as a PBM "P4" image
    CONVERT_PBMRAW = 2,  // monochrome frame, written uncompressed as bare bytes
    CONVERT_SEMI = 3,    // 512-byte semi-graphic frame, bare bytes
};

inline constexpr std::size_t QRF_HEADER_SIZE = 16;
inline constexpr char QRF_MAGIC[4] = {'Q', 'R', 'F', 't'};
// Where the framesize field lies in the header: the bytes a compression run
// rewrites at its end.
inline constexpr std::size_t QRF_FRAMESIZE_OFFSET = 12;

// The movie header, field by field (see the table above).
struct QRFHeader {
    char magic[4];
    std::uint8_t version;
    std::uint8_t compression;
    std::uint8_t imagetype;
    std::uint8_t fps;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t framesize;
    std::uint8_t reserved[2];
};

// The movie header's byte rules, as plain functions on values and bytes (no
// stream, no Configuration), for the command line, the tests and any other
// front end alike.

// Header fields -> the 16 bytes, little-endian.
std::array<std::uint8_t, QRF_HEADER_SIZE> qrf_header_pack(const QRFHeader& header);
// The 16 bytes -> header fields. Takes any bytes; qrf_header_magic_ok checks them.
QRFHeader qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE> bytes);
// True when the magic is "QRFt": the only check a reader makes.
bool qrf_header_magic_ok(const QRFHeader& header);
// Bytes of one decoded frame of a movie with this header: 512 for imagetype
// 5, else ceil(width / 8) * height.
std::uint64_t qrf_frame_size(const QRFHeader& header);
// The imagetype field of a conversion: 3, 4 or 5; 0 for a value that names none.
std::uint8_t qrf_imagetype(ConversionMode conversion);
// The header that a compression run writes before its first frame: version 1,
// compression 1, the conversion's imagetype, the low bits of fps, of the
// frame's width and height and of its size (framesize). Empty when
// `conversion` names no conversion.
std::optional<QRFHeader> qrf_first_header(const Monochrome& first, ConversionMode conversion,
                                          std::uint32_t fps);
// The framesize field that a compression run leaves: its largest coded frame,
// end-of-frame code included, capped at 65535.
std::uint16_t qrf_framesize_field(std::uint64_t largest_coded);
