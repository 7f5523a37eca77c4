// Movies: the file's header and its kinds, the movie writer and the movie reader.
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
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "reviruv/frame.h"
#include "reviruv/log.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"
#include "reviruv/sink.h"
#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

// How a BMP frame is converted: the kind of a movie.
enum ConversionMode : std::int32_t {
    CONVERT_PBM = 1,     // monochrome frame, written uncompressed as a PBM "P4" image
    CONVERT_PBMRAW = 2,  // monochrome frame, written uncompressed as bare bytes
    CONVERT_SEMI = 3,    // 512-byte semi-graphic frame, bare bytes
};

// One kind of movie: its conversion, the header's imagetype field for it, and
// the frames it holds (which give the frame size).
struct MovieKind {
    ConversionMode conversion;
    std::uint8_t imagetype;
    BitmapType frame;  // BITMAP_PBM: ceil(width / 8) * height bytes; BITMAP_SEMI: 512
};
// The kind of a conversion; null for a value that names none.
const MovieKind* movie_kind(ConversionMode conversion);
// The frames a conversion makes, from its kind: BITMAP_SEMI or BITMAP_PBM
// (BITMAP_PBM too for a value that names no kind, which the writer refuses).
BitmapType conversion_frame_type(ConversionMode conversion);
// The kind of an imagetype field; null for a value that names none.
const MovieKind* movie_kind_of_imagetype(std::uint8_t imagetype);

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

// The figures of a compression run, for its report.
struct MovieFigures {
    std::int32_t frames = 0;      // frames written
    std::uint64_t total = 0;      // coded bytes of the frames
    std::uint64_t largest = 0;    // the largest coded frame
    float white = 0;              // sum of the frames' white ratios
    std::int32_t width = 0;       // the last frame offered that fits the movie:
    std::int32_t height = 0;      //   its size in pixels
    std::int32_t frame_size = 0;  //   and in bytes
};

struct CodedAhead;
struct WriterAhead;

// Writes a movie onto a sink: the header before the first frame, each frame
// coded against the one before, and at the end the framesize field.
class MovieWriter {
  public:
    // Messages go to `log`, trace lines to `debug` (none without one); both
    // must outlive the writer. The movie begins at the sink's position now.
    MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, Log& log);
    MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, Log& log, Log& debug);
    // The same, messages and trace lines on streams (null: discarded).
    MovieWriter(Sink& sink, ConversionMode conversion, std::uint32_t fps, std::FILE* log = nullptr,
                std::FILE* debug = nullptr);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Codes the frame after the ones before. Returns R_NOERR;
    // R_INVALID_IMAGETYPE (a frame without data, as a record moved from or
    // an empty one is, a frame of another type than the movie's kind, or a
    // conversion that names no kind), R_MISMATCH_HEADER (its size is not the
    // first frame's, or not 512 for a semi-graphic movie) or R_ERROR_MALLOC,
    // with their messages; R_WRITE_HEADER or R_BMP_WRITE_LESS when the sink
    // did not take the header or the frame (nothing printed: the caller
    // knows the sink). The writer keeps a copy of the frame it took, to code
    // the next one against.
    [[nodiscard]] RESULT append(const Monochrome& frame);
    // The same, keeping the frame itself instead of a copy: a frame it takes
    // is the writer's (the record is left empty); a frame it refuses stays
    // the caller's, untouched.
    [[nodiscard]] RESULT append(Monochrome&& frame);

    // Ends the movie: the framesize field gets the largest coded frame. A
    // movie without frames wrote nothing and changes nothing. A sink that
    // cannot go back keeps the first frame's size there, with a warning.
    // R_NOERR; R_BMP_WRITE_LESS when the sink had failed before (nothing
    // worth changing, nothing printed: the caller knows the sink).
    [[nodiscard]] RESULT finish();

    const MovieFigures& figures() const { return figures_; }
    // Where the messages of the next calls go (a log that outlives them, or
    // a stream; null: discarded).
    void set_log(Log& log);
    void set_log(std::FILE* log);

  private:
    friend struct WriterAhead;  // the library's own runs code a frame ahead of taking it

    // Why the frame cannot be coded, or R_NOERR.
    [[gnu::visibility("hidden")]] RESULT refusal(const Monochrome& frame);
    // Writes it (and the header before the first): its codes as `ahead`
    // holds them, or coded now without.
    [[gnu::visibility("hidden")]] RESULT code(const Monochrome& frame,
                                              const CodedAhead* ahead = nullptr);
    [[gnu::visibility("hidden")]] RESULT code_ahead(const Monochrome& frame, CodedAhead* out);
    [[gnu::visibility("hidden")]] RESULT append_ahead(Monochrome&& frame, const CodedAhead& ahead);

    Sink& sink_;
    ConversionMode conversion_;
    std::uint32_t fps_;
    FileLog file_log_;  // the streams of the stream forms
    FileLog file_debug_;
    Log* log_;  // null: discarded
    Log* debug_;
    std::int64_t start_;                 // where the movie begins in the sink; -1: unknown
    Monochrome prev_;                    // the frame coded last
    std::vector<std::uint8_t> scratch_;  // one coded frame, reused
    MovieFigures figures_;
};

// Reads a movie from a source: the header, then one frame after another.
class MovieReader {
  public:
    // Messages go to `log`, trace lines to `debug` (none without one); both
    // must outlive the reader.
    MovieReader(ByteReader& in, Log& log);
    MovieReader(ByteReader& in, Log& log, Log& debug);
    // The same, messages and trace lines on streams (null: discarded).
    explicit MovieReader(ByteReader& in, std::FILE* log = nullptr, std::FILE* debug = nullptr);
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // Reads the header. R_NOERR; R_READ_HEADER when fewer than 16 bytes came
    // (the source's failed() tells a read that failed from a short movie);
    // R_MISMATCH_HEADER, with "header mismatch" (header() holds the bytes
    // read, so that a caller can tell a BMP stream by its "BM").
    [[nodiscard]] RESULT open();
    const QRFHeader& header() const { return header_; }
    // Makes the frame that the movie decodes into, zeroed: R_NOERR or
    // R_ERROR_MALLOC; R_READ_HEADER, with a message, when no open() has
    // succeeded. Apart from open, so that the header can be told first.
    [[nodiscard]] RESULT start();

    // Decodes the next frame into frame(). R_NOERR; R_END_OF_INPUT at the
    // clean end of the movie; or the decoder's failure, with its message
    // (frame() holds what was decoded, frame_start() where the frame began);
    // R_ERR_UNKNOWN, with a message, before a start() that succeeded.
    [[nodiscard]] RESULT next();
    const Monochrome& frame() const { return frame_; }
    // Frames decoded so far.
    std::int32_t frames() const { return frames_; }
    // Where the frame next() last decoded began, in bytes from the header's first.
    std::uint64_t frame_start() const { return frame_start_; }

  private:
    ByteReader& in_;
    FileLog file_log_;  // the streams of the stream form
    FileLog file_debug_;
    Log* log_;  // null: discarded
    Log* debug_;
    QRFHeader header_{};
    Monochrome frame_;
    std::uint64_t base_ = 0;  // the source's position at the header
    std::uint64_t frame_start_ = 0;
    std::int32_t frames_ = 0;
    bool opened_ = false;   // open() read a header
    bool started_ = false;  // start() made the frame
};

}  // namespace REVIRUV_PUBLIC
