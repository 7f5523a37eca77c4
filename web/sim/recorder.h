/* The simulator's recorder of the bus: every transfer the firmware's
 * display code makes, kept until the caller takes them (a frame's worth at
 * a time), and handed on to the model of the display's chip (chips.cpp).
 * An I2C transfer is kept from its address byte on (the 7-bit address and
 * the write bit, as on the wire), an SPI one as its bytes after a byte of
 * its D/C state (QRFX_COMMAND, QRFX_DATA, QRFX_RAW), which is no bus byte.
 * Like Arduino's Wire, an I2C transfer holds at most 32 bytes after the
 * address: the bytes past them are dropped (counted, not sent). */
#ifndef SIM_RECORDER_H
#define SIM_RECORDER_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SIM_BYTES = 1 << 16,     /* bytes kept between two takes */
    SIM_TRANSFERS = 1 << 13, /* transfers kept between two takes */
    SIM_WIRE_BUFFER = 32     /* bytes an I2C transfer holds after the address */
};

void sim_log_clear(void);
/* An I2C transfer as the firmware hands it over: head_n bytes and then n. */
void sim_record_i2c(uint8_t address, const uint8_t* head, uint32_t head_n, const uint8_t* bytes,
                    uint32_t n);
void sim_record_spi(uint8_t dc, const uint8_t* bytes, uint32_t n);
void sim_record_wait_us(uint32_t us); /* the waits the display code asks for */

/* The model of the chip (chips.cpp): made new for display `display` (an
 * index of SIM_DISPLAYS), and given what the bus carries and the waits. */
void sim_chip_new(uint32_t display);
void sim_chip_i2c(uint8_t address, const uint8_t* bytes, uint32_t n);
void sim_chip_spi(uint8_t dc, const uint8_t* bytes, uint32_t n);
void sim_chip_wait(uint32_t us); /* the firmware's waits, on the chip's time */

#ifdef __cplusplus
}
#endif
#endif
