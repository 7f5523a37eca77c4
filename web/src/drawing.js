// Drawing frames: dots as crisp pixels, or the semi-graphic display's grid of
// cells of round dots, in one of three looks. The grid's geometry comes from
// the codec (codec.facts).
import { codec } from './wasm.js';

// Colours of the background, of a set dot and of a clear dot of the
// semi-graphic grid (the unlit dots of the display).
export const LOOKS = {
  dark: { bg: [16, 20, 24], on: [232, 244, 255], off: [36, 43, 50] },
  inverted: { bg: [240, 240, 232], on: [16, 20, 24], off: [218, 218, 208] },
  lcd: { bg: [150, 178, 40], on: [24, 48, 16], off: [136, 164, 36] },
};
const css = (c) => `rgb(${c[0]},${c[1]},${c[2]})`;

// Draws width x height dots (one byte each, 1 set) as pixels, `zoom` screen
// pixels a side.
function drawPixels(canvas, dots, width, height, zoom, look) {
  if (canvas.width !== width * zoom) canvas.width = width * zoom;
  if (canvas.height !== height * zoom) canvas.height = height * zoom;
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
    for (let x = 0; x < width; x++) {
      row.fill(dots[y * width + x] ? on : bg, x * zoom, (x + 1) * zoom);
    }
    for (let k = 0; k < zoom; k++) out.set(row, (y * zoom + k) * stride);
  }
  ctx.putImageData(image, 0, 0);
}

// A dot takes a square of 2 * zoom pixels; cells are zoom pixels apart, with
// a border of zoom pixels around the grid.
export function semiGeometry(zoom) {
  const f = codec.facts;
  const p = 2 * zoom;
  const gap = zoom;
  const cellW = f.cellDotsWide * p + gap;
  const cellH = f.cellDotsHigh * p + gap;
  return {
    p,
    gap,
    cellW,
    cellH,
    width: gap + f.semiCellsWide * cellW,
    height: gap + f.semiCellsHigh * cellH,
  };
}

function drawSemi(canvas, dots, zoom, look) {
  const f = codec.facts;
  const g = semiGeometry(zoom);
  if (canvas.width !== g.width) canvas.width = g.width;
  if (canvas.height !== g.height) canvas.height = g.height;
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
  for (let y = 0; y < f.semiDotsHigh; y++) {
    const top = g.gap + Math.floor(y / f.cellDotsHigh) * g.cellH + (y % f.cellDotsHigh) * g.p;
    for (let x = 0; x < f.semiDotsWide; x++) {
      const left = g.gap + Math.floor(x / f.cellDotsWide) * g.cellW + (x % f.cellDotsWide) * g.p;
      ctx.drawImage(dots[y * f.semiDotsWide + x] ? lit : unlit, left, top);
    }
  }
}

export function drawDots(canvas, dots, width, height, semi, zoom, look) {
  if (semi) drawSemi(canvas, dots, zoom, look);
  else drawPixels(canvas, dots, width, height, zoom, look);
}

// The size on screen of a frame at a zoom.
export function drawnSize(width, height, semi, zoom) {
  if (semi) {
    const g = semiGeometry(zoom);
    return { width: g.width, height: g.height };
  }
  return { width: width * zoom, height: height * zoom };
}
