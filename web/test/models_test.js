// The display simulator's models on their own, in node: the bus time
// (src/bus.js) against figures worked out by hand from the framing rules,
// and the SSD1306 chip model the simulator's module holds (reviruv-display.js)
// on transfers written out byte by byte, faults included.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const moduleFile = path.join(
  path.resolve(process.env.REVIRUV_WEB_DIR || path.join(__dirname, '../../build/web')),
  'reviruv-display.js',
);

const load = (name) => import(path.join(__dirname, '..', 'src', name));

test('bus time of transfers, worked out by hand', async () => {
  const { busMicros } = await load('bus.js');
  const cases = [
    // I2C: start + 9 clocks a byte (the address byte included) + stop.
    { name: 'a full Wire buffer at 400 kHz', bus: ['i2c', 400e3], sizes: [33], us: 747.5 },
    { name: 'the same at 100 kHz', bus: ['i2c', 100e3], sizes: [33], us: 2990 },
    { name: 'the address alone', bus: ['i2c', 100e3], sizes: [1], us: 110 },
    // 26-byte set-up, 3 addressing commands, a 31-byte data transfer: 236 + 47 + 299 clocks
    { name: 'three transfers', bus: ['i2c', 400e3], sizes: [26, 5, 33], us: 1455 },
    // the transport's start-up: the set-up, 8 cleared pages (5 + 4 x 33 + 6 bytes), display on
    {
      name: 'the SSD1306 start-up',
      bus: ['i2c', 400e3],
      sizes: [26, ...Array(8).fill([5, 33, 33, 33, 33, 6]).flat(), 3],
      us: ((2 * 50 + 9 * 1173) / 400e3) * 1e6,
    },
    // SPI: 8 clocks a byte, nothing a transfer.
    { name: 'a 1024-byte frame on SPI at 8 MHz', bus: ['spi', 8e6], sizes: [1024], us: 1024 },
    { name: 'split in four', bus: ['spi', 8e6], sizes: [256, 256, 256, 256], us: 1024 },
    // three ST7920 instructions (a sync byte and 2 nibble bytes each) and the firmware's
    // 72 us after each: 72 clocks at 2.5 MHz + 216 us
    {
      name: 'instructions waited for',
      bus: ['spi', 2.5e6],
      sizes: [3, 3, 3],
      waited: 216,
      us: 244.8,
    },
    // a Sharp line of 128 x 128 (20 bytes) and a polarity transfer (2) at 1.1 MHz: 176 clocks
    // (160 us), and the select held 6 + 2 us around each
    { name: 'a held chip select', bus: ['spi', 1.1e6, 8], sizes: [20, 2], us: 176 },
    { name: 'no select time on I2C', bus: ['i2c', 400e3, 8], sizes: [1], us: 27.5 },
    { name: 'nothing sent', bus: ['i2c', 400e3], sizes: [], us: 0 },
  ];
  for (const c of cases) {
    const [kind, hz, selectUs] = c.bus;
    const us = busMicros({ kind, hz, selectUs }, c.sizes, c.waited);
    assert.ok(Math.abs(us - c.us) < 1e-6, `${c.name}: ${us} us, not ${c.us}`);
  }
});

test("clocks offered stay within the display record's highest", async () => {
  const { clocksFor } = await load('bus.js');
  const cases = [
    [400e3, 'i2c', [100e3, 400e3]], // no 1 MHz: fast mode is its limit
    [10e6, 'spi', [1e6, 2e6, 4e6, 8e6, 10e6]],
    [2e6, 'spi', [1e6, 2e6]],
    [2.5e6, 'spi', [1e6, 2e6, 2.5e6]], // its limit itself, between the usual clocks
    [1.1e6, 'spi', [1e6, 1.1e6]],
    [0, 'i2c', []], // no I2C interface
  ];
  for (const [max, kind, clocks] of cases) {
    assert.deepEqual(clocksFor(max, kind), clocks, `${max} ${kind}`);
  }
});

test("the clock a display starts at: its record's, within the board's", async () => {
  const { clocksFor, defaultClock } = await load('bus.js');
  const cases = [
    [400e3, 'i2c', 400e3],
    [10e6, 'spi', 8e6], // an AVR's SPI makes 8 MHz at most
    [2.5e6, 'spi', 2.5e6],
    [1.1e6, 'spi', 1.1e6],
  ];
  for (const [max, kind, hz] of cases) {
    assert.equal(defaultClock(max, kind), hz, `${max} ${kind}`);
    assert.ok(clocksFor(max, kind).includes(hz), `${max} ${kind} offered`);
  }
});

test('whether a rate holds, and the highest that does', async () => {
  const { rateFigures } = await load('bus.js');
  const times = [10000, 40000, 20000];
  const cases = [
    // the longest frame exactly fills the period of 25 fps
    { fps: 25, holds: true, late: 0, highest: 25 },
    { fps: 30, holds: false, late: 1, highest: 25 },
    { fps: 60, holds: false, late: 2, highest: 25 },
    { fps: 0, holds: false, late: 0, highest: 25 }, // no rate to hold
  ];
  for (const c of cases) {
    const r = rateFigures(times, c.fps);
    assert.equal(r.holds, c.holds, `${c.fps} fps holds`);
    assert.equal(r.late, c.late, `${c.fps} fps late frames`);
    assert.equal(r.highestFps, c.highest, `${c.fps} fps highest`);
    assert.equal(r.longestFrame, 1);
    assert.equal(r.longestUs, 40000);
    assert.ok(Math.abs(r.meanUs - 70000 / 3) < 1e-9);
  }
  assert.equal(rateFigures([], 25).highestFps, 0);
  assert.equal(rateFigures([], 25).longestFrame, -1);
});

// An I2C transfer to 0x3C: its bytes after the address.
const to3c = (...bytes) => bytes;

// The lit pixels that page memory bytes [index, value] stand for on a
// 128 x 64 panel shown upright.
function lit(at) {
  const px = new Uint8Array(128 * 64);
  for (const [i, v] of at) {
    for (let b = 0; b < 8; b++) if ((v >> b) & 1) px[((i >> 7) * 8 + b) * 128 + (i & 127)] = 1;
  }
  return px;
}

test('the SSD1306 model takes commands and data as the chip does', async (t) => {
  if (!fs.existsSync(moduleFile)) return t.skip(`${moduleFile} is not built`);
  const w = await require(moduleFile)();
  const index = Array.from({ length: w._sim_display_count() }, (_, i) => i).find(
    (i) =>
      w.UTF8ToString(w._sim_display_name(i)) === 'SSD1306 128x64' && w._sim_display_bus(i) === 1,
  );
  const send = (bytes) => {
    const p = w._malloc(bytes.length);
    w.HEAPU8.set(bytes, p);
    w._sim_chip_i2c(0x3c, p, bytes.length);
    w._free(p);
  };
  // shown upright: segment remap and COM scan as the firmware sets them, then page 0 cleared
  const upright = to3c(0x00, 0xa1, 0xc8);
  const cases = [
    {
      name: 'page, then both nibbles, in a command transfer; then data',
      transfers: [to3c(0x00, 0xb2, 0x05, 0x13), to3c(0x40, 0xaa, 0xbb)],
      at: [
        [2 * 128 + 0x35, 0xaa],
        [2 * 128 + 0x36, 0xbb],
      ],
    },
    {
      name: 'a command each after 0x80, then data after 0x40, in one transfer',
      transfers: [to3c(0x80, 0xb7, 0x80, 0x17, 0x80, 0x00, 0x40, 0x01, 0x02)],
      at: [
        [7 * 128 + 0x70, 0x01],
        [7 * 128 + 0x71, 0x02],
      ],
    },
    {
      name: 'one data byte after 0xC0, then a command after 0x80',
      transfers: [to3c(0x00, 0xb1, 0x00, 0x10), to3c(0xc0, 0x55, 0x80, 0xb3, 0x40, 0x66)],
      // page 3 from the column the pointer reached
      at: [
        [128, 0x55],
        [3 * 128 + 1, 0x66],
      ],
    },
    {
      // 0x81 takes an argument: 0xB3 is the contrast, not page 3
      name: 'a command argument that looks like a page command',
      transfers: [to3c(0x00, 0xb0, 0x81, 0xb3, 0x00, 0x10), to3c(0x40, 0x77)],
      at: [[0, 0x77]],
    },
    {
      // past the last column the pointer goes back to the column start register (0x7E)
      name: 'data past the last column',
      transfers: [to3c(0x00, 0xb4, 0x0e, 0x17), to3c(0x40, 1, 2), to3c(0x40, 3)],
      at: [
        [4 * 128 + 0x7e, 3],
        [4 * 128 + 0x7f, 2],
      ],
    },
    { name: 'another address', transfers: [], other: [0x40, 0xff], at: [], fault: true },
    {
      name: 'an unknown control byte',
      transfers: [to3c(0x00, 0xb0, 0x00, 0x10), to3c(0x41, 0xff)],
      at: [],
      fault: true,
    },
  ];
  for (const c of cases) {
    w._sim_chip_new(index);
    send(upright);
    for (let p = 0; p < 8; p++) {
      send([0x00, 0xb0 + p, 0x00, 0x10]);
      for (let k = 0; k < 128; k += 16) send([0x40, ...Array(16).fill(0)]);
    }
    for (const bytes of c.transfers) send(bytes);
    if (c.other) {
      const p = w._malloc(c.other.length);
      w.HEAPU8.set(c.other, p);
      w._sim_chip_i2c(0x3d, p, c.other.length);
      w._free(p);
    }
    const ptr = w._sim_chip_shown();
    assert.deepEqual(w.HEAPU8.slice(ptr, ptr + 128 * 64), lit(c.at), c.name);
    const fault = w.UTF8ToString(w._sim_chip_fault());
    assert.equal(fault !== '', !!c.fault, `${c.name}: ${fault}`);
  }
});
