// Shared by the browser tests: finding what they need, Chromium through
// puppeteer-core with the page opened from file://, the command-line tool.
//
// A test that misses something (the built page, Chromium, the node packages,
// the tool) exits 77, which CTest counts as skipped, with a note; under CI (CI
// set in the environment) it fails instead, since the CI script installs all.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const env = process.env;
const webDir = path.resolve(env.REVIRUV_WEB_DIR || path.join(__dirname, '../../build/web'));
const nodeDir = env.REVIRUV_NODE_DIR || path.resolve(__dirname, '../../build/web-node');
const reviruvExe = env.REVIRUV_EXE || path.resolve(__dirname, '../../build/reviruv');
const headerExe = env.REVIRUV_HEADER || path.resolve(__dirname, '../../build/reviruv-header');
const bmpgenExe = env.REVIRUV_BMPGEN || path.resolve(__dirname, '../../build/bmpgen');
const chromiumExe = env.REVIRUV_CHROMIUM || '/usr/bin/chromium';

function inCi() {
  const ci = env.CI;
  return ci !== undefined && ci !== '' && ci !== 'false' && ci !== '0';
}

// Leaves the test: skipped outside CI, failed under CI.
function missing(what, hint) {
  if (inCi()) {
    console.error(`FAIL: ${what}, and CI must have it (${hint})`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${what} (${hint})`);
  process.exit(77);
}

function requireAll(extra = []) {
  if (
    !fs.existsSync(path.join(webDir, 'reviruv-wasm.js')) ||
    !fs.existsSync(path.join(webDir, 'index.html'))
  ) {
    missing(
      `the web page is not built in ${webDir}`,
      'apt-get install emscripten, then build with cmake',
    );
  }
  if (!fs.existsSync(chromiumExe))
    missing(`${chromiumExe} is not installed`, 'apt-get install chromium');
  for (const exe of [reviruvExe, bmpgenExe, headerExe]) {
    if (!fs.existsSync(exe)) missing(`${exe} is not built`, 'build the project first');
  }
  for (const tool of extra) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0)
      missing(`${tool} is not installed`, `apt-get install ${tool}`);
  }
  try {
    return {
      puppeteer: require(path.join(nodeDir, 'node_modules', 'puppeteer-core')),
      PNG: require(path.join(nodeDir, 'node_modules', 'pngjs')).PNG,
    };
  } catch {
    missing(
      `the node packages are not installed in ${nodeDir}`,
      'run web/test/install.sh <build dir>',
    );
  }
  return null;
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `reviruv-${name}-`));
}

async function launch(puppeteer) {
  const profile = tempDir('chromium');
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
    '--allow-file-access-from-files',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumExe,
    headless: true,
    args,
    defaultViewport: { width: 1400, height: 1000, deviceScaleFactor: 1 },
    protocolTimeout: 600000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// A new tab with the page open from file://, its codec loaded.
async function openPage(browser) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  await page.goto('file://' + path.join(webDir, 'index.html'));
  const ok = await page.evaluate(() => window.reviruvTest.ready);
  if (!ok)
    throw new Error(
      'the codec did not load: ' + (await page.$eval('#loading', (e) => e.textContent)),
    );
  return page;
}

// What a browser test needs: a temporary folder, Chromium, and the page open
// in it. On failure it leaves nothing behind.
async function start(puppeteer, name) {
  const dir = tempDir(name);
  let browser = null;
  try {
    browser = await launch(puppeteer);
    const page = await openPage(browser);
    return { browser, page, dir };
  } catch (e) {
    await stop(browser, dir);
    throw e;
  }
}

// Closes what `start` opened.
async function stop(browser, dir) {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

function run(exe, args, options = {}) {
  const r = spawnSync(exe, args, { maxBuffer: 1 << 30, ...options });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr ? r.stderr.toString() : '' };
}

// Runs reviruv on `input`, which must succeed; what it wrote. The output is a
// file, so that a compression run can rewrite the header at its end.
function reviruv(args, input) {
  const d = tempDir('run');
  try {
    const out = path.join(d, 'out');
    const r = run(reviruvExe, ['-q', '-o', out, ...args], { input });
    if (r.status !== 0)
      throw new Error(`reviruv ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(d, { recursive: true, force: true });
  }
}

// `frames` synthetic BMP frames of width x height.
function bmpStream(width, height, frames, seed) {
  return run(bmpgenExe, [String(width), String(height), String(frames), String(seed)]).stdout;
}

// Gives a file to a file input of the page, as a user picking it would.
async function upload(page, selector, files) {
  const input = await page.$(selector);
  await input.uploadFile(...[].concat(files));
}

// Makes `out` with ffmpeg from the lavfi source `source` and the output
// options `args`; throws with ffmpeg's messages when it fails.
function lavfi(out, source, args) {
  const r = run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', source, ...args, out]);
  if (r.status !== 0) throw new Error(`ffmpeg ${source} failed (${r.status}): ${r.stderr}`);
  return out;
}

// Sets a control of the page as a user would, with the event the page
// listens to.
async function setValue(page, selector, value) {
  await page.$eval(
    selector,
    (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input'));
    },
    String(value),
  );
}

// Gives a source to the maker and waits until the page has taken it; the
// maker's state then.
async function openSource(page, files) {
  const before = await page.evaluate(() => window.reviruvTest.maker().opens);
  await upload(page, '#source-file', files);
  await page.waitForFunction(
    (n) => window.reviruvTest.maker().opens > n,
    { timeout: 60000 },
    before,
  );
  return page.evaluate(() => window.reviruvTest.maker());
}

// Opens a movie file in the player and waits until the page has taken it.
async function openMovie(page, file) {
  const before = await page.evaluate(() => window.reviruvTest.player().opens);
  await upload(page, '#movie-file', file);
  await page.waitForFunction(
    (n) => window.reviruvTest.player().opens > n,
    { timeout: 120000 },
    before,
  );
  return page.evaluate(() => window.reviruvTest.player());
}

module.exports = {
  requireAll,
  launch,
  openPage,
  start,
  stop,
  run,
  reviruv,
  bmpStream,
  upload,
  openMovie,
  lavfi,
  setValue,
  openSource,
  tempDir,
  reviruvExe,
  headerExe,
  webDir,
};
