#!/usr/bin/env node
// The page's movie maker of two builds held to each other, byte for byte.
//
//   node scripts/compare_page.js OLD_BUILD NEW_BUILD
//
// Loads <build>/web/reviruv-wasm.js of each build (the module the page runs)
// and makes movies of the same seeded RGBA frames with both: every kind, the
// thresholds, the dithers, budgets that fit and budgets that do not, frames
// of odd sizes and a frame of another size inside a movie. Compares each
// call's result, the maker's message, every frame's BMP file and the movie,
// prints a line per difference and a last line with the counts. Exit status
// 0 when nothing differs.
"use strict";
const path = require("path");

if (process.argv.length !== 4) {
  process.stderr.write(
    "usage: node scripts/compare_page.js OLD_BUILD NEW_BUILD\n",
  );
  process.exit(2);
}

// Seeded frames: a gradient with a moving square, and some noise.
function frames(width, height, count, seed) {
  let state = seed >>> 0;
  const random = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state >>> 24;
  };
  const out = [];
  for (let f = 0; f < count; f++) {
    const rgba = new Uint8Array(width * height * 4);
    const sx = (f * 3) % Math.max(1, width);
    const sy = (f * 2) % Math.max(1, height);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = 4 * (y * width + x);
        const inside =
          x >= sx && x < sx + width / 4 && y >= sy && y < sy + height / 4;
        const v = inside
          ? 255 - ((x * 7) & 255)
          : ((x + y + f) * 255) / (width + height);
        rgba[i] = Math.min(255, v + (random() & 15));
        rgba[i + 1] = Math.min(255, v);
        rgba[i + 2] = Math.max(0, v - (random() & 15));
        rgba[i + 3] = 255;
      }
    }
    out.push({ rgba, width, height });
  }
  return out;
}

function string(w, text) {
  const bytes = Buffer.from(text + "\0", "utf8");
  const p = w._malloc(bytes.length);
  w.HEAPU8.set(bytes, p);
  return p;
}

// One run of the maker: what every call returned and said, and the bytes.
function make(w, c) {
  const log = [];
  const h = w._maker_new(c.kind, c.threshold, c.fps, c.dither);
  if (!h) return { log: ["no maker"] };
  if (c.budget !== undefined) {
    const p = string(w, c.budget);
    log.push(
      `budget ${w._maker_budget(h, p)} ${w.UTF8ToString(w._maker_message(h))}`,
    );
    w._free(p);
  }
  const bmps = [];
  for (const f of c.frames) {
    const p = w._malloc(f.rgba.length);
    w.HEAPU8.set(f.rgba, p);
    const r = w._maker_add(h, p, f.width, f.height);
    w._free(p);
    log.push(`add ${r} ${w.UTF8ToString(w._maker_message(h))}`);
    if (r !== 0) break;
    const b = w._maker_bmp(h);
    bmps.push(Buffer.from(w.HEAPU8.slice(b, b + w._maker_bmp_size(h))));
  }
  const r = w._maker_finish(h);
  log.push(`finish ${r} ${w.UTF8ToString(w._maker_message(h))}`);
  const m = w._maker_movie(h);
  const movie = m
    ? Buffer.from(w.HEAPU8.slice(m, m + w._maker_movie_size(h)))
    : Buffer.alloc(0);
  w._maker_free(h);
  return { log, bmps, movie };
}

function cases() {
  const list = [];
  const clips = [
    ["128x64", frames(128, 64, 30, 1)],
    ["64x48", frames(64, 48, 20, 2)],
    ["61x37", frames(61, 37, 12, 3)],
    ["1x1", frames(1, 1, 3, 4)],
    ["size change", [...frames(32, 16, 3, 5), ...frames(16, 32, 2, 6)]],
  ];
  for (const [name, f] of clips) {
    for (const kind of [1, 2, 3]) {
      for (const dither of [0, 1, 2]) {
        for (const threshold of [0, 128, 160, 255]) {
          list.push({ name, kind, dither, threshold, fps: 25, frames: f });
        }
      }
      for (const budget of ["2000", "900", "1K", "50", "ten"]) {
        list.push({
          name,
          kind,
          dither: 2,
          threshold: 160,
          fps: 10,
          frames: f,
          budget,
        });
      }
    }
  }
  return list;
}

async function load(build) {
  const factory = require(path.resolve(build, "web", "reviruv-wasm.js"));
  return factory();
}

(async () => {
  const [a, b] = [await load(process.argv[2]), await load(process.argv[3])];
  let runs = 0;
  let differences = 0;
  for (const c of cases()) {
    runs++;
    const label = `${c.name} kind ${c.kind} dither ${c.dither} threshold ${c.threshold}${
      c.budget !== undefined ? ` budget ${c.budget}` : ""
    }`;
    const x = make(a, c);
    const y = make(b, c);
    const differ = (what) => {
      differences++;
      console.log(`differs (${what}): ${label}`);
    };
    if (x.log.join("\n") !== y.log.join("\n")) differ("results and messages");
    if (
      x.bmps.length !== y.bmps.length ||
      x.bmps.some((m, i) => !m.equals(y.bmps[i]))
    )
      differ("frames");
    if (!x.movie.equals(y.movie)) differ("movie");
  }
  console.log(
    `compare_page: ${runs} runs, ${differences} differences (results, messages, frames, movie)`,
  );
  process.exit(differences === 0 ? 0 : 1);
})();
