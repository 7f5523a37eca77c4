// The player in headless Chromium, opened from file://: every frame it
// decodes equals what `reviruv -d` writes, a damaged movie stops at the same
// frame with the same code, the screen at zoom 4 shows the frame's pixels and
// the semi-graphic dot layout, and bad files give their message while the page
// goes on working.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer, PNG } = util.requireAll(['ffprobe', 'ffmpeg']);

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'player'));
});
test.after(() => util.stop(browser, dir));

function write(name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// The frames of the movie open in the page, read back through the test hook.
async function pageFrames(count, frameBytes) {
  const parts = [];
  const chunk = Math.max(1, Math.floor((4 << 20) / Math.max(frameBytes, 1)));
  for (let from = 0; from < count; from += chunk) {
    const n = Math.min(chunk, count - from);
    parts.push(
      Buffer.from(
        await page.evaluate((f, k) => window.reviruvTest.frames(f, k), from, n),
        'base64',
      ),
    );
  }
  return Buffer.concat(parts);
}

// What the command line says about a movie: its frames, exit status, and the
// decoder's own message (the line before "Error:N:...").
function commandLine(movie) {
  const r = util.run(util.reviruvExe, ['-d', movie]);
  const lines = r.stderr.split(/[\r\n]+/).filter((l) => l && !/^\d+$/.test(l));
  const total = Number((r.stderr.match(/Total frames:(\d+)/) || [])[1]);
  const errorAt = lines.findIndex((l) => /^Error:\d+:/.test(l));
  return { raw: r.stdout, status: r.status, total, message: errorAt > 0 ? lines[errorAt - 1] : '' };
}

// Movies made by the command line, each played whole in the page.
const movies = [
  { name: 'raw 128x64 at 25 fps', w: 128, h: 64, frames: 40, opts: ['-b', '-r', '25'], fps: 25 },
  { name: 'pbm 100x30 without fps', w: 100, h: 30, frames: 25, opts: ['-p', '-t', '120'], fps: 0 },
  { name: 'semi-graphic 64x48', w: 64, h: 48, frames: 30, opts: ['-s', '-r', '15'], fps: 15 },
  {
    name: 'semi-graphic of a 40x30 image',
    w: 40,
    h: 30,
    frames: 12,
    opts: ['-s', '-t', '90'],
    fps: 0,
  },
  { name: 'one frame', w: 128, h: 64, frames: 1, opts: ['-b', '-r', '25'], fps: 25 },
  {
    name: '1000 frames of 320x240',
    w: 320,
    h: 240,
    frames: 1000,
    opts: ['-b', '-r', '25'],
    fps: 25,
  },
];

test('every frame the page decodes equals reviruv -d', async (t) => {
  for (const [k, m] of movies.entries()) {
    await t.test(m.name, async () => {
      const movie = write(
        `m${k}.qrf`,
        util.reviruv(['-c', ...m.opts], util.bmpStream(m.w, m.h, m.frames, 11 + k)),
      );
      const cli = commandLine(movie);
      assert.equal(cli.status, 0);
      const state = await util.openMovie(page, movie);
      assert.equal(state.message, '');
      assert.equal(state.info.frames, m.frames);
      assert.equal(state.info.fps, m.fps);
      assert.equal(state.speed, m.fps || 10, 'speed: the header fps, or 10 when it is 0');
      assert.equal(state.info.semi, m.opts.includes('-s'));
      const frames = await pageFrames(state.info.frames, state.info.frameBytes);
      assert.equal(frames.length, cli.raw.length);
      assert.ok(frames.equals(cli.raw), 'decoded frames differ from reviruv -d');
      // Seeking backwards and stepping give the same frames as playing through.
      if (m.frames > 3) {
        const back = Buffer.from(
          await page.evaluate((n) => window.reviruvTest.frames(n, 1), m.frames - 2),
          'base64',
        );
        const fb = state.info.frameBytes;
        assert.ok(back.equals(cli.raw.subarray((m.frames - 2) * fb, (m.frames - 1) * fb)));
        const first = Buffer.from(
          await page.evaluate(() => window.reviruvTest.frames(1, 1)),
          'base64',
        );
        assert.ok(first.equals(cli.raw.subarray(fb, 2 * fb)));
      }
    });
  }
});

// A small monochrome movie written byte by byte: 8x2 pixels, 2 bytes a frame.
function handMovie(frames) {
  const header = Buffer.from([0x51, 0x52, 0x46, 0x74, 1, 1, 4, 25, 8, 0, 2, 0, 2, 0, 0, 0]);
  return Buffer.concat([header, ...frames.map((f) => Buffer.from(f))]);
}

test('a damaged movie stops at the frame and with the code of reviruv -d', async (t) => {
  const good = util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(96, 40, 30, 5));
  const damaged = [
    {
      name: 'cut inside a frame',
      bytes: good.subarray(0, Math.floor(good.length * 0.6)),
      code: 13,
    },
    {
      name: 'frame difference in the first frame',
      bytes: handMovie([[0x55, 0x00, 0x02, 0x55, 0xff]]),
      code: 14,
    },
    {
      name: 'a frame that ends short',
      bytes: handMovie([
        [1, 2, 0x55, 0xff],
        [0x55, 0, 2, 0x55, 0xff],
        [3, 0x55, 0xff],
        [4, 5, 0x55, 0xff],
      ]),
      code: 16,
    },
    {
      name: 'a frame that runs over',
      bytes: handMovie([
        [1, 2, 0x55, 0xff],
        [0x55, 0x06, 0x41, 0x55, 0xff],
      ]),
      code: 15,
    },
    { name: 'cut inside a code', bytes: handMovie([[1, 2, 0x55, 0xff], [0x55]]), code: 13 },
  ];
  for (const [k, d] of damaged.entries()) {
    await t.test(d.name, async () => {
      const movie = write(`damaged${k}.qrf`, d.bytes);
      const cli = commandLine(movie);
      assert.equal(cli.status, d.code, `reviruv -d exit status (${cli.message})`);
      const state = await util.openMovie(page, movie);
      assert.equal(state.info.frames, cli.total, 'frames that play');
      assert.match(state.message, new RegExp(`Error:${d.code}:`));
      assert.ok(
        cli.message && state.message.includes(cli.message),
        `the decoder's message "${cli.message}" in "${state.message}"`,
      );
      assert.match(state.message, new RegExp(`decoding stops at frame ${cli.total + 1}`));
      const frames = await pageFrames(state.info.frames, state.info.frameBytes);
      assert.ok(frames.equals(cli.raw), 'the frames before the damage');
    });
  }
});

// The colours of the default look (light on dark).
const BG = [16, 20, 24],
  ON = [232, 244, 255],
  OFF = [36, 43, 50];

async function screenPixels(zoom) {
  await page.select('#zoom', String(zoom));
  await page.select('#look', 'dark');
  const png = PNG.sync.read(
    Buffer.from(await (await page.$('#screen')).screenshot({ type: 'png' })),
  );
  return png;
}

function pixel(png, x, y) {
  const i = (y * png.width + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

test('the screen at zoom 4 shows every pixel of a monochrome frame', async () => {
  const w = 52,
    h = 20,
    n = 6;
  const movie = write(
    'shot.qrf',
    util.reviruv(['-c', '-b', '-t', '100'], util.bmpStream(w, h, n, 3)),
  );
  const raw = commandLine(movie).raw;
  await util.openMovie(page, movie);
  const line = Math.ceil(w / 8);
  for (const f of [0, 4]) {
    await page.evaluate((k) => window.reviruvTest.seek(k), f);
    const png = await screenPixels(4);
    assert.equal(png.width, w * 4);
    assert.equal(png.height, h * 4);
    let set = 0,
      wrong = 0;
    for (let y = 0; y < png.height; y++) {
      for (let x = 0; x < png.width; x++) {
        const px = Math.floor(x / 4),
          py = Math.floor(y / 4);
        const bit = (raw[f * line * h + py * line + (px >> 3)] >> (7 - (px & 7))) & 1;
        set += bit;
        if (pixel(png, x, y).join() !== (bit ? ON : BG).join()) wrong++;
      }
    }
    assert.equal(wrong, 0, `frame ${f}: ${wrong} screen pixels of the wrong colour`);
    assert.ok(set > 0 && set < png.width * png.height, 'the frame has both set and clear pixels');
  }
});

test('the screen at zoom 4 shows a semi-graphic frame as 32x16 cells of 2x3 dots', async () => {
  const movie = write(
    'semi.qrf',
    util.reviruv(['-c', '-s', '-r', '12'], util.bmpStream(64, 48, 5, 9)),
  );
  const raw = commandLine(movie).raw;
  await util.openMovie(page, movie);
  const f = 3;
  await page.evaluate((k) => window.reviruvTest.seek(k), f);
  const png = await screenPixels(4);
  // A dot takes 8 x 8 pixels, cells stand 4 pixels apart, with a border of 4.
  const p = 8,
    gap = 4;
  assert.equal(png.width, gap + 32 * (2 * p + gap));
  assert.equal(png.height, gap + 16 * (3 * p + gap));
  const frame = raw.subarray(f * 512, (f + 1) * 512);
  let lit = 0;
  for (let row = 0; row < 16; row++) {
    for (let cell = 0; cell < 32; cell++) {
      const left = gap + cell * (2 * p + gap),
        top = gap + row * (3 * p + gap);
      const byte = frame[row * 32 + cell];
      for (let dy = 0; dy < 3; dy++) {
        for (let dx = 0; dx < 2; dx++) {
          const on = (byte >> (5 - 2 * dy - dx)) & 1;
          lit += on;
          const x = left + dx * p,
            y = top + dy * p;
          const where = `cell ${cell},${row} dot ${dx},${dy}`;
          assert.deepEqual(pixel(png, x + p / 2, y + p / 2), on ? ON : OFF, `centre of ${where}`);
          assert.deepEqual(
            pixel(png, x + p / 2 - 1, y + p / 2 - 1),
            on ? ON : OFF,
            `centre of ${where}`,
          );
          assert.deepEqual(pixel(png, x, y), BG, `corner of ${where}`);
        }
      }
      // The gap left of and above the cell is background.
      for (let k = 0; k < 3 * p; k++)
        assert.deepEqual(pixel(png, left - 1, top + k), BG, `gap left of cell ${cell},${row}`);
      for (let k = 0; k < 2 * p; k++)
        assert.deepEqual(pixel(png, left + k, top - 1), BG, `gap above cell ${cell},${row}`);
    }
  }
  assert.ok(lit > 0 && lit < 3072);
});

test('the controls step, seek and play', async () => {
  const movie = write(
    'controls.qrf',
    util.reviruv(['-c', '-b', '-r', '50'], util.bmpStream(64, 32, 20, 4)),
  );
  await util.openMovie(page, movie);
  const shown = () => page.evaluate(() => window.reviruvTest.player());
  await page.click('#step-forward');
  await page.click('#step-forward');
  assert.equal((await shown()).shown, '3 / 20');
  await page.click('#step-back');
  assert.equal((await shown()).frame, 1);
  await page.$eval('#seek', (e) => {
    e.value = 15;
    e.dispatchEvent(new Event('input'));
  });
  assert.equal((await shown()).shown, '16 / 20');
  await page.click('#play');
  await page.waitForFunction(() => window.reviruvTest.player().frame !== 15, { timeout: 10000 });
  assert.equal((await shown()).playing, true);
  await page.click('#play');
  assert.equal((await shown()).playing, false);
  // The keys: arrows step, space plays and pauses, also right after a click on a button.
  // From a frame in the middle: playing may have reached the last frame, where a step
  // forward stays.
  await page.$eval('#seek', (e) => {
    e.value = 5;
    e.dispatchEvent(new Event('input'));
  });
  const at = (await shown()).frame;
  assert.equal(at, 5);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await shown()).frame, at + 1);
  await page.keyboard.press('Space');
  assert.equal((await shown()).playing, true);
  await page.click('#screen');
  await page.keyboard.press('Space');
  assert.equal((await shown()).playing, false);
});

test('a movie dropped on the player opens and plays', async () => {
  const bytes = util.reviruv(['-c', '-s', '-r', '30'], util.bmpStream(64, 48, 8, 6));
  const before = await page.evaluate(() => window.reviruvTest.player().opens);
  await page.evaluate((b64) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'dropped.qrf'));
    document
      .getElementById('player')
      .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes.toString('base64'));
  await page.waitForFunction(
    (n) => window.reviruvTest.player().opens > n,
    { timeout: 10000 },
    before,
  );
  const state = await page.evaluate(() => window.reviruvTest.player());
  assert.equal(state.info.frames, 8);
  assert.equal(state.speed, 30);
  assert.match(await page.$eval('#h-file', (e) => e.textContent), /dropped\.qrf/);
});

test('save frame as PNG saves the screen as it is', async () => {
  const downloads = util.tempDir('downloads');
  try {
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    const movie = write('saved.qrf', util.reviruv(['-c', '-b'], util.bmpStream(40, 24, 4, 12)));
    await util.openMovie(page, movie);
    await page.evaluate(() => window.reviruvTest.seek(2));
    await page.select('#zoom', '2');
    await page.select('#look', 'lcd');
    const screen = PNG.sync.read(
      Buffer.from(await (await page.$('#screen')).screenshot({ type: 'png' })),
    );
    await page.click('#save-png');
    const file = path.join(downloads, 'saved-3.png');
    for (let k = 0; k < 100 && !fs.existsSync(file); k++)
      await new Promise((r) => setTimeout(r, 100));
    const saved = PNG.sync.read(fs.readFileSync(file));
    assert.equal(saved.width, 80);
    assert.equal(saved.height, 48);
    assert.ok(saved.data.equals(screen.data), 'the saved PNG is the screen');
  } finally {
    fs.rmSync(downloads, { recursive: true, force: true });
  }
});

// The page's C header is reviruv-header's for the same file, byte for byte
// past the first line (which says who made it), the array name included.
test('the C header is the one reviruv-header writes', async (t) => {
  const cases = [
    {
      file: 'film-1.qrf',
      id: 'film_1_qrf',
      bytes: util.reviruv(['-c', '-s'], util.bmpStream(30, 20, 3, 2)),
    },
    {
      file: '7 raw.qrf',
      id: 'movie_7_raw_qrf',
      bytes: util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(100, 30, 1, 5)),
    },
    {
      file: 'pbm.qrf',
      id: 'pbm_qrf',
      bytes: util.reviruv(['-c', '-p', '-t', '90'], util.bmpStream(64, 32, 40, 9)),
    },
  ];
  const rest = (text) => text.slice(text.indexOf('\n') + 1);
  for (const c of cases) {
    await t.test(c.file, async () => {
      const movie = write(c.file, c.bytes);
      await util.openMovie(page, movie);
      const text = await page.evaluate(() => window.reviruvTest.cHeader());
      const r = util.run(util.headerExe, [movie]);
      assert.equal(r.status, 0, r.stderr);
      const tool = r.stdout.toString();
      assert.match(tool, new RegExp(`^/\\* ${c.id}: `));
      assert.match(text, /^\/\* .*made by the reviruv web page/);
      assert.equal(rest(text), rest(tool));
      // The array holds the movie's bytes.
      const values = text
        .slice(text.indexOf('= {') + 3, text.indexOf('};'))
        .match(/0x[0-9a-f]{2}/g)
        .map((v) => parseInt(v, 16));
      assert.ok(Buffer.from(values).equals(c.bytes));
    });
  }
});

test('bad files give their message, and a good movie still plays', async (t) => {
  const good = write(
    'good.qrf',
    util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(128, 64, 12, 8)),
  );
  const bad = [
    {
      name: 'no movie',
      bytes: util.bmpStream(16, 16, 1, 1),
      says: /not a movie file[\s\S]*header mismatch[\s\S]*Error:10:/,
    },
    {
      name: 'truncated header',
      bytes: Buffer.from('QRFt\x01\x01\x04'),
      says: /7 bytes, fewer than a movie header[\s\S]*Error:8:/,
    },
    {
      name: 'a frame over the page limit',
      bytes: Buffer.from([
        0x51, 0x52, 0x46, 0x74, 1, 1, 4, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x55, 0xff,
      ]),
      says: /too large for the page\. A frame of this movie takes 536862720 bytes \(512\.0 MiB\); the page decodes frames of up to 256 MiB/,
      cliDecodes: true,
    },
    { name: 'empty file', bytes: Buffer.alloc(0), says: /file is empty[\s\S]*Error:8:/ },
    { name: 'a header and no frame', bytes: handMovie([]), says: /holds no frame/, frames: 0 },
  ];
  for (const [k, b] of bad.entries()) {
    await t.test(b.name, async () => {
      const file = write(`bad${k}.qrf`, b.bytes);
      const state = await util.openMovie(page, file);
      assert.match(state.message, b.says);
      // The page's limit is its own: no result code of the tool is claimed.
      if (b.cliDecodes) {
        assert.ok([0, 16].includes(commandLine(file).status));
        assert.doesNotMatch(state.message, /Error:/);
      }
      if (b.frames === undefined) assert.equal(state.info, null);
      else assert.equal(state.info.frames, b.frames);
      const after = await util.openMovie(page, good);
      assert.equal(after.message, '');
      assert.equal(after.info.frames, 12);
      await page.click('#play');
      await page.waitForFunction(() => window.reviruvTest.player().frame > 2, { timeout: 10000 });
      await page.click('#play');
    });
  }
  assert.deepEqual(page.errors, []);
});

test('the player fixes: fitting zoom, step labels, keys after the seek bar, the speed box', async (t) => {
  await page.setViewport({ width: 1280, height: 800, deviceScaleFactor: 1 });
  const movie = write(
    'fit.qrf',
    util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(320, 240, 12, 21)),
  );
  await page.select('#zoom', 'fit');
  await page.evaluate(() => window.scrollTo(0, 0));
  await util.openMovie(page, movie);
  const bottom = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().bottom);
  await t.test(
    'the default zoom is the largest that keeps the controls in the window',
    async () => {
      assert.equal(await page.$eval('#zoom', (e) => e.value), 'fit', 'fit window is the default');
      const z = (await page.evaluate(() => window.reviruvTest.player())).zoom;
      assert.ok(z >= 1);
      assert.ok((await bottom('#save-video')) <= 800, 'the last row of controls is visible');
      assert.equal(await page.$eval('#screen', (e) => e.width), 320 * z);
      await page.select('#zoom', String(z + 1 === 7 ? 8 : z + 1));
      assert.ok(
        (await bottom('#save-video')) > 800,
        `zoom ${z + 1} pushes the controls below the window (${await bottom('#save-video')})`,
      );
      await page.select('#zoom', 'fit');
    },
  );
  await t.test('the step buttons read as steps', async () => {
    assert.equal(await page.$eval('#step-back', (e) => e.textContent), '− 1 frame');
    assert.equal(await page.$eval('#step-forward', (e) => e.textContent), '+ 1 frame');
  });
  await t.test('space and the arrows work after a click on the seek bar', async () => {
    await page.click('#seek');
    const after = (await page.evaluate(() => window.reviruvTest.player())).frame;
    await page.keyboard.press('ArrowRight');
    assert.equal(
      (await page.evaluate(() => window.reviruvTest.player())).frame,
      Math.min(after + 1, 11),
    );
    await page.keyboard.press('ArrowLeft');
    assert.equal((await page.evaluate(() => window.reviruvTest.player())).frame, after);
    await page.keyboard.press('Space');
    assert.equal((await page.evaluate(() => window.reviruvTest.player())).playing, true);
    await page.keyboard.press('Space');
    assert.equal((await page.evaluate(() => window.reviruvTest.player())).playing, false);
  });
  await t.test('the speed takes 1 to 1000 and says so otherwise', async () => {
    const cases = [
      { typed: '0', speed: 25, bad: true },
      { typed: '-5', speed: 25, bad: true },
      { typed: '1001', speed: 25, bad: true },
      { typed: '2.5', speed: 25, bad: true },
      { typed: '1000', speed: 1000, bad: false },
      { typed: '1', speed: 1, bad: false },
      { typed: '', speed: 1, bad: true },
    ];
    for (const c of cases) {
      await page.$eval(
        '#speed',
        (e, v) => {
          e.value = v;
          e.dispatchEvent(new Event('input'));
        },
        c.typed,
      );
      const state = await page.evaluate(() => window.reviruvTest.player());
      assert.equal(state.speed, c.speed, `typed "${c.typed}"`);
      if (c.bad)
        assert.match(state.speedMessage, new RegExp(`from 1 to 1000; playing at ${c.speed}`));
      else assert.equal(state.speedMessage, '');
    }
  });
  await page.setViewport({ width: 1400, height: 1000, deviceScaleFactor: 1 });
});

// The coded size of each frame, read from the file's codes: a frame ends with
// 55 FF; 55 00..FD take three bytes, 55 FE two, any other byte one.
function codedSizesOf(movie) {
  const sizes = [];
  let start = 16;
  for (let p = 16; p < movie.length;) {
    if (movie[p] !== 0x55) p += 1;
    else if (movie[p + 1] === 0xff) {
      p += 2;
      sizes.push(p - start);
      start = p;
    } else p += movie[p + 1] === 0xfe ? 2 : 3;
  }
  return sizes;
}

test('the header shows the largest coded frame measured beside its field', async () => {
  const bmps = util.bmpStream(96, 40, 20, 33);
  const filed = util.reviruv(['-c', '-b', '-r', '25'], bmps);
  // Through a pipe the tool cannot go back to rewrite the field.
  const piped = util.run(util.reviruvExe, ['-q', '-c', '-b', '-r', '25'], { input: bmps }).stdout;
  for (const [name, bytes] of [
    ['filed.qrf', filed],
    ['piped.qrf', piped],
  ]) {
    const field = bytes.readUInt32LE(12);
    const largest = Math.max(...codedSizesOf(bytes));
    await util.openMovie(page, write(name, bytes));
    assert.equal(
      await page.$eval('#h-max', (e) => e.textContent),
      `${largest} bytes (the header's field: ${field})`,
    );
  }
  assert.notEqual(
    piped.readUInt32LE(12),
    Math.max(...codedSizesOf(piped)),
    'the piped movie shows the difference',
  );
});

test('a damaged movie without one good frame says so', async () => {
  const movie = write('nogood.qrf', handMovie([[0x55, 0x00, 0x02, 0x55, 0xff]]));
  const state = await util.openMovie(page, movie);
  assert.equal(state.info.frames, 0);
  assert.match(state.message, /not one frame decodes, and decoding stops at frame 1/);
  assert.doesNotMatch(state.message, /up to frame 0/);
});

test('the plot shows the coded bytes of each frame, and a click on it seeks', async () => {
  // Frames that change a lot, then a still stretch: large codes, then small.
  const moving = util.bmpStream(128, 64, 30, 7);
  const one = moving.subarray(0, moving.length / 30);
  const bytes = util.reviruv(
    ['-c', '-b', '-r', '25'],
    Buffer.concat([moving, ...Array(30).fill(one)]),
  );
  await util.openMovie(page, write('plot.qrf', bytes));
  const state = await page.evaluate(() => window.reviruvTest.player());
  const expected = codedSizesOf(bytes);
  assert.deepEqual(state.sizes, expected);
  const shot = PNG.sync.read(
    Buffer.from(await (await page.$('#plot')).screenshot({ type: 'png' })),
  );
  // The height of the bar in a column: pixels down from the top that are not the background.
  const barHeight = (x) => {
    let h = 0;
    for (let y = 0; y < shot.height; y++) {
      const [r, , b] = pixel(shot, x, y);
      if (b > 100 && r < 150) h++;
    }
    return h;
  };
  const n = expected.length;
  const columnOf = (k) => Math.floor(((k + 0.5) * shot.width) / n);
  const largest = Math.max(...expected);
  for (const k of [2, 10, 45, 55]) {
    const want = Math.max(1, Math.round((expected[k] / largest) * shot.height));
    assert.ok(
      Math.abs(barHeight(columnOf(k)) - want) <= 2,
      `frame ${k}: bar ${barHeight(columnOf(k))}, bytes ${expected[k]} of ${largest}`,
    );
  }
  const box = await (await page.$('#plot')).boundingBox();
  for (const k of [0, 17, 40, n - 1]) {
    await page.mouse.click(box.x + ((k + 0.5) * box.width) / n, box.y + box.height / 2);
    assert.equal((await page.evaluate(() => window.reviruvTest.player())).frame, k);
  }
});

function probe(file, entries) {
  const r = util.run('ffprobe', [
    '-v',
    'error',
    '-count_frames',
    '-select_streams',
    'v:0',
    '-show_entries',
    entries,
    '-of',
    'json',
    file,
  ]);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.toString());
}

// The dots of each frame of a saved video or GIF at zoom z, read back by
// ffmpeg at the middle of each dot: one byte a dot, as reviruv -d gives
// them in bits.
function savedDots(file, w, h, z, width, height) {
  const r = util.run('ffmpeg', [
    '-v',
    'error',
    '-i',
    file,
    '-f',
    'rawvideo',
    '-pix_fmt',
    'gray',
    '-',
  ]);
  assert.equal(r.status, 0, r.stderr);
  const frames = [];
  for (let f = 0; f < r.stdout.length / (w * h); f++) {
    const dots = Buffer.alloc(width * height);
    for (let y = 0; y < height; y++)
      for (let x = 0; x < width; x++) {
        const px = r.stdout[f * w * h + (y * z + (z >> 1)) * w + x * z + (z >> 1)];
        dots[y * width + x] = px > 128 ? 1 : 0;
      }
    frames.push(dots);
  }
  return frames;
}

test('save as video and as GIF: every frame once, at the speed chosen', async (t) => {
  const W = 48;
  const H = 24;
  const N = 60;
  const bytes = util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(W, H, N, 5));
  await util.openMovie(page, write('saved.qrf', bytes));
  await page.select('#zoom', '4');
  await page.select('#look', 'dark');
  // The frames as reviruv -d decodes them, one byte a dot.
  const raw = util.reviruv(['-d'], bytes);
  const line = W / 8;
  const want = [];
  for (let f = 0; f < N; f++) {
    const dots = Buffer.alloc(W * H);
    for (let k = 0; k < W * H; k++) {
      const at = f * line * H + Math.floor(k / W) * line + ((k % W) >> 3);
      dots[k] = (raw[at] >> (7 - (k % 8))) & 1;
    }
    want.push(dots);
  }
  const size = await page.$eval('#screen', (e) => [e.width, e.height]);
  assert.deepEqual(size, [W * 4, H * 4]);
  for (const speed of [10, 25, 100, 1000]) {
    await util.setValue(page, '#speed', speed);
    await t.test(`MP4 at ${speed} fps`, async () => {
      const mp4 = Buffer.from(await page.evaluate(() => window.reviruvTest.saveVideo()), 'base64');
      const status = await page.evaluate(() => window.reviruvTest.recordStatus());
      assert.ok(mp4.length > 0, status);
      const file = write(`saved-${speed}.mp4`, mp4);
      const { streams } = probe(
        file,
        'stream=codec_name,width,height,time_base,duration_ts,nb_read_frames,r_frame_rate',
      );
      const s = streams[0];
      assert.equal(s.codec_name, 'h264');
      assert.deepEqual([s.width, s.height], size, 'in the zoom on screen');
      assert.equal(Number(s.nb_read_frames), N, 'every frame once');
      const scale = Number(s.time_base.split('/')[1]);
      assert.equal(scale % speed, 0, `time scale ${scale} is a multiple of ${speed}`);
      const tick = scale / speed;
      assert.equal(s.duration_ts, N * tick, 'the whole video lasts N frames, to the tick');
      const { packets } = probe(file, 'packet=pts,duration');
      const pts = packets.map((p) => p.pts).sort((a, b) => a - b);
      assert.deepEqual(
        pts,
        pts.map((_, k) => k * tick),
        'one frame every 1 / speed',
      );
      assert.ok(packets.every((p) => p.duration === tick));
      const got = savedDots(file, size[0], size[1], 4, W, H);
      assert.equal(got.length, N);
      got.forEach((dots, f) => assert.ok(dots.equals(want[f]), `frame ${f + 1} shows its dots`));
      console.log(
        `saved video: ${speed} fps: ${s.nb_read_frames} frames, time scale ${scale}, ` +
          `${s.duration_ts} ticks (${status})`,
      );
    });
    await t.test(`GIF at ${speed} fps`, async () => {
      const gif = Buffer.from(await page.evaluate(() => window.reviruvTest.saveGif()), 'base64');
      const file = write(`saved-${speed}.gif`, gif);
      const { packets } = probe(file, 'packet=duration');
      assert.equal(packets.length, N, 'every frame once');
      const delays = packets.map((p) => p.duration);
      // Frame k ends at (k + 1) / speed, in hundredths, at least 2 a frame.
      let end = 0;
      const expected = delays.map((_, k) => {
        const next = Math.max(end + 2, Math.round((100 * (k + 1)) / speed));
        const d = next - end;
        end = next;
        return d;
      });
      assert.deepEqual(delays, expected);
      if (speed <= 50) assert.equal(Math.round((100 * N) / speed), end, 'the GIF lasts N / speed');
      const got = savedDots(file, size[0], size[1], 4, W, H);
      assert.equal(got.length, N);
      got.forEach((dots, f) => assert.ok(dots.equals(want[f]), `frame ${f + 1} shows its dots`));
      console.log(`saved GIF: ${speed} fps: ${packets.length} frames, delays ${delays.join(' ')}`);
    });
  }
  await util.setValue(page, '#speed', 25);
  await page.select('#zoom', 'fit');
  assert.deepEqual(page.errors, []);
});

// Whether the page scrolls sideways; and where the text of an element
// breaks into lines: each break must come after a space.
const sideways = () =>
  page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
const breaksOutsideSpaces = (selector) =>
  page.$eval(selector, (e) => {
    const range = document.createRange();
    const bad = [];
    let top = null;
    let lines = 1;
    let before = ' ';
    const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let text = walk.nextNode(); text; text = walk.nextNode()) {
      for (let k = 0; k < text.length; k++) {
        range.setStart(text, k);
        range.setEnd(text, k + 1);
        const r = range.getClientRects()[0];
        if (r && r.width > 0) {
          if (top !== null && r.top > top + 2) {
            lines++;
            if (before !== ' ' && text.data[k] !== ' ') bad.push(text.data.slice(k - 5, k + 5));
          }
          top = r.top;
        }
        before = text.data[k];
      }
    }
    return { lines, bad };
  });

test("at a phone's size (390 x 844) nothing scrolls sideways", async (t) => {
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
  try {
    for (const [w, h, kind] of [
      [128, 64, '-b'],
      [64, 48, '-s'],
      [320, 240, '-b'],
    ]) {
      await t.test(`the player, a ${w} x ${h} ${kind} movie at the zoom that fits`, async () => {
        const bytes = util.reviruv(['-c', kind, '-r', '25'], util.bmpStream(w, h, 3, 2));
        await page.click('#tab-player');
        await page.select('#zoom', 'fit');
        const state = await util.openMovie(page, write(`phone-${w}${kind}.qrf`, bytes));
        assert.equal(await sideways(), false);
        const z = state.zoom;
        const fitsAt = () =>
          page.$eval('#screen-box', (box) => {
            const r = box.getBoundingClientRect();
            return (
              box.scrollWidth <= box.clientWidth &&
              r.bottom + window.scrollY <= window.innerHeight &&
              document.documentElement.scrollWidth <= window.innerWidth
            );
          });
        assert.equal(await fitsAt(), true, `zoom ${z} fits`);
        if (z < 10) {
          const next = [1, 2, 3, 4, 5, 6, 8, 10].find((k) => k > z);
          await page.select('#zoom', String(next));
          assert.equal(await fitsAt(), false, `zoom ${next} does not fit`);
          await page.select('#zoom', 'fit');
        }
      });
    }
    await t.test('the maker, with a long name and every control', async () => {
      await page.click('#tab-maker');
      const video = path.join(dir, 'garden-on-31-december.webm');
      util.lavfi(video, 'testsrc2=size=320x240:rate=25', ['-t', '1', '-c:v', 'libvpx']);
      await util.setValue(page, '#max-bytes', '16K');
      await util.openSource(page, video);
      assert.equal(await sideways(), false);
      const { lines, bad } = await breaksOutsideSpaces('#command-line');
      assert.ok(lines > 1, 'the command line wraps');
      assert.deepEqual(bad, [], 'at spaces only');
      await util.setValue(page, '#max-bytes', '');
      await page.click('#tab-player');
      assert.equal(await sideways(), false);
    });
  } finally {
    await page.setViewport({ width: 1400, height: 1000, deviceScaleFactor: 1 });
  }
});
