// The movie header's byte rules.
#include <algorithm>
#include <cstring>

#include "../../device/qrf_device.h"
#include "io/le.h"
#include "reviruv/codec.h"
#include "reviruv/movie.h"  // IWYU pragma: associated

namespace reviruv {

// The firmware decoder (device/qrf_device.h, C, on its own) speaks the same
// format and the same result numbers: a change to one side that the other
// lacks stops the build here.
constexpr bool same_result(int device, RESULT library) {
    return device == static_cast<int>(library);
}
static_assert(same_result(QRFD_OK, R_NOERR) && same_result(QRFD_END, R_END_OF_INPUT));
static_assert(same_result(QRFD_READ_ERROR, R_OPEN_INPUT) &&
              same_result(QRFD_READ_HEADER, R_READ_HEADER));
static_assert(same_result(QRFD_MISMATCH_HEADER, R_MISMATCH_HEADER) &&
              same_result(QRFD_NO_ROOM, R_ERROR_MALLOC));
static_assert(same_result(QRFD_EOF, R_QRF_EOF) && same_result(QRFD_FRAME, R_QRF_DEC_FRAME));
static_assert(same_result(QRFD_SIZE_OVER, R_QRF_DEC_SIZE_OVER) &&
              same_result(QRFD_SIZE_SHORT, R_QRF_DEC_SIZE_SHORT));
static_assert(QRFD_ESCAPE == QRF_ESCAPE && QRFD_ESCAPED_ESCAPE == QRF_ESCAPED_ESCAPE);
static_assert(QRFD_END_OF_FRAME == QRF_END_OF_FRAME && QRFD_LONGEST_RUN == QRF_MAX_RUN);
static_assert((QRFD_LAST_COPY_HIGH + 1) * 256 - 1 == QRF_MAX_COPY);
static_assert(QRFD_HEADER_SIZE == QRF_HEADER_SIZE && QRFD_SEMI_SIZE == SEMI_FRAME_SIZE);
static_assert(QRFD_SEMI_COLUMNS == SEMI_COLUMNS && QRFD_SEMI_ROWS == SEMI_ROWS);

namespace {

constexpr MovieKind kMovieKinds[] = {
    {CONVERT_PBM, 3, BITMAP_PBM},
    {CONVERT_PBMRAW, 4, BITMAP_PBM},
    {CONVERT_SEMI, 5, BITMAP_SEMI},
};

}  // namespace

const MovieKind* movie_kind(ConversionMode conversion) {
    for (const MovieKind& kind : kMovieKinds) {
        if (kind.conversion == conversion) return &kind;
    }
    return nullptr;
}

BitmapType conversion_frame_type(ConversionMode conversion) {
    const MovieKind* kind = movie_kind(conversion);
    return kind != nullptr ? kind->frame : BITMAP_PBM;
}

const MovieKind* movie_kind_of_imagetype(std::uint8_t imagetype) {
    for (const MovieKind& kind : kMovieKinds) {
        if (kind.imagetype == imagetype) return &kind;
    }
    return nullptr;
}

std::array<std::uint8_t, QRF_HEADER_SIZE> qrf_header_pack(const QRFHeader& header) {
    std::array<std::uint8_t, QRF_HEADER_SIZE> bytes{};
    std::memcpy(bytes.data(), header.magic, 4);
    bytes[4] = header.version;
    bytes[5] = header.compression;
    bytes[6] = header.imagetype;
    bytes[7] = header.fps;
    put_le16(bytes.data() + 8, header.width);
    put_le16(bytes.data() + 10, header.height);
    put_le16(bytes.data() + QRF_FRAMESIZE_OFFSET, header.framesize);
    bytes[14] = header.reserved[0];
    bytes[15] = header.reserved[1];
    return bytes;
}

QRFHeader qrf_header_unpack(std::span<const std::uint8_t, QRF_HEADER_SIZE> bytes) {
    QRFHeader h{};
    std::memcpy(h.magic, bytes.data(), 4);
    h.version = bytes[4];
    h.compression = bytes[5];
    h.imagetype = bytes[6];
    h.fps = bytes[7];
    h.width = get_le16(bytes.data() + 8);
    h.height = get_le16(bytes.data() + 10);
    h.framesize = get_le16(bytes.data() + QRF_FRAMESIZE_OFFSET);
    h.reserved[0] = bytes[14];
    h.reserved[1] = bytes[15];
    return h;
}

bool qrf_header_magic_ok(const QRFHeader& header) {
    return std::memcmp(header.magic, QRF_MAGIC, sizeof QRF_MAGIC) == 0;
}

std::uint64_t qrf_frame_size(const QRFHeader& header) {
    const MovieKind* kind = movie_kind_of_imagetype(header.imagetype);
    if (kind != nullptr && kind->frame == BITMAP_SEMI) return SEMI_FRAME_SIZE;
    return (std::uint64_t{header.width} + 7) / 8 * header.height;
}

std::uint8_t qrf_imagetype(ConversionMode conversion) {
    const MovieKind* kind = movie_kind(conversion);
    return kind != nullptr ? kind->imagetype : 0;
}

std::optional<QRFHeader> qrf_first_header(const Monochrome& first, ConversionMode conversion,
                                          std::uint32_t fps) {
    const std::uint8_t imagetype = qrf_imagetype(conversion);
    if (imagetype == 0) return std::nullopt;
    QRFHeader h{};
    std::memcpy(h.magic, QRF_MAGIC, sizeof QRF_MAGIC);
    h.version = 1;
    h.compression = 1;
    h.imagetype = imagetype;
    h.fps = static_cast<std::uint8_t>(fps & 0xFF);
    h.width = static_cast<std::uint16_t>(static_cast<std::uint32_t>(first.width) & 0xFFFF);
    h.height = static_cast<std::uint16_t>(static_cast<std::uint32_t>(first.height) & 0xFFFF);
    h.framesize = static_cast<std::uint16_t>(static_cast<std::uint32_t>(first.size) & 0xFFFF);
    return h;
}

std::uint16_t qrf_framesize_field(std::uint64_t largest_coded) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(largest_coded, 0xFFFF));
}

}  // namespace reviruv
