// Plays the movie of film.h (from reviruv-header) from flash at the movie's
// frame rate, again and again, centred on the display chosen here (see
// Reviruv.h for the others and their wiring):
#define REVIRUV_SSD1306_128X64
// A movie the display cannot show (larger than it) or a damaged one stops
// the sketch: the built-in LED then blinks the result code, and the serial
// line says it. A movie of more than 32,767 bytes is read with far
// addresses on AVR (a Mega holds one of 200 KB).
//
// Make film.h from your movie (any file name):
//   reviruv-header --name=film_qrf -o film.h MOVIE.qrf
#include <Reviruv.h>

#include "film.h"

static reviruv_player player;
static qrfd_clock frame_clock;
static int failure = QRFD_OK;

#if defined(__AVR__) && FILM_QRF_LEN > 32767
static qrfd_far far_movie = {film_qrf_far, FILM_QRF_LEN, 0};
static uint8_t far_buffer[32];
static qrfd_source far_source = {qrfd_far_read, &far_movie, far_buffer, sizeof far_buffer, 0, 0};
static qrfd_source* const source = &far_source;
static int open_movie() {
    far_movie.at = 0;
    return reviruv_open_source(&player, source);
}
#else
static qrfd_source* const source = NULL;
static int open_movie() {
    return reviruv_open(&player, film_qrf, FILM_QRF_LEN);
}
#endif

// Stops the movie with result r: said once on the serial line.
static void stop(int r) {
    failure = r;
    Serial.print(F("reviruv: stopped, result "));
    Serial.println(r);
}

void setup() {
    Serial.begin(115200);
    pinMode(LED_BUILTIN, OUTPUT);
    reviruv_begin(QRFX_UPRIGHT, 0x7F);
    const int r = open_movie();
    if (r != QRFD_OK) return stop(r);  // refused: nothing drawn
    qrfd_clock_start(&frame_clock, player.h.fps, millis());
}

void loop() {
    if (failure != QRFD_OK) {  // blink the code
        const int blinks = failure > 0 ? failure : 1;
        for (int i = 0; i < blinks; ++i) {
            digitalWrite(LED_BUILTIN, HIGH);
            delay(150);
            digitalWrite(LED_BUILTIN, LOW);
            delay(150);
        }
        delay(1000);
        return;
    }
    if (!qrfd_clock_tick(&frame_clock, millis())) return;
    int r = reviruv_next(&player, source);
    if (r == QRFD_END && player.d.frames > 0) {  // the end: again from the first frame
        if (source != NULL) {
            r = open_movie();
        } else {
            qrfd_rewind(&player.d);
        }
        if (r == QRFD_END || r == QRFD_OK) r = reviruv_next(&player, source);
    }
    if (r != QRFD_OK) stop(r);
}
