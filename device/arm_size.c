/* What a firmware that plays a movie from flash links of qrf_device.h: the
 * header, and decoding from memory with the changed ranges reported. Built
 * for the size check only (object file, never run). */
#include "qrf_device.h"

int qrf_size_open(qrfd* d, qrfd_header* h, const uint8_t* movie, uint32_t len) {
    return qrfd_open(d, h, movie, len);
}

int qrf_size_decode(qrfd* d, uint8_t* fb, uint32_t fb_size, qrfd_changed_fn changed, void* ctx) {
    return qrfd_decode(d, fb, fb_size, changed, ctx);
}

/* The size of the decoder's state, read back from the object by nm. */
const uint8_t qrf_size_state[sizeof(qrfd)] = {0};
