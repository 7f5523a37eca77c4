// The maker in headless Chromium, opened from file://: fed a WebM made by
// ffmpeg, PNG images and an animated GIF, it makes the movie that reviruv
// makes of the very 24-bit frames the page took (saved as BMP files through
// the test hook), with the same options; a bad video gives its message.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer, PNG } = util.requireAll(['ffmpeg', 'convert']);

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'maker'));
  await page.click('#tab-maker');
});
test.after(() => util.stop(browser, dir));

const file = (name) => path.join(dir, name);

function webm(name, seconds, size) {
  return util.lavfi(file(name), `testsrc2=size=${size}:rate=25`, [
    '-t',
    String(seconds),
    '-c:v',
    'libvpx',
    '-b:v',
    '1M',
  ]);
}

const setValue = (selector, value) => util.setValue(page, selector, value);

async function openSource(files) {
  await page.click('#tab-maker');
  return util.openSource(page, files);
}

// Makes a movie in the page with the settings, and runs the page's own BMP
// frames through reviruv with the same options.
async function makeAndCompare(files, s) {
  await setValue('#preset', s.preset);
  if (s.preset === 'custom') {
    await setValue('#width', s.width);
    await setValue('#height', s.height);
  }
  await setValue('#kind', s.kind);
  await setValue('#fps', s.fps);
  await setValue('#threshold', s.threshold);
  await setValue('#fit', s.fit || 'contain');
  await setValue('#dither', s.dither === undefined ? 2 : s.dither);
  await setValue('#max-bytes', s.maxBytes || '');
  const opened = await openSource(files);
  assert.equal(opened.message, '', 'the source opens');
  await page.evaluate(() => window.reviruvTest.collectBmps(true));
  const outcome = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(outcome.ok, JSON.stringify(outcome));
  const movie = Buffer.from(await page.evaluate(() => window.reviruvTest.movie()), 'base64');
  const bmps = (await page.evaluate(() => window.reviruvTest.bmps())).map((b) =>
    Buffer.from(b, 'base64'),
  );
  assert.equal(bmps.length, outcome.frames);
  for (const b of bmps) {
    assert.equal(b.toString('latin1', 0, 2), 'BM');
    assert.equal(b.readInt32LE(18), s.width);
    assert.equal(b.readInt32LE(22), s.height);
  }
  const flag = { 1: '-p', 2: '-b', 3: '-s' }[s.kind];
  const dither = ['none', 'ordered', 'diffusion'][s.dither === undefined ? 2 : s.dither];
  const expected = util.reviruv(
    [
      '-c',
      flag,
      '-t',
      String(s.threshold),
      '-r',
      String(s.fps),
      `--dither=${dither}`,
      ...(s.maxBytes ? [`--max-bytes=${s.maxBytes}`] : []),
    ],
    Buffer.concat(bmps),
  );
  assert.equal(movie.length, expected.length, 'movie size');
  assert.ok(movie.equals(expected), 'the page made other bytes than reviruv');
  // The new movie is in the player, and the page shows the player.
  const player = await page.evaluate(() => window.reviruvTest.player());
  assert.equal(player.info.frames, outcome.frames);
  assert.equal(player.message, '');
  assert.equal(await page.$eval('#tab-player', (e) => e.getAttribute('aria-selected')), 'true');
  assert.equal(await page.$eval('#player', (e) => e.hidden), false);
  assert.match(
    (await page.evaluate(() => window.reviruvTest.maker())).status,
    new RegExp(`made \\S+\\.qrf: ${outcome.frames} frames in`),
  );
  return { movie, frames: outcome.frames, raw: util.reviruv(['-d'], movie) };
}

test('a WebM video makes the movie reviruv makes of its frames', async (t) => {
  const video = webm('clip.webm', 2, '320x240');
  await t.test('128x64 raw at 25 fps', async () => {
    const r = await makeAndCompare(video, {
      preset: '128x64',
      width: 128,
      height: 64,
      kind: 2,
      fps: 25,
      threshold: 128,
    });
    assert.equal(r.frames, 50);
    const fb = 16 * 64;
    assert.ok(!r.raw.subarray(0, fb).equals(r.raw.subarray(49 * fb)), 'the picture moves');
    assert.ok(r.raw.some((b) => b !== 0) && r.raw.some((b) => b !== 0xff), 'set and clear dots');
  });
  await t.test('64x48 semi-graphic at 10 fps', async () => {
    const r = await makeAndCompare(video, {
      preset: '64x48s',
      width: 64,
      height: 48,
      kind: 3,
      fps: 10,
      threshold: 110,
      fit: 'cover',
    });
    assert.equal(r.frames, 20);
  });
  await t.test('128x64 raw, ordered and diffusion dithers', async () => {
    const settings = { preset: '128x64', width: 128, height: 64, kind: 2, fps: 25, threshold: 160 };
    const ordered = await makeAndCompare(video, { ...settings, dither: 1 });
    const diffusion = await makeAndCompare(video, { ...settings, dither: 2 });
    assert.equal(diffusion.frames, 50);
    assert.ok(!ordered.raw.equals(diffusion.raw), 'two dithers, two pictures');
  });
});

test('a budget in the page makes the movie reviruv --max-bytes makes of its frames', async (t) => {
  const video = webm('budget.webm', 2, '320x240');
  const base = { preset: '128x64', width: 128, height: 64, kind: 2, fps: 25, threshold: 160 };
  const natural = (await makeAndCompare(video, base)).movie.length;
  // Budgets below, near and above what the diffusion takes without one, in the forms the option takes.
  const cases = [
    { name: 'a quarter, diffusion', maxBytes: String(Math.floor(natural / 4)) },
    { name: 'a half, ordered dither', maxBytes: String(Math.floor(natural / 2)), dither: 1 },
    { name: 'in K, threshold alone', maxBytes: `${Math.floor(natural / 3072)}K`, dither: 0 },
    { name: 'more than the movie needs', maxBytes: '1M' },
    {
      name: 'semi-graphic',
      maxBytes: '900',
      preset: '64x48s',
      width: 64,
      height: 48,
      kind: 3,
      fps: 10,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { name, ...settings } = c;
      const r = await makeAndCompare(video, { ...base, ...settings });
      const m = /^(\d+)([KM]?)$/.exec(c.maxBytes);
      const budget = Number(m[1]) * { '': 1, K: 1024, M: 1024 * 1024 }[m[2]];
      assert.ok(r.movie.length <= budget, `${r.movie.length} bytes for a budget of ${budget}`);
      if (budget < natural) assert.ok(r.movie.length < natural, `${name}: smaller than without`);
      const shown = await page.evaluate(() => window.reviruvTest.maker());
      assert.match(shown.message, /^max-bytes: \d+ of \d+ bytes/, 'the budget run reports');
      assert.match(
        await page.$eval('#command-line', (e) => e.textContent),
        new RegExp(` --max-bytes=${c.maxBytes} -o `),
      );
    });
  }
  await t.test('a budget below the smallest movie makes nothing, with its message', async () => {
    await setValue('#max-bytes', '100');
    const outcome = await page.evaluate(() => window.reviruvTest.make());
    assert.equal(outcome.ok, false);
    assert.match(outcome.error, /max-bytes 100 is below the smallest movie/);
    assert.match(
      (await page.evaluate(() => window.reviruvTest.maker())).message,
      /below the smallest/,
    );
  });
});

test("a bad Max bytes value shows the option's message, and Make refuses it", async () => {
  assert.equal((await openSource(webm('bad.webm', 1, '160x120'))).message, '');
  for (const value of ['12Q', '0', 'K', '-5', '1.5K', '99999999999999999999']) {
    await setValue('#max-bytes', value);
    const shown = await page.$eval('#max-bytes-message', (e) => (e.hidden ? '' : e.textContent));
    assert.equal(shown, `unknown max-bytes: ${value}`, value);
    const outcome = await page.evaluate(() => window.reviruvTest.make());
    assert.equal(outcome.ok, false, value);
    assert.equal(outcome.error, `unknown max-bytes: ${value}`);
  }
  for (const value of ['', '4096', '16K', '2M']) {
    await setValue('#max-bytes', value);
    assert.equal(await page.$eval('#max-bytes-message', (e) => e.hidden), true, value);
  }
  await setValue('#max-bytes', '');
  assert.deepEqual(page.errors, []);
});

test('PNG images make one frame each, in name order', async () => {
  const names = [];
  for (let k = 0; k < 3; k++) {
    const png = new PNG({ width: 90, height: 70 });
    for (let y = 0; y < 70; y++) {
      for (let x = 0; x < 90; x++) {
        const i = (y * 90 + x) * 4;
        const inside = (x - 20 - 20 * k) ** 2 + (y - 35) ** 2 < 300;
        png.data[i] = inside ? 250 : (x * 3) & 255;
        png.data[i + 1] = inside ? 240 : y * 2;
        png.data[i + 2] = inside ? 230 : 60;
        png.data[i + 3] = k === 2 ? 128 : 255; // the last one half transparent
      }
    }
    const name = file(`frame${k + 1}.png`);
    fs.writeFileSync(name, PNG.sync.write(png));
    names.push(name);
  }
  const r = await makeAndCompare(names.slice().reverse(), {
    preset: 'custom',
    width: 84,
    height: 60,
    kind: 1,
    fps: 0,
    threshold: 100,
    fit: 'stretch',
    dither: 0,
  });
  assert.equal(r.frames, 3);
  assert.equal(r.movie[6], 3, 'image type of -p');
  assert.equal(r.movie[7], 0, 'no frame rate');
  // The bright disc moves right from one image to the next: frame order is name order.
  const line = Math.ceil(84 / 8);
  const firstSetColumn = (f) => {
    const row = r.raw.subarray(f * line * 60 + 30 * line, f * line * 60 + 31 * line);
    for (let x = 0; x < 84; x++) if ((row[x >> 3] >> (7 - (x & 7))) & 1) return x;
    return -1;
  };
  assert.ok(firstSetColumn(0) < firstSetColumn(1) && firstSetColumn(1) < firstSetColumn(2));
});

test('an animated GIF repeats each frame as long as its delay lasts', async () => {
  const gif = file('blink.gif');
  const r0 = util.run('convert', [
    '-size',
    '40x30',
    '-delay',
    '20',
    'xc:white',
    '-delay',
    '50',
    'xc:black',
    '-delay',
    '10',
    'xc:white',
    gif,
  ]);
  assert.equal(r0.status, 0, r0.stderr);
  const r = await makeAndCompare(gif, {
    preset: 'custom',
    width: 40,
    height: 30,
    kind: 2,
    fps: 10,
    threshold: 160,
    dither: 0,
  });
  assert.equal(r.frames, 8);
  const fb = 5 * 30;
  const lit = [];
  for (let f = 0; f < 8; f++)
    lit.push(
      r.raw.subarray(f * fb, (f + 1) * fb).every((b) => b === 0xff)
        ? 'W'
        : r.raw.subarray(f * fb, (f + 1) * fb).every((b) => b === 0)
          ? 'B'
          : '?',
    );
  assert.equal(lit.join(''), 'WWBBBBBW');
});

test('making can be cancelled, and the maker goes on working', async () => {
  const video = webm('long.webm', 4, '160x120');
  await setValue('#preset', '128x32');
  await setValue('#kind', 2);
  await setValue('#fps', 25);
  await openSource(video);
  const pending = page.evaluate(() => window.reviruvTest.make());
  await page.waitForFunction(() => document.getElementById('progress').value >= 3, {
    timeout: 60000,
  });
  await page.click('#cancel');
  const outcome = await pending;
  assert.equal(outcome.cancelled, true);
  assert.match(
    await page.$eval('#make-status', (e) => e.textContent),
    /cancelled after \d+ frames/,
  );
  const again = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(again.ok);
  assert.equal(again.frames, 100);
});

test('a video the browser cannot play gives its message, and a good movie still plays', async () => {
  const broken = file('broken.webm');
  fs.writeFileSync(
    broken,
    Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.alloc(3000, 0x37)]),
  );
  const state = await openSource(broken);
  assert.match(
    state.message,
    /^broken\.webm is no video that the page can read, or it is damaged\./,
  );
  assert.equal(state.source, '');
  assert.equal(await page.$eval('#make', (e) => e.disabled), true);
  const text = file('notes.webm');
  fs.writeFileSync(text, 'not a video at all\n');
  assert.match(
    (await openSource(text)).message,
    /^notes\.webm is no video that the page can read, or it is damaged\./,
  );

  const good = file('good.qrf');
  fs.writeFileSync(good, util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(64, 32, 10, 1)));
  await page.click('#tab-player');
  const player = await util.openMovie(page, good);
  assert.equal(player.info.frames, 10);
  await page.click('#play');
  await page.waitForFunction(() => window.reviruvTest.player().frame > 2, { timeout: 10000 });
  await page.click('#play');
  await page.click('#tab-maker');
  assert.equal((await openSource(webm('ok.webm', 1, '160x120'))).message, '');
  assert.deepEqual(page.errors, []);
});

test('the maker dithers by diffusion unless told otherwise, and its command line says so', async () => {
  const fresh = await util.openPage(browser);
  try {
    assert.equal(await fresh.$eval('#dither', (e) => e.value), '2');
    const line = await fresh.$eval('#command-line', (e) => e.textContent);
    assert.match(line, /^reviruv -c -b -t 160 -r 25 --dither=diffusion -o movie\.qrf frames\.bmps/);
    assert.match(line, /the command line's default is none/);
    await fresh.$eval('#dither', (e) => {
      e.value = '0';
      e.dispatchEvent(new Event('change'));
    });
    assert.equal(
      await fresh.$eval('#command-line', (e) => e.textContent),
      'reviruv -c -b -t 160 -r 25 --dither=none -o movie.qrf frames.bmps',
    );
  } finally {
    await fresh.close();
  }
});

// A run long enough to act during it: 600 frames of 640x480.
function longVideo(name) {
  return util.lavfi(file(name), 'testsrc2=size=640x480:rate=30', [
    '-t',
    '20',
    '-c:v',
    'libvpx',
    '-b:v',
    '2M',
    '-deadline',
    'realtime',
    '-cpu-used',
    '8',
  ]);
}

test('controls changed during a run leave the run as it started', async () => {
  const video = longVideo('controls.webm');
  const s = { preset: '128x64', kind: 2, fps: 25, threshold: 140, fit: 'contain', dither: 2 };
  await setValue('#preset', s.preset);
  await setValue('#kind', s.kind);
  await setValue('#fps', s.fps);
  await setValue('#threshold', s.threshold);
  await setValue('#fit', s.fit);
  await setValue('#dither', s.dither);
  assert.equal((await openSource(video)).message, '');
  const pending = page.evaluate(() => window.reviruvTest.make());
  await page.waitForFunction(() => document.getElementById('progress').value >= 5, {
    timeout: 60000,
  });
  assert.equal(
    await page.$eval('#maker-settings', (e) => e.disabled),
    true,
    'the settings are locked',
  );
  // What a user would do: type a width, pick other values in every select, drag the threshold.
  await page.click('#width', { clickCount: 3 }).catch(() => {});
  await page.keyboard.type('77');
  for (const sel of ['#fit', '#kind', '#dither', '#preset']) {
    await page.click(sel).catch(() => {});
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
  }
  await page.focus('#threshold').catch(() => {});
  await page.keyboard.press('ArrowRight');
  await page.click('#fps', { clickCount: 3 }).catch(() => {});
  await page.keyboard.type('5');
  const outcome = await pending;
  assert.ok(outcome.ok, JSON.stringify(outcome));
  assert.equal(outcome.frames, 500);
  const disturbed = Buffer.from(await page.evaluate(() => window.reviruvTest.movie()), 'base64');
  assert.deepEqual(
    [disturbed.readUInt16LE(8), disturbed.readUInt16LE(10), disturbed[7]],
    [128, 64, 25],
  );
  // The controls kept their values, and a quiet run makes the same bytes.
  assert.equal(await page.$eval('#width', (e) => e.value), '128');
  assert.equal(await page.$eval('#fit', (e) => e.value), 'contain');
  await page.click('#tab-maker');
  const quiet = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(quiet.ok);
  const again = Buffer.from(await page.evaluate(() => window.reviruvTest.movie()), 'base64');
  assert.ok(again.equals(disturbed), 'the disturbed run made other bytes than a quiet one');
  assert.deepEqual(page.errors, []);
});

test('a source opened during a run cancels it with a message, and the new one makes its movie', async () => {
  const video = longVideo('first.webm');
  await openSource(video);
  await setValue('#fps', 25);
  // Made before the run, which may end while ffmpeg runs on a busy machine.
  const second = webm('second.webm', 2, '320x240');
  const pending = page.evaluate(() => window.reviruvTest.make());
  await page.waitForFunction(() => document.getElementById('progress').value >= 5, {
    timeout: 60000,
  });
  const opened = await openSource(second);
  const outcome = await pending;
  assert.equal(outcome.cancelled, true);
  assert.match(opened.source, /second\.webm/);
  assert.match(
    opened.message,
    /The run from first\.webm was cancelled when second\.webm was opened; nothing was made\./,
  );
  assert.equal(await page.$eval('#progress', (e) => e.value), 0, 'progress starts again');
  const made = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(made.ok);
  assert.equal(made.frames, 50);
  assert.deepEqual(page.errors, []);
});
