// The maker: a source's frames, scaled to the movie's size, converted and
// coded by the codec into a movie, byte for byte what reviruv makes of the
// same frames. A run keeps the settings of the moment Make was pressed: the
// settings are locked until it ends.
import { LOOKS, drawDots } from './drawing.js';
import { openMovie } from './player.js';
import { Scaler } from './scaler.js';
import { openSource as openSourceFiles, toH264 } from './sources.js';
import { $, baseName, showMessage, showTab, sizeText } from './ui.js';
import { codec, toWasm } from './wasm.js';

// The boards the movie is measured against as it grows (the library's board
// table, through the WebAssembly module): what each holds beside the bundled
// sketch, the smallest first.
function boards() {
  const w = codec.wasm;
  const list = [];
  for (let i = 0; i < w._board_count(); i++) {
    list.push({ name: w.UTF8ToString(w._board_name(i)), bytes: w._board_room(i) });
  }
  return list.sort((a, b) => a.bytes - b.bytes);
}
const DITHERS = ['none', 'ordered', 'diffusion'];
// At most this many frames are being scaled while the coding goes on.
const IN_FLIGHT = 8;

export const maker = {
  source: null,
  run: null, // the run going on: { cancel, why, done }
  movie: null,
  bmps: null,
  collect: false,
  stats: null,
  opens: 0,
  scaler: null,
};

const wasm = () => codec.wasm;

// The settings of the controls now.
export function settings() {
  const side = codec.facts.maxMakerSide;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, Math.floor(Number(v) || 0)));
  const fps = clamp($('fps').value, 0, 255);
  return {
    w: clamp($('width').value, 1, side),
    h: clamp($('height').value, 1, side),
    kind: Number($('kind').value),
    fit: $('fit').value,
    fps,
    grabFps: fps || 10, // the rate frames are taken at: the movie's, or 10 when it has none
    threshold: clamp($('threshold').value, 0, 255),
    dither: Number($('dither').value),
    // Further options of a run are read here, from the controls in #maker-options.
    maxBytes: $('max-bytes').value.trim(), // as --max-bytes takes it; empty: no budget
  };
}

// The command line that makes the same movie from the same frames.
export function commandLine(s) {
  const flag = { [codec.facts.convertPbm]: '-p', [codec.facts.convertSemi]: '-s' }[s.kind] || '-b';
  const name = maker.source ? baseName(maker.source.name) : 'movie';
  const budget = s.maxBytes ? ` --max-bytes=${s.maxBytes}` : '';
  const line = `reviruv -c ${flag} -t ${s.threshold} -r ${s.fps} --dither=${DITHERS[s.dither]}${budget} -o ${name}.qrf frames.bmps`;
  return s.dither === 2
    ? `${line}   (the page dithers by diffusion unless told otherwise; the command line's default is none)`
    : line;
}

// Shown word by word, so that it wraps only at its spaces (not after the
// hyphens of its options and names), a word wider than the window aside.
function showCommand() {
  const box = $('command-line');
  box.textContent = '';
  commandLine(settings())
    .split(' ')
    .forEach((word, k) => {
      if (k > 0) box.append(' ');
      const span = document.createElement('span');
      span.className = 'word';
      span.textContent = word;
      box.append(span);
    });
}

// What the codec says of a "Max bytes" text: the option's message, or '' for a good one.
function budgetMessage(text) {
  const ptr = toWasm(new TextEncoder().encode(`${text}\0`));
  if (!ptr) return 'Error: malloc';
  try {
    return wasm().UTF8ToString(wasm()._max_bytes_message(ptr)).trim();
  } finally {
    wasm()._free(ptr);
  }
}

// Shows, next to the box, what is wrong with its value; true when it is good.
export function checkBudget() {
  showCommand();
  const message = wasm() ? budgetMessage(settings().maxBytes) : '';
  const box = $('max-bytes-message');
  box.textContent = message;
  box.hidden = message === '';
  $('max-bytes').setAttribute('aria-invalid', message ? 'true' : 'false');
  return message === '';
}

// Each board: too small, or how much of its room the movie takes.
export function flashText(bytes) {
  const list = boards();
  const fits = list.find((b) => bytes <= b.bytes);
  const parts = list.map(
    (b) =>
      `${b.name} ${sizeText(b.bytes)}${bytes <= b.bytes ? ` ${Math.round((100 * bytes) / b.bytes)} %` : ' full'}`,
  );
  const verdict = fits ? `fits the ${fits.name}` : `larger than the ${list.at(-1).name} holds`;
  return `${sizeText(bytes)}: ${verdict} (${parts.join(', ')})`;
}

function showSize(bytes) {
  $('movie-size').textContent =
    bytes > 0
      ? flashText(bytes)
      : `shown as the movie grows, against the flash of ${boards()
          .map((b) => `the ${b.name} (${sizeText(b.bytes)} beside the sketch)`)
          .join(', ')}`;
  const meter = $('flash-meter');
  const list = boards();
  const fits = (list.find((b) => bytes <= b.bytes) || list.at(-1)).bytes;
  meter.max = fits;
  meter.value = Math.min(bytes, fits);
}

function resetProgress(status) {
  $('progress').value = 0;
  $('progress').max = 1;
  $('make-status').textContent = status;
  showSize(0);
}

function lock(locked) {
  $('maker-settings').disabled = locked;
  $('make').disabled = locked || !maker.source;
  $('cancel').disabled = !locked;
}

// Opens files as the maker's source. A run going on is cancelled first.
export async function openSource(files) {
  try {
    return await openSourceNow(Array.from(files));
  } finally {
    maker.opens++;
  }
}

async function openSourceNow(files) {
  if (files.length === 0) return false;
  let note = '';
  if (maker.run) {
    maker.run.cancel = true;
    maker.run.why = `cancelled: ${files[0].name} was opened`;
    await maker.run.done;
    note = `The run from ${maker.source.name} was cancelled when ${files[0].name} was opened; nothing was made.`;
  }
  showMessage($('maker-message'), note, 'info');
  resetProgress('');
  if (maker.source) maker.source.close();
  maker.source = null;
  $('make').disabled = true;
  $('download').hidden = true;
  $('source-info').textContent = `Opening ${files[0].name}…`;
  try {
    maker.source = await openSourceFiles(files);
  } catch (e) {
    showMessage($('maker-message'), e.message || String(e));
    $('source-info').textContent = 'No source open.';
    clearPreview();
    return false;
  }
  $('source-info').textContent = maker.source.describe();
  $('make').disabled = false;
  if (note) showMessage($('maker-message'), note, 'info');
  updatePreviewRange();
  showCommand();
  await preview();
  return true;
}

export function updatePreviewRange() {
  const n = maker.source ? maker.source.estimate(settings().grabFps) : 1;
  $('preview-at').max = Math.max(0, n - 1);
  if (Number($('preview-at').value) > n - 1) $('preview-at').value = n - 1;
}

function clearPreview() {
  for (const id of ['source-canvas', 'dots-canvas']) {
    const c = $(id);
    c.width = c.height = 0;
  }
}

let previewBusy = false;
let previewAgain = false;
export async function preview() {
  showCommand();
  if (!maker.source || !wasm() || maker.run) return;
  if (previewBusy) {
    previewAgain = true;
    return;
  }
  previewBusy = true;
  // Another source may be opened while this one's frame is on its way: its
  // own preview then follows, and nothing of this one shows.
  const source = maker.source;
  try {
    do {
      previewAgain = false;
      const s = settings();
      const i = Number($('preview-at').value);
      $('preview-frame').textContent = `frame ${i + 1} of ${source.estimate(s.grabFps)}`;
      const { picture, sw, sh, turn } = await source.preview(i, s.grabFps);
      if (source !== maker.source) {
        if (picture.close) picture.close();
        break;
      }
      let rgba;
      try {
        rgba = maker.scaler.scaleHere(picture, sw, sh, s.w, s.h, s.fit, turn);
      } finally {
        if (picture.close) picture.close();
      }
      // Up to 4 pixels a dot, as fits the panel's width (a phone's too).
      const room = $('maker').clientWidth - 56;
      const z = Math.max(1, Math.min(4, Math.floor(Math.min(512, room) / Math.max(s.w, 1))));
      const sc = $('source-canvas');
      sc.width = s.w * z;
      sc.height = s.h * z;
      const ctx = sc.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage($('grab-canvas'), 0, 0, s.w * z, s.h * z);
      const ptr = toWasm(rgba);
      const r = ptr
        ? wasm()._preview_convert(ptr, s.w, s.h, s.kind, s.threshold, s.dither)
        : codec.facts.mallocError;
      if (ptr) wasm()._free(ptr);
      if (r !== codec.facts.noError) {
        showMessage($('maker-message'), wasm().UTF8ToString(wasm()._preview_message()));
        continue;
      }
      const pw = wasm()._preview_width();
      const ph = wasm()._preview_height();
      const dp = wasm()._preview_dots();
      const semi = s.kind === codec.facts.convertSemi;
      drawDots(
        $('dots-canvas'),
        wasm().HEAPU8.subarray(dp, dp + pw * ph),
        pw,
        ph,
        semi,
        semi ? Math.max(1, z - 1) : z,
        LOOKS[$('look').value],
      );
    } while (previewAgain);
  } catch (e) {
    if (source === maker.source) showMessage($('maker-message'), e.message || String(e));
  } finally {
    previewBusy = false;
    if (previewAgain || source !== maker.source) preview();
  }
}

// Makes the movie from the open source with the settings of now; resolves
// to the outcome. The finished movie opens in the player.
export async function make(options = {}) {
  if (!maker.source || maker.run) return { ok: false };
  const s = settings();
  if (!checkBudget()) {
    const error = $('max-bytes-message').textContent;
    showMessage($('maker-message'), error);
    $('make-status').textContent = 'failed';
    return { ok: false, error };
  }
  const source = maker.source;
  let finish;
  const run = { cancel: false, why: 'cancelled', done: new Promise((r) => (finish = r)) };
  maker.run = run;
  maker.bmps = maker.collect ? [] : null;
  lock(true);
  $('download').hidden = true;
  showMessage($('maker-message'), '');
  const estimate = source.estimate(s.grabFps);
  resetProgress(`making frame 1 of about ${estimate}`);
  $('progress').max = estimate;
  const handle = wasm()._maker_new(s.kind, s.threshold, s.fps, s.dither);
  const stats = {
    frames: 0,
    codingMs: 0,
    scalingMs: 0,
    totalMs: 0,
    workers: maker.scaler.workers.length,
  };
  maker.scaler.ms = 0;
  const started = performance.now();
  let outcome;
  let failure = null;
  // Frames being scaled, in order, each with the number of movie frames it makes.
  const queue = [];
  const code = async ({ rgba, copies }) => {
    const pixels = await rgba;
    for (let c = 0; c < copies && !failure; c++) {
      const t0 = performance.now();
      const ptr = toWasm(pixels);
      const r = ptr ? wasm()._maker_add(handle, ptr, s.w, s.h) : codec.facts.mallocError;
      if (ptr) wasm()._free(ptr);
      stats.codingMs += performance.now() - t0;
      if (r !== codec.facts.noError) {
        failure = new Error(
          `Frame ${stats.frames + 1}: ${wasm().UTF8ToString(wasm()._maker_message(handle))}`,
        );
        return;
      }
      if (maker.bmps) {
        const bp = wasm()._maker_bmp(handle);
        maker.bmps.push(wasm().HEAPU8.slice(bp, bp + wasm()._maker_bmp_size(handle)));
      }
      stats.frames++;
    }
    const bytes = wasm()._maker_movie_size(handle);
    $('progress').max = Math.max(estimate, stats.frames);
    $('progress').value = stats.frames;
    $('make-status').textContent =
      `frame ${stats.frames} of about ${Math.max(estimate, stats.frames)}`;
    if (s.maxBytes) {
      $('make-status').textContent +=
        ` (kept for the budget run of ${s.maxBytes} bytes, which makes the movie at the end)`;
    } else {
      showSize(bytes);
    }
  };
  const emit = async (picture, sw, sh, copies, turn) => {
    queue.push({ rgba: maker.scaler.scale(picture, sw, sh, s.w, s.h, s.fit, turn), copies });
    while (queue.length >= IN_FLIGHT || (queue.length && failure)) await code(queue.shift());
    if (failure) throw failure;
    if (options.onFrame) await options.onFrame(stats.frames);
  };
  try {
    if (!handle) throw new Error('Error: malloc');
    if (s.maxBytes) {
      const text = toWasm(new TextEncoder().encode(`${s.maxBytes}\0`));
      const r = text ? wasm()._maker_budget(handle, text) : codec.facts.mallocError;
      if (text) wasm()._free(text);
      if (r !== codec.facts.noError)
        throw new Error(
          text ? wasm().UTF8ToString(wasm()._maker_message(handle)) : 'Error: malloc',
        );
    }
    let short = null;
    try {
      short = await source.run(s.grabFps, emit, () => run.cancel || failure !== null);
    } catch (e) {
      if (failure) throw failure;
      throw new Error(unreadable(source, e, stats.frames), { cause: e });
    }
    while (queue.length) await code(queue.shift());
    if (failure) throw failure;
    if (run.cancel) {
      outcome = { ok: false, cancelled: true, frames: stats.frames };
      $('make-status').textContent = `${run.why} after ${stats.frames} frames`;
      showMessage($('maker-message'), `The run was ${run.why}; nothing was made.`, 'info');
    } else {
      if (s.maxBytes)
        $('make-status').textContent = `fitting ${stats.frames} frames into ${s.maxBytes} bytes`;
      const r = wasm()._maker_finish(handle);
      const report = wasm().UTF8ToString(wasm()._maker_message(handle));
      if (r !== codec.facts.noError) throw new Error(report);
      const mp = wasm()._maker_movie(handle);
      const movie = wasm().HEAPU8.slice(mp, mp + wasm()._maker_movie_size(handle));
      maker.movie = movie;
      stats.totalMs = performance.now() - started;
      stats.scalingMs = maker.scaler.ms;
      const name = baseName(source.name) + '.qrf';
      const a = $('download');
      if (a.href) URL.revokeObjectURL(a.href);
      a.href = URL.createObjectURL(new Blob([movie], { type: 'application/octet-stream' }));
      a.download = name;
      a.textContent = `Download ${name} (${movie.length} bytes)`;
      a.hidden = false;
      showSize(movie.length);
      $('progress').max = stats.frames;
      $('progress').value = stats.frames;
      const seconds = stats.totalMs / 1000;
      const speed = s.fps ? ` (${(stats.frames / s.fps / seconds).toFixed(1)}x real time)` : '';
      $('make-status').textContent =
        `made ${name}: ${stats.frames} frames in ${seconds.toFixed(1)} s${speed}`;
      const notes = [];
      if (short) notes.push(shortText(source.name, short, stats.frames));
      if (s.maxBytes) notes.push(report.trim());
      if (notes.length) showMessage($('maker-message'), notes.join('\n'), short ? '' : 'info');
      showTab('player');
      const shown = openMovie(movie, name);
      outcome = {
        ok: true,
        bytes: movie.length,
        frames: stats.frames,
        inPlayer: shown.opened,
        short: !!short,
      };
    }
  } catch (e) {
    for (const q of queue) q.rgba.catch(() => {});
    showMessage($('maker-message'), e.message || String(e));
    $('make-status').textContent = 'failed';
    outcome = { ok: false, error: e.message || String(e) };
  } finally {
    if (handle) wasm()._maker_free(handle);
    maker.stats = stats;
    maker.run = null;
    lock(false);
    finish();
  }
  return outcome;
}

// The message for a video that ends before the time it announces.
export function shortText(name, short, frames) {
  const s = (us) => (us / 1e6).toFixed(2);
  return (
    `${name}: the video ends after ${s(short.gotUs)} s of the ${s(short.announcedUs)} s it announces: ` +
    `${frames} ${frames === 1 ? 'frame' : 'frames'} made. The file is cut short or damaged from there on; ` +
    'the movie holds what came before.'
  );
}

// The message for a source whose frames could not be read at all.
function unreadable(source, e, frames) {
  if (e && e.message && e.message.startsWith(source.name)) return e.message;
  return (
    `${source.name} is damaged: the browser could not decode its frames` +
    `${frames ? ` after movie frame ${frames}` : ''}, so nothing was made. If a video player plays it, ` +
    `convert it to H.264 in MP4 and open that: ${toH264(source.name)}`
  );
}

export function cancel() {
  if (maker.run) maker.run.cancel = true;
}

export function initMaker() {
  maker.scaler = new Scaler($('grab-canvas'));
  showCommand();
  showSize(0);
}
