// Models of the display controllers, each written from its datasheet's
// command set: the bytes a bus carries go in, the chip's memory and
// registers come out, and what its panel shows, a pixel a byte. Anything a
// chip would not take (an unknown command, a malformed transfer, a write
// outside its memory) is kept as the model's first fault.
//
// Given the bus clock (clock_hz), a model also keeps the time: each byte
// takes 8 clocks, the sender's waits (wait) pass as they are, and a chip
// refuses a clock above the one its datasheet rates it for, an instruction
// that comes before the one before it has been carried out (ST7920), and a
// chip select held too short around a transfer (Sharp, through selection).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace models {

using Bytes = std::vector<std::uint8_t>;

struct Chip {
    std::string fault;
    double clock_hz = 0;  // the bus clock; 0: untimed
    double now_us = 0;    // when the next byte starts
    double rated_hz = 0;  // the highest clock the chip takes (0: any)
    virtual ~Chip() = default;
    void wait(double us) { now_us += us; }
    double byte_us() const { return clock_hz > 0 ? 8e6 / clock_hz : 0; }
    // Before a transfer's bytes: its clock within the chip's rating.
    void check_clock() {
        if (clock_hz > 0 && rated_hz > 0 && clock_hz > rated_hz)
            fail("a clock of " + mhz(clock_hz) + ", above the chip's " + mhz(rated_hz));
    }
    static std::string mhz(double hz) {
        char t[32];
        std::snprintf(t, sizeof t, "%g MHz", hz / 1e6);
        return t;
    }
    virtual void i2c(std::uint8_t, const std::uint8_t*, std::uint32_t) { fail("no I2C"); }
    virtual void spi(std::uint8_t, const std::uint8_t*, std::uint32_t) { fail("no SPI"); }
    // The panel: width * height bytes, 1 lit.
    virtual Bytes shown() const = 0;
    virtual bool on() const = 0;
    void fail(const std::string& what) {
        if (fault.empty()) fault = what;
    }
};

// SSD1306, SSD1309 and SH1106: page addressing; the column set by its two
// nibble commands, each of which sets its half of the column start register,
// the pointer then taken from the register (the other half as last set, not
// as the pointer moved on); the pointer moves on with each byte and goes back
// to the start register past the last column.
struct Ssd : Chip {
    enum Kind { SSD1306, SSD1309, SH1106 } kind;
    int columns, width, height, offset;
    Bytes ram;
    int page = 0, column = 0, low = 0, high = 0;
    int multiplex = 64, com_pins = 0x12, contrast = 0x7F, mode = 2;
    bool seg_remap = false, com_remap = false, display_on = false, pump = false, dcdc = false;
    std::uint8_t address;
    Bytes pending;  // a command waiting for its arguments

    Ssd(Kind k, int w, int h, int off, std::uint8_t addr = 0x3C)
        : kind(k),
          columns(k == SH1106 ? 132 : 128),
          width(w),
          height(h),
          offset(off),
          ram(static_cast<std::size_t>(columns) * 8, 0xA5),
          address(addr) {
        rated_hz = k == SH1106 ? 2e6 : 10e6;  // SPI: a cycle of 500 ns, or of 100 ns
    }

    static int arguments(std::uint8_t c) {
        switch (c) {
            case 0x81:
            case 0x20:
            case 0xA8:
            case 0xD3:
            case 0xD5:
            case 0xD9:
            case 0xDA:
            case 0xDB:
            case 0x8D:
            case 0xAD:
                return 1;
            case 0x21:
            case 0x22:
                return 2;
            default:
                return 0;
        }
    }

    void command(std::uint8_t c) {
        if (!pending.empty()) {
            pending.push_back(c);
            if (static_cast<int>(pending.size()) <= arguments(pending[0])) return;
            const std::uint8_t op = pending[0], a = pending[1];
            pending.clear();
            switch (op) {
                case 0x81:
                    contrast = a;
                    break;
                case 0x20:
                    if (kind == SH1106) fail("0x20 is no SH1106 command");
                    mode = a & 3;
                    break;
                case 0xA8:
                    multiplex = (a & 0x3F) + 1;
                    break;
                case 0xDA:
                    com_pins = a;
                    break;
                case 0x8D:
                    if (kind != SSD1306) fail("a charge pump command to a controller without one");
                    pump = (a & 0x04) != 0;
                    break;
                case 0xAD:
                    if (kind != SH1106) fail("0xAD to an SSD13xx");
                    dcdc = (a & 1) != 0;
                    break;
                default:
                    break;  // clock, offset, precharge, VCOM: taken as they are
            }
            return;
        }
        if (arguments(c) > 0) {
            if ((c == 0x21 || c == 0x22) && kind == SH1106) fail("no windows on the SH1106");
            pending.push_back(c);
        } else if (c <= 0x0F) {
            low = c;
            column = high << 4 | low;
        } else if (c <= 0x1F) {
            high = c & 0x0F;
            column = high << 4 | low;
        } else if (c >= 0x40 && c <= 0x7F) {
            if (c != 0x40) fail("start line not 0");
        } else if (c >= 0xB0 && c <= 0xB7) {
            page = c & 7;
        } else if (c == 0xA0 || c == 0xA1) {
            seg_remap = c == 0xA1;
        } else if (c == 0xC0 || c == 0xC8) {
            com_remap = c == 0xC8;
        } else if (c == 0xAE || c == 0xAF) {
            display_on = c == 0xAF;
        } else if (c == 0xA4 || c == 0xA6 || c == 0xE3) {
        } else {
            fail("unknown command " + std::to_string(c));
        }
    }

    void data(std::uint8_t b) {
        if (mode != 2) fail("data outside page addressing");
        if (column >= columns || page >= 8) return fail("data outside the memory");
        ram[static_cast<std::size_t>(page * columns + column)] = b;
        if (++column >= columns) column = high << 4 | low;  // back to the start register
    }

    void i2c(std::uint8_t addr, const std::uint8_t* b, std::uint32_t n) override {
        if (addr != address) return fail("a transfer to another address");
        if (n == 0 || n > 32) return fail("a transfer of " + std::to_string(n) + " bytes");
        std::uint32_t i = 0;
        while (i < n) {
            const std::uint8_t control = b[i++];
            if ((control & 0x3F) != 0) return fail("a bad control byte");
            const bool co = (control & 0x80) != 0, dc = (control & 0x40) != 0;
            if (co) {
                if (i >= n) return fail("a control byte with nothing after it");
                dc ? data(b[i]) : command(b[i]);
                ++i;
            } else {
                for (; i < n; ++i) dc ? data(b[i]) : command(b[i]);
            }
        }
    }

    void spi(std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) override {
        if (dc > 1) return fail("SPI without the D/C line");
        check_clock();
        now_us += n * byte_us();
        for (std::uint32_t i = 0; i < n; ++i) dc ? data(b[i]) : command(b[i]);
    }

    bool on() const override {
        const bool power = kind == SSD1306 ? pump : kind == SH1106 ? dcdc : true;
        return display_on && power && multiplex == height &&
               com_pins == (height <= 32 && width >= 96 ? 0x02 : 0x12) && pending.empty();
    }

    // The panel wires its window of the memory: with the segment remap set,
    // column offset + X shows at X; without it the memory from the other end.
    Bytes shown() const override {
        Bytes px(static_cast<std::size_t>(width * height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int row = com_remap ? y : multiplex - 1 - y;
                const int col = seg_remap ? offset + x : columns - 1 - offset - x;
                px[static_cast<std::size_t>(y * width + x)] =
                    ram[static_cast<std::size_t>((row / 8) * columns + col)] >> (row % 8) & 1;
            }
        return px;
    }
};

// PCD8544: D/C over SPI; the basic and extended instruction sets chosen by
// the H bit of function set; horizontal addressing wraps to the next bank.
struct Pcd8544 : Chip {
    Bytes ram = Bytes(6 * 84, 0xA5);
    int x = 0, bank = 0, vop = 0, display = 0;
    bool extended = false, power_down = true, vertical = false, bias = false;

    Pcd8544() { rated_hz = 4e6; }

    void command(std::uint8_t c) {
        if ((c & 0xF8) == 0x20) {
            power_down = (c & 4) != 0;
            vertical = (c & 2) != 0;
            extended = (c & 1) != 0;
        } else if (c == 0x00) {
        } else if (!extended) {
            if ((c & 0xFA) == 0x08)
                display = c & 5;
            else if ((c & 0xF8) == 0x40)
                bank = c & 7;
            else if (c & 0x80)
                x = c & 0x7F;
            else
                fail("unknown basic command " + std::to_string(c));
            if (bank > 5 || x > 83) fail("an address outside the memory");
        } else {
            if (c & 0x80)
                vop = c & 0x7F;
            else if ((c & 0xF8) == 0x10)
                bias = true;
            else if ((c & 0xFC) == 0x04) {
            } else
                fail("unknown extended command " + std::to_string(c));
        }
    }

    void spi(std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) override {
        if (dc > 1) return fail("SPI without the D/C line");
        check_clock();
        now_us += n * byte_us();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (dc == 0) {
                command(b[i]);
                continue;
            }
            if (bank > 5 || x > 83) return fail("data outside the memory");
            if (vertical) return fail("vertical addressing");
            ram[static_cast<std::size_t>(bank * 84 + x)] = b[i];
            if (++x == 84) {
                x = 0;
                bank = (bank + 1) % 6;
            }
        }
    }

    bool on() const override { return !power_down && display == 4 && bias && vop != 0; }

    Bytes shown() const override {
        Bytes px(84 * 48);
        for (int y = 0; y < 48; ++y)
            for (int c = 0; c < 84; ++c)
                px[static_cast<std::size_t>(y * 84 + c)] =
                    ram[static_cast<std::size_t>((y / 8) * 84 + c)] >> (y % 8) & 1;
        return px;
    }
};

// ST7920 on its serial interface: transfers with the chip selected, a
// synchronising byte (0xF8 instructions, 0xFA data), each byte as two
// nibbles in the top of two bytes; the graphic memory's address by two
// instructions in the extended set, the word moving on every two bytes.
//
// Timed, it takes an instruction or data byte when its last bit arrives, and
// refuses one that arrives before the one before has been carried out (72 us,
// the clear 1.6 ms: the chip has no buffer); its serial clock is rated to
// 2.5 MHz (a cycle of 400 ns at 4.5 to 5.5 V).
struct St7920 : Chip {
    Bytes gdram = Bytes(32 * 32, 0xA5);  // 32 rows of 16 words
    bool extended = false, graphic = false, display_on = false, cleared = false;
    int v = 0, h = 0, half = 0, phase = 0;  // phase: the next address is the row (0) or word (1)
    double busy_until = 0;                  // when the last byte taken has been carried out

    St7920() { rated_hz = 2.5e6; }

    // Byte c (an instruction when rs is 0) taken at time t.
    void taken(std::uint8_t c, int rs, double t) {
        if (clock_hz <= 0) return;
        if (t < busy_until - 1e-9) {
            char what[96];
            std::snprintf(what, sizeof what, "%s 0x%02X %.1f us before the one before ended",
                          rs ? "data" : "instruction", c, busy_until - t);
            fail(what);
        }
        busy_until = t + (rs == 0 && c == 0x01 ? 1600.0 : 72.0);
    }

    void instruction(std::uint8_t c) {
        if (c == 0x30 || c == 0x34 || c == 0x36 || c == 0x32) {
            extended = (c & 4) != 0;
            if (extended) graphic = (c & 2) != 0;
            phase = 0;
            return;
        }
        if (!extended) {
            if (c == 0x01)
                cleared = true;
            else if ((c & 0xF8) == 0x08)
                display_on = (c & 4) != 0;
            else if ((c & 0xFC) == 0x04) {
            } else
                fail("unknown basic instruction " + std::to_string(c));
            return;
        }
        if (c & 0x80) {
            if (phase == 0)
                v = c & 0x7F;
            else {
                h = c & 0x0F;
                half = 0;
            }
            phase ^= 1;
            return;
        }
        fail("unknown extended instruction " + std::to_string(c));
    }

    void spi(std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) override {
        if (dc != 2) return fail("the D/C line used");
        check_clock();
        int rs = -1;
        const double start = now_us;
        now_us += n * byte_us();
        for (std::uint32_t i = 0; i < n;) {
            if ((b[i] & 0xF8) == 0xF8 && (b[i] & 0x05) == 0) {  // 11111 RW RS 0
                if (b[i] & 0x04) return fail("a read");
                rs = (b[i] & 0x02) != 0;
                ++i;
                continue;
            }
            if (rs < 0) return fail("bytes before the synchronising byte");
            if (i + 1 >= n || (b[i] & 0x0F) || (b[i + 1] & 0x0F)) return fail("a bad nibble pair");
            const std::uint8_t c = static_cast<std::uint8_t>(b[i] | b[i + 1] >> 4);
            i += 2;
            taken(c, rs, start + i * byte_us());
            if (rs == 0) {
                instruction(c);
                continue;
            }
            if (!extended || phase != 0) return fail("data without a graphic address");
            if (v > 31 || h > 15) return fail("data outside the graphic memory");
            gdram[static_cast<std::size_t>(v * 32 + h * 2 + half)] = c;
            if (++half == 2) {
                half = 0;
                ++h;
            }
        }
    }

    bool on() const override { return display_on && graphic && cleared; }

    Bytes shown() const override {
        Bytes px(128 * 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x) {
                const int byte = (y >= 32 ? 16 : 0) + x / 8;
                px[static_cast<std::size_t>(y * 128 + x)] =
                    gdram[static_cast<std::size_t>((y % 32) * 32 + byte)] >> (7 - x % 8) & 1;
            }
        return px;
    }
};

// A Sharp memory LCD: a transfer is a mode byte, then (writing) lines of
// an address sent least significant bit first, the line's bytes and a byte
// of 0, and one more byte of 0; or (clearing, or the VCOM bit alone) a
// byte of 0. The VCOM bit of each transfer is kept. Timed, its clock is
// rated to 1.1 MHz (128 x 128) or 2 MHz (400 x 240), and a transfer's chip
// select must come 6 us before its first clock and go 2 us after its last.
struct Sharp : Chip {
    int width, height;
    Bytes pixels;
    std::vector<int> vcoms;  // the VCOM bit of every transfer

    Sharp(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w / 8 * h), 0xA5) {
        rated_hz = w >= 400 ? 2e6 : 1.1e6;
    }

    // The chip select of the transfer whose bytes come next: on at
    // `selected`, off at `deselected` (the bytes from now_us on).
    void selection(double selected, double deselected, std::uint32_t n) {
        if (now_us - selected < 6 - 1e-9) fail("the chip select less than 6 us before the clock");
        if (deselected - (now_us + n * byte_us()) < 2 - 1e-9)
            fail("the chip select less than 2 us after the clock");
    }

    static int reversed(std::uint8_t b) {
        int r = 0;
        for (int k = 0; k < 8; ++k) r |= (b >> k & 1) << (7 - k);
        return r;
    }

    void spi(std::uint8_t dc, const std::uint8_t* b, std::uint32_t n) override {
        if (dc != 2) return fail("the D/C line used");
        check_clock();
        now_us += n * byte_us();
        if (n < 2) return fail("a short transfer");
        const std::uint8_t mode = b[0];
        if (mode & 0x1F) return fail("a bad mode byte");
        vcoms.push_back(mode >> 6 & 1);
        if (b[n - 1] != 0) return fail("no trailing byte");
        const std::uint32_t line_bytes = static_cast<std::uint32_t>(width / 8);
        if (mode & 0x20) {
            if (n != 2) return fail("a clear of more than two bytes");
            for (auto& p : pixels) p = 0xFF;  // all white
            return;
        }
        if (!(mode & 0x80)) {
            if (n != 2) fail("a VCOM transfer of more than two bytes");
            return;
        }
        std::uint32_t i = 1;
        while (i < n - 1) {
            if (i + line_bytes + 2 > n) return fail("a line cut short");
            const int line = reversed(b[i]);
            if (line < 1 || line > height) return fail("a line outside the panel");
            for (std::uint32_t k = 0; k < line_bytes; ++k)
                pixels[static_cast<std::size_t>(line - 1) * line_bytes + k] = b[i + 1 + k];
            if (b[i + 1 + line_bytes] != 0) return fail("no byte of 0 after a line");
            i += line_bytes + 2;
        }
        if (i != n - 1) fail("a transfer that does not end after a line");
    }

    bool on() const override { return true; }

    Bytes shown() const override {
        Bytes px(static_cast<std::size_t>(width * height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                px[static_cast<std::size_t>(y * width + x)] =
                    pixels[static_cast<std::size_t>(y * (width / 8) + x / 8)] >> (7 - x % 8) & 1;
        return px;
    }
};

}  // namespace models
