// Fuzz target: the frame encoder and decoder as a pair. Two frames of equal
// size are carved from the input; the first is coded without a previous
// frame, the second against the first, and both are decoded back.
//
// Input: one flag byte, then the body.
//   bit 0: the body is pairs (count, byte) that expand to count + 1 copies of
//          byte, so that short inputs make long runs and long frames;
//   bit 1: the second frame is the first XOR the second half (zero bytes of
//          the second half become stretches equal to the previous frame),
//          else the second half itself;
//   bit 2: the previous frame given to the encoder is shorter than the
//          frame by (flags >> 4) bytes (positions past it never match);
//   bit 3: bytes with their top bit set become the escape byte 0x55.
// The first frame is the first half of the (expanded, mapped) body.
//
// Checks: each coded frame is byte for byte what the greedy rules give (a
// plain encoder kept here), fits the bound 2N - floor(N/4) + 2 (the output
// buffer has exactly that size, so a write past it is caught), and decodes
// back byte for byte, reading exactly the coded bytes and not the bytes that
// follow; the second frame decodes the same against a separate previous
// frame and in place; qrf_compress writes the same bytes through a stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "kit/model.h"
#include "reviruv/codec.h"

using namespace reviruv;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxBody = std::size_t{1} << 17;  // two frames of up to 64 KiB

// The plain model of the coder (tests/kit/model.h).
Bytes model_encode(const Bytes& cur, const std::uint8_t* prev, std::size_t prev_size) {
    std::optional<std::span<const std::uint8_t>> p;
    if (prev != nullptr) p = std::span<const std::uint8_t>(prev, prev_size);
    return testkit::model_encode(cur, p);
}

// Codes `cur` with qrf_encode into a buffer of exactly the bound.
Bytes encode(const Bytes& cur, const std::uint8_t* prev, std::size_t prev_size) {
    const std::uint64_t bound = qrf_compress_bound(cur.size());
    FUZZ_CHECK(bound == 2 * cur.size() - cur.size() / 4 + 2);
    Bytes dst(static_cast<std::size_t>(bound));
    const std::size_t n = qrf_encode(std::span<const std::uint8_t>(cur.data(), cur.size()), prev,
                                     prev_size, dst.data(), nullptr);
    FUZZ_CHECK(n <= bound);
    dst.resize(n);
    return dst;
}

// Decodes `coded`, followed by two bytes that must not be read, into `cur`.
void decode_back(const Bytes& coded, std::uint8_t* cur, std::size_t size,
                 const std::uint8_t* prev) {
    Bytes input = coded;
    input.push_back(0x42);
    input.push_back(0x55);
    ByteReader in(std::span<const std::uint8_t>(input.data(), input.size()));
    const RESULT r = qrf_decode(in, cur, size, prev, nullptr, nullptr);
    FUZZ_CHECK(r == R_NOERR);
    FUZZ_CHECK(in.position() == coded.size());
    FUZZ_CHECK(!in.at_end());
}

// qrf_compress of `cur` against `prev` onto a memory stream: the same bytes
// as `expected`, and reports their count.
void compress_through_stream(const Bytes& cur, const Bytes* prev, std::size_t prev_size,
                             const Bytes& expected, std::vector<std::uint8_t>* scratch) {
    fuzzutil::Capture out;
    FUZZ_CHECK(out.get() != nullptr);
    const Monochrome c = bmp_mono_of_bytes(BITMAP_PBM, 0, 0, cur);
    FUZZ_CHECK(c.data != nullptr);
    Monochrome p;
    if (prev != nullptr) {
        p = bmp_mono_of_bytes(BITMAP_PBM, 0, 0, std::span(prev->data(), prev_size));
        FUZZ_CHECK(p.data != nullptr);
    }
    StreamSink sink(out.get());
    const Compressed r = qrf_compress(sink, &c, &p, scratch);
    FUZZ_CHECK(r.result == R_NOERR);
    FUZZ_CHECK(r.written == expected.size());
    FUZZ_CHECK(out.text() == testkit::chars_of(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    Bytes body;
    if ((flags & 1) != 0) {
        for (std::size_t i = 1; i + 1 < size && body.size() < kMaxBody; i += 2)
            body.insert(body.end(), std::size_t{data[i]} + 1, data[i + 1]);
    } else {
        body.assign(data + 1, data + size);
    }
    if (body.size() > kMaxBody) body.resize(kMaxBody);
    if ((flags & 8) != 0) {
        for (std::uint8_t& c : body)
            if ((c & 0x80) != 0) c = 0x55;
    }
    const std::size_t n = body.size() / 2;
    const Bytes first(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes second(body.begin() + static_cast<std::ptrdiff_t>(n),
                 body.begin() + static_cast<std::ptrdiff_t>(2 * n));
    if ((flags & 2) != 0) {
        for (std::size_t i = 0; i < n; ++i) second[i] ^= first[i];
    }
    const std::size_t prev_size = (flags & 4) != 0 ? n - std::min<std::size_t>(n, flags >> 4) : n;

    // The first frame, with no previous frame.
    const Bytes coded_first = encode(first, nullptr, 0);
    FUZZ_CHECK(coded_first == model_encode(first, nullptr, 0));
    Bytes out(n);
    std::fill(out.begin(), out.end(), 0xA5);  // every byte must be stored
    decode_back(coded_first, out.data(), n, nullptr);
    FUZZ_CHECK(out == first);

    // The second frame against the first.
    const Bytes coded_second = encode(second, first.data(), prev_size);
    FUZZ_CHECK(coded_second == model_encode(second, first.data(), prev_size));
    std::fill(out.begin(), out.end(), 0xA5);
    decode_back(coded_second, out.data(), n, first.data());
    FUZZ_CHECK(out == second);
    Bytes in_place = first;  // decoding over the previous frame gives the same
    decode_back(coded_second, in_place.data(), n, in_place.data());
    FUZZ_CHECK(in_place == second);

    std::vector<std::uint8_t> scratch;
    compress_through_stream(first, nullptr, 0, coded_first, &scratch);
    compress_through_stream(second, &first, prev_size, coded_second, &scratch);
    return 0;
}
