// Timing in the browser, printed and not asserted: decoding a 1000-frame
// 320x240 movie, and the maker's whole run on 10 s videos at 128x64 and 25
// fps, each against real time at 25 fps.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer } = util.requireAll(['ffmpeg']);

let browser, page, dir;
test.before(async () => {
  ({ browser, page, dir } = await util.start(puppeteer, 'bench'));
});
test.after(() => util.stop(browser, dir));

const realTime = (frames, ms) => frames / 25 / (ms / 1000);

test('benchmark: decoding 1000 frames of 320x240', async () => {
  const movie = path.join(dir, 'long.qrf');
  fs.writeFileSync(
    movie,
    util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(320, 240, 1000, 42)),
  );
  const state = await util.openMovie(page, movie);
  assert.equal(state.info.frames, 1000);
  let best = null;
  for (let k = 0; k < 3; k++) {
    const r = await page.evaluate(() => window.reviruvTest.benchDecode());
    if (!best || r.openMs + r.showMs < best.openMs + best.showMs) best = r;
  }
  console.log(
    `benchmark: decode 1000 frames 320x240 (${fs.statSync(movie).size} bytes): ` +
      `open and decode all ${best.openMs.toFixed(1)} ms (${realTime(1000, best.openMs).toFixed(0)}x real time at 25 fps); ` +
      `every frame decoded again and turned into dots ${best.showMs.toFixed(1)} ms ` +
      `(${realTime(1000, best.showMs).toFixed(0)}x real time; target 50x)`,
  );
});

// The maker's whole run, from opening the file to the finished movie:
// demuxing, decoding, scaling and coding, 128x64 at 25 fps.
const clips = [
  {
    name: '640x480 H.264, one keyframe',
    file: 'h264.mp4',
    size: '640x480',
    codec: [
      '-c:v',
      'libx264',
      '-preset',
      'veryfast',
      '-g',
      '1000',
      '-keyint_min',
      '1000',
      '-sc_threshold',
      '0',
      '-pix_fmt',
      'yuv420p',
    ],
    target: 10,
  },
  {
    name: '640x480 VP8 WebM',
    file: 'vp8.webm',
    size: '640x480',
    codec: ['-c:v', 'libvpx', '-b:v', '2M', '-deadline', 'realtime', '-cpu-used', '8'],
    target: 10,
  },
  {
    name: '640x480 VP9 WebM',
    file: 'vp9.webm',
    size: '640x480',
    codec: ['-c:v', 'libvpx-vp9', '-b:v', '2M', '-deadline', 'realtime', '-cpu-used', '8'],
    target: 10,
  },
  {
    // Every pixel changes every frame: about 20 Mbit/s for the decoder.
    name: '640x480 H.264, noisy, high bitrate',
    file: 'h264-noisy.mp4',
    size: '640x480',
    filter: 'noise=alls=40:allf=t+u',
    codec: [
      '-c:v',
      'libx264',
      '-preset',
      'veryfast',
      '-b:v',
      '20M',
      '-maxrate',
      '24M',
      '-bufsize',
      '8M',
      '-pix_fmt',
      'yuv420p',
    ],
    target: 0, // measured without a target: the browser's decoder bounds it
  },
  {
    name: '1280x720 H.264',
    file: 'h264-720.mp4',
    size: '1280x720',
    codec: ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p'],
    target: 5,
  },
];

test('benchmark: making 128x64 movies at 25 fps from 10 s videos', async () => {
  await page.click('#tab-maker');
  await util.setValue(page, '#fps', 25);
  const rows = [];
  for (const c of clips) {
    const video = path.join(dir, c.file);
    const filter = c.filter ? ['-vf', c.filter] : [];
    util.lavfi(video, `testsrc2=size=${c.size}:rate=25`, ['-t', '10', ...filter, ...c.codec]);
    const mbits = (fs.statSync(video).size * 8) / 10 / 1e6;
    await page.click('#tab-maker');
    await util.openSource(page, video);
    let best = null;
    for (let k = 0; k < 2; k++) {
      await page.click('#tab-maker');
      const outcome = await page.evaluate(() => window.reviruvTest.make());
      assert.ok(outcome.ok, JSON.stringify(outcome));
      assert.equal(outcome.frames, 250);
      const s = await page.evaluate(() => window.reviruvTest.maker().stats);
      if (!best || s.totalMs < best.totalMs) best = s;
    }
    const how = (await page.evaluate(() => window.reviruvTest.maker())).how;
    rows.push({ ...c, s: best, how, mbits });
  }
  console.log(
    'benchmark: maker speed, 10 s of video to 128x64 at 25 fps (250 frames), the best of 2 runs',
  );
  console.log('benchmark: | source | whole run | real time | target | coding alone | scaling |');
  for (const { name, s, target, how, mbits } of rows) {
    const x = realTime(s.frames, s.totalMs);
    console.log(
      `benchmark: | ${name} (${mbits.toFixed(1)} Mbit/s, ${how}) | ${(s.totalMs / 1000).toFixed(2)} s | ${x.toFixed(1)}x | ${target ? `${target}x ${x >= target ? 'met' : 'MISSED'}` : 'none'} | ${realTime(s.frames, s.codingMs).toFixed(0)}x | ${s.workers ? `in ${s.workers} workers` : `on the page, ${s.scalingMs.toFixed(0)} ms`} |`,
    );
  }
});
