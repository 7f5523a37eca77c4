// The videos and images users bring, in headless Chromium: phone videos
// turned by their display matrix, MP4s trimmed without re-encoding (an edit
// list), animated images whatever their names, files cut short, codecs the
// browser lacks, files that are no video. Every source frame carries its
// number as eight bars across the top half of the picture (bit b lights bar
// b from the left; the bottom half stays black), so the movie shows which
// frame each of its frames took, and whether it came out upright.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer } = util.requireAll(['ffmpeg', 'ffprobe']);

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'sources'));
});
test.after(() => util.stop(browser, dir));

const W = 128;
const H = 64;
const file = (name) => path.join(dir, name);
const bars =
  "geq=lum='if(lt(Y,H/2),if(mod(floor(N/pow(2,floor(X*8/W))),2),235,16),16)':cb=128:cr=128";
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '12', '-pix_fmt', 'yuv420p'];

function ffmpeg(args) {
  const r = util.run('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')} failed: ${r.stderr}`);
}

// A numbered video, upright as it is to be seen.
function numbered(name, size, seconds, codec, rate = 25) {
  return util.lavfi(file(name), `color=c=black:s=${size}:r=${rate}`, [
    '-t',
    String(seconds),
    '-vf',
    bars,
    ...codec,
  ]);
}

// The number of each frame of a picture w x h (8-bit gray, one byte a
// pixel): the bars at a quarter of its height; -1 for a frame whose bottom
// half is not black (turned the wrong way).
function grayNumbers(raw, w, h) {
  const out = [];
  for (let f = 0; f < raw.length / (w * h); f++) {
    const px = (x, y) => raw[f * w * h + y * w + x] > 128;
    let n = 0;
    let bottom = false;
    for (let b = 0; b < 8; b++) {
      const x = Math.floor(((b + 0.5) * w) / 8);
      if (px(x, h >> 2)) n |= 1 << b;
      if (px(x, (3 * h) >> 2)) bottom = true;
    }
    out.push(bottom ? -1 : n);
  }
  return out;
}

// What ffmpeg shows of a video: the numbers of its frames, turned by the
// display matrix and started where its edit list says.
function ffmpegNumbers(video) {
  const r = util.run('ffmpeg', [
    '-loglevel',
    'error',
    '-i',
    video,
    '-vf',
    `scale=${W}:${H}:flags=neighbor`,
    '-f',
    'rawvideo',
    '-pix_fmt',
    'gray',
    '-',
  ]);
  assert.equal(r.status, 0, r.stderr);
  return grayNumbers(r.stdout, W, H);
}

// The numbers the movie's frames carry, from reviruv -d of it (one bit a dot).
function movieNumbers(movie) {
  const raw = util.reviruv(['-d'], movie);
  const line = W / 8;
  const gray = Buffer.alloc((raw.length / line) * W);
  for (let k = 0; k < gray.length; k++) {
    const y = Math.floor(k / W);
    const x = k % W;
    gray[k] = (raw[y * line + (x >> 3)] >> (7 - (x & 7))) & 1 ? 255 : 0;
  }
  return grayNumbers(gray, W, H);
}

const setValue = (selector, value) => util.setValue(page, selector, value);

// Opens the files in the maker and makes a 128 x 64 movie at `fps`; the
// source's state, the run's outcome and the numbers the movie's frames carry.
async function make(files, fps = 25, on = page) {
  const page = on;
  const setValue = (selector, value) => util.setValue(page, selector, value);
  await page.click('#tab-maker');
  await setValue('#preset', '128x64');
  await setValue('#kind', 2);
  await setValue('#fit', 'stretch');
  await setValue('#dither', 0);
  await setValue('#threshold', 128);
  await setValue('#fps', fps);
  const state = await util.openSource(page, files);
  if (state.source === '') return { state, outcome: null, got: [] };
  const outcome = await page.evaluate(() => window.reviruvTest.make());
  const after = await page.evaluate(() => window.reviruvTest.maker());
  const got = outcome.ok
    ? movieNumbers(Buffer.from(await page.evaluate(() => window.reviruvTest.movie()), 'base64'))
    : [];
  return { state, outcome, message: after.message, got };
}

const count = (n, from = 0) => Array.from({ length: n }, (_, k) => from + k);

// Sets the display matrix of an MP4's video track (its tkhd box) to that of
// the matrix there mirrored after it: x' = -x'.
function mirrorMatrix(video) {
  const b = fs.readFileSync(video);
  const at = b.indexOf('tkhd') + 4;
  const v1 = b[at] === 1;
  // version and flags, the times, track id, reserved, duration, reserved,
  // layer, group, volume, reserved: then the matrix a b u c d v x y w.
  const m = at + 4 + (v1 ? 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4) + 8 + 2 + 2 + 2 + 2;
  for (const k of [0, 3, 6]) b.writeInt32BE(-b.readInt32BE(m + 4 * k), m + 4 * k);
  fs.writeFileSync(video, b);
}

// Phone videos: stored turned the other way, the display matrix turning
// them upright ("rotate" is the tag ffmpeg turns into the matrix; the
// filter stores the picture turned back).
const turns = [
  { name: 'turned 90° clockwise', filter: 'transpose=2', rotate: 270, seen: '240 × 320' },
  { name: 'turned 180°', filter: 'hflip,vflip', rotate: 180, seen: '240 × 320' },
  { name: 'turned 270° clockwise', filter: 'transpose=1', rotate: 90, seen: '240 × 320' },
  { name: 'mirrored', filter: 'hflip', mirror: true, seen: '240 × 320' },
  {
    name: 'turned 90° clockwise and mirrored',
    filter: 'hflip,transpose=2',
    rotate: 270,
    mirror: true,
    seen: '240 × 320',
  },
];

test('a video turned by its display matrix is made upright', async (t) => {
  const upright = numbered('upright.mp4', '240x320', 2, h264);
  for (const [k, turn] of turns.entries()) {
    await t.test(turn.name, async () => {
      const stored = file(`stored${k}.mp4`);
      ffmpeg(['-i', upright, '-vf', turn.filter, ...h264, stored]);
      const video = file(`turned${k}.mp4`);
      ffmpeg([
        '-i',
        stored,
        '-c',
        'copy',
        ...(turn.rotate ? ['-metadata:s:v:0', `rotate=${turn.rotate}`] : []),
        video,
      ]);
      if (turn.mirror) mirrorMatrix(video);
      // ffmpeg turns a matrix without a mirror upright too: the fixture is right.
      if (!turn.mirror) assert.deepEqual(ffmpegNumbers(video), count(50));
      const { state, outcome, got } = await make(video);
      assert.match(state.source, new RegExp(turn.seen));
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.deepEqual(got, count(50));
      // The preview turns it too: frame 37 (bars 0, 2 and 5) on its scaled source.
      await page.click('#tab-maker');
      await setValue('#preview-at', 37);
      await page.waitForFunction(
        (want) => {
          const c = document.getElementById('source-canvas');
          const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
          const lit = (x, y) => data[4 * (Math.floor(y) * c.width + Math.floor(x))] > 128;
          let n = 0;
          let bottom = false;
          for (let b = 0; b < 8; b++) {
            const x = ((b + 0.5) * c.width) / 8;
            if (lit(x, c.height / 4)) n |= 1 << b;
            if (lit(x, (3 * c.height) / 4)) bottom = true;
          }
          return n === want && !bottom;
        },
        { timeout: 10000 },
        37,
      );
    });
  }
});

test('an MP4 trimmed without re-encoding starts where its presentation starts', async (t) => {
  const whole = numbered('whole.mp4', '320x240', 4, [...h264, '-g', '25', '-bf', '2']);
  for (const at of ['1.3', '2.72']) {
    await t.test(`cut at ${at} s, between keyframes`, async () => {
      const trimmed = file(`trimmed-${at}.mp4`);
      ffmpeg(['-ss', at, '-i', whole, '-t', '1', '-c', 'copy', trimmed]);
      // The frame on screen at the cut, although it started before it;
      // ffmpeg starts there or at the frame after.
      const first = Math.floor(Number(at) * 25 + 1e-6);
      const shown = ffmpegNumbers(trimmed);
      assert.ok(shown[0] === first || shown[0] === first + 1, `ffmpeg starts at ${shown[0]}`);
      const { outcome, got } = await make(trimmed);
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.deepEqual(got, count(got.length, first), 'every frame once, in order, from the cut');
      assert.ok(
        Math.abs(got.length - shown.length) <= 1,
        `${got.length} frames, ffmpeg ${shown.length}`,
      );
      console.log(
        `edit list: cut at ${at} s: frames ${got[0]} to ${got.at(-1)}; ffmpeg shows ${shown[0]} to ${shown.at(-1)}`,
      );
    });
  }
});

test('files are taken for what their bytes are, whatever their names', async (t) => {
  const cases = [
    {
      name: 'an animated PNG named .png',
      file: 'anim.png',
      make: (out) => numbered(out, '160x120', 2, ['-plays', '0', '-f', 'apng'], 10),
      frames: count(20),
    },
    {
      name: 'a GIF named .bin',
      file: 'anim.bin',
      make: (out) => numbered(out, '160x120', 2, ['-f', 'gif'], 10),
      frames: count(20),
    },
    {
      name: 'a still PNG named .mp4',
      file: 'still.mp4',
      make: (out) => numbered(out, '160x120', 1, ['-frames:v', '1', '-c:v', 'png', '-f', 'image2']),
      frames: [0],
    },
    {
      name: 'an MP4 named .gif',
      file: 'video.gif',
      make: (out) => numbered(out, '160x120', 1, [...h264, '-f', 'mp4'], 10),
      frames: count(10),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      c.make(c.file);
      const { outcome, got, message } = await make(file(c.file), 10);
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.equal(message, '');
      assert.deepEqual(got, c.frames);
    });
  }
});

const cutAt = (video, fraction) => {
  const out = video.replace(/(\.[^.]+)$/, `-cut$1`);
  const bytes = fs.readFileSync(video);
  fs.writeFileSync(out, bytes.subarray(0, Math.floor(bytes.length * fraction)));
  return out;
};

test('a file cut short makes what it holds, and says how far it got', async (t) => {
  const cases = [
    {
      name: 'MP4 with its index in front',
      video: () => numbered('front.mp4', '320x240', 4, [...h264, '-movflags', '+faststart']),
    },
    {
      name: 'WebM',
      video: () => numbered('cut.webm', '320x240', 4, ['-c:v', 'libvpx', '-b:v', '1M']),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const cut = cutAt(c.video(), 0.3);
      const { outcome, got, message } = await make(cut);
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.ok(got.length > 5 && got.length < 80, `${got.length} frames`);
      assert.deepEqual(got, count(got.length), 'the frames before the cut, each once');
      const seconds = (got.length / 25).toFixed(2);
      assert.equal(
        message.split('\n')[0],
        `${path.basename(cut)}: the video ends after ${seconds} s of the 4.00 s it announces: ` +
          `${got.length} frames made. The file is cut short or damaged from there on; ` +
          'the movie holds what came before.',
      );
      console.log(`cut short: ${c.name}: ${got.length} frames made: ${got.join(' ')}`);
    });
  }
  await t.test('MP4 with its index at the end: nothing to make, and why', async () => {
    const cut = cutAt(numbered('back.mp4', '320x240', 4, h264), 0.5);
    const { state } = await make(cut);
    assert.match(state.message, /is cut short: it ends inside its 'mdat' box, before its index/);
  });
});

// ffmpeg's encoders of codecs the browser lacks, when ffmpeg has them.
const hasEncoder = (name) =>
  util.run('ffmpeg', ['-hide_banner', '-encoders']).stdout.toString().includes(` ${name} `);

test('a file the page cannot take gets the problem and the remedy', async (t) => {
  const cases = [
    {
      name: 'H.265/HEVC',
      encoder: 'libx265',
      file: 'hevc.mp4',
      codec: ['-c:v', 'libx265', '-tag:v', 'hvc1', '-pix_fmt', 'yuv420p'],
      message:
        /^hevc\.mp4 is coded as H\.265\/HEVC, which this browser cannot decode\. Convert it to H\.264, which every browser decodes, and open that: ffmpeg -i "hevc\.mp4" -an -c:v libx264 -pix_fmt yuv420p "hevc-h264\.mp4"$/,
    },
    {
      name: 'Theora in Ogg',
      encoder: 'libtheora',
      file: 'theora.ogv',
      codec: ['-c:v', 'libtheora'],
      message: /^theora\.ogv is .*Theora.*: ffmpeg -i "theora\.ogv" -an -c:v libx264/,
    },
    {
      name: 'text named .mp4',
      file: 'notes.mp4',
      text: 'these are notes, not a video\n',
      message: /^notes\.mp4 is no video that the page can read, or it is damaged.*ffmpeg -i/,
    },
    {
      name: 'an empty file',
      file: 'empty.webm',
      text: '',
      message: /^empty\.webm is empty \(0 bytes\)/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.encoder && !hasEncoder(c.encoder) }, async () => {
      if (c.text !== undefined) fs.writeFileSync(file(c.file), c.text);
      else numbered(c.file, '320x240', 1, c.codec);
      const { state } = await make(file(c.file));
      assert.equal(state.source, '');
      assert.match(state.message, c.message);
      assert.doesNotMatch(state.message, /PipelineStatus|DEMUXER_ERROR|Error:/);
    });
  }
});

// The fallback of a browser without WebCodecs: a video element, seeked to
// the frames the rule takes, by the container's times.
test('without WebCodecs, the video element gives the same frames', async (t) => {
  const bare = await browser.newPage();
  await bare.evaluateOnNewDocument(() => {
    delete window.VideoDecoder;
  });
  await bare.goto('file://' + path.join(util.webDir, 'index.html'));
  assert.ok(await bare.evaluate(() => window.reviruvTest.ready));
  const cases = [
    { name: 'upright', video: 'upright.mp4', want: count(50) },
    { name: 'turned 90° clockwise', video: 'turned0.mp4', want: count(50) },
    { name: 'turned 180°', video: 'turned1.mp4', want: count(50) },
    // Frame 32 starts before the cut, and the element starts at 33.
    {
      name: 'an edit list, cut at 1.3 s',
      video: 'trimmed-1.3.mp4',
      want: [33, ...count(27, 33)],
      note: /the first frame, which starts before the video does, cannot be shown/,
    },
    { name: 'an edit list, cut at 2.72 s', video: 'trimmed-2.72.mp4', want: count(27, 68) },
    {
      name: 'at 10 fps from 25',
      video: 'upright.mp4',
      fps: 10,
      want: count(20).map((k) => Math.floor(k * 2.5)),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { state, outcome, got } = await make(file(c.video), c.fps || 25, bare);
      assert.equal(state.how, 'seeked in a video element, by the frame times');
      if (c.note) assert.match(state.source, c.note);
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.deepEqual(got, c.want);
    });
  }
  await bare.close();
});
