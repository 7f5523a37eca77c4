// Timing in the browser, printed and not asserted: decoding a 1000-frame
// 320x240 movie, and the maker's scaling, conversion and coding at 128x64 and
// 25 fps (the video's seeking aside), each against real time at 25 fps.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const util = require('./util');

const { puppeteer } = util.requireAll(['ffmpeg']);

let browser, page, dir;
test.before(async () => {
  dir = util.tempDir('bench');
  browser = await util.launch(puppeteer);
  page = await util.openPage(browser);
});
test.after(async () => {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const realTime = (frames, ms) => (frames / 25) / (ms / 1000);

test('benchmark: decoding 1000 frames of 320x240', async () => {
  const movie = path.join(dir, 'long.qrf');
  fs.writeFileSync(movie, util.reviruv(['-c', '-b', '-r', '25'], util.bmpStream(320, 240, 1000, 42)));
  const state = await util.openMovie(page, movie);
  assert.equal(state.info.frames, 1000);
  let best = null;
  for (let k = 0; k < 3; k++) {
    const r = await page.evaluate(() => window.reviruvTest.benchDecode());
    if (!best || r.openMs + r.showMs < best.openMs + best.showMs) best = r;
  }
  console.log(`benchmark: decode 1000 frames 320x240 (${fs.statSync(movie).size} bytes): ` +
    `open and decode all ${best.openMs.toFixed(1)} ms (${realTime(1000, best.openMs).toFixed(0)}x real time at 25 fps); ` +
    `every frame decoded again and turned into dots ${best.showMs.toFixed(1)} ms ` +
    `(${realTime(1000, best.showMs).toFixed(0)}x real time; target 50x)`);
});

test('benchmark: making a movie at 128x64 and 25 fps', async () => {
  const video = path.join(dir, 'clip.webm');
  const r = util.run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25',
    '-t', '8', '-c:v', 'libvpx', '-b:v', '1M', video]);
  assert.equal(r.status, 0, r.stderr);
  await page.click('#tab-maker');
  const before = await page.evaluate(() => window.reviruvTest.maker().opens);
  await util.upload(page, '#source-file', video);
  await page.waitForFunction((n) => window.reviruvTest.maker().opens > n, { timeout: 60000 }, before);
  await page.$eval('#fps', (e) => { e.value = '25'; e.dispatchEvent(new Event('input')); });
  const outcome = await page.evaluate(() => window.reviruvTest.make());
  assert.ok(outcome.ok);
  const s = await page.evaluate(() => window.reviruvTest.maker().stats);
  console.log(`benchmark: maker, ${s.frames} frames 128x64 at 25 fps (${s.frames / 25} s of video): ` +
    `conversion and coding ${s.codingMs.toFixed(1)} ms (${realTime(s.frames, s.codingMs).toFixed(0)}x real time; target 10x); ` +
    `with scaling in the canvas ${(s.codingMs + s.scalingMs).toFixed(1)} ms (${realTime(s.frames, s.codingMs + s.scalingMs).toFixed(0)}x); ` +
    `all, seeking included, ${s.totalMs.toFixed(0)} ms (${realTime(s.frames, s.totalMs).toFixed(1)}x)`);
});
