// Screenshots of the page for doc/web.md: the player on a semi-graphic movie
// (the bundled example) and the maker with its preview of a video made by
// ffmpeg, in a window of 1280 x 800 and in a phone's of 390 x 844; the
// display simulator on the Arduino sketch's movie.
//
//   node web/test/screenshots.js [--doc]
//
// Writes web-player.png, web-maker.png, web-player-phone.png,
// web-maker-phone.png and web-simulator.png into <build>/web-shots, or into
// doc/ with --doc. Uses the built page, reviruv and the node packages of the
// browser tests (web/test/install.sh), from the same places as the tests.
'use strict';

const fs = require('fs');
const path = require('path');
// The page with the tests' hook, which the screenshots drive.
process.env.REVIRUV_WEB_DIR ||= path.resolve(__dirname, '../../build/web-test');
const util = require('./util');

const { puppeteer } = util.requireAll(['ffmpeg']);
const root = path.resolve(__dirname, '../..');
const outDir = process.argv.includes('--doc')
  ? path.join(root, 'doc')
  : path.join(path.dirname(util.webDir), 'web-shots');

async function shoot(page, name) {
  const file = path.join(outDir, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`wrote ${file}`);
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const { browser, page, dir } = await util.start(puppeteer, 'shots');
  try {
    const movie = path.join(dir, 'clip-semi.qrf');
    fs.writeFileSync(
      movie,
      util.reviruv(
        ['-c', '-s', '-r', '12'],
        fs.readFileSync(path.join(root, 'examples/clip.bmps')),
      ),
    );
    const video = path.join(dir, 'fractal.webm');
    util.lavfi(video, 'mandelbrot=size=320x240:rate=25', [
      '-t',
      '4',
      '-c:v',
      'libvpx',
      '-b:v',
      '2M',
    ]);
    for (const [width, height, suffix] of [
      [1280, 800, ''],
      [390, 844, '-phone'],
    ]) {
      await page.setViewport({ width, height, deviceScaleFactor: 1 });
      // The player on the bundled example, made semi-graphic.
      await page.click('#tab-player');
      await util.openMovie(page, movie);
      await page.evaluate(() => window.reviruvTest.seek(11));
      await shoot(page, `web-player${suffix}.png`);
      // The maker with a video, at 128x64, before making.
      await page.click('#tab-maker');
      await util.openSource(page, video);
      await util.setValue(page, '#preview-at', 80);
      await new Promise((r2) => setTimeout(r2, 1500));
      await shoot(page, `web-maker${suffix}.png`);
    }
    // The display simulator on the Arduino sketch's movie, an SSD1306 over I2C.
    await page.setViewport({ width: 1280, height: 800, deviceScaleFactor: 1 });
    await page.click('#tab-player');
    const text = fs.readFileSync(
      path.join(root, 'arduino/Reviruv/examples/FlashMovie/film.h'),
      'utf8',
    );
    const sketch = path.join(dir, 'sketch.qrf');
    const hex = text.slice(text.indexOf('= {')).match(/0x[0-9a-f]{2}/g);
    fs.writeFileSync(sketch, Buffer.from(hex.map((h) => parseInt(h, 16))));
    await util.openMovie(page, sketch);
    await util.setValue(page, '#sim-display', 'ssd1306-128x64-i2c');
    await page.evaluate(() => window.reviruvTest.seek(20));
    await page.evaluate(() => window.reviruvTest.simulator());
    const panel = await page.$('#simulator');
    const file = path.join(outDir, 'web-simulator.png');
    await panel.screenshot({ path: file });
    console.log(`wrote ${file}`);
  } finally {
    await util.stop(browser, dir);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
