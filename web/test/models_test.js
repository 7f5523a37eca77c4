// The display simulator's models on their own, in node: the bus time
// (src/bus.js) against figures worked out by hand from the framing rules,
// and the SSD1306 model (src/displays.js) on transfers written out byte by
// byte, faults included.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');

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
    // a 72 us wait after each of three 3-byte instructions: 72 clocks at 2.5 MHz + 216 us
    { name: 'waits after commands', bus: ['spi', 2.5e6, 72], sizes: [3, 3, 3], us: 244.8 },
    { name: 'nothing sent', bus: ['i2c', 400e3], sizes: [], us: 0 },
  ];
  for (const c of cases) {
    const [kind, hz, waitUs] = c.bus;
    const us = busMicros({ kind, hz, waitUs }, c.sizes);
    assert.ok(Math.abs(us - c.us) < 1e-6, `${c.name}: ${us} us, not ${c.us}`);
  }
});

test('clocks offered stay within each controller limit', async () => {
  const { clocksFor } = await load('bus.js');
  const cases = [
    ['ssd1306', 'i2c', [100e3, 400e3]], // no 1 MHz: fast mode is its limit
    ['ssd1306', 'spi', [1e6, 2e6, 4e6, 8e6, 10e6]],
    ['sh1106', 'spi', [1e6, 2e6, 4e6]],
    ['st7920', 'spi', [1e6, 2e6, 2.5e6]], // its limit itself, between the usual clocks
    ['sharp', 'spi', [1e6]],
    ['pcd8544', 'i2c', []], // no I2C interface
  ];
  for (const [controller, kind, clocks] of cases) {
    assert.deepEqual(clocksFor(controller, kind), clocks, `${controller} ${kind}`);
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
    assert.equal(r.longestUs, 40000);
    assert.ok(Math.abs(r.meanUs - 70000 / 3) < 1e-9);
  }
  assert.equal(rateFigures([], 25).highestFps, 0);
});

// An I2C transfer to 0x3C: the address byte, then the bytes given.
const to3c = (...bytes) => Uint8Array.from([0x78, ...bytes]);

test('the SSD1306 model takes commands and data as the chip does', async () => {
  const { ssd1306Model } = await load('displays.js');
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
      transfers: [to3c(0x80, 0xb7, 0x80, 0x17, 0x40, 0x01, 0x02)],
      // column 0x70 (the low nibble as it was: 0)
      at: [
        [7 * 128 + 0x70, 0x01],
        [7 * 128 + 0x71, 0x02],
      ],
    },
    {
      name: 'one data byte after 0xC0, then a command after 0x80',
      transfers: [to3c(0x00, 0xb1, 0x00, 0x10), to3c(0xc0, 0x55, 0x80, 0xb3, 0x40, 0x66)],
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
      name: 'data runs on from where the last transfer left the column',
      transfers: [to3c(0x00, 0xb4, 0x0e, 0x17), to3c(0x40, 1, 2), to3c(0x40, 3)],
      at: [
        [4 * 128 + 0x7e, 1],
        [4 * 128 + 0x7f, 2],
      ],
      faults: 1, // the third byte would go past column 127
    },
    {
      name: 'another address',
      transfers: [Uint8Array.from([0x7a, 0x40, 0xff])],
      at: [],
      faults: 1,
    },
    {
      name: 'an unknown control byte',
      transfers: [to3c(0x00, 0xb0, 0x00, 0x10), to3c(0x41, 0xff)],
      at: [],
      faults: 1,
    },
  ];
  for (const c of cases) {
    const m = ssd1306Model();
    for (const t of c.transfers) m.take(t);
    const expected = new Uint8Array(1024);
    for (const [i, v] of c.at) expected[i] = v;
    assert.deepEqual(m.ram, expected, c.name);
    assert.equal(m.faults.length, c.faults || 0, `${c.name}: ${m.faults.join('; ')}`);
  }
});
