// The page: draws what the WebAssembly decodes and converts, and handles the
// controls. Every rule of the movie and frame formats lives in the
// WebAssembly (reviruv-wasm.js); this script only moves bytes and pixels.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  let wasm = null;

  // ---------------------------------------------------------------------
  // Looks: colours of the background, of a set dot and of a clear dot of the
  // semi-graphic grid (the unlit dots of the display).
  const LOOKS = {
    dark: { bg: [16, 20, 24], on: [232, 244, 255], off: [36, 43, 50] },
    inverted: { bg: [240, 240, 232], on: [16, 20, 24], off: [218, 218, 208] },
    lcd: { bg: [150, 178, 40], on: [24, 48, 16], off: [136, 164, 36] },
  };
  const css = (c) => `rgb(${c[0]},${c[1]},${c[2]})`;

  // Draws width x height dots (one byte each, 1 set) as pixels, `zoom`
  // screen pixels a side.
  function drawPixels(canvas, dots, width, height, zoom, look) {
    canvas.width = width * zoom;
    canvas.height = height * zoom;
    if (width === 0 || height === 0) return;
    const ctx = canvas.getContext('2d');
    const image = ctx.createImageData(width * zoom, height * zoom);
    const out = new Uint32Array(image.data.buffer);
    const pack = (c) => (255 << 24) | (c[2] << 16) | (c[1] << 8) | c[0];
    const on = pack(look.on);
    const bg = pack(look.bg);
    const stride = width * zoom;
    const row = new Uint32Array(stride);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) row.fill(dots[y * width + x] ? on : bg, x * zoom, (x + 1) * zoom);
      for (let k = 0; k < zoom; k++) out.set(row, (y * zoom + k) * stride);
    }
    ctx.putImageData(image, 0, 0);
  }

  // The semi-graphic display: 16 rows of 32 cells, each cell 2 x 3 round
  // dots. A dot takes a square of 2 * zoom pixels; cells are zoom pixels apart,
  // with a border of zoom pixels around the grid.
  function semiGeometry(zoom) {
    const p = 2 * zoom;
    const gap = zoom;
    return { p, gap, cellW: 2 * p + gap, cellH: 3 * p + gap, width: gap + 32 * (2 * p + gap), height: gap + 16 * (3 * p + gap) };
  }

  function drawSemi(canvas, dots, zoom, look) {
    const g = semiGeometry(zoom);
    canvas.width = g.width;
    canvas.height = g.height;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = css(look.bg);
    ctx.fillRect(0, 0, g.width, g.height);
    const sprite = (colour) => {
      const c = document.createElement('canvas');
      c.width = c.height = g.p;
      const s = c.getContext('2d');
      s.fillStyle = colour;
      if (g.p <= 2) {
        s.fillRect(0, 0, g.p, g.p);
      } else {
        s.beginPath();
        s.arc(g.p / 2, g.p / 2, g.p * 0.42, 0, 2 * Math.PI);
        s.fill();
      }
      return c;
    };
    const lit = sprite(css(look.on));
    const unlit = sprite(css(look.off));
    for (let y = 0; y < 48; y++) {
      const top = g.gap + Math.floor(y / 3) * g.cellH + (y % 3) * g.p;
      for (let x = 0; x < 64; x++) {
        const left = g.gap + Math.floor(x / 2) * g.cellW + (x % 2) * g.p;
        ctx.drawImage(dots[y * 64 + x] ? lit : unlit, left, top);
      }
    }
  }

  function drawDots(canvas, dots, width, height, semi, zoom, look) {
    if (semi) drawSemi(canvas, dots, zoom, look);
    else drawPixels(canvas, dots, width, height, zoom, look);
  }

  function download(bytes, name, type) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  function showMessage(element, text, kind) {
    element.textContent = text;
    element.classList.toggle('info', kind === 'info');
    element.hidden = !text;
  }

  function baseName(name) {
    return name.replace(/\.[^.]*$/, '') || 'movie';
  }

  // Copies bytes into the WebAssembly memory; the caller frees them (or hands them on).
  function toWasm(bytes) {
    const ptr = wasm._malloc(Math.max(bytes.length, 1));
    if (!ptr) return 0;
    wasm.HEAPU8.set(bytes, ptr);
    return ptr;
  }

  // ---------------------------------------------------------------------
  // Player

  const player = {
    handle: 0,
    name: '',
    bytes: null,  // the movie file, for the C header
    info: null,
    frame: 0,
    playing: false,
    timer: 0,
    lastTick: 0,
    opens: 0,  // movies given to the player, played or not
  };

  function closeMovie() {
    stop();
    if (player.handle) wasm._player_close(player.handle);
    player.handle = 0;
    player.info = null;
    player.bytes = null;
  }

  function readInfo(handle) {
    const ptr = wasm._malloc(13 * 8);
    wasm._player_info(handle, ptr);
    const v = Array.from(wasm.HEAPF64.subarray(ptr / 8, ptr / 8 + 13));
    wasm._free(ptr);
    return {
      version: v[0], compression: v[1], imagetype: v[2], fps: v[3], width: v[4], height: v[5],
      framesize: v[6], frameBytes: v[7], frames: v[8], semi: v[9] === 1, dotsWidth: v[10],
      dotsHeight: v[11], fileBytes: v[12],
    };
  }

  // Opens a movie from its bytes; returns what the page now shows.
  function openMovie(bytes, name) {
    try {
      return openMovieBytes(bytes, name);
    } finally {
      player.opens++;
    }
  }

  function openMovieBytes(bytes, name) {
    closeMovie();
    const ptr = toWasm(bytes);
    const handle = ptr ? wasm._player_open(ptr, bytes.length) : 0;
    if (!handle) {
      showMessage($('player-message'), `${name}: not enough memory to open the movie.`);
      renderEmpty();
      return { opened: false };
    }
    const code = wasm._player_result(handle);
    const message = wasm.UTF8ToString(wasm._player_message(handle));
    if (!wasm._player_opened(handle)) {
      wasm._player_close(handle);
      showMessage($('player-message'), `${name} cannot be played.\n${message}`);
      renderEmpty();
      return { opened: false, code, message };
    }
    player.handle = handle;
    player.name = name;
    player.bytes = bytes;
    player.info = readInfo(handle);
    const info = player.info;
    if (code !== 0) {
      showMessage($('player-message'),
        `${name} is damaged: it plays up to frame ${info.frames}, and decoding stops at frame ${info.frames + 1}.\n${message}`);
    } else if (info.frames === 0) {
      showMessage($('player-message'), `${name} holds no frame: only its header.`, 'info');
    } else {
      showMessage($('player-message'), '');
    }
    $('speed').value = info.fps || 10;
    $('seek').max = Math.max(info.frames - 1, 0);
    showHeader();
    seek(0);
    return { opened: true, code, message, frames: info.frames };
  }

  function showHeader() {
    const i = player.info;
    const kind = i.semi ? 'semi-graphic' : 'monochrome';
    $('h-file').textContent = `${player.name} (${i.fileBytes} bytes)`;
    $('h-type').textContent = `${i.imagetype}: ${kind}`;
    $('h-size').textContent = `${i.width} × ${i.height}` + (i.semi ? ' (grid of 64 × 48 dots)' : '');
    $('h-fps').textContent = i.fps === 0 ? '0 (none given: played at 10)' : String(i.fps);
    $('h-frames').textContent = String(i.frames);
    $('h-bpf').textContent = `${i.frameBytes} raw, ${i.frames ? ((i.fileBytes - 16) / i.frames).toFixed(1) : '–'} coded on average`;
    $('h-max').textContent = `${i.framesize} bytes`;
    const raw = i.frames * i.frameBytes;
    $('h-ratio').textContent = raw ? `${(100 * (i.fileBytes - 16) / raw).toFixed(2)} %` : '–';
  }

  function renderEmpty() {
    const c = $('screen');
    c.width = c.height = 0;
    $('screen-empty').hidden = false;
    $('frame-number').textContent = '0 / 0';
    $('seek').max = 0;
    for (const id of ['h-file', 'h-type', 'h-size', 'h-fps', 'h-frames', 'h-bpf', 'h-max', 'h-ratio']) $(id).textContent = '–';
  }

  function zoom() { return Number($('zoom').value); }
  function look() { return LOOKS[$('look').value]; }

  function render() {
    const i = player.info;
    if (!i || i.frames === 0) {
      $('screen-empty').hidden = !!i;
      if (i) $('screen-empty').hidden = true;
      $('frame-number').textContent = '0 / 0';
      const c = $('screen');
      c.width = c.height = 0;
      return;
    }
    $('screen-empty').hidden = true;
    const ptr = wasm._player_dots(player.handle);
    const dots = wasm.HEAPU8.subarray(ptr, ptr + i.dotsWidth * i.dotsHeight);
    drawDots($('screen'), dots, i.dotsWidth, i.dotsHeight, i.semi, zoom(), look());
    $('frame-number').textContent = `${player.frame + 1} / ${i.frames}`;
    $('seek').value = player.frame;
  }

  // Shows frame `n`; false when there is no such frame.
  function seek(n) {
    const i = player.info;
    if (!i || i.frames === 0) { render(); return false; }
    n = Math.max(0, Math.min(i.frames - 1, n));
    const r = wasm._player_show(player.handle, n);
    if (r !== 0) {
      showMessage($('player-message'), `Frame ${n + 1}: Error:${r}:${wasm.UTF8ToString(wasm._reviruv_result_text(r))}`);
      stop();
      return false;
    }
    player.frame = n;
    render();
    return true;
  }

  function tick(now) {
    if (!player.playing) return;
    const fps = Math.max(1, Number($('speed').value) || 10);
    const due = Math.floor((now - player.lastTick) * fps / 1000);
    if (due > 0) {
      player.lastTick += due * 1000 / fps;
      const next = player.frame + due;
      if (next >= player.info.frames) seek(0);  // plays in a loop
      else seek(next);
    }
    player.timer = requestAnimationFrame(tick);
  }

  function play() {
    if (!player.info || player.info.frames === 0) return;
    player.playing = true;
    player.lastTick = performance.now();
    $('play').textContent = '‖ Pause';
    player.timer = requestAnimationFrame(tick);
  }

  function stop() {
    player.playing = false;
    cancelAnimationFrame(player.timer);
    $('play').textContent = '▶ Play';
  }

  function cHeader() {
    const i = player.info;
    const id = baseName(player.name).replace(/[^A-Za-z0-9_]/g, '_').replace(/^([0-9])/, '_$1') + '_qrf';
    const lines = [];
    const b = player.bytes;
    for (let k = 0; k < b.length; k += 16) {
      const row = [];
      for (let j = k; j < Math.min(k + 16, b.length); j++) row.push('0x' + b[j].toString(16).padStart(2, '0'));
      lines.push('    ' + row.join(', ') + ',');
    }
    return [
      `// ${player.name}: a reviruv movie, ${i.width} x ${i.height}, ${i.semi ? 'semi-graphic' : 'monochrome'},`,
      `// ${i.frames} frames of ${i.frameBytes} bytes, ${i.fps} fps; made by the reviruv web page.`,
      '#pragma once',
      '#include <stddef.h>',
      '#include <stdint.h>',
      '#if defined(__AVR__)',
      '#include <avr/pgmspace.h>',
      '#else',
      '#define PROGMEM',
      '#endif',
      '',
      `const uint8_t ${id}[] PROGMEM = {`,
      ...lines,
      '};',
      `const size_t ${id}_len = ${b.length};`,
      '',
    ].join('\n');
  }

  async function openMovieFile(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return openMovie(bytes, file.name);
  }

  // ---------------------------------------------------------------------
  // Maker: sources give frames drawn into a canvas of the target size.

  const maker = { source: null, busy: false, cancel: false, movie: null, bmps: null, collect: false, stats: null, opens: 0, grabMs: 0 };

  function targetSize() {
    return { w: Math.max(1, Math.min(4096, Number($('width').value) || 1)), h: Math.max(1, Math.min(4096, Number($('height').value) || 1)) };
  }
  function makerFps() { return Math.max(0, Math.min(255, Math.floor(Number($('fps').value) || 0))); }
  // The rate frames are taken at: the movie's, or 10 when it has none.
  function grabFps() { return makerFps() || 10; }

  // Draws a picture into the grab canvas at the target size and returns its pixels.
  function grab(picture, sw, sh) {
    const t0 = performance.now();
    try {
      return grabPixels(picture, sw, sh);
    } finally {
      maker.grabMs += performance.now() - t0;
    }
  }

  function grabPixels(picture, sw, sh) {
    const { w, h } = targetSize();
    const canvas = $('grab-canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, w, h);
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    const fit = $('fit').value;
    let dw = w, dh = h;
    if (fit !== 'stretch') {
      const scale = fit === 'contain' ? Math.min(w / sw, h / sh) : Math.max(w / sw, h / sh);
      dw = sw * scale;
      dh = sh * scale;
    }
    ctx.drawImage(picture, (w - dw) / 2, (h - dh) / 2, dw, dh);
    return { rgba: ctx.getImageData(0, 0, w, h).data, w, h };
  }

  function waitFor(target, ok, bad, timeoutMs) {
    return new Promise((resolve, reject) => {
      const done = (f, v) => { clearTimeout(t); target.removeEventListener(ok, onOk); if (bad) target.removeEventListener(bad, onBad); f(v); };
      const onOk = () => done(resolve);
      const onBad = () => done(reject, new Error('the browser cannot play this video'));
      const t = setTimeout(() => done(reject, new Error('the video did not answer in time')), timeoutMs);
      target.addEventListener(ok, onOk);
      if (bad) target.addEventListener(bad, onBad);
    });
  }

  async function videoSource(file) {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    video.src = URL.createObjectURL(file);
    try {
      await waitFor(video, 'loadeddata', 'error', 20000);
    } catch (e) {
      URL.revokeObjectURL(video.src);
      const why = video.error && video.error.message ? ` (${video.error.message})` : '';
      throw new Error(`${file.name}: ${e.message}${why}.`);
    }
    if (!Number.isFinite(video.duration) || video.duration <= 0 || video.videoWidth === 0) {
      URL.revokeObjectURL(video.src);
      throw new Error(`${file.name}: the browser cannot tell how long this video is, or it has no picture.`);
    }
    return {
      name: file.name,
      describe: () => `${file.name}: video, ${video.videoWidth} × ${video.videoHeight}, ${video.duration.toFixed(2)} s`,
      count: (fps) => Math.max(1, Math.floor(video.duration * fps + 1e-6)),
      async frame(i, fps) {
        const t = Math.min(i / fps, Math.max(0, video.duration - 1e-3));
        if (Math.abs(video.currentTime - t) > 1e-6 || video.readyState < 2) {
          const seeked = waitFor(video, 'seeked', 'error', 20000);
          video.currentTime = t;
          await seeked;
        }
        return grab(video, video.videoWidth, video.videoHeight);
      },
      close() { URL.revokeObjectURL(video.src); },
    };
  }

  async function gifSource(file) {
    if (typeof ImageDecoder === 'undefined') throw new Error(`${file.name}: this browser cannot decode the frames of an animated GIF (no ImageDecoder).`);
    const decoder = new ImageDecoder({ data: await file.arrayBuffer(), type: file.type || 'image/gif' });
    await decoder.tracks.ready;
    const n = decoder.tracks.selectedTrack.frameCount;
    const ends = [];  // end of each GIF frame, in seconds
    let t = 0;
    for (let k = 0; k < n; k++) {
      const { image } = await decoder.decode({ frameIndex: k });
      const d = image.duration ? image.duration / 1e6 : 0.1;
      image.close();
      t += d > 0.01 ? d : 0.1;  // as browsers show a delay of 0 or 1 hundredth
      ends.push(t);
    }
    const first = (await decoder.decode({ frameIndex: 0 })).image;
    const sw = first.displayWidth, sh = first.displayHeight;
    first.close();
    return {
      name: file.name,
      describe: () => `${file.name}: animated image, ${sw} × ${sh}, ${n} frames, ${t.toFixed(2)} s`,
      count: (fps) => Math.max(1, Math.round(t * fps)),
      async frame(i, fps) {
        const at = i / fps;
        let k = ends.findIndex((e) => e > at);
        if (k < 0) k = n - 1;
        const { image } = await decoder.decode({ frameIndex: k });
        try { return grab(image, image.displayWidth, image.displayHeight); } finally { image.close(); }
      },
      close() { decoder.close(); },
    };
  }

  async function imagesSource(files) {
    files = files.slice().sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
    const bitmaps = [];
    for (const f of files) {
      try {
        bitmaps.push(await createImageBitmap(f));
      } catch (e) {
        bitmaps.forEach((b) => b.close());
        throw new Error(`${f.name}: the browser cannot read this image.`);
      }
    }
    return {
      name: files[0].name,
      describe: () => `${files.length} image${files.length > 1 ? 's' : ''} (${files.map((f) => f.name).join(', ')}): one frame each`,
      count: () => bitmaps.length,
      async frame(i) { const b = bitmaps[i]; return grab(b, b.width, b.height); },
      close() { bitmaps.forEach((b) => b.close()); },
    };
  }

  async function openSource(files) {
    try {
      return await openSourceFiles(files);
    } finally {
      maker.opens++;
    }
  }

  async function openSourceFiles(files) {
    files = Array.from(files);
    showMessage($('maker-message'), '');
    if (files.length === 0) return false;
    if (maker.source) maker.source.close();
    maker.source = null;
    $('make').disabled = true;
    $('download').hidden = true;
    try {
      const f = files[0];
      let source;
      if (files.length === 1 && f.type.startsWith('video/')) source = await videoSource(f);
      else if (files.length === 1 && (f.type === 'image/gif' || f.type === 'image/webp' || f.type === 'image/apng')) {
        source = await gifSource(f);
      } else if (files.every((x) => x.type.startsWith('image/'))) source = await imagesSource(files);
      else if (files.length === 1) source = await videoSource(f);  // no type: let the browser try
      else throw new Error('Open one video or animated image, or any number of still images.');
      maker.source = source;
    } catch (e) {
      showMessage($('maker-message'), e.message || String(e));
      $('source-info').textContent = 'No source open.';
      clearPreview();
      return false;
    }
    $('source-info').textContent = maker.source.describe();
    $('make').disabled = false;
    updatePreviewRange();
    await preview();
    return true;
  }

  function updatePreviewRange() {
    const n = maker.source ? maker.source.count(grabFps()) : 1;
    $('preview-at').max = Math.max(0, n - 1);
    if (Number($('preview-at').value) > n - 1) $('preview-at').value = n - 1;
  }

  function clearPreview() {
    for (const id of ['source-canvas', 'dots-canvas']) { const c = $(id); c.width = c.height = 0; }
  }

  function kind() { return Number($('kind').value); }

  let previewBusy = false, previewAgain = false;
  async function preview() {
    if (!maker.source || !wasm) return;
    if (previewBusy) { previewAgain = true; return; }
    previewBusy = true;
    try {
      do {
        previewAgain = false;
        const i = Number($('preview-at').value);
        $('preview-frame').textContent = `frame ${i + 1} of ${maker.source.count(grabFps())}`;
        const { rgba, w, h } = await maker.source.frame(i, grabFps());
        const z = Math.max(1, Math.min(4, Math.floor(512 / Math.max(w, 1))));
        const sc = $('source-canvas');
        sc.width = w * z;
        sc.height = h * z;
        const ctx = sc.getContext('2d');
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage($('grab-canvas'), 0, 0, w * z, h * z);
        const ptr = toWasm(rgba);
        const r = ptr ? wasm._preview_convert(ptr, w, h, kind(), Number($('threshold').value), Number($('dither').value)) : 11;
        if (ptr) wasm._free(ptr);
        if (r !== 0) { showMessage($('maker-message'), wasm.UTF8ToString(wasm._preview_message())); continue; }
        const pw = wasm._preview_width(), ph = wasm._preview_height();
        const dp = wasm._preview_dots();
        const semi = kind() === 3;
        drawDots($('dots-canvas'), wasm.HEAPU8.subarray(dp, dp + pw * ph), pw, ph, semi, semi ? Math.max(1, z - 1) : z, look());
      } while (previewAgain);
    } catch (e) {
      showMessage($('maker-message'), e.message || String(e));
    } finally {
      previewBusy = false;
    }
  }

  // Makes the movie from the open source; resolves to the outcome.
  async function make() {
    if (!maker.source || maker.busy) return { ok: false };
    maker.busy = true;
    maker.cancel = false;
    maker.bmps = maker.collect ? [] : null;
    $('make').disabled = true;
    $('cancel').disabled = false;
    $('download').hidden = true;
    showMessage($('maker-message'), '');
    const fps = makerFps();
    const n = maker.source.count(grabFps());
    const handle = wasm._maker_new(kind(), Number($('threshold').value), fps, Number($('dither').value));
    const stats = { frames: 0, codingMs: 0, scalingMs: 0, totalMs: 0 };
    maker.grabMs = 0;
    const started = performance.now();
    let outcome = { ok: false };
    try {
      if (!handle) throw new Error('Error: malloc');
      $('progress').max = n;
      for (let i = 0; i < n; i++) {
        if (maker.cancel) { outcome = { ok: false, cancelled: true }; break; }
        const { rgba, w, h } = await maker.source.frame(i, grabFps());
        const t0 = performance.now();
        const ptr = toWasm(rgba);
        const r = ptr ? wasm._maker_add(handle, ptr, w, h) : 11;
        if (ptr) wasm._free(ptr);
        stats.codingMs += performance.now() - t0;
        if (r !== 0) throw new Error(`Frame ${i + 1}: ${wasm.UTF8ToString(wasm._maker_message(handle))}`);
        if (maker.bmps) {
          const bp = wasm._maker_bmp(handle);
          maker.bmps.push(wasm.HEAPU8.slice(bp, bp + wasm._maker_bmp_size(handle)));
        }
        stats.frames++;
        $('progress').value = i + 1;
        $('make-status').textContent = `frame ${i + 1} of ${n}`;
        if (i % 8 === 7) await new Promise((r2) => setTimeout(r2, 0));  // let the page breathe
      }
      if (!outcome.cancelled) {
        wasm._maker_finish(handle);
        const mp = wasm._maker_movie(handle);
        const movie = wasm.HEAPU8.slice(mp, mp + wasm._maker_movie_size(handle));
        maker.movie = movie;
        stats.totalMs = performance.now() - started;
        stats.scalingMs = maker.grabMs;
        const name = baseName(maker.source.name) + '.qrf';
        const a = $('download');
        if (a.href) URL.revokeObjectURL(a.href);
        a.href = URL.createObjectURL(new Blob([movie], { type: 'application/octet-stream' }));
        a.download = name;
        a.textContent = `Download ${name} (${movie.length} bytes)`;
        a.hidden = false;
        $('make-status').textContent = `${stats.frames} frames made in ${(stats.totalMs / 1000).toFixed(1)} s; playing it in the player`;
        openMovie(movie, name);
        outcome = { ok: true, bytes: movie.length, frames: stats.frames };
      } else {
        $('make-status').textContent = `cancelled after ${stats.frames} frames`;
      }
    } catch (e) {
      showMessage($('maker-message'), e.message || String(e));
      $('make-status').textContent = 'failed';
      outcome = { ok: false, error: e.message || String(e) };
    } finally {
      if (handle) wasm._maker_free(handle);
      maker.stats = stats;
      maker.busy = false;
      $('make').disabled = !maker.source;
      $('cancel').disabled = true;
    }
    return outcome;
  }

  // ---------------------------------------------------------------------
  // Wiring

  function showTab(name) {
    for (const t of ['player', 'maker']) {
      $(t).hidden = t !== name;
      $('tab-' + t).setAttribute('aria-selected', String(t === name));
    }
  }

  function onDrop(panel, handler) {
    panel.addEventListener('dragover', (e) => { e.preventDefault(); panel.classList.add('dragging'); });
    panel.addEventListener('dragleave', () => panel.classList.remove('dragging'));
    panel.addEventListener('drop', (e) => {
      e.preventDefault();
      panel.classList.remove('dragging');
      if (e.dataTransfer && e.dataTransfer.files.length) handler(e.dataTransfer.files);
    });
  }

  function wire() {
    $('tab-player').onclick = () => showTab('player');
    $('tab-maker').onclick = () => showTab('maker');
    $('movie-file').onchange = (e) => { if (e.target.files[0]) openMovieFile(e.target.files[0]); e.target.value = ''; };
    onDrop($('player'), (files) => openMovieFile(files[0]));
    $('play').onclick = () => (player.playing ? stop() : play());
    $('step-back').onclick = () => { stop(); seek(player.frame - 1); };
    $('step-forward').onclick = () => { stop(); seek(player.frame + 1); };
    $('seek').oninput = (e) => seek(Number(e.target.value));
    $('zoom').onchange = render;
    $('look').onchange = () => { render(); preview(); };
    $('save-png').onclick = () => {
      if (!player.info || player.info.frames === 0) return;
      $('screen').toBlob((blob) => blob && blob.arrayBuffer().then((b) => download(new Uint8Array(b), `${baseName(player.name)}-${player.frame + 1}.png`, 'image/png')));
    };
    $('save-header').onclick = () => { if (player.info) download(new TextEncoder().encode(cHeader()), baseName(player.name) + '.h', 'text/x-c'); };
    document.addEventListener('keydown', (e) => {
      if ($('player').hidden || e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT') return;
      if (e.key === ' ' && e.target.tagName !== 'BUTTON') { e.preventDefault(); player.playing ? stop() : play(); }
      if (e.key === 'ArrowLeft') { stop(); seek(player.frame - 1); }
      if (e.key === 'ArrowRight') { stop(); seek(player.frame + 1); }
    });

    $('source-file').onchange = (e) => { openSource(e.target.files); e.target.value = ''; };
    onDrop($('maker'), (files) => openSource(files));
    $('preset').onchange = () => {
      const v = $('preset').value;
      if (v === 'custom') return;
      const [w, h] = v.replace('s', '').split('x').map(Number);
      $('width').value = w;
      $('height').value = h;
      if (v.endsWith('s')) $('kind').value = '3';
      else if ($('kind').value === '3') $('kind').value = '2';
      preview();
    };
    const custom = () => { $('preset').value = 'custom'; preview(); };
    $('width').oninput = custom;
    $('height').oninput = custom;
    $('kind').onchange = preview;
    $('fit').onchange = preview;
    $('dither').onchange = preview;
    $('fps').oninput = () => { updatePreviewRange(); preview(); };
    $('threshold').oninput = () => { $('threshold-value').textContent = $('threshold').value; preview(); };
    $('preview-at').oninput = preview;
    $('make').onclick = () => make();
    $('cancel').onclick = () => { maker.cancel = true; };
  }

  // ---------------------------------------------------------------------
  // Test hook: what the tests read back, and the switch that keeps the BMP
  // files the maker converted.

  function base64(bytes) {
    let s = '';
    for (let k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
    return btoa(s);
  }

  const ready = (typeof ReviruvWasm === 'function' ? ReviruvWasm() : Promise.reject(new Error('reviruv-wasm.js is missing')))
    .then((m) => {
      wasm = m;
      $('loading').hidden = true;
      wire();
      renderEmpty();
      return true;
    })
    .catch((e) => {
      $('loading').textContent = `The codec could not be loaded: ${e.message || e}`;
      return false;
    });

  window.reviruvTest = {
    ready,
    showTab,
    player: () => ({
      opens: player.opens, info: player.info, frame: player.frame, playing: player.playing,
      speed: Number($('speed').value), shown: $('frame-number').textContent,
      message: $('player-message').hidden ? '' : $('player-message').textContent,
    }),
    seek,
    // The decoded bytes of frames [from, from + count), base64.
    frames(from, count) {
      const i = player.info;
      const parts = new Uint8Array(count * i.frameBytes);
      for (let k = 0; k < count; k++) {
        if (!seek(from + k)) throw new Error(`frame ${from + k} does not show`);
        const p = wasm._player_frame(player.handle);
        parts.set(wasm.HEAPU8.subarray(p, p + i.frameBytes), k * i.frameBytes);
      }
      return base64(parts);
    },
    // Decodes the open movie again from its bytes and shows every frame; the time taken.
    benchDecode() {
      const bytes = player.bytes, name = player.name;
      const t0 = performance.now();
      const ptr = toWasm(bytes);
      const h = wasm._player_open(ptr, bytes.length);
      const t1 = performance.now();
      const info = readInfo(h);
      let sum = 0;
      for (let k = 0; k < info.frames; k++) {
        wasm._player_show(h, k);
        sum += wasm.HEAPU8[wasm._player_dots(h)];
      }
      const t2 = performance.now();
      wasm._player_close(h);
      openMovie(bytes, name);
      return { frames: info.frames, openMs: t1 - t0, showMs: t2 - t1, sum };
    },
    collectBmps(on) { maker.collect = on; },
    make,
    maker: () => ({
      opens: maker.opens,
      busy: maker.busy,
      source: maker.source ? maker.source.describe() : '',
      message: $('maker-message').hidden ? '' : $('maker-message').textContent,
      stats: maker.stats,
      movieBytes: maker.movie ? maker.movie.length : 0,
    }),
    movie: () => (maker.movie ? base64(maker.movie) : ''),
    bmps: () => (maker.bmps || []).map(base64),
    cHeader: () => cHeader(),
  };
})();
