// The SSD1306 over Wire, as qrfo_bus_bytes counts it: only the addressing
// commands that move the display's cursor (qrfo_address); one or two of them
// go in the data's first transfer, each after a control byte 0x80, then 0x40
// and the data; three go in a command transfer of their own (0x00). The data
// goes on in transfers of 0x40 and at most 31 bytes (Wire's buffer holds 32).
#include "Reviruv.h"

#include <Wire.h>

namespace {

uint8_t g_address = 0x3C;
qrfo_cursor g_cursor;  // where the display writes next

void commands(const uint8_t* c, uint8_t n) {
    Wire.beginTransmission(g_address);
    Wire.write(static_cast<uint8_t>(0x00));
    for (uint8_t i = 0; i < n; ++i) Wire.write(c[i]);
    Wire.endTransmission();
}

}  // namespace

void reviruv_ssd1306_begin(uint8_t address) {
    g_address = address;
    g_cursor.known = 0;
    static const uint8_t init[] = {
        0xAE,        // display off
        0xD5, 0x80,  // clock
        0xA8, 0x3F,  // 64 rows
        0xD3, 0x00,  // no offset
        0x40,        // start line 0
        0x8D, 0x14,  // charge pump on
        0x20, 0x02,  // page addressing
        0xA1, 0xC8,  // column 0 at the left, row 0 at the top
        0xDA, 0x12,  // COM pins
        0x81, 0x7F,  // contrast
        0xD9, 0xF1,  // precharge
        0xDB, 0x40,  // VCOM level
        0xA4, 0xA6,  // show RAM, not inverted
    };
    commands(init, sizeof init);  // 26 bytes: one transfer
    static const uint8_t zero[QRFO_WIDTH] = {0};
    for (uint8_t page = 0; page < QRFO_PAGES; ++page)
        reviruv_ssd1306_send(nullptr, page, 0, zero, QRFO_WIDTH);
    static const uint8_t on[] = {0xAF};
    commands(on, 1);
}

void reviruv_ssd1306_send(void*, uint8_t page, uint8_t column, const uint8_t* bytes, uint8_t n) {
    uint8_t where[3];
    const uint8_t k = static_cast<uint8_t>(qrfo_address(&g_cursor, page, column, n, where));
    if (k == 3) {
        commands(where, 3);
    } else if (k != 0) {
        Wire.beginTransmission(g_address);
        for (uint8_t i = 0; i < k; ++i) {
            Wire.write(static_cast<uint8_t>(0x80));
            Wire.write(where[i]);
        }
        const uint8_t room = static_cast<uint8_t>(31 - 2 * k);  // data bytes it holds
        const uint8_t first = n < room ? n : room;
        Wire.write(static_cast<uint8_t>(0x40));
        Wire.write(bytes, first);
        Wire.endTransmission();
        bytes += first;
        n = static_cast<uint8_t>(n - first);
    }
    while (n > 0) {
        const uint8_t m = n < 31 ? n : 31;
        Wire.beginTransmission(g_address);
        Wire.write(static_cast<uint8_t>(0x40));
        Wire.write(bytes, m);
        Wire.endTransmission();
        bytes += m;
        n = static_cast<uint8_t>(n - m);
    }
}
