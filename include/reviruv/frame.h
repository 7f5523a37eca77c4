// The frame record: one converted or decoded frame, as the BMP conversions
// make it, the codec codes it and the frame writers write it. A header of its
// own, so that the codec takes the record without the BMP reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

enum BitmapType : std::int32_t {
    BITMAP_INVALID = 0,  // no frame
    BITMAP_GREY = 1,     // not produced
    BITMAP_PBM = 2,      // monochrome frame
    BITMAP_SEMI = 3,     // semi-graphic frame
};

// One converted (or decoded) frame. A conversion allocates `data` and stores
// it here without releasing what was there; the holder releases it with
// bmp_free_mono. Copying the record shares its bytes.
struct Monochrome {
    BitmapType type;
    std::int32_t size;   // bytes in data
    std::int32_t width;  // image size in pixels
    std::int32_t height;
    std::uint8_t* data;
    float white;  // share of set bits, 0 to 1
};

// True when `mono` is not null and holds a frame (type is not BITMAP_INVALID).
inline bool bmp_is_valid(const Monochrome* mono) {
    return mono != nullptr && mono->type != BITMAP_INVALID;
}

// Releases the frame's data unless `mono` is null. Does not clear the pointer.
inline void bmp_free_mono(Monochrome* mono) {
    if (mono != nullptr) std::free(mono->data);
}

// A frame's data until a record takes it (release()): zeroed memory that
// bmp_free_mono can release. Zeroed by calloc, so that a large frame costs
// memory only where it is written.
struct FrameFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using FrameData = std::unique_ptr<std::uint8_t[], FrameFree>;

// `size` zero bytes (at least one, so that a frame of 0 bytes has data too);
// empty when they cannot be had.
inline FrameData bmp_new_frame_data(std::size_t size) {
    return FrameData(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}
