// The time the bus takes to carry what the firmware sends, transfer by
// transfer, for the display simulator. No page state: plain functions of the
// transfers' sizes and the bus's clock.
//
// I2C: a transfer is a start, the address byte, its bytes and a stop. Each
// byte takes 9 clocks (8 bits and the acknowledge); the start and the stop
// take a clock each (the bus's free time before the next start is counted in
// the stop's). The Arduino Wire library holds 32 bytes after the address, so
// a transfer carries at most 33 bytes with it: the transport splits longer
// sends, and the recorder refuses bytes past that as Wire does.
//
// SPI: 8 clocks a byte, the chip select's edges not counted.
//
// Both: a controller that needs time to carry out a command (no busy flag to
// read on its serial interface) gets its wait after every transfer.

export const I2C_BYTE_CLOCKS = 9;
export const I2C_START_CLOCKS = 1;
export const I2C_STOP_CLOCKS = 1;
export const WIRE_BUFFER_BYTES = 32;
export const SPI_BYTE_CLOCKS = 8;

// The fastest clock each controller's interface is specified for, and the
// wait after a command; 0 where it has no such interface. I2C fast mode is
// 400 kHz on all of these: none allows a faster one.
export const CONTROLLER_BUSES = {
  ssd1306: { i2cMaxHz: 400e3, spiMaxHz: 10e6, waitUs: 0 },
  ssd1309: { i2cMaxHz: 400e3, spiMaxHz: 10e6, waitUs: 0 },
  sh1106: { i2cMaxHz: 400e3, spiMaxHz: 4e6, waitUs: 0 },
  pcd8544: { i2cMaxHz: 0, spiMaxHz: 4e6, waitUs: 0 },
  st7920: { i2cMaxHz: 0, spiMaxHz: 2.5e6, waitUs: 72 },
  sharp: { i2cMaxHz: 0, spiMaxHz: 1e6, waitUs: 0 },
};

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

// Microseconds the transfers (an array of their sizes in bytes) take on a
// bus { kind, hz, waitUs }.
export function busMicros(bus, transfers) {
  let clocks = 0;
  for (const n of transfers) clocks += transferClocks(bus.kind, n);
  return (clocks * 1e6) / bus.hz + transfers.length * (bus.waitUs || 0);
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
    holds: fps > 0 && longest <= periodUs,
    late: fps > 0 ? frameMicros.filter((t) => t > periodUs).length : 0,
    highestFps: longest > 0 ? Math.floor(1e6 / longest) : 0,
  };
}
