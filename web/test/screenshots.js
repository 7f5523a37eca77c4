// Screenshots of the page for doc/web.md: the player on a semi-graphic movie
// (the bundled example) and the maker with its preview of a video made by
// ffmpeg, in a window of 1280 x 800 and in a phone's of 390 x 844.
//
//   node web/test/screenshots.js [--doc]
//
// Writes web-player.png, web-maker.png, web-player-phone.png and
// web-maker-phone.png into <build>/web-shots, or into doc/ with --doc. Uses the built page, reviruv and the node packages of the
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
  } finally {
    await util.stop(browser, dir);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
