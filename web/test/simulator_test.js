// The display simulator in headless Chromium: the firmware's own display
// code (WebAssembly) played over every frame of several movies, on every
// display it supports, for each firmware build. After every frame the panel
// that the chip's model shows from the recorded bus bytes must be the frame
// `reviruv -d` gives, placed as the firmware places it (centred; a
// semi-graphic frame as its dots, 2 x 2 pixels a dot on a display of 128 x 96
// or more), and the bus bytes of the set-up and of every frame must equal
// the host's count of the same code compiled natively (web-bus-count, the
// firmware's own count). Then the figures: the bus time on the chosen clock,
// the rate, and the movies a display refuses.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer } = util.requireAll();
const countExe =
  process.env.REVIRUV_BUS_COUNT || path.resolve(__dirname, '../../build/web-bus-count');
if (!fs.existsSync(countExe)) {
  console.log(`SKIPPED: ${countExe} is not built (build the project first)`);
  process.exit(77);
}
const root = path.resolve(__dirname, '../..');

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'simulator'));
});
test.after(() => util.stop(browser, dir));

const BUILDS = ['avr', 'arm', 'copy'];

// The bytes of the movie in the Arduino sketch's film.h (reviruv-header's form).
function sketchMovie() {
  const text = fs.readFileSync(
    path.join(root, 'arduino/Reviruv/examples/FlashMovie/film.h'),
    'utf8',
  );
  const body = text.slice(text.indexOf('= {'));
  return Buffer.from(body.match(/0x[0-9a-f]{2}/g).map((h) => parseInt(h, 16)));
}

// The movies, each a file in the test's folder, with its frames' kind.
function movies() {
  const clip = fs.readFileSync(path.join(root, 'examples/clip.bmps'));
  const list = [
    // the bundled example, 64 x 48, and as a semi-graphic movie
    ['clip.qrf', util.reviruv(['-b', '-r', '12'], clip)],
    ['semi.qrf', util.reviruv(['-s', '-r', '12'], clip)],
    // the sketch's own movie: testsrc2 at 128 x 64
    ['sketch.qrf', sketchMovie()],
    ['half.qrf', util.reviruv(['-p', '-r', '30'], util.bmpStream(128, 32, 20, 8))],
    // odd sizes: a last group of 4 columns and a last page of 3 rows; 1 x 1
    ['ragged.qrf', util.reviruv(['-b'], util.bmpStream(100, 43, 20, 9))],
    ['dot.qrf', util.reviruv(['-b'], util.bmpStream(1, 1, 5, 3))],
    ['wide.qrf', util.reviruv(['-b', '-r', '25'], util.bmpStream(400, 240, 8, 5))],
  ];
  return list.map(([name, bytes]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return { name, file, bytes };
  });
}

// What a display of dw x dh pixels shows for a frame (a byte a pixel, 1 lit),
// or null when the frame does not fit it.
function placed(frame, info, dw, dh) {
  let w = info.width;
  let h = info.height;
  let s = 1;
  if (info.semi) {
    if (dw < 64 || dh < 48) return null;
    if (dw >= 128 && dh >= 96) s = 2;
    w = 64 * s;
    h = 48 * s;
  } else if (w > dw || h > dh) {
    return null;
  }
  const px = new Uint8Array(dw * dh);
  const ox = (dw - w) >> 1;
  const oy = (dh - h) >> 1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let on;
      if (info.semi) {
        const dx = Math.floor(x / s);
        const dy = Math.floor(y / s);
        on = (frame[Math.floor(dy / 3) * 32 + (dx >> 1)] >> (5 - 2 * (dy % 3) - (dx % 2))) & 1;
      } else {
        on = (frame[y * Math.ceil(w / 8) + (x >> 3)] >> (7 - (x & 7))) & 1;
      }
      px[(oy + y) * dw + ox + x] = on;
    }
  }
  return px;
}

// The host's count: the set-up's bus bytes, then each frame's.
function hostCount(build, display, frames, file) {
  const r = util.run(countExe, [build, String(display), String(frames), file]);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.toString().trim().split('\n');
  return { result: lines.pop(), startup: Number(lines[0]), frames: lines.slice(1).map(Number) };
}

const simulator = () => page.evaluate(() => window.reviruvTest.simulator());

async function choose(display, build, hz) {
  if (display) await util.setValue(page, '#sim-display', display);
  if (build) await util.setValue(page, '#sim-build', build);
  if (hz) await util.setValue(page, '#sim-clock', hz);
  return simulator();
}

test('panel and bus bytes of every frame, on every display, for every build', async () => {
  let frames = 0;
  let equalPanels = 0;
  let equalBytes = 0;
  let refused = 0;
  const all = movies();
  await util.openMovie(page, all[0].file);
  const displays = (await simulator()).displays;
  assert.ok(displays.length >= 15, `${displays.length} displays`);
  for (const m of all) {
    const info = (await util.openMovie(page, m.file)).info;
    const decoded = util.reviruv(['-d'], m.bytes);
    for (const d of displays) {
      for (const build of BUILDS) {
        const s = await choose(d.id, build);
        const what = `${m.name} on ${d.name}, ${build}`;
        const host = hostCount(build, d.index, info.frames, m.file);
        const first = placed(decoded.subarray(0, info.frameBytes), info, d.width, d.height);
        if (!first) {
          assert.equal(s.result, 32, `${what}: not refused`);
          assert.equal(host.result, 'result 32', what);
          assert.match(s.message, /does not fit \(result 32\)/, what);
          assert.deepEqual(s.bytes, [], what);
          refused++;
          continue;
        }
        assert.equal(s.result, 0, `${what}: refused`);
        assert.equal(s.fault, '', `${what}: the chip took a byte wrong`);
        assert.equal(s.on, 1, `${what}: the chip is not set up and on`);
        assert.equal(s.dropped, 0, `${what}: bytes past the bus buffer`);
        if (d.bus === 'i2c') {
          for (const t of [...s.startup.transfers, ...s.transfers.flat()])
            assert.ok(t >= 2 && t <= 33, `${what}: an I2C transfer of ${t} bytes`);
        }
        assert.equal(host.result, 'result 0', what);
        assert.equal(s.startup.bytes, host.startup, `${what}: the set-up's bus bytes`);
        assert.deepEqual(s.bytes, host.frames, `${what}: bus bytes against the host's count`);
        equalBytes += s.bytes.filter((b, k) => b === host.frames[k]).length;

        const panels = Buffer.from(
          await page.evaluate(() => window.reviruvTest.simulatorPanels()),
          'base64',
        );
        const size = d.width * d.height;
        assert.equal(panels.length, info.frames * size, `${what}: panels`);
        for (let k = 0; k < info.frames; k++) {
          const frame = decoded.subarray(k * info.frameBytes, (k + 1) * info.frameBytes);
          const want = placed(frame, info, d.width, d.height);
          const got = panels.subarray(k * size, (k + 1) * size);
          const at = want.findIndex((v, i) => v !== got[i]);
          assert.equal(
            at,
            -1,
            `${what}: frame ${k + 1} differs at (${at % d.width}, ${Math.floor(at / d.width)})`,
          );
          equalPanels++;
        }
        frames += info.frames;
      }
    }
  }
  console.log(
    `${displays.length} displays, ${BUILDS.length} builds: the panel as reviruv -d's frame after ` +
      `${equalPanels} of ${frames} frames; bus bytes as the host's count on ${equalBytes} of ` +
      `${frames}; ${refused} movie and display pairs refused as not fitting`,
  );
});

test('bus time on the chosen clock, and whether the rate holds', async () => {
  const m = movies().find((x) => x.name === 'sketch.qrf');
  await util.openMovie(page, m.file);
  const fast = await choose('ssd1306-128x64-i2c', 'avr', 400000);
  const slow = await choose(null, null, 100000);
  // the set-up: its commands (18 and 10 bytes), 8 pages cleared 32 bytes at a
  // time (the page and column: 5; then 33 + 3 for each 32), the display on (3)
  const page8 = [5, ...Array(4).fill([33, 3]).flat()];
  assert.deepEqual(fast.startup.transfers, [18, 10, ...Array(8).fill(page8).flat(), 3]);
  assert.equal(fast.startup.bytes, 1223);
  // 75 transfers: 2 clocks each and 9 a byte
  assert.ok(Math.abs(fast.figures.startupUs - ((150 + 9 * 1223) / 4e5) * 1e6) < 1e-6);
  fast.transfers.forEach((sizes, k) => {
    const clocks = sizes.reduce((a, n) => a + 2 + 9 * n, 0);
    assert.ok(Math.abs(fast.times[k] - (clocks / 4e5) * 1e6) < 1e-6, `frame ${k + 1}`);
    assert.ok(Math.abs(slow.times[k] - 4 * fast.times[k]) < 1e-6, `frame ${k + 1} at 100 kHz`);
  });
  for (const s of [fast, slow]) {
    const longest = Math.max(...s.times);
    const late = s.times.filter((t) => t > 1e6 / 25).length;
    assert.equal(s.figures.highestFps, Math.floor(1e6 / longest), `${s.hz} Hz`);
    assert.equal(s.figures.holds, late === 0, `${s.hz} Hz`);
    const rate = s.rows.find((r) => r[0] === 'rate')[1];
    assert.match(
      rate,
      late === 0 ? /^holds/ : new RegExp(`^does not hold: ${late} of ${s.times.length} frames`),
    );
  }
  assert.ok(slow.figures.highestFps < fast.figures.highestFps);
  // the controller's I2C allows 400 kHz at most
  const clocks = await page.$$eval('#sim-clock option', (o) => o.map((x) => x.value));
  assert.deepEqual(clocks, ['100000', '400000']);

  // The ST7920 takes each instruction and data byte as a transfer of its own (a
  // sync byte and two nibble bytes), the firmware waiting 72 us after each and
  // 1.6 ms after the clear: its set-up is 5 instructions and 64 rows of 16 bytes,
  // each with its row and word addresses, 1157 transfers of 3 bytes at the
  // record's 2.5 MHz.
  const lcd = await choose('st7920-128x64-spi', 'avr');
  assert.equal(lcd.hz, 2500000);
  assert.deepEqual(lcd.startup.transfers, Array(1157).fill(3));
  assert.equal(lcd.startup.waitedUs, 1156 * 72 + 1600);
  const us = (1157 * 3 * 8) / 2.5 + 1156 * 72 + 1600;
  assert.ok(Math.abs(lcd.figures.startupUs - us) < 1e-6, `${lcd.figures.startupUs} us`);
  assert.deepEqual(await page.$$eval('#sim-clock option', (o) => o.map((x) => x.value)), [
    '1000000',
    '2000000',
    '2500000',
  ]);
  // The 128 x 128 Sharp panel at its record's 1.1 MHz, the chip select held 6 us
  // before and 2 us after each of the set-up's 128 lines (20 bytes each).
  const sharp = await choose('sharp-memory-lcd-128x128-spi', 'avr');
  assert.equal(sharp.hz, 1100000);
  assert.deepEqual(sharp.startup.transfers, Array(128).fill(20));
  const sharpUs = (128 * 20 * 8) / 1.1 + 128 * 8;
  assert.ok(Math.abs(sharp.figures.startupUs - sharpUs) < 1e-6, `${sharp.figures.startupUs} us`);
});

test('a movie without a rate is held to the player speed', async () => {
  const file = path.join(dir, 'norate.qrf');
  fs.writeFileSync(file, util.reviruv(['-b', '-r', '0'], util.bmpStream(128, 64, 10, 6)));
  await util.openMovie(page, file);
  const period = async () => (await simulator()).rows.find((r) => r[0] === 'frame period')[1];
  await choose('ssd1306-128x64-i2c', 'avr', 400000);
  assert.equal(await period(), '100.00 ms (10 fps, the player speed)');
  await util.setValue(page, '#speed', 50);
  assert.equal(await period(), '20.00 ms (50 fps, the player speed)');
  const s = await simulator();
  assert.equal(s.figures.holds, Math.max(...s.times) <= 20000);
});

test('the panel on screen is the frame shown, also after seeking back', async () => {
  const m = movies().find((x) => x.name === 'sketch.qrf');
  const info = (await util.openMovie(page, m.file)).info;
  const decoded = util.reviruv(['-d'], m.bytes);
  for (const display of ['sharp-memory-lcd-128x128-spi', 'ssd1306-128x64-spi']) {
    await choose(display);
    const d = (await simulator()).displays.find((x) => x.id === display);
    for (const k of [30, 7, 8, 0]) {
      await page.evaluate((n) => window.reviruvTest.seek(n), k);
      await simulator();
      // each pixel's dot, read back at its top left corner: lit or dark
      const drawn = await page.$eval(
        '#sim-screen',
        (c, w, h) => {
          const z = c.width / w;
          const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          const dark = data.slice(0, 3).join();
          const out = [];
          for (let y = 0; y < h; y++) {
            for (let x = 0; x < w; x++) {
              const i = 4 * (y * z * c.width + x * z);
              out.push(data.slice(i, i + 3).join() === dark ? 0 : 1);
            }
          }
          return out;
        },
        d.width,
        d.height,
      );
      const frame = decoded.subarray(k * info.frameBytes, (k + 1) * info.frameBytes);
      const want = Array.from(placed(frame, info, d.width, d.height));
      const at = want.findIndex((v, i) => v !== drawn[i]);
      assert.equal(at, -1, `${display}, frame ${k + 1}: differs at pixel ${at}`);
    }
  }
});

test('the boards a movie fits: flash beside the sketch, RAM for the display', async () => {
  const m = movies().find((x) => x.name === 'sketch.qrf');
  const big = path.join(dir, 'big.qrf');
  fs.writeFileSync(big, util.reviruv(['-b'], util.bmpStream(128, 64, 150, 4)));
  const cases = [
    // display, the boards whose RAM holds its player and the sketch's reserve
    ['ssd1306-128x64-i2c', ['uno', 'nano', 'mega', 'leonardo']],
    ['st7920-128x64-spi', ['uno', 'nano', 'mega', 'leonardo']],
    ['sharp-memory-lcd-128x128-spi', ['mega']],
    ['sharp-memory-lcd-400x240-spi', []],
  ];
  for (const file of [m.file, big]) {
    const bytes = fs.statSync(file).size;
    await util.openMovie(page, file);
    for (const [display, ramFits] of cases) {
      const s = await choose(display);
      const rows = s.boardRows.slice(1);
      assert.deepEqual(
        rows.map((r) => r[0]),
        s.boards.map((b) => b.name),
      );
      s.boards.forEach((b, k) => {
        const flash = bytes + b.sketch <= b.flash;
        const ram = ramFits.includes(b.name);
        const short = [!flash && 'flash', !ram && 'RAM'].filter(Boolean).join(' and ');
        const want = flash && ram ? 'fits' : `does not fit: ${short}`;
        assert.equal(
          rows[k][3],
          want,
          `${path.basename(file)} (${bytes} bytes) on ${display}, ${b.name}`,
        );
      });
    }
  }
});

test('a damaged movie plays on the display up to where decoding stops', async () => {
  const whole = sketchMovie();
  const file = path.join(dir, 'cut.qrf');
  fs.writeFileSync(file, whole.subarray(0, 3000));
  const info = (await util.openMovie(page, file)).info;
  assert.ok(info.frames > 0 && info.frames < 36, `${info.frames} frames decode`);
  const s = await choose('ssd1306-128x64-i2c', 'avr');
  assert.equal(s.result, 0);
  assert.equal(s.bytes.length, info.frames, 'the firmware decodes the frames the page decodes');
  assert.equal(s.fault, '');
  const host = hostCount('avr', s.index, info.frames + 1, file);
  assert.equal(host.result, 'result 13');
  assert.deepEqual(s.bytes, host.frames);
  // the frames before the damage, as the whole movie's
  const decoded = util.reviruv(['-d'], whole);
  const panels = Buffer.from(
    await page.evaluate(() => window.reviruvTest.simulatorPanels()),
    'base64',
  );
  for (let k = 0; k < info.frames; k++) {
    const frame = decoded.subarray(k * info.frameBytes, (k + 1) * info.frameBytes);
    const want = placed(frame, info, 128, 64);
    assert.ok(
      Buffer.from(want).equals(panels.subarray(k * 8192, (k + 1) * 8192)),
      `frame ${k + 1}`,
    );
  }
  // past them: the page's player and the panel stop together
  await page.evaluate((n) => window.reviruvTest.seek(n), info.frames + 3);
  assert.equal((await simulator()).message, '');
});

test('the display a movie cannot fit says so, with nothing drawn', async () => {
  const clip = fs.readFileSync(path.join(root, 'examples/clip.bmps'));
  const cases = [
    // a semi-graphic movie needs 64 x 48
    ['semi.qrf', util.reviruv(['-s'], clip), 'ssd1306-96x16-i2c'],
    ['wide.qrf', util.reviruv(['-b'], util.bmpStream(129, 64, 3, 1)), 'ssd1306-128x64-i2c'],
    ['tall.qrf', util.reviruv(['-b'], util.bmpStream(84, 49, 3, 1)), 'pcd8544-84x48-spi'],
  ];
  for (const [name, bytes, display] of cases) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    await util.openMovie(page, file);
    const s = await choose(display);
    assert.match(s.message, /cannot show this movie: it does not fit \(result 32\)/, name);
    assert.deepEqual(s.bytes, [], name);
    assert.equal(await page.$eval('#sim-screen', (c) => c.width), 0, name);
  }
  assert.deepEqual(page.errors, []);
});
