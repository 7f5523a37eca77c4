// Fuzz target: a whole movie, its 16-byte header and then frames decoded one
// after the other until the end of the input or the first error, as a
// decompression run does.
//
// Each movie is decoded three ways side by side and all three must agree:
//   - in place over one frame buffer, from a reader over memory (the run's way);
//   - against a separate copy of the previous frame, from a reader with a
//     tiny buffer over a stdio stream (in memory, or over a descriptor, which
//     the reader reads itself), with the trace captured;
//   - by the plain model of the frame format (tests/kit/model.h).
// Per frame: the same result code (one of the decoder's documented set), the
// exact message and trace lines, the same bytes in the frame buffer (also
// after a failure: the bytes decoded so far), and both readers standing just
// past the last byte the frame's codes needed, never past the input.
// The header checks: unpack and pack are inverse, the fields are the
// little-endian bytes, and the frame size is 512 for image type 5, else
// ceil(width / 8) * height.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "io/le.h"
#include "kit/model.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"

using namespace reviruv;

namespace {

using fuzzutil::Capture;

// Headers whose frames are larger than this are skipped, to keep runs fast;
// the decoder's paths are the same for every size.
constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 18;

bool known_code(RESULT r) {
    return r == R_NOERR || r == R_END_OF_INPUT || r == R_QRF_EOF || r == R_QRF_DEC_FRAME ||
           r == R_QRF_DEC_SIZE_OVER || r == R_QRF_DEC_SIZE_SHORT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n < QRF_HEADER_SIZE) return 0;
    const QRFHeader header =
        qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE>(data, QRF_HEADER_SIZE));
    const auto packed = qrf_header_pack(header);
    FUZZ_CHECK(std::memcmp(packed.data(), data, QRF_HEADER_SIZE) == 0);
    FUZZ_CHECK(std::memcmp(header.magic, data, 4) == 0);
    FUZZ_CHECK(header.imagetype == data[6] && header.fps == data[7]);
    FUZZ_CHECK(header.width == get_le16(data + 8) && header.height == get_le16(data + 10));
    FUZZ_CHECK(header.framesize == get_le16(data + 12));

    const std::uint64_t frame_size = qrf_frame_size(header);
    const std::uint64_t expected_size =
        data[6] == 5 ? 512 : (std::uint64_t{get_le16(data + 8)} + 7) / 8 * get_le16(data + 10);
    FUZZ_CHECK(frame_size == expected_size);
    if (frame_size > kMaxFrame) return 0;
    const auto size = static_cast<std::size_t>(frame_size);

    // Buffers of exactly the frame size (so that a store past it is caught),
    // zeroed as the run's frame buffer is.
    std::vector<std::uint8_t> a_cur(size, 0), b_cur(size, 0), b_prev(size, 0);
    std::vector<std::uint8_t> m_cur(size, 0), m_prev(size, 0);

    std::uint8_t skipped[QRF_HEADER_SIZE];
    ByteReader a(std::span<const std::uint8_t>(data, n));
    FUZZ_CHECK(a.read(skipped, QRF_HEADER_SIZE) == QRF_HEADER_SIZE);
    const std::uint32_t h = fuzzutil::mix(data, n);
    const io::File file = fuzzutil::mem_file(data, n, (h & 0x80000000u) != 0);
    FUZZ_CHECK(file);
    ByteReader b;
    FUZZ_CHECK(b.attach(file.get(), 1 + h % 61));
    FUZZ_CHECK(b.read(skipped, QRF_HEADER_SIZE) == QRF_HEADER_SIZE);

    Capture a_log, b_log, b_debug;
    std::size_t at = QRF_HEADER_SIZE;
    for (int frame = 0;; ++frame) {
        a_log.clear();
        b_log.clear();
        b_debug.clear();
        const testkit::ModelDecoded e = testkit::model_decode({data, n}, at, m_cur.data(), size,
                                                              frame == 0 ? nullptr : m_prev.data());
        at = e.end;
        const RESULT ra = qrf_decode(a, a_cur.data(), size, frame == 0 ? nullptr : a_cur.data(),
                                     a_log.get(), nullptr);
        const RESULT rb = qrf_decode(b, b_cur.data(), size, frame == 0 ? nullptr : b_prev.data(),
                                     b_log.get(), b_debug.get());
        FUZZ_CHECK(known_code(ra) && known_code(rb));
        FUZZ_CHECK(ra == e.code);
        FUZZ_CHECK(rb == e.code);
        FUZZ_CHECK(a_log.text() == e.log);
        FUZZ_CHECK(b_log.text() == e.log);
        FUZZ_CHECK(b_debug.text() == e.debug);
        FUZZ_CHECK(at <= n);
        FUZZ_CHECK(a.position() == at);
        FUZZ_CHECK(b.position() == at);
        FUZZ_CHECK(a_cur == m_cur);
        FUZZ_CHECK(b_cur == m_cur);
        if (e.code != R_NOERR) break;
        m_prev = m_cur;
        b_prev = b_cur;
    }
    return 0;
}
