// The displays the simulator shows, and a model of each display's chip: its
// memory as the bytes on the bus leave it, read the way the chip reads them
// (not from the firmware's code), so that what the panel shows is what the
// chip would show, and a byte the chip would take wrong shows as a fault.

// Commands of the SSD1306 family that take arguments, and how many.
const SSD1306_ARGUMENTS = new Map([
  [0x81, 1], // contrast
  [0xd5, 1], // clock
  [0xa8, 1], // multiplex
  [0xd3, 1], // display offset
  [0x8d, 1], // charge pump
  [0x20, 1], // addressing mode
  [0xda, 1], // COM pins
  [0xd9, 1], // precharge
  [0xdb, 1], // VCOM level
  [0x21, 2], // column range
  [0x22, 2], // page range
]);

// An SSD1306 on I2C in page addressing mode: memory of `pages` pages of
// `columns` bytes, a byte a column of 8 rows, the top row in bit 0. A
// transfer is the address byte (0x3C << 1), then control bytes: 0x80 and
// 0xC0 (Co = 1) come before one command or data byte and another control
// byte, 0x00 and 0x40 (Co = 0) before commands or data to the transfer's end.
// In page addressing the column moves on by one a data byte and stops at the
// last column (a write there is a fault here: the firmware never wraps).
export function ssd1306Model(columns = 128, pages = 8, address = 0x3c) {
  const ram = new Uint8Array(columns * pages);
  let page = 0;
  let column = 0;
  let skip = 0; // argument bytes still to come
  const faults = [];
  const fault = (text) => faults.length < 20 && faults.push(text);

  function command(c) {
    if (skip > 0) skip--;
    else if (c >= 0xb0 && c <= 0xb0 + pages - 1) page = c - 0xb0;
    else if (c <= 0x0f) column = (column & 0xf0) | c;
    else if (c >= 0x10 && c <= 0x1f) column = (column & 0x0f) | ((c - 0x10) << 4);
    else skip = SSD1306_ARGUMENTS.get(c) || 0;
  }

  function data(b) {
    if (column >= columns) {
      fault(`a data byte past the last column (page ${page})`);
      return;
    }
    ram[page * columns + column++] = b;
  }

  // Takes one transfer, its bytes from the address on.
  function take(bytes) {
    if (bytes.length < 2 || bytes[0] !== address << 1) {
      fault(`a transfer of ${bytes.length} bytes to address 0x${(bytes[0] >> 1).toString(16)}`);
      return;
    }
    for (let i = 1; i < bytes.length;) {
      const control = bytes[i++];
      if ((control & 0x3f) !== 0 || i >= bytes.length) {
        fault(`a control byte 0x${control.toString(16)} with nothing after it or unknown`);
        return;
      }
      const end = control & 0x80 ? i + 1 : bytes.length;
      for (; i < end; i++) (control & 0x40 ? data : command)(bytes[i]);
    }
  }

  // The pixel at (x, y): set or not.
  const pixel = (x, y) => (ram[(y >> 3) * columns + x] >> (y & 7)) & 1;

  return { ram, take, pixel, faults, width: columns, height: pages * 8 };
}

// The displays the firmware drives today, each with its bus and the model of
// its chip. `controller` names its bus limits (bus.js).
export const DISPLAYS = [
  {
    id: 'ssd1306-128x64-i2c',
    name: 'SSD1306 128 × 64, I2C',
    controller: 'ssd1306',
    bus: 'i2c',
    width: 128,
    height: 64,
    model: () => ssd1306Model(128, 8),
  },
];
