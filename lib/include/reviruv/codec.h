// The frame codec of reviruv movies.
//
// Every frame is coded against the frame before it. A compressed frame is a
// sequence of codes closed by the end-of-frame code; the next frame's codes
// follow directly. 0x55 ('U') is the escape byte:
//
//   bytes                     code                 decodes to
//   b   (any byte but 0x55)   literal byte         b, once
//   55 hi lo  (hi 0..3)       frame difference     hi * 256 + lo bytes copied from
//                                                  the previous frame, same positions
//   55 n c    (n 4..253)      run length           c, n times (c may be 0x55)
//   55 FE                     escaped escape byte  0x55, once
//   55 FF                     end of frame         the frame is complete
//
// The encoder is greedy and looks no further than the code it is choosing:
// at each position it takes the stretch equal to the previous frame (up to
// 1023 bytes) when it is 4 bytes or longer; otherwise the run of the current
// byte (up to 253): 4 or more as a run-length code, 1 to 3 as that many
// literal bytes (0x55 as 55 FE each). There is no frame-difference code
// without a previous frame. A frame of N bytes never takes more than
// qrf_compress_bound(N) = 2N - floor(N/4) + 2 bytes (898 for 512 bytes).
//
// The decoder accepts any mix of codes that fills the frame exactly, copies
// of length 0 to 3 included, and rejects:
//   - the input ending inside a frame (R_QRF_EOF), at its first byte it is the
//     clean end of the movie (R_END_OF_INPUT);
//   - a frame-difference code with no previous frame (R_QRF_DEC_FRAME);
//   - a code that would store at or past the frame's size (R_QRF_DEC_SIZE_OVER);
//   - an end-of-frame code before the frame is full (R_QRF_DEC_SIZE_SHORT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "reviruv/frame.h"
#include "reviruv/log.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"
#include "reviruv/sink.h"
#include "reviruv/version.h"

namespace reviruv REVIRUV_PUBLIC {

inline constexpr std::uint8_t QRF_ESCAPE = 0x55;
inline constexpr std::uint8_t QRF_ESCAPED_ESCAPE = 0xFE;
inline constexpr std::uint8_t QRF_END_OF_FRAME = 0xFF;
inline constexpr int QRF_MAX_COPY = 1023;  // longest frame-difference code
inline constexpr int QRF_MAX_RUN = 253;    // longest run-length code
inline constexpr int QRF_MIN_CODE = 4;     // shortest copy or run worth a code

// The most bytes a frame of `n` bytes can take, end-of-frame code included.
constexpr std::uint64_t qrf_compress_bound(std::uint64_t n) {
    return 2 * n - n / 4 + 2;
}

// Codes the frame `cur` against `prev` into `dst`, which must hold at least
// qrf_compress_bound(cur.size()) bytes. `prev` null means no previous frame
// (no frame-difference code is written); otherwise it holds `prev_size` bytes,
// compared at the same positions as `cur` (positions past prev_size never
// match). Trace lines go to `debug`. Returns the bytes written, end-of-frame
// code included.
std::size_t qrf_encode(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                       std::size_t prev_size, std::uint8_t* dst, Log& debug);
// The same, trace lines on a stream (null: none).
std::size_t qrf_encode(std::span<const std::uint8_t> cur, const std::uint8_t* prev,
                       std::size_t prev_size, std::uint8_t* dst, std::FILE* debug);

// The streams the codec's messages and trace lines go to (null: discarded),
// for the calls that print on streams.
struct CodecStreams {
    std::FILE* log = nullptr;
    std::FILE* debug = nullptr;
};

// What qrf_compress did: its result and the coded size of the frame.
struct [[nodiscard]] Compressed {
    RESULT result;
    std::uint64_t written;  // bytes of the coded frame, end-of-frame code included
};

// Writes the frame `cur` coded against `prev` (null, or a record that is not
// valid, means none) to `out` through `scratch`, which is grown to the bound,
// or to 256 KiB for larger frames (then written a chunk at a time), and
// reused across calls (null: a buffer for this call only). `written` is the
// coded size, also when the write fails. The result is R_NOERR;
// R_BMP_WRITE_LESS when not every byte was written (nothing printed: the
// caller reports it); R_ERROR_MALLOC, with "Error: malloc\n" on `log`, when
// scratch cannot grow (nothing written, `written` 0); R_INVALID_IMAGETYPE,
// with a message, when `cur` is null. Trace lines go to `debug`.
Compressed qrf_compress(Sink& out, const Monochrome* cur, const Monochrome* prev,
                        std::vector<std::uint8_t>* scratch, Log& log, Log& debug);
// The same, messages and trace lines on streams.
Compressed qrf_compress(Sink& out, const Monochrome* cur, const Monochrome* prev,
                        std::vector<std::uint8_t>* scratch, CodecStreams streams = {});

// Decodes one frame from `in` into cur[0 .. size). `prev` is the previous
// frame (size bytes; may be cur itself, for decoding in place) or null for the
// first frame. Reads exactly the frame's codes, up to and including its
// end-of-frame code, and never waits for more input than the code it is
// reading needs (a frame coming down a pipe is decoded as soon as its last
// code is there). Messages go to `log`, trace lines to `debug`; the
// run-length trace reports in.position() as the file position.
// Returns R_NOERR, R_END_OF_INPUT (input ended before the frame's first byte,
// nothing stored, nothing printed), or with its message on `log`: R_QRF_EOF
// (input ended after the first byte: between codes or inside one),
// R_QRF_DEC_FRAME (55 00..03 with no prev, decided before a third byte is
// read), R_QRF_DEC_SIZE_OVER (a code that would store at or past `size`,
// decided once its bytes are read) or R_QRF_DEC_SIZE_SHORT (end-of-frame code
// before `size` bytes). After a failure, cur holds the bytes decoded so far.
// R_INVALID_IMAGETYPE, with a message, when `cur` is null and `size` is not 0.
[[nodiscard]] RESULT qrf_decode(ByteReader& in, std::uint8_t* cur, std::size_t size,
                                const std::uint8_t* prev, Log& log, Log& debug);
// The same, messages and trace lines on streams (null: discarded).
[[nodiscard]] RESULT qrf_decode(ByteReader& in, std::uint8_t* cur, std::size_t size,
                                const std::uint8_t* prev, std::FILE* log, std::FILE* debug);

}  // namespace REVIRUV_PUBLIC
