/* A second file that includes the movie's header, with only its
 * declaration: the program links one copy of the array. */
#include <stdint.h>

#define REVIRUV_DECLARE_MOVIES
#include FILM_H

#ifdef __cplusplus
extern "C" {
#endif
const uint8_t* film_other(void);
const uint8_t* film_other(void) {
    return film_qrf;
}
#ifdef __cplusplus
}
#endif
