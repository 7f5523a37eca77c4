// The test build's page: the page itself, and window.reviruvTest, what the
// browser tests read back and drive.
import { maker, make } from './maker.js';
import { player, openMovie, saveGif, saveVideo, seek, cHeader } from './player.js';
import { ready } from './start.js';
import { $, showTab } from './ui.js';
import { codec, toWasm } from './wasm.js';

function base64(bytes) {
  let s = '';
  for (let k = 0; k < bytes.length; k += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
  }
  return btoa(s);
}

const messageOf = (id) => ($(id).hidden ? '' : $(id).textContent);

window.reviruvTest = {
  ready,
  facts: () => codec.facts,
  showTab,
  player: () => ({
    opens: player.opens,
    info: player.info,
    frame: player.frame,
    playing: player.playing,
    speed: player.speed,
    zoom: player.zoom,
    sizes: player.sizes,
    shown: $('frame-number').textContent,
    message: messageOf('player-message'),
    speedMessage: messageOf('speed-message'),
  }),
  seek,
  // The decoded bytes of frames [from, from + count), base64.
  frames(from, count) {
    const i = player.info;
    const parts = new Uint8Array(count * i.frameBytes);
    for (let k = 0; k < count; k++) {
      if (!seek(from + k)) throw new Error(`frame ${from + k} does not show`);
      const p = codec.wasm._player_frame(player.handle);
      parts.set(codec.wasm.HEAPU8.subarray(p, p + i.frameBytes), k * i.frameBytes);
    }
    return base64(parts);
  },
  // Decodes the open movie again from its bytes and shows every frame; the time taken.
  benchDecode() {
    const wasm = codec.wasm;
    const bytes = player.bytes;
    const name = player.name;
    const t0 = performance.now();
    const ptr = toWasm(bytes);
    const h = wasm._player_open(ptr, bytes.length);
    const t1 = performance.now();
    const info = {};
    const out = wasm._malloc(13 * 8);
    wasm._player_info(h, out);
    info.frames = wasm.HEAPF64[out / 8 + 8];
    wasm._free(out);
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
  collectBmps(on) {
    maker.collect = on;
  },
  make,
  maker: () => ({
    opens: maker.opens,
    busy: maker.run !== null,
    source: maker.source ? maker.source.describe() : '',
    how: maker.source ? maker.source.how : '',
    message: messageOf('maker-message'),
    status: $('make-status').textContent,
    stats: maker.stats,
    movieBytes: maker.movie ? maker.movie.length : 0,
  }),
  movie: () => (maker.movie ? base64(maker.movie) : ''),
  bmps: () => (maker.bmps || []).map(base64),
  cHeader: () => cHeader(),
  saveVideo: async () => {
    const bytes = await saveVideo(true);
    return bytes ? base64(bytes) : '';
  },
  saveGif: async () => {
    const bytes = await saveGif(true);
    return bytes ? base64(bytes) : '';
  },
  recordStatus: () => $('record-status').textContent,
};
