// Which source frame each movie frame takes, in headless Chromium: videos
// made by ffmpeg at the common rates and at a variable rate, and GIFs with
// uneven delays, every frame carrying its number as eight bars (bit b of the
// number lights bar b from the left). Movie frame i must carry the number of
// the source frame on screen i / fps seconds after the first one, times read
// with ffprobe, or made by ffmpeg at a constant rate (containers round
// timestamps: WebM to the millisecond); a source frame that starts up to 1 ms
// late still counts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const util = require('./util');

const { puppeteer } = util.requireAll(['ffmpeg', 'ffprobe', 'convert']);

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'rates'));
});
test.after(() => util.stop(browser, dir));

const W = 128;
const H = 64;
const BARS = 8;
const SLACK_US = 1000;

const bars = `geq=lum='if(mod(floor(N/pow(2,floor(X*${BARS}/W))),2),235,16)':cb=128:cr=128`;

// A numbered video: `rate` is ffmpeg's rate text; `pts`, when given, an
// expression of N for the timestamps in seconds (a variable rate).
function numberedVideo(name, rate, seconds, container, pts) {
  const out = path.join(dir, name);
  const filters = [bars, ...(pts ? [`setpts='(${pts})/TB'`] : [])].join(',');
  const codec =
    container === 'mp4'
      ? ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '12', '-pix_fmt', 'yuv420p']
      : ['-c:v', 'libvpx', '-crf', '8', '-b:v', '4M'];
  return util.lavfi(out, `color=c=black:s=320x240:r=${rate}`, [
    '-t',
    String(seconds),
    '-vf',
    filters,
    ...(pts ? ['-fps_mode', 'passthrough'] : []),
    ...codec,
  ]);
}

// Each frame's start and the end of the last, in microseconds, by ffprobe.
function frameTimes(file) {
  const r = util.run('ffprobe', [
    '-v',
    'error',
    '-select_streams',
    'v:0',
    '-show_entries',
    'frame=best_effort_timestamp_time,pkt_duration_time,duration_time',
    '-of',
    'csv=p=0',
    file,
  ]);
  assert.equal(r.status, 0, r.stderr);
  const rows = r.stdout
    .toString()
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) =>
      l
        .split(',')
        .filter((x) => x !== '' && x !== 'N/A')
        .map(Number),
    );
  const starts = rows.map((row) => Math.round(row[0] * 1e6));
  const last = rows[rows.length - 1];
  const lastDuration = last.length > 1 ? Math.round(last[1] * 1e6) : starts.at(-1) - starts.at(-2);
  return { starts, end: starts.at(-1) + lastDuration };
}

// The source frame of each movie frame by the rule.
function expected(starts, end, fps) {
  const due = (us) => (us - starts[0] - SLACK_US) * fps; // compared with i * 1e6
  const out = [];
  for (let i = 0; due(end) > i * 1e6; i++) {
    let k = 0;
    while (k + 1 < starts.length && due(starts[k + 1]) <= i * 1e6) k++;
    out.push(k);
  }
  return out;
}

// The numbers the movie's frames carry: the dots at the middle of each bar.
function numbers(movie, width, height, bars) {
  const raw = util.reviruv(['-d'], movie);
  const line = Math.ceil(width / 8);
  const frame = line * height;
  const out = [];
  for (let f = 0; f < raw.length / frame; f++) {
    let n = 0;
    for (let b = 0; b < bars; b++) {
      const x = Math.floor(((b + 0.5) * width) / bars);
      const y = height >> 1;
      const bit = (raw[f * frame + y * line + (x >> 3)] >> (7 - (x & 7))) & 1;
      n |= bit << b;
    }
    out.push(n);
  }
  return out;
}

const setValue = (selector, value) => util.setValue(page, selector, value);

async function makeAt(file, fps, width, height) {
  await page.click('#tab-maker');
  await setValue('#preset', 'custom');
  await setValue('#width', width);
  await setValue('#height', height);
  await setValue('#kind', 2);
  await setValue('#fit', 'stretch');
  await setValue('#dither', 0);
  await setValue('#threshold', 128);
  await setValue('#fps', fps);
  const state = await util.openSource(page, file);
  assert.equal(state.message, '');
  const outcome = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(outcome.ok, JSON.stringify(outcome));
  return {
    movie: Buffer.from(await page.evaluate(() => window.reviruvTest.movie()), 'base64'),
    how: state.how,
  };
}

const sources = [
  { name: '23.976 fps MP4', rate: '24000/1001', container: 'mp4', fps: [15, 24, 30] },
  { name: '24 fps WebM', rate: '24', container: 'webm', fps: [15, 24, 30], equal: 24 },
  { name: '25 fps WebM', rate: '25', container: 'webm', fps: [15, 25, 30], equal: 25 },
  { name: '29.97 fps WebM', rate: '30000/1001', container: 'webm', fps: [25, 30, 50] },
  { name: '30 fps MP4', rate: '30', container: 'mp4', fps: [25, 30, 50], equal: 30 },
  { name: '30 fps WebM', rate: '30', container: 'webm', fps: [30], equal: 30 },
  { name: '50 fps WebM', rate: '50', container: 'webm', fps: [25, 50, 60], equal: 50 },
  { name: '60 fps MP4', rate: '60', container: 'mp4', fps: [30, 60, 100], equal: 60 },
  { name: '60 fps WebM', rate: '60', container: 'webm', fps: [60], equal: 60 },
  // Frames 55 ms and 25 ms long in turn.
  {
    name: 'variable rate WebM',
    rate: '25',
    container: 'webm',
    pts: 'N*0.04+0.015*mod(N,2)',
    fps: [10, 25, 50],
  },
];

// One row per source and movie rate, for doc/web.md and the report.
const table = [];

test('movie frame i carries the source frame on screen at i / fps', async (t) => {
  for (const [k, s] of sources.entries()) {
    const file = numberedVideo(`src${k}.${s.container}`, s.rate, 2, s.container, s.pts);
    // The frames' true times: those the source was made at for a constant
    // rate (the container may have rounded them), ffprobe's otherwise.
    const probed = frameTimes(file);
    const [num, den] = s.rate.split('/').map(Number);
    const step = (1e6 * (den || 1)) / num;
    const { starts, end } = s.pts
      ? probed
      : {
          starts: probed.starts.map((_, k) => probed.starts[0] + k * step),
          end: probed.starts[0] + probed.starts.length * step,
        };
    for (const fps of s.fps) {
      await t.test(`${s.name} at ${fps} fps`, async () => {
        const { movie, how } = await makeAt(file, fps, W, H);
        assert.equal(how, 'decoded in order (WebCodecs)');
        const got = numbers(movie, W, H, BARS);
        const want = expected(starts, end, fps);
        assert.deepEqual(got, want);
        const shown = new Set(got);
        const dupes = got.length - shown.size;
        const missing = starts.length - shown.size;
        if (!s.pts && fps <= 1e6 / step)
          assert.equal(dupes, 0, 'at or below the source rate no frame repeats');
        if (!s.pts && fps >= 1e6 / step)
          assert.equal(missing, 0, 'at or above the source rate no frame is left out');
        if (s.equal === fps) {
          assert.deepEqual(
            got,
            starts.map((_, i) => i),
            'at the source rate: every frame once, in order',
          );
        }
        table.push({
          source: s.name,
          fps,
          frames: got.length,
          sourceFrames: starts.length,
          dupes,
          missing,
        });
      });
    }
  }
});

// A GIF whose frame k shows k in four bars, with the delays given (hundredths).
function numberedGif(name, delays) {
  const out = path.join(dir, name);
  const args = [];
  delays.forEach((d, k) => {
    args.push('-delay', String(d), '(', '-size', '64x16', 'xc:black', '-fill', 'white');
    for (let b = 0; b < 4; b++)
      if ((k >> b) & 1) args.push('-draw', `rectangle ${16 * b},0 ${16 * b + 15},15`);
    args.push(')');
  });
  const r = util.run('convert', [...args, out]);
  assert.equal(r.status, 0, r.stderr);
  return out;
}

test('a GIF with uneven delays: each movie frame takes the GIF frame on screen', async (t) => {
  const delays = [7, 3, 12, 5, 9, 4, 20, 6, 2, 8];
  const file = numberedGif('uneven.gif', delays);
  const starts = [];
  let at = 0;
  for (const d of delays) {
    starts.push(at);
    at += d * 10000;
  }
  for (const fps of [10, 25, 33, 50]) {
    await t.test(`at ${fps} fps`, async () => {
      const { movie } = await makeAt(file, fps, 64, 16);
      const got = numbers(movie, 64, 16, 4);
      assert.deepEqual(got, expected(starts, at, fps));
      const shown = new Set(got);
      table.push({
        source: 'GIF, uneven delays',
        fps,
        frames: got.length,
        sourceFrames: delays.length,
        dupes: got.length - shown.size,
        missing: delays.length - shown.size,
      });
    });
  }
});

test.after(() => {
  console.log(
    'frame-rate table: source | movie fps | movie frames | source frames | repeated | not shown',
  );
  for (const r of table)
    console.log(
      `rates: ${r.source} | ${r.fps} | ${r.frames} | ${r.sourceFrames} | ${r.dupes} | ${r.missing}`,
    );
});
