/* A host program of two files that both include the movie's header (this
 * one and film_other.c): it links, with one copy of the array. */
#include <stdint.h>

#include FILM_H

#ifdef __cplusplus
extern "C"
#endif
    const uint8_t*
    film_other(void);

int main(void) {
    return film_other() == film_qrf && FILM_QRF_LEN > 16u && film_qrf[0] == 'Q' ? 0 : 1;
}
