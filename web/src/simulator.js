// The display simulator under the player: the movie as the chosen display
// shows it, played by the firmware's own display code compiled to
// WebAssembly (reviruv-display.js, web/sim/), every transfer it makes on the
// bus recorded and taken by a model of the display's chip (written from its
// datasheet, in the same module); the bus time of every frame on the chosen
// clock (bus.js, the display record's highest unless chosen) against the
// frame period, as figures and a plot.
import { busMicros, clocksFor, defaultClock, rateFigures } from './bus.js';
import { player, watchers } from './player.js';
import { $, showMessage } from './ui.js';

// The firmware builds the module holds (web/CMakeLists.txt REVIRUV_SIM_BUILDS).
export const BUILDS = [
  { id: 'avr', name: 'AVR: 3 groups a send' },
  { id: 'arm', name: '32-bit: a page a send' },
  { id: 'copy', name: '32-bit, a copy of the display' },
];

// The module's bus kinds (qrf_display.h's QRFX_I2C, QRFX_SPI).
const I2C = 1;

export const sim = {
  wasm: null,
  failed: '', // why the module did not load
  displays: [], // { index, name, controller, bus, maxHz, selectUs, width, height, ram, reserve }
  boards: [], // { name, flash, ram, sketch, room }
  movie: 0, // the movie's bytes in the module's memory
  bytes: null, // the movie those are
  display: null,
  build: BUILDS[0].id,
  hz: 0,
  at: 0, // frames the live run has sent
  result: 0, // the player's result at opening
  startup: null, // the transfers of the display's start-up
  frames: [], // each frame of the whole run: { bytes, transfers: [sizes], waitedUs, dropped }
  fault: '', // the first thing the chip would not take
  figures: null,
  done: Promise.resolve(),
};

const fn = (name) => sim.wasm[`_sim_${sim.build}_${name}`];

// The module's displays, each with its record's highest clock on its bus
// and the time its chip select is held around a transfer.
function listDisplays(w) {
  const list = [];
  for (let i = 0; i < w._sim_display_count(); i++) {
    const name = w.UTF8ToString(w._sim_display_name(i));
    const bus = w._sim_display_bus(i) === I2C ? 'i2c' : 'spi';
    list.push({
      index: i,
      id: `${name.replace(/ /g, '-')}-${bus}`.toLowerCase(),
      name: `${name.replace(/(\d)x(\d)/, '$1 × $2')}, ${bus.toUpperCase()}`,
      controller: name.split(' ')[0].toLowerCase(),
      bus,
      maxHz: w._sim_display_clock(i),
      selectUs: w._sim_display_select_us(i),
      width: w._sim_display_width(i),
      height: w._sim_display_height(i),
      ram: w._sim_display_ram(i),
      reserve: w._sim_display_ram_reserve(i),
    });
  }
  return list;
}

// The board table (reviruv/boards.h) as the module holds it.
function listBoards(w) {
  return Array.from({ length: w._sim_board_count() }, (_, i) => ({
    name: w.UTF8ToString(w._sim_board_name(i)),
    flash: w._sim_board_flash(i),
    ram: w._sim_board_ram(i),
    sketch: w._sim_board_sketch(i),
    room: w._sim_board_room(i),
  }));
}

// Whether the movie, with the bundled sketch, fits each board's flash, and
// the display's player with the sketch's reserve its RAM (the library's
// own check).
export function boardFits(movieBytes, display, boards) {
  return boards.map((b) => {
    const ram = display.ram + display.reserve;
    return {
      name: b.name,
      flash: { need: movieBytes + b.sketch, have: b.flash, fits: movieBytes <= b.room },
      ram: { need: ram, have: b.ram, fits: ram <= b.ram },
    };
  });
}

async function loadModule() {
  if (sim.wasm || sim.failed) return sim.wasm;
  try {
    if (typeof ReviruvDisplay !== 'function') throw new Error('reviruv-display.js is missing');
    const w = await ReviruvDisplay();
    sim.displays = listDisplays(w);
    sim.boards = listBoards(w);
    sim.display = sim.displays[0];
    sim.wasm = w;
  } catch (e) {
    sim.failed = e.message || String(e);
  }
  return sim.wasm;
}

// What the recorder holds, then empty: each transfer's bus bytes, the
// firmware's waits between them, and the bytes the bus would not carry.
function takeLog() {
  const w = sim.wasm;
  const n = w._sim_log_transfers();
  const ends = w.HEAPU32.subarray(w._sim_log_ends() / 4, w._sim_log_ends() / 4 + n);
  const all = w.HEAPU8.subarray(w._sim_log_bytes(), w._sim_log_bytes() + w._sim_log_count());
  const i2c = sim.display.bus === 'i2c';
  const transfers = [];
  let from = 0;
  let bytes = 0;
  for (const end of ends) {
    // an I2C transfer from its address byte; an SPI one after its D/C byte
    const t = all.subarray(i2c ? from : from + 1, end);
    transfers.push(t.length);
    bytes += t.length;
    from = end;
  }
  const log = {
    bytes,
    transfers,
    waitedUs: w._sim_log_waited_us(),
    dropped: w._sim_log_dropped() + w._sim_log_lost(),
  };
  w._sim_log_clear();
  return log;
}

// The live run from the start: the display set up and cleared, the movie
// opened on it.
function restart() {
  const w = sim.wasm;
  w._sim_log_clear();
  sim.result = fn('open')(sim.display.index, sim.movie, sim.bytes.length);
  sim.startup = takeLog();
  sim.at = 0;
}

// The live run's next frame; its figures, or null when it does not decode.
function stepOnce() {
  const r = fn('next')();
  const log = takeLog();
  if (r !== 0) return null;
  sim.at++;
  return log;
}

// The live run to frame n (from 0): on from where it is, or from the start.
function runTo(n) {
  if (sim.result !== 0) return false;
  if (sim.at > n + 1) restart();
  while (sim.at < n + 1) if (!stepOnce()) return false;
  return true;
}

// The whole movie once, for its figures; then the live run from the start.
function survey() {
  restart();
  sim.frames = [];
  const frames = player.info ? player.info.frames : 0;
  if (sim.result === 0) {
    for (let k = 0; k < frames; k++) {
      const f = stepOnce();
      if (!f) break;
      sim.frames.push(f);
    }
  }
  sim.fault = sim.wasm.UTF8ToString(sim.wasm._sim_chip_fault());
  restart();
}

function bus() {
  return { kind: sim.display.bus, hz: sim.hz, selectUs: sim.display.selectUs };
}

function frameMicros(b, f) {
  return busMicros(b, f.transfers, f.waitedUs);
}

// The rate the movie must hold: its header's, or the player's speed when it gives none.
function movieRate() {
  const fps = player.info ? player.info.fps : 0;
  return fps > 0 ? { fps, from: 'the movie' } : { fps: player.speed, from: 'the player speed' };
}

function computeFigures() {
  const b = bus();
  const times = sim.frames.map((f) => frameMicros(b, f));
  const rate = movieRate();
  sim.figures = {
    times,
    rate,
    ...rateFigures(times, rate.fps),
    startupUs: sim.startup ? frameMicros(b, sim.startup) : 0,
    meanBytes: sim.frames.length
      ? sim.frames.reduce((a, f) => a + f.bytes, 0) / sim.frames.length
      : 0,
    mostBytes: sim.frames.length ? Math.max(...sim.frames.map((f) => f.bytes)) : 0,
    dropped: sim.frames.reduce((a, f) => a + f.dropped, 0),
  };
}

const ms = (us) => `${(us / 1000).toFixed(2)} ms`;
const hzText = (hz) => (hz >= 1e6 ? `${hz / 1e6} MHz` : `${hz / 1e3} kHz`);

function setRows(rows) {
  const table = $('sim-figures');
  table.textContent = '';
  for (const [name, value, kind] of rows) {
    const tr = table.insertRow();
    const th = document.createElement('th');
    th.textContent = name;
    tr.appendChild(th);
    const td = tr.insertCell();
    td.textContent = value;
    if (kind) td.className = kind;
  }
}

function showFigures() {
  const f = sim.figures;
  const frame = player.frame;
  const now = sim.frames[frame];
  const rows = [];
  if (sim.startup) {
    rows.push([
      'start-up',
      `${sim.startup.bytes} bytes in ${sim.startup.transfers.length} transfers, ${ms(f.startupUs)}`,
    ]);
  }
  if (now) {
    rows.push([
      `frame ${frame + 1}`,
      `${now.bytes} bytes in ${now.transfers.length} transfers, ${ms(f.times[frame])}`,
    ]);
  }
  rows.push([
    'a frame',
    `${f.meanBytes.toFixed(1)} bytes on average, ${f.mostBytes} at most; ` +
      `${ms(f.meanUs)} on average, ${ms(f.longestUs)} at most`,
  ]);
  rows.push(['frame period', `${ms(f.periodUs)} (${f.rate.fps} fps, ${f.rate.from})`]);
  rows.push([
    'rate',
    f.holds
      ? `holds: every frame is on the bus in time`
      : `does not hold: ${f.late} of ${f.times.length} frames take longer than the period`,
    f.holds ? 'good' : 'bad',
  ]);
  rows.push([
    'highest rate',
    `${f.highestFps} fps (every frame in time; the longest is frame ${f.longestFrame + 1})`,
  ]);
  rows.push([
    'the chip',
    sim.fault
      ? `took a byte wrong: ${sim.fault}`
      : f.dropped
        ? `${f.dropped} bytes past the bus buffer were not sent`
        : 'took every byte as sent',
    sim.fault || f.dropped ? 'bad' : '',
  ]);
  setRows(rows);
}

const kb = (n) => (n < 1024 ? `${n} bytes` : `${(n / 1024).toFixed(1)} KB`);

function showBoards() {
  const table = $('sim-boards');
  table.textContent = '';
  const head = table.insertRow();
  for (const t of ['board', 'flash: movie and sketch', 'RAM: player and reserve', 'the movie']) {
    const th = document.createElement('th');
    th.textContent = t;
    head.appendChild(th);
  }
  for (const f of boardFits(sim.bytes.length, sim.display, sim.boards)) {
    const tr = table.insertRow();
    const th = document.createElement('th');
    th.textContent = f.name;
    tr.appendChild(th);
    for (const part of [f.flash, f.ram]) {
      const td = tr.insertCell();
      td.textContent = `${kb(part.need)} of ${kb(part.have)}`;
      td.className = part.fits ? 'good' : 'bad';
    }
    const td = tr.insertCell();
    const fits = f.flash.fits && f.ram.fits;
    td.textContent = fits
      ? 'fits'
      : `does not fit: ${[!f.flash.fits && 'flash', !f.ram.fits && 'RAM'].filter(Boolean).join(' and ')}`;
    td.className = fits ? 'good' : 'bad';
  }
}

// Bus time of each frame as bars, the frame period as a line across, the
// frame shown marked.
function drawPlot() {
  const canvas = $('sim-plot');
  const w = Math.max(1, Math.round(canvas.getBoundingClientRect().width)) || canvas.width;
  if (canvas.width !== w) canvas.width = w;
  const h = canvas.height;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  const f = sim.figures;
  if (!f || f.times.length === 0) return;
  const n = f.times.length;
  const top = Math.max(f.longestUs, f.periodUs) * 1.1 || 1;
  ctx.fillStyle = '#5d8fb8';
  for (let x = 0; x < w; x++) {
    const from = Math.floor((x * n) / w);
    const to = Math.max(from + 1, Math.floor(((x + 1) * n) / w));
    let m = 0;
    for (let k = from; k < to && k < n; k++) m = Math.max(m, f.times[k]);
    if (m > f.periodUs) ctx.fillStyle = '#d9534f';
    const bar = Math.max(1, Math.round((m / top) * h));
    ctx.fillRect(x, h - bar, 1, bar);
    ctx.fillStyle = '#5d8fb8';
  }
  const y = Math.round(h - (f.periodUs / top) * h) + 0.5;
  ctx.strokeStyle = '#ffd166';
  ctx.setLineDash([4, 3]);
  ctx.beginPath();
  ctx.moveTo(0, y);
  ctx.lineTo(w, y);
  ctx.stroke();
  ctx.setLineDash([]);
  const at = Math.floor(((player.frame + 0.5) * w) / n);
  ctx.fillStyle = '#e8e8e8';
  ctx.fillRect(Math.min(w - 1, at), 0, 1, h);
  $('sim-plot-label').textContent =
    `bus time a frame (bars, red past the period), the period ${ms(f.periodUs)} (dashed)`;
}

// How each kind of panel looks: its dark and its lit pixels.
const PANEL_LOOKS = {
  oled: ['#05070a', '#dff3ff'],
  lcd: ['#a9b98f', '#1d2417'],
  sharp: ['#3a3d40', '#e9e9e4'],
};

function panelLook(controller) {
  if (controller === 'pcd8544' || controller === 'st7920') return PANEL_LOOKS.lcd;
  return controller === 'sharp' ? PANEL_LOOKS.sharp : PANEL_LOOKS.oled;
}

// The panel as the chip's model shows it: a dot a pixel, a gap between.
function drawScreen() {
  const canvas = $('sim-screen');
  canvas.hidden = false;
  const { width, height, controller } = sim.display;
  const w = sim.wasm;
  const z = Math.max(1, Math.min(4, Math.floor(512 / width)));
  const ptr = w._sim_chip_shown();
  const px = w.HEAPU8.subarray(ptr, ptr + width * height);
  const [dark, lit] = panelLook(controller);
  canvas.width = width * z;
  canvas.height = height * z;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = dark;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = lit;
  const dot = z > 2 ? z - 1 : z;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) if (px[y * width + x]) ctx.fillRect(x * z, y * z, dot, dot);
  }
}

function fillChoices() {
  const display = $('sim-display');
  if (display.options.length === 0) {
    for (const d of sim.displays) display.add(new Option(d.name, d.id));
    for (const b of BUILDS) $('sim-build').add(new Option(b.name, b.id));
  }
  const clock = $('sim-clock');
  if (clock.dataset.display === sim.display.id) return; // offered already
  clock.dataset.display = sim.display.id;
  const clocks = clocksFor(sim.display.maxHz, sim.display.bus);
  const keep = defaultClock(sim.display.maxHz, sim.display.bus);
  clock.textContent = '';
  for (const hz of clocks) clock.add(new Option(hzText(hz), String(hz)));
  clock.value = String(keep);
  sim.hz = keep;
}

function refusal() {
  const r = sim.result;
  const d = sim.display.name;
  if (r === 12) return `The ${d} cannot show this movie: an unknown image type (result 12).`;
  if (r === 32) return `The ${d} cannot show this movie: it does not fit (result 32).`;
  return `The firmware's player refuses this movie: result ${r}.`;
}

function blank(text) {
  showMessage($('sim-message'), text, 'info');
  $('sim-figures').textContent = '';
  $('sim-boards').textContent = '';
  const c = $('sim-screen');
  c.width = c.height = 0;
  c.hidden = true;
  sim.figures = null;
  drawPlot();
  $('sim-plot-label').textContent = '';
}

// Brings the panel to the player's movie and frame.
async function update() {
  if (!player.info || player.info.frames === 0) {
    sim.bytes = null;
    return blank('');
  }
  if (!(await loadModule())) return blank(`The display simulator did not load: ${sim.failed}`);
  fillChoices();
  if (sim.bytes !== player.bytes) {
    if (sim.movie) sim.wasm._free(sim.movie);
    sim.bytes = player.bytes;
    sim.movie = sim.wasm._malloc(sim.bytes.length);
    sim.wasm.HEAPU8.set(sim.bytes, sim.movie);
    survey();
    computeFigures();
  }
  if (sim.result !== 0) return blank(refusal());
  showMessage($('sim-message'), '');
  if (!runTo(player.frame)) {
    showMessage($('sim-message'), `Frame ${player.frame + 1} does not decode on the firmware.`);
  }
  drawScreen();
  showFigures();
  showBoards();
  drawPlot();
}

// Runs update after the one before (they share the live run).
function schedule() {
  sim.done = sim.done.then(update).catch((e) => blank(`The display simulator failed: ${e}`));
  return sim.done;
}

// A choice changed: the whole run again (the build) or the figures only (the clock).
function rechoose() {
  sim.display = sim.displays.find((d) => d.id === $('sim-display').value) || sim.displays[0];
  sim.build = $('sim-build').value || BUILDS[0].id;
  sim.hz = Number($('sim-clock').value) || 0;
  sim.bytes = null; // surveyed again
  return schedule();
}

function reclock() {
  sim.hz = Number($('sim-clock').value);
  if (sim.figures) {
    computeFigures();
    showFigures();
    drawPlot();
  }
}

export function initSimulator() {
  $('sim-display').onchange = rechoose;
  $('sim-build').onchange = rechoose;
  $('sim-clock').onchange = reclock;
  $('speed').addEventListener('input', () => {
    if (sim.figures && !(player.info && player.info.fps)) reclock();
  });
  watchers.push(schedule);
  return schedule();
}

// For the tests: the panel after frame n (a byte a pixel, 1 lit), null when
// the frame does not play.
export async function panelAfter(n) {
  await sim.done;
  if (!runTo(n)) return null;
  const { width, height } = sim.display;
  const ptr = sim.wasm._sim_chip_shown();
  return sim.wasm.HEAPU8.slice(ptr, ptr + width * height);
}
