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
// SPI: 8 clocks a byte, the chip select's edges not counted.
//
// A controller that needs time to carry out each instruction and has no busy
// flag to read on its serial interface (the ST7920: 72 us an instruction or
// data write) gets that time after each one; and the waits the firmware asks
// for itself (a clear) count as they are.

export const I2C_BYTE_CLOCKS = 9;
export const I2C_START_CLOCKS = 1;
export const I2C_STOP_CLOCKS = 1;
export const WIRE_BUFFER_BYTES = 32;
export const SPI_BYTE_CLOCKS = 8;

// The fastest clock each controller's interface is rated for in its
// datasheet (0 where it has no such interface), the time each instruction
// takes to carry out where the bus must wait for it, and how many
// instructions a transfer's bytes hold. I2C fast mode is 400 kHz on all of
// these: none allows a faster one.
export const CONTROLLER_BUSES = {
  ssd1306: { i2cMaxHz: 400e3, spiMaxHz: 10e6, waitUs: 0 },
  ssd1309: { i2cMaxHz: 400e3, spiMaxHz: 10e6, waitUs: 0 },
  sh1106: { i2cMaxHz: 400e3, spiMaxHz: 4e6, waitUs: 0 },
  pcd8544: { i2cMaxHz: 0, spiMaxHz: 4e6, waitUs: 0 },
  // serial mode: a synchronising byte (low nibble 8 or 10), then each
  // instruction or data byte as two bytes of a nibble each (low nibble 0)
  st7920: {
    i2cMaxHz: 0,
    spiMaxHz: 2.5e6,
    waitUs: 72,
    instructions: (bytes) => bytes.filter((b) => (b & 0x0f) === 0).length / 2,
  },
  sharp: { i2cMaxHz: 0, spiMaxHz: 1e6, waitUs: 0 },
};

// The clocks the Arduino library drives its buses at (Reviruv.cpp: Wire at
// 400 kHz, SPI at 4 MHz): the simulator starts there, or at the
// controller's limit where that is lower.
export const LIBRARY_HZ = { i2c: 400e3, spi: 4e6 };

// The clock a controller's bus starts at in the simulator.
export function defaultClock(controller, kind) {
  const c = CONTROLLER_BUSES[controller];
  return Math.min(LIBRARY_HZ[kind], kind === 'i2c' ? c.i2cMaxHz : c.spiMaxHz);
}

// The usual clocks of each bus; a controller is offered those up to its limit.
const I2C_CLOCKS = [100e3, 400e3, 1e6];
const SPI_CLOCKS = [1e6, 2e6, 4e6, 8e6, 10e6];

// The clocks a controller's bus ('i2c' or 'spi') may run at, slowest first:
// the usual ones up to its limit, and the limit itself.
export function clocksFor(controller, kind) {
  const c = CONTROLLER_BUSES[controller];
  const max = kind === 'i2c' ? c.i2cMaxHz : c.spiMaxHz;
  if (!max) return [];
  const list = (kind === 'i2c' ? I2C_CLOCKS : SPI_CLOCKS).filter((hz) => hz <= max);
  if (!list.includes(max)) list.push(max);
  return list;
}

// Clocks a transfer of `bytes` bytes takes (the I2C address byte included).
export function transferClocks(kind, bytes) {
  if (kind === 'i2c') return I2C_START_CLOCKS + I2C_BYTE_CLOCKS * bytes + I2C_STOP_CLOCKS;
  return SPI_BYTE_CLOCKS * bytes;
}

// Microseconds the transfers take on a bus { kind, hz, waitUs }: `sizes`
// their bytes (the I2C address byte included), `instructions` how many
// instructions they hold that the bus must wait for, `waitedMs` the waits
// the firmware asked for.
export function busMicros(bus, sizes, instructions = 0, waitedMs = 0) {
  let clocks = 0;
  for (const n of sizes) clocks += transferClocks(bus.kind, n);
  return (clocks * 1e6) / bus.hz + instructions * (bus.waitUs || 0) + waitedMs * 1000;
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
