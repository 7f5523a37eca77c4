// Plays a movie from an SD card on a display (an SSD1306 128 x 64 over I2C
// unless chosen otherwise below),
// at the movie's frame rate, again and again. The card is read over SPI
// (chip select on pin 10) as raw blocks, with no file system: block 0 holds
// the movie's length (4 bytes, little-endian) and the movie follows from
// block 1. Make the card with
//   reviruv-header --card -o card.img film.qrf && dd if=card.img of=/dev/sdX
// A card error, a refused or a damaged movie stops the sketch, said on the
// serial line (a card error is QRFD_READ_ERROR, 5, never the movie's end).
// The display (see Reviruv.h for the others): an SPI one needs a chip
// select of its own, REVIRUV_CS_PIN, other than the card's. The card and
// an SPI display share the bus: each exchange with the card is a transaction
// of its own at the card's clock, the card deselected at its end.
#define REVIRUV_SSD1306_128X64
#include <Reviruv.h>
#include <SPI.h>

static const uint8_t kChipSelect = 10;
// A card is identified at 400 kHz at most; then it takes up to 25 MHz
// (SPISettings gives the board's nearest clock at or below).
static const uint32_t kIdentifyHz = 400000;
static const uint32_t kReadHz = 25000000;

// The card: a multiple-block read from block 1 on, a byte at a time.
struct Card {
    bool sdhc = false;
    uint32_t length = 0;      // bytes of the movie
    uint32_t read = 0;        // bytes of it read since the start
    uint16_t left = 0;        // bytes left in the current block
    bool reading = false;     // a multiple-block read is open
    bool identified = false;  // the fast clock from now on
};
static Card card;

static uint8_t spi(uint8_t b) {
    return SPI.transfer(b);
}

// An exchange with the card: the bus at the card's clock, the card selected.
static void card_select() {
    SPI.beginTransaction(card.identified ? SPISettings(kReadHz, MSBFIRST, SPI_MODE0)
                                         : SPISettings(kIdentifyHz, MSBFIRST, SPI_MODE0));
    digitalWrite(kChipSelect, LOW);
}

// Its end, before anything else takes the bus: the card lets go of its data
// line only on a clock after its select goes high, hence the one byte. A
// multiple-block read left open goes on where it stopped at the next select.
static void card_release() {
    digitalWrite(kChipSelect, HIGH);
    spi(0xFF);
    SPI.endTransaction();
}

// Waits while the card is busy (it holds its data line low, as after a
// stop command, for as long as it needs); false after about half a second
// at the read clock.
static bool card_ready() {
    for (uint32_t i = 0; i < 250000; ++i)
        if (spi(0xFF) == 0xFF) return true;
    return false;
}

static uint8_t command(uint8_t cmd, uint32_t arg, uint8_t crc) {
    if (!card_ready()) return 0xFF;  // a busy card hears no command
    spi(0x40 | cmd);
    for (int8_t s = 24; s >= 0; s -= 8) spi(static_cast<uint8_t>(arg >> s));
    spi(crc);
    uint8_t r = 0xFF;
    for (uint8_t i = 0; i < 10 && (r & 0x80); ++i) r = spi(0xFF);
    return r;
}

// Waits for a block's start token; false on a timeout or an error token.
static bool block_start() {
    for (uint16_t i = 0; i < 50000; ++i) {
        const uint8_t b = spi(0xFF);
        if (b == 0xFE) return true;
        if (b != 0xFF) return false;
    }
    return false;
}

static void card_stop() {
    if (card.reading) {
        card_select();
        command(12, 0, 0x61);  // stop transmission
        card_ready();          // then busy until the card has stopped
        card_release();
    }
    card.reading = false;
}

// Starts reading at block `block`.
static bool card_open(uint32_t block) {
    card_select();
    const bool open = command(18, card.sdhc ? block : block * 512u, 0x01) == 0;
    card_release();
    card.reading = open;
    card.left = 0;
    return open;
}

// Identifies the card at the slow clock, from 80 clocks with its select high
// (to wake it) to the first read of its OCR; the caller ends the transaction.
static bool card_identify() {
    SPI.beginTransaction(SPISettings(kIdentifyHz, MSBFIRST, SPI_MODE0));
    for (uint8_t i = 0; i < 10; ++i) spi(0xFF);
    digitalWrite(kChipSelect, LOW);
    if (command(0, 0, 0x95) != 0x01) return false;  // idle
    const bool v2 = command(8, 0x1AA, 0x87) == 0x01;
    if (v2)
        for (uint8_t i = 0; i < 4; ++i) spi(0xFF);
    uint8_t r = 0xFF;
    for (uint16_t i = 0; i < 2000 && r != 0; ++i) {
        command(55, 0, 0x01);
        r = command(41, v2 ? 0x40000000u : 0, 0x01);
        delay(1);
    }
    if (r != 0) return false;
    if (v2 && command(58, 0, 0x01) == 0) {
        card.sdhc = (spi(0xFF) & 0x40) != 0;
        for (uint8_t i = 0; i < 3; ++i) spi(0xFF);
    }
    return true;
}

static bool card_begin() {
    pinMode(kChipSelect, OUTPUT);
    digitalWrite(kChipSelect, HIGH);
    SPI.begin();
    card.identified = card_identify();
    card_release();
    if (!card.identified) return false;
    // Block 0: the movie's length.
    card_select();
    bool ok = command(17, 0, 0x01) == 0 && block_start();
    card.length = 0;
    for (uint16_t i = 0; ok && i < 514; ++i) {  // the block and its CRC
        const uint8_t b = spi(0xFF);
        if (i < 4) card.length |= static_cast<uint32_t>(b) << (8 * i);
    }
    card_release();
    return ok;
}

// The decoder's read callback: up to max bytes of the movie, 0 at its end,
// QRFD_READ_FAILED when the card fails.
static uint32_t card_read(void*, uint8_t* buf, uint32_t max) {
    uint32_t n = 0;
    card_select();
    while (n < max && card.read < card.length) {
        if (card.left == 0) {
            if (!block_start()) {
                n = QRFD_READ_FAILED;
                break;
            }
            card.left = 512;
        }
        buf[n++] = spi(0xFF);
        ++card.read;
        if (--card.left == 0) {
            spi(0xFF);  // the block's CRC
            spi(0xFF);
        }
    }
    card_release();
    return n;
}

static reviruv_player player;
static uint8_t buffer[32];
static qrfd_source source = {card_read, nullptr, buffer, sizeof buffer, 0, 0};
static qrfd_clock frame_clock;
static int failure = QRFD_OK;

static void stop(int r) {
    card_stop();
    failure = r;
    Serial.print(F("reviruv: stopped, result "));
    Serial.println(r);
}

// From the movie's first byte: block 1.
static int start_movie() {
    card_stop();
    card.read = 0;
    if (!card_open(1)) return QRFD_READ_ERROR;
    return reviruv_open_source(&player, &source);
}

void setup() {
    Serial.begin(115200);
    reviruv_begin(QRFX_UPRIGHT, 0x7F);
    if (!card_begin()) return stop(QRFD_READ_ERROR);
    const int r = start_movie();
    if (r != QRFD_OK) return stop(r);
    qrfd_clock_start(&frame_clock, player.h.fps, millis());
}

void loop() {
    if (failure != QRFD_OK || !qrfd_clock_tick(&frame_clock, millis())) return;
    int r = reviruv_next(&player, &source);
    if (r == QRFD_END && player.d.frames > 0) {  // the end: again from the first frame
        r = start_movie();
        if (r == QRFD_OK) r = reviruv_next(&player, &source);
    }
    if (r != QRFD_OK) stop(r);
}
