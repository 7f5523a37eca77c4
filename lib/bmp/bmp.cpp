#include "bmp/bmp.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "errcode/errcode.h"
#include "io/le.h"

namespace reviruv {

namespace {

static_assert(BMP_HEADER_SIZE == 54, "a 14-byte file header and a 40-byte info header");

// Largest length of pixel data a frame may declare.
constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;

// A colour profile: an info header of 124 bytes or more whose colour space is
// "MBED" (embedded) or "LINK" (linked) locates the profile's data by an offset
// from the start of the info header, and gives its size. The fields count
// only when the pixels begin behind them. A profile that ends behind the pixel
// data belongs to the frame; one that would need more than 16 MiB dropped
// there is taken as damage, and nothing is dropped.
constexpr std::uint32_t kInfoHeaderAt = 14;
constexpr std::uint32_t kProfileInfoHeader = 124;
constexpr std::size_t kColourSpaceAt = 70;
constexpr std::size_t kProfileDataAt = 126;
constexpr std::size_t kProfileSizeAt = 130;
constexpr std::size_t kProfileFieldsEnd = 134;
constexpr std::uint32_t kEmbeddedProfile = 0x4D424544;  // "MBED", little-endian
constexpr std::uint32_t kLinkedProfile = 0x4C494E4B;    // "LINK"
constexpr std::uint64_t kMaxProfileSkip = std::uint64_t{16} << 20;

void decode_header(const std::uint8_t* b, BitmapHeader* header) {
    BitmapHeader& f = *header;
    f.magic[0] = static_cast<char>(b[0]);
    f.magic[1] = static_cast<char>(b[1]);
    f.fsize = get_le32(b + 2);
    f.reserved1 = get_le16(b + 6);
    f.reserved2 = get_le16(b + 8);
    f.offset = get_le32(b + 10);
    f.isize = get_le32(b + 14);
    f.width = get_le32(b + 18);
    f.height = get_le32(b + 22);
    f.nplanes = get_le16(b + 26);
    f.depth = get_le16(b + 28);
    f.compression = get_le32(b + 30);
    f.size = get_le32(b + 34);
    f.hppm = get_le32(b + 38);
    f.vppm = get_le32(b + 42);
    f.palette = get_le32(b + 46);
    f.pindex = get_le32(b + 50);
}

// The bytes of a colour profile that lie behind the frame's pixel data, to be
// dropped with the frame; 0 when there is none. `more` holds the frame's
// bytes 54 to 133, `after_header` the bytes of the gap and the pixel data.
std::uint64_t profile_behind(const std::uint8_t* more, std::uint64_t after_header) {
    const std::uint32_t space = get_le32(more + (kColourSpaceAt - BMP_HEADER_SIZE));
    if (space != kEmbeddedProfile && space != kLinkedProfile) return 0;
    // In 64 bits: two 32-bit fields and the info header's offset cannot overflow.
    const std::uint64_t end = std::uint64_t{kInfoHeaderAt} +
                              get_le32(more + (kProfileDataAt - BMP_HEADER_SIZE)) +
                              get_le32(more + (kProfileSizeAt - BMP_HEADER_SIZE));
    const std::uint64_t frame_end = BMP_HEADER_SIZE + after_header;
    if (end <= frame_end || end - frame_end > kMaxProfileSkip) return 0;
    return end - frame_end;
}

// The format of a file that was given as BMP frames, told by its first
// bytes; BMP_REFUSED_NONE for bytes of no format known here.
BmpRefusal other_format(const std::uint8_t (&head)[BMP_HEADER_SIZE]) {
    const auto starts = [&head](std::size_t at, std::string_view magic) {
        return std::memcmp(head + at, magic.data(), magic.size()) == 0;
    };
    using std::string_view_literals::operator""sv;
    if (starts(0, "QR")) return BMP_REFUSED_MOVIE;
    if (starts(0, "\x89PNG\r\n\x1A\n"sv)) return BMP_REFUSED_PNG;
    if (starts(0, "\xFF\xD8\xFF"sv)) return BMP_REFUSED_JPEG;
    if (starts(0, "GIF87a") || starts(0, "GIF89a")) return BMP_REFUSED_GIF;
    // Matroska and WebM, MP4 and MOV, AVI, Ogg.
    if (starts(0, "\x1A\x45\xDF\xA3"sv) || starts(4, "ftyp") ||
        (starts(0, "RIFF") && starts(8, "AVI ")) || starts(0, "OggS")) {
        return BMP_REFUSED_VIDEO;
    }
    return BMP_REFUSED_NONE;
}

}  // namespace

RESULT BmpFrame::begin(ByteReader& in, Log* log) {
    in_ = &in;
    std::uint8_t buf[BMP_HEADER_SIZE];
    const std::size_t got = in.read(buf, BMP_HEADER_SIZE);
    if (got != BMP_HEADER_SIZE) {
        // Too few bytes for a header: no frame, and worth a word when it is not nothing.
        if (got > 0 && !in.failed()) {
            say(log, "Warning: %d bytes at the end of the input are no frame\n",
                static_cast<int>(got));
        }
        return R_END_OF_INPUT;
    }
    if (buf[0] != 'B' || buf[1] != 'M') {
        // The two bytes as a string: a NUL ends it, other control bytes show as '?'.
        char shown[3] = {0, 0, 0};
        for (int i = 0; i < 2 && buf[i] != 0; ++i)
            shown[i] = (buf[i] >= 0x20 && buf[i] <= 0x7E) ? static_cast<char>(buf[i]) : '?';
        say(log, "Error: not a bmp file:[%2s]\n", shown);
        refused_ = other_format(buf);
        return R_BMP_NOTBITMAP;
    }
    decode_header(buf, &header_);
    const BitmapHeader& f = header_;
    if (f.depth != 24) {
        say(log, "Error: color depth=%d\n", static_cast<int>(f.depth));
        refused_ = BMP_REFUSED_DEPTH;
        return R_BMP_COLORDEPTH;
    }
    const auto swidth = static_cast<std::int32_t>(f.width);
    const auto sheight = static_cast<std::int32_t>(f.height);
    if (swidth < 0 || sheight == INT32_MIN) {
        say(log, "Error: bitmap dimensions %dx%d\n", swidth, sheight);
        return R_BMP_NOTBITMAP;
    }
    const std::uint64_t width = f.width;
    const std::uint64_t rows = static_cast<std::uint64_t>(
        sheight < 0 ? -static_cast<std::int64_t>(sheight) : static_cast<std::int64_t>(sheight));
    const std::uint64_t rwidth = 3 * width + width % 4;
    const std::uint64_t needed = (width == 0 || rows == 0) ? 0 : (rows - 1) * rwidth + 3 * width;
    const std::uint64_t length = f.size != 0 ? f.size : rows * rwidth;
    if (length > kMaxLength || length < needed) {
        say(log, "Error: bitmap data size=%u, needed=%llu\n", static_cast<unsigned>(f.size),
            static_cast<unsigned long long>(needed));
        return R_BMP_NOTBITMAP;
    }
    rwidth_ = rwidth;
    rows_ = static_cast<std::uint32_t>(rows);
    top_down_ = sheight < 0;
    length_ = length;
    needed_ = needed;
    // The gap after a larger info header. A stream that ends in it reads as
    // one that ends inside the pixel data.
    const std::uint64_t gap = f.offset > BMP_HEADER_SIZE ? f.offset - BMP_HEADER_SIZE : 0;
    std::uint64_t read = 0;
    if (f.isize >= kProfileInfoHeader && f.offset >= kProfileFieldsEnd) {
        // The info header's fields past its first 40 bytes, up to the profile's.
        std::uint8_t more[kProfileFieldsEnd - BMP_HEADER_SIZE];
        read = in.read(more, sizeof more);
        if (read == sizeof more) profile_ = profile_behind(more, gap + length);
    }
    if (gap > read) in.skip(gap - read);
    start_ = in.position();
    return R_NOERR;
}

void BmpFrame::finish(BmpReadInfo* info) {
    skip_to(length_);
    const std::uint64_t held = in_->position() - start_;
    if (profile_ != 0 && !in_->at_end()) in_->skip(profile_);
    if (info != nullptr) {
        info->needed = needed_;
        info->held = held;
        info->refused = BMP_REFUSED_NONE;
    }
}

}  // namespace reviruv

namespace reviruv {

void bmp_put_header(const BmpLayout& layout, std::uint8_t* out) {
    std::memset(out, 0, BMP_FILE_HEADER_SIZE);
    const std::int64_t height = layout.height;
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    const std::uint64_t file_size = BMP_FILE_HEADER_SIZE + std::uint64_t{layout.gap} +
                                    rows * bmp_row_bytes(layout.width) + layout.extra_bytes;
    out[0] = 'B';
    out[1] = 'M';
    put_le32(out + 2, static_cast<std::uint32_t>(file_size));
    put_le32(out + 10, static_cast<std::uint32_t>(BMP_FILE_HEADER_SIZE + layout.gap));
    put_le32(out + 14, 40);
    put_le32(out + 18, layout.width);
    put_le32(out + 22, static_cast<std::uint32_t>(layout.height));
    put_le16(out + 26, 1);
    put_le16(out + 28, layout.depth);
    put_le32(out + 34, layout.data_size);
    put_le32(out + 38, 2835);
    put_le32(out + 42, 2835);
}

}  // namespace reviruv
