// The display simulator in headless Chromium: the firmware's own player and
// transport (WebAssembly) played over every frame of several movies, for each
// firmware build. After every frame the simulated display's memory, as the
// chip's model took the recorded bus bytes, must show the frame `reviruv -d`
// gives (from the top left corner, the rest dark), and the bus bytes of every
// frame must equal the host's count of the same player compiled natively
// (web-bus-count, the firmware's own framing rules). Then the figures: the
// bus time of each frame on the chosen clock, the rate, and the movies the
// display refuses.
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
const COLUMNS = 128;
const PAGES = 8;

// The bytes of the movie in the Arduino sketch's film.h (reviruv-header's form).
function sketchMovie() {
  const text = fs.readFileSync(
    path.join(root, 'arduino/Reviruv/examples/FlashOled/film.h'),
    'utf8',
  );
  const body = text.slice(text.indexOf('= {'));
  return Buffer.from(body.match(/0x[0-9a-f]{2}/g).map((h) => parseInt(h, 16)));
}

// The movies, each a file in the test's folder.
function movies() {
  const clip = fs.readFileSync(path.join(root, 'examples/clip.bmps'));
  const list = [
    // the bundled example, 64 x 48
    ['clip.qrf', util.reviruv(['-b', '-r', '12'], clip)],
    // the sketch's own movie: testsrc2 at 128 x 64
    ['sketch.qrf', sketchMovie()],
    ['full.qrf', util.reviruv(['-p', '-r', '25'], util.bmpStream(128, 64, 40, 7))],
    ['half.qrf', util.reviruv(['-b', '-r', '30'], util.bmpStream(128, 32, 30, 8))],
    // a last group of 4 columns and a last page of 3 rows
    ['ragged.qrf', util.reviruv(['-b'], util.bmpStream(100, 43, 30, 9))],
  ];
  return list.map(([name, bytes]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return { name, file, bytes };
  });
}

// The display memory that shows a frame of width x height from the top left.
function shown(frame, width, height) {
  const ram = new Uint8Array(COLUMNS * PAGES);
  const rb = Math.ceil(width / 8);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if ((frame[y * rb + (x >> 3)] >> (7 - (x & 7))) & 1)
        ram[(y >> 3) * COLUMNS + x] |= 1 << (y & 7);
    }
  }
  return ram;
}

function hostCount(build, frames, file) {
  const r = util.run(countExe, [build, String(frames), file]);
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.toString().trim().split('\n');
  assert.equal(lines.pop(), 'result 0', `${build} ${file}: the host's player stopped`);
  return lines.map(Number);
}

async function choose(build, hz) {
  await util.setValue(page, '#sim-build', build);
  if (hz) await util.setValue(page, '#sim-clock', hz);
  return page.evaluate(() => window.reviruvTest.simulator());
}

test('display memory and bus bytes of every frame, for every build', async () => {
  let frames = 0;
  let equalMemory = 0;
  let equalBytes = 0;
  for (const m of movies()) {
    const info = (await util.openMovie(page, m.file)).info;
    const decoded = util.reviruv(['-d'], m.bytes);
    for (const build of BUILDS) {
      const s = await choose(build);
      const what = `${m.name}, ${build}`;
      assert.equal(s.result, 0, `${what}: refused`);
      assert.equal(s.bytes.length, info.frames, `${what}: frames played`);
      assert.deepEqual(s.faults, [], `${what}: the chip took bytes wrong`);
      assert.equal(s.dropped, 0, `${what}: bytes past Wire's buffer`);
      for (const t of [...s.startup.transfers, ...s.transfers.flat()]) {
        assert.ok(t >= 2 && t <= 33, `${what}: a transfer of ${t} bytes`);
      }
      const host = hostCount(build, info.frames, m.file);
      assert.deepEqual(s.bytes, host, `${what}: bus bytes against the host's count`);
      equalBytes += s.bytes.filter((b, k) => b === host[k]).length;

      const all = Buffer.from(
        await page.evaluate(() => window.reviruvTest.simulatorMemories()),
        'base64',
      );
      assert.equal(all.length, info.frames * COLUMNS * PAGES, `${what}: memories`);
      for (let k = 0; k < info.frames; k++) {
        const frame = decoded.subarray(k * info.frameBytes, (k + 1) * info.frameBytes);
        const want = shown(frame, info.width, info.height);
        const got = all.subarray(k * want.length, (k + 1) * want.length);
        const at = want.findIndex((v, i) => v !== got[i]);
        assert.equal(
          at,
          -1,
          `${what}: frame ${k + 1} differs at page ${at >> 7}, column ${at & 127}`,
        );
        equalMemory++;
      }
      frames += info.frames;
    }
  }
  console.log(
    `display memory as reviruv -d after ${equalMemory} of ${frames} frames; ` +
      `bus bytes as the host's count on ${equalBytes} of ${frames}`,
  );
});

test('bus time on the chosen clock, and whether the rate holds', async () => {
  const m = movies().find((x) => x.name === 'sketch.qrf');
  await util.openMovie(page, m.file);
  const fast = await choose('avr', 400000);
  const slow = await choose('avr', 100000);
  // the start-up: the set-up commands, 8 cleared pages, the display on
  assert.deepEqual(fast.startup, {
    bytes: 1173,
    transfers: [26, ...Array(8).fill([5, 33, 33, 33, 33, 6]).flat(), 3],
  });
  assert.ok(Math.abs(fast.figures.startupUs - 26642.5) < 1e-6, `${fast.figures.startupUs}`);
  // each frame: a start, a stop and 9 clocks a byte for each transfer
  fast.transfers.forEach((sizes, k) => {
    const clocks = sizes.reduce((a, n) => a + 2 + 9 * n, 0);
    assert.ok(Math.abs(fast.times[k] - (clocks / 4e5) * 1e6) < 1e-6, `frame ${k + 1}`);
    assert.ok(Math.abs(slow.times[k] - 4 * fast.times[k]) < 1e-6, `frame ${k + 1} at 100 kHz`);
  });
  const cases = [
    [fast, 25],
    [slow, 25],
  ];
  for (const [s, fps] of cases) {
    const longest = Math.max(...s.times);
    const late = s.times.filter((t) => t > 1e6 / fps).length;
    assert.equal(s.figures.highestFps, Math.floor(1e6 / longest), `${s.hz} Hz`);
    assert.equal(s.figures.holds, late === 0, `${s.hz} Hz`);
    const rate = s.rows.find((r) => r[0] === 'rate')[1];
    assert.match(rate, late === 0 ? /^holds/ : new RegExp(`^does not hold: ${late} of 60 frames`));
  }
  assert.ok(slow.figures.highestFps < fast.figures.highestFps);
  // the clocks offered: the controller's I2C allows 400 kHz at most
  const clocks = await page.$$eval('#sim-clock option', (o) => o.map((x) => x.value));
  assert.deepEqual(clocks, ['100000', '400000']);
});

test('movies the display cannot show are refused, with nothing drawn', async () => {
  const clip = fs.readFileSync(path.join(root, 'examples/clip.bmps'));
  const cases = [
    ['semi.qrf', util.reviruv(['-s'], clip), /not monochrome \(result 12\)/],
    ['wide.qrf', util.reviruv(['-b'], util.bmpStream(129, 64, 3, 1)), /larger \(result 32\)/],
    ['tall.qrf', util.reviruv(['-b'], util.bmpStream(64, 65, 3, 1)), /larger \(result 32\)/],
  ];
  for (const [name, bytes, message] of cases) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    await util.openMovie(page, file);
    const s = await page.evaluate(() => window.reviruvTest.simulator());
    assert.match(s.message, message, name);
    assert.deepEqual(s.bytes, [], name);
    assert.equal(await page.$eval('#sim-screen', (c) => c.width), 0, name);
  }
  assert.deepEqual(page.errors, []);
});
