// Reviruv for Arduino: plays reviruv movies on an SSD1306 128 x 64 display
// over I2C (Wire), from flash (a header made by reviruv-header) or through
// a read callback (an SD card).
//
//   #include <Reviruv.h>
//   #include "film.h"
//   static qrfo_player player;
//   void setup() { Wire.begin(); reviruv_ssd1306_begin(0x3C); qrfo_open(&player, film_qrf,
//   FILM_QRF_LEN); } void loop() { ... qrfo_next(&player, NULL, reviruv_ssd1306_send, NULL) ... }
//
// On AVR the movie in flash is read from program memory (QRFD_PROGMEM).
#ifndef REVIRUV_ARDUINO_H
#define REVIRUV_ARDUINO_H

#if defined(__AVR__) && !defined(QRFD_PROGMEM)
#define QRFD_PROGMEM 1
#endif

#include <stdint.h>

#include "qrf_oled.h"

// Wakes the display at I2C address `address` (0x3C or 0x3D) in page
// addressing mode, cleared. Call Wire.begin() first.
void reviruv_ssd1306_begin(uint8_t address);

// A qrfo_send_fn: n display bytes of page `page` from column `column`.
void reviruv_ssd1306_send(void* ctx, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n);

#endif
