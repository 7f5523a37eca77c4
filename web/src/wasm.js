// The WebAssembly module and the facts the page reads from it: the
// semi-graphic grid, the header size, the result codes and limits. Nothing
// of the formats is written down in the page's scripts.

export const codec = { wasm: null, facts: null };

// The order of page_facts' values in bindings.cpp.
const FACT_NAMES = [
  'semiDotsWide',
  'semiDotsHigh',
  'cellDotsWide',
  'cellDotsHigh',
  'headerBytes',
  'imagetypeSemi',
  'noError',
  'mallocError',
  'maxFrameBytes',
  'maxMakerSide',
  'convertPbm',
  'convertPbmRaw',
  'convertSemi',
];

export async function loadCodec() {
  if (typeof ReviruvWasm !== 'function') throw new Error('reviruv-wasm.js is missing');
  const wasm = await ReviruvWasm();
  const ptr = wasm._malloc(64 * 8);
  const n = wasm._page_facts(ptr);
  const values = Array.from(wasm.HEAPF64.subarray(ptr / 8, ptr / 8 + n));
  wasm._free(ptr);
  if (n !== FACT_NAMES.length)
    throw new Error(`the codec gives ${n} facts, the page knows ${FACT_NAMES.length}`);
  const facts = {};
  FACT_NAMES.forEach((name, k) => (facts[name] = values[k]));
  facts.semiCellsWide = facts.semiDotsWide / facts.cellDotsWide;
  facts.semiCellsHigh = facts.semiDotsHigh / facts.cellDotsHigh;
  codec.wasm = wasm;
  codec.facts = facts;
  return codec;
}

// Copies bytes into the WebAssembly memory; the caller frees them (or hands them on).
export function toWasm(bytes) {
  const wasm = codec.wasm;
  const ptr = wasm._malloc(Math.max(bytes.length, 1));
  if (!ptr) return 0;
  wasm.HEAPU8.set(bytes, ptr);
  return ptr;
}

export function resultText(code) {
  return codec.wasm.UTF8ToString(codec.wasm._reviruv_result_text(code));
}

// The frame size a movie's header gives, -1 for bytes that are no movie.
export function movieFrameBytes(bytes) {
  const head = bytes.subarray(0, codec.facts.headerBytes);
  const ptr = toWasm(head);
  try {
    return codec.wasm._movie_frame_bytes(ptr, head.length);
  } finally {
    codec.wasm._free(ptr);
  }
}

// The coded size of each frame of a movie that decodes, in file order.
export function codedSizes(bytes, frames) {
  const wasm = codec.wasm;
  const ptr = toWasm(bytes);
  const out = wasm._malloc(Math.max(frames, 1) * 4);
  try {
    if (!ptr || !out) return [];
    const n = wasm._movie_coded_sizes(ptr, bytes.length, out, frames);
    return n > 0 ? Array.from(wasm.HEAPU32.subarray(out / 4, out / 4 + n)) : [];
  } finally {
    if (ptr) wasm._free(ptr);
    if (out) wasm._free(out);
  }
}
