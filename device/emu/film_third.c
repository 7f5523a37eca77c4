/* A third file that includes the movie's header, with only its
 * declaration. */
#include <stdint.h>

#define REVIRUV_DECLARE_MOVIES
#include FILM_H

#ifdef __cplusplus
extern "C" {
#endif
uint32_t film_third(void);
uint32_t film_third(void) {
    return (uint32_t)FILM_QRF_LEN;
}
#ifdef __cplusplus
}
#endif
