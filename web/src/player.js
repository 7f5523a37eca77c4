// The player: a movie file decoded by the codec, shown frame by frame with
// its header, the plot of every frame's coded bytes under the seek bar, and
// the ways out (PNG, C header, MP4 video, GIF).
import { GIFEncoder, applyPalette, quantize } from 'gifenc';
import {
  BufferTarget,
  EncodedPacket,
  EncodedVideoPacketSource,
  Mp4OutputFormat,
  Output,
} from 'mediabunny';
import { LOOKS, drawDots } from './drawing.js';
import { $, baseName, download, showMessage } from './ui.js';
import { codec, codedSizes, movieFrameBytes, resultText, toWasm } from './wasm.js';

export const player = {
  handle: 0,
  name: '',
  bytes: null, // the movie file
  info: null,
  sizes: [], // coded bytes of each frame
  frame: 0,
  playing: false,
  timer: 0,
  lastTick: 0,
  speed: 10,
  zoom: 1, // the zoom drawn at
  fitted: 0, // the zoom that fits the window, 0: to be measured
  recording: false,
  opens: 0, // movies given to the player, played or not
};

// Called after the player shows another frame or movie (or none).
export const watchers = [];
const tellWatchers = () => watchers.forEach((w) => w());

const SPEED_MIN = 1;
const SPEED_MAX = 1000;
const DEFAULT_SPEED = 10; // for a movie whose header gives no rate

const wasm = () => codec.wasm;

export function closeMovie() {
  stop();
  if (player.handle) wasm()._player_close(player.handle);
  player.handle = 0;
  player.info = null;
  player.bytes = null;
  player.sizes = [];
}

function readInfo(handle) {
  const ptr = wasm()._malloc(13 * 8);
  wasm()._player_info(handle, ptr);
  const v = Array.from(wasm().HEAPF64.subarray(ptr / 8, ptr / 8 + 13));
  wasm()._free(ptr);
  return {
    version: v[0],
    compression: v[1],
    imagetype: v[2],
    fps: v[3],
    width: v[4],
    height: v[5],
    framesize: v[6],
    frameBytes: v[7],
    frames: v[8],
    semi: v[9] === 1,
    dotsWidth: v[10],
    dotsHeight: v[11],
    fileBytes: v[12],
  };
}

// Opens a movie from its bytes; returns what the page now shows.
export function openMovie(bytes, name) {
  try {
    return openMovieBytes(bytes, name);
  } finally {
    player.opens++;
  }
}

function refuse(text) {
  showMessage($('player-message'), text);
  renderEmpty();
  return { opened: false };
}

function openMovieBytes(bytes, name) {
  closeMovie();
  showMessage($('speed-message'), '');
  const limit = codec.facts.maxFrameBytes;
  const frameBytes = movieFrameBytes(bytes);
  if (frameBytes > limit) {
    return refuse(
      `${name}: its frames are too large for the page. A frame of this movie takes ` +
        `${frameBytes} bytes (${(frameBytes / 2 ** 20).toFixed(1)} MiB); the page decodes ` +
        `frames of up to ${limit / 2 ** 20} MiB. The command line (reviruv -d) has no such limit.`,
    );
  }
  const ptr = toWasm(bytes);
  const handle = ptr ? wasm()._player_open(ptr, bytes.length) : 0;
  if (!handle) return refuse(`${name}: not enough memory to open the movie.`);
  const code = wasm()._player_result(handle);
  const message = wasm().UTF8ToString(wasm()._player_message(handle));
  if (!wasm()._player_opened(handle)) {
    wasm()._player_close(handle);
    const r = refuse(`${name} cannot be played.\n${message}`);
    return { ...r, code, message };
  }
  player.handle = handle;
  player.name = name;
  player.bytes = bytes;
  player.info = readInfo(handle);
  const info = player.info;
  player.sizes = codedSizes(bytes, info.frames);
  player.fitted = 0;
  if (code !== codec.facts.noError && info.frames === 0) {
    showMessage(
      $('player-message'),
      `${name} is damaged: not one frame decodes, and decoding stops at frame 1.\n${message}`,
    );
  } else if (code !== codec.facts.noError) {
    showMessage(
      $('player-message'),
      `${name} is damaged: it plays up to frame ${info.frames}, and decoding stops at frame ${info.frames + 1}.\n${message}`,
    );
  } else if (info.frames === 0) {
    showMessage($('player-message'), `${name} holds no frame: only its header.`, 'info');
  } else {
    showMessage($('player-message'), '');
  }
  player.speed = info.fps || DEFAULT_SPEED;
  $('speed').value = player.speed;
  $('seek').max = Math.max(info.frames - 1, 0);
  showHeader();
  seek(0);
  return { opened: true, code, message, frames: info.frames };
}

function showHeader() {
  const i = player.info;
  const kind = i.semi ? 'semi-graphic' : 'monochrome';
  const coded = i.fileBytes - codec.facts.headerBytes;
  $('h-file').textContent = `${player.name} (${i.fileBytes} bytes)`;
  $('h-type').textContent = `${i.imagetype}: ${kind}`;
  $('h-size').textContent =
    `${i.width} × ${i.height}` +
    (i.semi ? ` (grid of ${codec.facts.semiDotsWide} × ${codec.facts.semiDotsHigh} dots)` : '');
  $('h-fps').textContent =
    i.fps === 0 ? `0 (none given: played at ${DEFAULT_SPEED})` : String(i.fps);
  $('h-frames').textContent = String(i.frames);
  $('h-bpf').textContent =
    `${i.frameBytes} raw, ${i.frames ? (coded / i.frames).toFixed(1) : '–'} coded on average`;
  const largest = player.sizes.length ? Math.max(...player.sizes) : 0;
  $('h-max').textContent =
    `${player.sizes.length ? `${largest} bytes` : '–'} (the header's field: ${i.framesize})`;
  const raw = i.frames * i.frameBytes;
  $('h-ratio').textContent = raw ? `${((100 * coded) / raw).toFixed(2)} %` : '–';
}

export function renderEmpty() {
  const c = $('screen');
  c.width = c.height = 0;
  $('screen-empty').hidden = false;
  $('frame-number').textContent = '0 / 0';
  $('seek').max = 0;
  $('seek').value = 0;
  for (const id of [
    'h-file',
    'h-type',
    'h-size',
    'h-fps',
    'h-frames',
    'h-bpf',
    'h-max',
    'h-ratio',
  ]) {
    $(id).textContent = '–';
  }
  drawPlot();
  tellWatchers();
}

const look = () => LOOKS[$('look').value];

// The largest whole zoom at which the frame fits the window, found by
// drawing the frame at each zoom in turn. Where the window is wide enough
// for the header table beside the frame, the frame stays beside it and the
// whole panel (controls and plot included) inside the window; in a narrow
// window (a phone's), where the table goes under the frame, the frame fits
// the window's width and its height. Nothing ever scrolls sideways.
function fitZoom(drawAt) {
  const box = $('screen-box');
  const aside = box.parentElement.querySelector('aside');
  const rows = $('player').querySelectorAll('.controls');
  const last = rows[rows.length - 1];
  const besideAt = () => aside.getBoundingClientRect().top < box.getBoundingClientRect().bottom;
  const across = () =>
    document.documentElement.scrollWidth <= window.innerWidth && box.scrollWidth <= box.clientWidth;
  drawAt(1);
  const wide = besideAt();
  const fits = wide
    ? () =>
        last.getBoundingClientRect().bottom + window.scrollY <= window.innerHeight &&
        besideAt() &&
        across()
    : () => box.getBoundingClientRect().bottom + window.scrollY <= window.innerHeight && across();
  let z = 1;
  for (let k = 2; k <= 32; k++) {
    drawAt(k);
    if (!fits()) break;
    z = k;
  }
  return z;
}

// The window or the page changed: measure the fitting zoom again.
export function refit() {
  player.fitted = 0;
  render();
}

export function render() {
  const i = player.info;
  if (!i || i.frames === 0) {
    $('screen-empty').hidden = !!i;
    $('frame-number').textContent = '0 / 0';
    const c = $('screen');
    c.width = c.height = 0;
    drawPlot();
    tellWatchers();
    return;
  }
  $('screen-empty').hidden = true;
  const chosen = $('zoom').value;
  const ptr = wasm()._player_dots(player.handle);
  const dots = wasm().HEAPU8.subarray(ptr, ptr + i.dotsWidth * i.dotsHeight);
  const drawAt = (z) => drawDots($('screen'), dots, i.dotsWidth, i.dotsHeight, i.semi, z, look());
  if (chosen === 'fit') {
    // Measured once for each movie and window size.
    if (player.fitted === 0) player.fitted = fitZoom(drawAt);
    player.zoom = player.fitted;
  } else {
    player.zoom = Number(chosen);
  }
  $('zoom-fit').textContent = chosen === 'fit' ? `fit window (${player.zoom})` : 'fit window';
  drawAt(player.zoom);
  $('frame-number').textContent = `${player.frame + 1} / ${i.frames}`;
  $('seek').value = player.frame;
  drawPlot();
  tellWatchers();
}

// The plot: one bar of each frame's coded bytes across the seek bar's width,
// the frame shown marked.
export function plotColumns() {
  const canvas = $('plot');
  return { width: canvas.width, height: canvas.height };
}

// The frame under x pixels from the plot's left edge.
export function plotFrameAt(x) {
  const n = player.sizes.length;
  if (n === 0) return -1;
  const w = $('plot').getBoundingClientRect().width;
  return Math.max(0, Math.min(n - 1, Math.floor((x / w) * n)));
}

export function drawPlot() {
  const canvas = $('plot');
  const w = Math.max(1, Math.round($('seek').getBoundingClientRect().width));
  if (canvas.width !== w) canvas.width = w;
  const h = canvas.height;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  const sizes = player.sizes;
  const n = sizes.length;
  $('plot-label').textContent = n ? `coded bytes a frame, largest ${Math.max(...sizes)}` : '';
  if (!n) return;
  const largest = Math.max(...sizes, 1);
  ctx.fillStyle = '#5d8fb8';
  // Each pixel column shows the largest frame that falls into it.
  for (let x = 0; x < w; x++) {
    const from = Math.floor((x * n) / w);
    const to = Math.max(from + 1, Math.floor(((x + 1) * n) / w));
    let m = 0;
    for (let k = from; k < to && k < n; k++) m = Math.max(m, sizes[k]);
    const bar = Math.max(1, Math.round((m / largest) * h));
    ctx.fillRect(x, h - bar, 1, bar);
  }
  const at = Math.floor(((player.frame + 0.5) * w) / n);
  ctx.fillStyle = '#ffd166';
  ctx.fillRect(Math.min(w - 1, at), 0, 1, h);
}

// Shows frame `n`; false when there is no such frame.
export function seek(n) {
  const i = player.info;
  if (!i || i.frames === 0) {
    render();
    return false;
  }
  n = Math.max(0, Math.min(i.frames - 1, n));
  const r = wasm()._player_show(player.handle, n);
  if (r !== codec.facts.noError) {
    showMessage($('player-message'), `Frame ${n + 1}: Error:${r}:${resultText(r)}`);
    stop();
    return false;
  }
  player.frame = n;
  render();
  return true;
}

function tick(now) {
  if (!player.playing) return;
  const due = Math.floor(((now - player.lastTick) * player.speed) / 1000);
  if (due > 0) {
    player.lastTick += (due * 1000) / player.speed;
    const next = player.frame + due;
    if (next >= player.info.frames)
      seek(0); // plays in a loop
    else seek(next);
  }
  player.timer = requestAnimationFrame(tick);
}

export function play() {
  if (!player.info || player.info.frames === 0 || player.recording) return;
  player.playing = true;
  player.lastTick = performance.now();
  $('play').textContent = '‖ Pause';
  player.timer = requestAnimationFrame(tick);
}

export function stop() {
  player.playing = false;
  cancelAnimationFrame(player.timer);
  $('play').textContent = '▶ Play';
}

export function step(by) {
  stop();
  seek(player.frame + by);
}

// Takes the speed box's value when it is a whole number in range; otherwise
// says so and keeps playing at the speed before.
export function takeSpeed() {
  const text = $('speed').value.trim();
  const v = Number(text);
  if (text !== '' && Number.isInteger(v) && v >= SPEED_MIN && v <= SPEED_MAX) {
    player.speed = v;
    showMessage($('speed-message'), '');
    return true;
  }
  showMessage(
    $('speed-message'),
    `The speed is a whole number of frames a second from ${SPEED_MIN} to ${SPEED_MAX}; playing at ${player.speed}.`,
  );
  return false;
}

// The movie as a C header, the text reviruv-header writes for the same file
// (only its first line tells the page made it), from the library through
// the WebAssembly module; null, with the message shown, for a movie it
// refuses.
export function cHeader() {
  const wasm = codec.wasm;
  const ptr = toWasm(player.bytes);
  const name = new TextEncoder().encode(player.name + '\0');
  const namePtr = toWasm(name);
  try {
    if (!ptr || !namePtr) return null;
    const r = wasm._c_header_make(ptr, player.bytes.length, namePtr);
    const text = wasm.UTF8ToString(wasm._c_header_out());
    if (r === codec.facts.noError) return text;
    showMessage($('player-message'), `${player.name} ${text}`);
    return null;
  } finally {
    if (ptr) wasm._free(ptr);
    if (namePtr) wasm._free(namePtr);
  }
}

export function savePng() {
  if (!player.info || player.info.frames === 0) return;
  $('screen').toBlob(
    (blob) => blob && download(blob, `${baseName(player.name)}-${player.frame + 1}.png`),
    'image/png',
  );
}

export function saveHeader() {
  const text = player.info ? cHeader() : null;
  if (text !== null)
    download(new TextEncoder().encode(text), baseName(player.name) + '.h', 'text/x-c');
}

// The frames of the movie as on screen (look and zoom), one after another,
// for a file made of them: calls await take(canvas, k) for each frame k, on
// a canvas whose sides are even (video coders take no odd sizes), the
// frame at its top left on the look's background.
async function eachFrame(take, status, what) {
  const i = player.info;
  const screen = $('screen');
  const canvas = document.createElement('canvas');
  canvas.width = screen.width + (screen.width % 2);
  canvas.height = screen.height + (screen.height % 2);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const bg = look().bg;
  for (let k = 0; k < i.frames; k++) {
    if (!seek(k)) throw new Error(`frame ${k + 1} does not decode`);
    ctx.fillStyle = `rgb(${bg[0]},${bg[1]},${bg[2]})`;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(screen, 0, 0);
    await take(canvas, k);
    if (k % 25 === 0) status.textContent = `${what}: frame ${k + 1} of ${i.frames}`;
  }
  return canvas;
}

// Runs a save of every frame: one at a time, the player stopped meanwhile.
async function saving(what, job) {
  const i = player.info;
  if (!i || i.frames === 0 || player.recording) return null;
  stop();
  const status = $('record-status');
  const shown = player.frame;
  player.recording = true;
  $('save-video').disabled = true;
  $('save-gif').disabled = true;
  try {
    return await job(status);
  } catch (e) {
    status.textContent = `${what} failed: ${e.message || e}`;
    return null;
  } finally {
    player.recording = false;
    $('save-video').disabled = false;
    $('save-gif').disabled = false;
    seek(shown);
  }
}

// The H.264 profile and level that take frames of w x h at `fps`: the
// level by the coded macroblocks a second (High profile).
export function avcCodec(w, h, fps) {
  const blocks = Math.ceil(w / 16) * Math.ceil(h / 16);
  const levels = [
    [30, 1485, 99],
    [31, 108000, 3600],
    [40, 245760, 8192],
    [42, 522240, 8704],
    [51, 983040, 36864],
    [52, 2073600, 36864],
    [60, 4177920, 139264],
    [61, 8355840, 139264],
    [62, 16711680, 139264],
  ];
  const fit = levels.find(([, rate, size]) => blocks <= size && blocks * fps <= rate);
  if (!fit) return null;
  return `avc1.6400${fit[0].toString(16).padStart(2, '0')}`;
}

// Saves the movie as an MP4 video (H.264) in the look and zoom on screen,
// made frame by frame (not recorded as it plays): every frame once, at the
// speed chosen, its time scale that speed, so that each frame lasts one tick.
// Resolves to the file's bytes (and downloads it unless `keep` is set).
export function saveVideo(keep) {
  return saving('saving the video', async (status) => {
    const i = player.info;
    const speed = player.speed;
    if (typeof VideoEncoder === 'undefined') {
      status.textContent = 'This browser cannot code video (it has no WebCodecs VideoEncoder).';
      return null;
    }
    const screen = $('screen');
    const w = screen.width + (screen.width % 2);
    const h = screen.height + (screen.height % 2);
    const codecText = avcCodec(w, h, speed);
    // About a third of a bit a pixel, so that the dots stay sharp at any speed.
    const bitrate = Math.min(5e7, Math.max(1e6, Math.round(w * h * speed * 0.3)));
    const config = { codec: codecText, width: w, height: h, bitrate, framerate: speed };
    if (!codecText || !(await VideoEncoder.isConfigSupported(config)).supported) {
      status.textContent =
        `This browser cannot code H.264 video of ${w} × ${h} at ${speed} fps: ` +
        'pick a smaller zoom or a lower speed.';
      return null;
    }
    const output = new Output({
      format: new Mp4OutputFormat({ fastStart: 'in-memory' }),
      target: new BufferTarget(),
    });
    const packets = new EncodedVideoPacketSource('avc');
    output.addVideoTrack(packets, { frameRate: speed });
    await output.start();
    let failure = null;
    let pending = Promise.resolve();
    const encoder = new VideoEncoder({
      output: (chunk, meta) => {
        const packet = EncodedPacket.fromEncodedChunk(chunk);
        pending = pending.then(() => packets.add(packet, meta)).catch((e) => (failure = e));
      },
      error: (e) => (failure = e),
    });
    encoder.configure({ ...config, avc: { format: 'avc' }, latencyMode: 'quality' });
    await eachFrame(
      async (canvas, k) => {
        if (failure) throw failure;
        // Times in microseconds: whole ticks of 1 / speed once in the file.
        const frame = new VideoFrame(canvas, {
          timestamp: Math.round((k * 1e6) / speed),
          duration: Math.round(1e6 / speed),
        });
        encoder.encode(frame, { keyFrame: k % Math.max(1, speed * 2) === 0 });
        frame.close();
        while (encoder.encodeQueueSize > 8) await new Promise((r) => setTimeout(r, 1));
      },
      status,
      'saving the video',
    );
    await encoder.flush();
    encoder.close();
    await pending;
    if (failure) throw failure;
    await output.finalize();
    const bytes = new Uint8Array(output.target.buffer);
    status.textContent = `saved ${i.frames} frames at ${speed} fps as MP4 (H.264, ${w} × ${h}, ${bytes.length} bytes)`;
    if (!keep) download(bytes, baseName(player.name) + '.mp4', 'video/mp4');
    return bytes;
  });
}

// Each frame's delay in a GIF, in hundredths of a second: frame k ends at
// (k + 1) / speed seconds, rounded; at least 2, since browsers show a delay
// of 0 or 1 as 10.
export function gifDelays(frames, speed) {
  const out = [];
  let at = 0;
  for (let k = 0; k < frames; k++) {
    const end = Math.max(at + 2, Math.round((100 * (k + 1)) / speed));
    out.push(end - at);
    at = end;
  }
  return out;
}

// Saves the movie as an animated GIF in the look and zoom on screen, every
// frame once, its delays from the speed (a GIF goes no faster than 50
// frames a second as browsers show it).
export function saveGif(keep) {
  return saving('saving the GIF', async (status) => {
    const i = player.info;
    const speed = player.speed;
    const delays = gifDelays(i.frames, speed);
    const gif = GIFEncoder();
    let palette = null;
    await eachFrame(
      async (canvas, k) => {
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        if (!palette) palette = quantize(data, 256);
        const index = applyPalette(data, palette);
        gif.writeFrame(index, canvas.width, canvas.height, {
          palette: k === 0 ? palette : undefined,
          delay: delays[k] * 10,
        });
        if (k % 50 === 49) await new Promise((r) => setTimeout(r, 0));
      },
      status,
      'saving the GIF',
    );
    gif.finish();
    const bytes = gif.bytes();
    const note = speed > 50 ? ' (a GIF plays at most 50 frames a second)' : '';
    status.textContent = `saved ${i.frames} frames at ${speed} fps as GIF (${bytes.length} bytes)${note}`;
    if (!keep) download(bytes, baseName(player.name) + '.gif', 'image/gif');
    return bytes;
  });
}

export async function openMovieFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return openMovie(bytes, file.name);
}
