/* A program of three files that include the movie's header (this one with
 * nothing defined, film_other.c and film_third.c declaring only): it links,
 * with one copy of the array. */
#include <stdint.h>

#include FILM_H

#ifdef __cplusplus
extern "C"
#endif
    const uint8_t*
    film_other(void);
#ifdef __cplusplus
extern "C"
#endif
    uint32_t
    film_third(void);

int main(void) {
    return film_other() == film_qrf && film_third() == FILM_QRF_LEN && FILM_QRF_LEN > 16u &&
                   film_qrf[0] == 'Q'
               ? 0
               : 1;
}
