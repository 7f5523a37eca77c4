// The firmware decoder (device/qrf_device.h) held to the tool's decoder on
// one movie, for the fuzz target fuzz_device and the device tests.
//
// The tool reads the movie from memory and decodes every frame in place, as
// its decompression run does. The firmware decoder decodes the same movie
// from memory, from a read callback that returns chunks of varying size into
// a small buffer, and from a callback that returns one byte a call. Per
// frame all must give the same result code, the same frame bytes (after a
// failure too: the bytes decoded so far) and stand at the same byte of the
// movie. The header checks give the tool's result and fields.
//
// The changed ranges of each frame are checked against the frame-difference
// codes, found by decoding the frame twice with the tool against two
// previous frames that differ in every byte: the bytes that differ then are
// exactly the copied ones. The ranges must be ascending, disjoint and not
// empty, cover no copied byte, and cover every other byte of a good frame,
// so that writing only those bytes over the previous frame gives the new one.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "errcode/errcode.h"
#include "qrf_device.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"

using namespace reviruv;

namespace devicediff {

// What went wrong, or empty.
using Verdict = std::string;

struct Ranges {
    std::vector<std::uint32_t> bounds;  // start, end, start, end, ...
    static void add(void* ctx, std::uint32_t start, std::uint32_t end) {
        auto* self = static_cast<Ranges*>(ctx);
        self->bounds.push_back(start);
        self->bounds.push_back(end);
    }
};

// A movie in memory behind a read callback: `chunk` > 0 returns at most that
// many bytes a call; 0 varies the count with a seed.
struct Feed {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint32_t chunk = 0;
    std::uint32_t seed = 1;
    static std::uint32_t read(void* ctx, std::uint8_t* buf, std::uint32_t max) {
        auto* f = static_cast<Feed*>(ctx);
        std::uint32_t n = f->chunk;
        if (n == 0) {
            f->seed = f->seed * 1103515245u + 12345u;
            n = 1 + (f->seed >> 16) % 40;
        }
        if (n > max) n = max;
        const std::size_t left = f->size - f->at;
        if (n > left) n = static_cast<std::uint32_t>(left);
        std::memcpy(buf, f->data + f->at, n);
        f->at += n;
        return n;
    }
};

inline int tool_code(RESULT r) {
    return static_cast<int>(r);
}

// The tool's verdict on the header: its result, its frame size.
inline Verdict check_header(const std::uint8_t* data, std::size_t n, qrfd_header* h, int* result) {
    const auto len = static_cast<std::uint32_t>(n);
    *result = qrfd_parse_header(h, data, len);
    if (n < QRF_HEADER_SIZE) {
        return *result == QRFD_READ_HEADER ? "" : "short header not QRFD_READ_HEADER";
    }
    const QRFHeader t =
        qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE>(data, QRF_HEADER_SIZE));
    const bool magic = qrf_header_magic_ok(t);
    if (!magic) return *result == QRFD_MISMATCH_HEADER ? "" : "bad magic not QRFD_MISMATCH_HEADER";
    if (*result != QRFD_OK) return "good header refused";
    if (h->frame_size != qrf_frame_size(t)) return "frame size differs";
    if (h->width != t.width || h->height != t.height || h->fps != t.fps ||
        h->imagetype != t.imagetype || h->version != t.version || h->compression != t.compression ||
        h->framesize != t.framesize)
        return "header fields differ";
    return "";
}

// The bytes of the frame decoded from `codes` that frame-difference codes
// copied, by the tool against `prev` and its complement (frames of `size`
// bytes in buffers of at least one).
inline std::vector<bool> copied_bytes(std::span<const std::uint8_t> codes,
                                      const std::vector<std::uint8_t>& prev, std::size_t size) {
    std::vector<std::uint8_t> other(prev.size()), a(prev.size(), 0), b(prev.size(), 0);
    for (std::size_t i = 0; i < prev.size(); ++i) other[i] = static_cast<std::uint8_t>(~prev[i]);
    ByteReader ra(codes), rb(codes);
    (void)qrf_decode(ra, a.data(), size, prev.data(), nullptr, nullptr);
    (void)qrf_decode(rb, b.data(), size, other.data(), nullptr, nullptr);
    std::vector<bool> copied(prev.size());
    for (std::size_t i = 0; i < prev.size(); ++i) copied[i] = a[i] != b[i];
    return copied;
}

inline Verdict check_ranges(const Ranges& r, std::uint32_t stop, bool good,
                            const std::vector<bool>& copied, const std::vector<std::uint8_t>& prev,
                            const std::vector<std::uint8_t>& cur) {
    std::uint32_t last = 0;
    std::vector<std::uint8_t> applied = prev;
    std::vector<bool> covered(cur.size(), false);
    for (std::size_t i = 0; i < r.bounds.size(); i += 2) {
        const std::uint32_t s = r.bounds[i], e = r.bounds[i + 1];
        if (s >= e || s < last || e > stop) return "range empty, out of order or past the stop";
        last = e;
        for (std::uint32_t k = s; k < e; ++k) {
            if (copied[k]) return "a copied byte reported as changed";
            covered[k] = true;
            applied[k] = cur[k];
        }
    }
    if (!good) return "";
    for (std::size_t k = 0; k < stop; ++k) {
        if (!copied[k] && !covered[k]) return "a written byte not reported";
    }
    if (applied != cur) return "the ranges over the previous frame do not give the frame";
    return "";
}

// Frames larger than this are not decoded (the header is still checked).
inline constexpr std::uint32_t kMaxFrame = std::uint32_t{1} << 18;

// Decodes the movie `data` (n bytes) with the tool and the three firmware
// sources and returns the first disagreement, or empty. `frames` gets the
// frames decoded, `last` the final result.
inline Verdict check_movie(const std::uint8_t* data, std::size_t n, std::uint32_t seed = 1,
                           int* frames = nullptr, int* last = nullptr) {
    qrfd_header h{};
    int hr = 0;
    Verdict v = check_header(data, n, &h, &hr);
    if (!v.empty()) return v;
    if (last) *last = hr;
    if (frames) *frames = 0;
    // The two callback sources read the header through the callback too.
    std::uint8_t buf_a[64], buf_b[16];
    Feed fa{data, n, 0, 0, seed}, fb{data, n, 0, 1, 0};
    qrfd_source sa{Feed::read, &fa, buf_a, 1 + seed % 64, 0, 0};
    qrfd_source sb{Feed::read, &fb, buf_b, sizeof buf_b, 0, 0};
    qrfd dm{}, da{}, db{};
    qrfd_header ha{}, hb{};
    const auto len = static_cast<std::uint32_t>(n);
    if (qrfd_open(&dm, &h, data, len) != hr || qrfd_open_source(&da, &ha, &sa) != hr ||
        qrfd_open_source(&db, &hb, &sb) != hr)
        return "open results differ";
    if (hr != QRFD_OK) return "";
    if (ha.frame_size != h.frame_size || hb.frame_size != h.frame_size) return "source header";
    if (qrfd_offset(&dm) != QRF_HEADER_SIZE || qrfd_source_offset(&da, &sa) != QRF_HEADER_SIZE ||
        qrfd_source_offset(&db, &sb) != QRF_HEADER_SIZE)
        return "not at the first frame after the header";
    if (h.frame_size > kMaxFrame) return "";

    const std::size_t size = h.frame_size;
    // At least one byte, as the run allocates: the data of an empty vector may
    // be null, which the tool's decoder would take for "no previous frame".
    const std::size_t room = size == 0 ? 1 : size;
    std::vector<std::uint8_t> tool(room, 0), mem(room, 0), cba(room, 0), cbb(room, 0);
    std::vector<std::uint8_t> prev(room, 0);
    const auto fb_size = static_cast<std::uint32_t>(room);
    ByteReader reader(std::span<const std::uint8_t>(data, n));
    std::uint8_t skipped[QRF_HEADER_SIZE];
    if (reader.read(skipped, QRF_HEADER_SIZE) != QRF_HEADER_SIZE) return "reader";
    for (int frame = 0;; ++frame) {
        const std::uint64_t start = reader.position();
        const RESULT t = qrf_decode(reader, tool.data(), size, frame == 0 ? nullptr : tool.data(),
                                    nullptr, nullptr);
        Ranges rm, ra, rb;
        const int m = qrfd_decode(&dm, mem.data(), fb_size, Ranges::add, &rm);
        const int a = qrfd_decode_source(&da, &sa, cba.data(), fb_size, Ranges::add, &ra);
        const int b = qrfd_decode_source(&db, &sb, cbb.data(), fb_size, Ranges::add, &rb);
        const std::string at = " (frame " + std::to_string(frame) + ")";
        if (m != tool_code(t) || a != m || b != m) {
            return "results differ: tool " + std::to_string(t) + ", memory " + std::to_string(m) +
                   ", chunks " + std::to_string(a) + ", bytes " + std::to_string(b) + at;
        }
        if (last) *last = m;
        const std::uint64_t stop = reader.position();
        if (qrfd_offset(&dm) != stop || qrfd_source_offset(&da, &sa) != stop ||
            qrfd_source_offset(&db, &sb) != stop)
            return "stop positions differ" + at;
        if (mem != tool || cba != tool || cbb != tool) return "frame bytes differ" + at;
        if (m == QRFD_END) {
            if (!rm.bounds.empty() || !ra.bounds.empty() || !rb.bounds.empty())
                return "ranges at the end of the movie" + at;
            return "";
        }
        if (rm.bounds != ra.bounds || rm.bounds != rb.bounds) return "sources' ranges differ" + at;
        if (dm.frames != static_cast<std::uint32_t>(frame + (m == QRFD_OK ? 1 : 0)))
            return "frame count" + at;
        if (m == QRFD_OK && dm.pos != size) return "pos after a good frame" + at;
        // The copied bytes: only a later frame has any.
        std::vector<bool> copied(size, false);
        if (frame > 0) {
            copied = copied_bytes(
                std::span<const std::uint8_t>(data + start, static_cast<std::size_t>(stop - start)),
                prev, size);
        }
        v = check_ranges(rm, dm.pos, m == QRFD_OK, copied, prev, mem);
        if (!v.empty()) return v + at;
        if (m != QRFD_OK) return "";
        if (frames) *frames = frame + 1;
        prev = mem;
    }
}

}  // namespace devicediff
