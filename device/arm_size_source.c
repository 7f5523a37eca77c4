/* The callback source of qrf_device.h alone: opening and decoding a movie
 * read through a callback, for the size check (object file, never run). */
#include "qrf_device.h"

int qrf_size_open_source(qrfd* d, qrfd_header* h, qrfd_source* s) {
    return qrfd_open_source(d, h, s);
}

int qrf_size_decode_source(qrfd* d, qrfd_source* s, uint8_t* fb, uint32_t fb_size,
                           qrfd_changed_fn changed, void* ctx) {
    return qrfd_decode_source(d, s, fb, fb_size, changed, ctx);
}

/* The size of a callback source, read back from the object by nm. */
const uint8_t qrf_size_source[sizeof(qrfd_source)] = {0};
