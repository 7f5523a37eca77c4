// The test build's page: the page itself, and window.reviruvTest, what the
// browser tests read back and drive.
import { maker, make } from './maker.js';
import { player, openMovie, saveGif, saveVideo, seek, cHeader } from './player.js';
import { panelAfter, sim } from './simulator.js';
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
  // The display simulator once it has caught up with the player: its choices,
  // the start-up's and each frame's bus bytes and transfers, the figures.
  simulator: async () => {
    await sim.done;
    const f = sim.figures;
    return {
      displays: sim.displays,
      display: sim.display && sim.display.id,
      index: sim.display && sim.display.index,
      build: sim.build,
      hz: sim.hz,
      result: sim.result,
      message: messageOf('sim-message'),
      fault: sim.fault,
      on: sim.wasm ? sim.wasm._sim_chip_on() : 0,
      startup: sim.startup,
      bytes: sim.frames.map((x) => x.bytes),
      transfers: sim.frames.map((x) => x.transfers),
      waitedUs: sim.frames.map((x) => x.waitedUs),
      dropped: sim.frames.reduce((a, x) => a + x.dropped, 0),
      figures: f && { ...f, times: undefined },
      times: f ? f.times : [],
      rows: Array.from($('sim-figures').rows, (r) => [
        r.cells[0].textContent,
        r.cells[1].textContent,
      ]),
      boards: sim.boards,
      boardRows: Array.from($('sim-boards').rows, (r) => Array.from(r.cells, (c) => c.textContent)),
    };
  },
  // The simulated panel after each frame of the movie in turn, back to back,
  // base64 (a byte a pixel, 1 lit); '' when a frame does not play.
  simulatorPanels: async () => {
    const parts = [];
    for (let k = 0; k < player.info.frames; k++) {
      const px = await panelAfter(k);
      if (!px) return '';
      parts.push(px);
    }
    const all = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
    parts.reduce((at, p) => (all.set(p, at), at + p.length), 0);
    return base64(all);
  },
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
