// Plays the movie of film.h (from reviruv-header) from flash on an SSD1306
// 128 x 64 display over I2C, at the movie's frame rate, again and again.
// A movie the display cannot show (not monochrome, larger than 128 x 64)
// or a damaged one stops the sketch: the built-in LED then blinks the
// result code, and the serial line says it.
//
// Make film.h from your movie (any file name):
//   reviruv-header --name=film_qrf -o film.h MOVIE.qrf
#include <Reviruv.h>
#include <Wire.h>

#include "film.h"

static qrfo_player player;
static qrfd_clock frame_clock;
static int failure = QRFD_OK;

// Stops the movie with result r: said once on the serial line.
static void stop(int r) {
    failure = r;
    Serial.print(F("reviruv: stopped, result "));
    Serial.println(r);
}

void setup() {
    Serial.begin(115200);
    pinMode(LED_BUILTIN, OUTPUT);
    Wire.begin();
    Wire.setClock(400000);
    reviruv_ssd1306_begin(0x3C);
    const int r = qrfo_open(&player, film_qrf, FILM_QRF_LEN);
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
    int r = qrfo_next(&player, NULL, reviruv_ssd1306_send, NULL);
    if (r == QRFD_END && player.d.frames > 0) {  // the end: again from the first frame
        qrfd_rewind(&player.d);
        r = qrfo_next(&player, NULL, reviruv_ssd1306_send, NULL);
    }
    if (r != QRFD_OK) stop(r);
}
