// The time the bus takes to carry what the firmware sends, transfer by
// transfer, for the display simulator. No page state: plain functions of the
// transfers and the bus's clock.
//
// I2C: a transfer is a start, the address byte, its bytes and a stop. Each
// byte takes 9 clocks (8 bits and the acknowledge); the start and the stop
// take a clock each (the bus's free time before the next start is counted in
// the stop's). The Arduino Wire library holds 32 bytes after the address, so
// a transfer carries at most 33 bytes with it: the firmware splits longer
// sends, and the simulator's recorder drops bytes past that as Wire does.
//
// SPI: 8 clocks a byte; a chip whose select must be held around a transfer
// (the Sharp panels) gets that time before and after each.
//
// The clocks, and the waits between transfers, are the firmware's own: the
// display record's highest clock (through the WebAssembly module), and the
// microseconds its code waited (an ST7920's 72 us after each instruction or
// data byte, 1.6 ms after its clear), as the recorder counted them.

export const I2C_BYTE_CLOCKS = 9;
export const I2C_START_CLOCKS = 1;
export const I2C_STOP_CLOCKS = 1;
export const WIRE_BUFFER_BYTES = 32;
export const SPI_BYTE_CLOCKS = 8;

// The Arduino library drives a bus at the display's highest clock, never
// above the board's: Wire at 400 kHz, SPI at the 8 MHz of a 16 MHz AVR
// (F_CPU / 2). The simulator starts there.
export const BOARD_HZ = { i2c: 400e3, spi: 8e6 };

// The clock a display's bus ('i2c' or 'spi', its record's highest maxHz)
// starts at in the simulator.
export function defaultClock(maxHz, kind) {
  return Math.min(BOARD_HZ[kind], maxHz);
}

// The usual clocks of each bus; a display is offered those up to its limit.
const I2C_CLOCKS = [100e3, 400e3, 1e6];
const SPI_CLOCKS = [1e6, 2e6, 4e6, 8e6, 10e6];

// The clocks a display's bus may run at, slowest first: the usual ones up
// to its record's highest, and that itself.
export function clocksFor(maxHz, kind) {
  if (!maxHz) return [];
  const list = (kind === 'i2c' ? I2C_CLOCKS : SPI_CLOCKS).filter((hz) => hz <= maxHz);
  if (!list.includes(maxHz)) list.push(maxHz);
  return list;
}

// Clocks a transfer of `bytes` bytes takes (the I2C address byte included).
export function transferClocks(kind, bytes) {
  if (kind === 'i2c') return I2C_START_CLOCKS + I2C_BYTE_CLOCKS * bytes + I2C_STOP_CLOCKS;
  return SPI_BYTE_CLOCKS * bytes;
}

// Microseconds the transfers take on a bus { kind, hz, selectUs }: `sizes`
// their bytes (the I2C address byte included), `waitedUs` the waits the
// firmware made between them.
export function busMicros(bus, sizes, waitedUs = 0) {
  let clocks = 0;
  for (const n of sizes) clocks += transferClocks(bus.kind, n);
  const select = bus.kind === 'spi' ? sizes.length * (bus.selectUs || 0) : 0;
  return (clocks * 1e6) / bus.hz + select + waitedUs;
}

// Whether a movie's rate holds on the bus, from each frame's bus time in
// microseconds: the longest frame against the frame period, and the highest
// whole rate every frame keeps (0 when no frame takes any time: no limit).
export function rateFigures(frameMicros, fps) {
  const longest = frameMicros.length ? Math.max(...frameMicros) : 0;
  const mean = frameMicros.length ? frameMicros.reduce((a, b) => a + b, 0) / frameMicros.length : 0;
  const periodUs = fps > 0 ? 1e6 / fps : 0;
  return {
    longestUs: longest,
    meanUs: mean,
    periodUs,
    longestFrame: frameMicros.indexOf(longest), // from 0; -1 for no frames
    holds: fps > 0 && longest <= periodUs,
    late: fps > 0 ? frameMicros.filter((t) => t > periodUs).length : 0,
    highestFps: longest > 0 ? Math.floor(1e6 / longest) : 0,
  };
}
