// Sources of the maker: a video, an animated image (GIF, WebP, APNG) or still
// images. Each gives its frames front to back, every frame with the number of
// movie frames that take it (timing.js), and any one frame for the preview.
//
// Videos are demuxed by mediabunny and decoded in order by the browser's
// WebCodecs VideoDecoder, one pass over the file; only a container that the
// demuxer cannot read (or a codec that WebCodecs lacks) falls back to a video
// element, seeked once per movie frame.
import { ALL_FORMATS, BlobSource, EncodedPacketSink, Input, VideoSampleSink } from 'mediabunny';
import { FramePicker, SLACK_US, exactTimes, micros, movieFrames } from './timing.js';
import { baseName } from './ui.js';

// A source gives:
//   name, describe()        for the page;
//   estimate(fps)           the movie frames it makes at fps (a video's
//                           count is known for sure only once it is decoded);
//   preview(i, fps)         { picture, sw, sh } of movie frame i, the picture
//                           to be closed by whoever takes it;
//   run(fps, emit, stop)    calls await emit(picture, sw, sh, copies) for each
//                           source frame that copies > 0 movie frames take,
//                           in order, until stop() is true;
//   close().

const closeIt = (p) => p && p.close && p.close();

// The names users know the codecs by, for messages.
const CODEC_NAMES = {
  avc: 'H.264/AVC',
  hevc: 'H.265/HEVC',
  vp8: 'VP8',
  vp9: 'VP9',
  av1: 'AV1',
};

// The command that turns a video into H.264 in MP4, which every browser decodes.
export const toH264 = (name) =>
  `ffmpeg -i "${name}" -an -c:v libx264 -pix_fmt yuv420p "${baseName(name)}-h264.mp4"`;

const ascii = (bytes, from, n) => String.fromCharCode(...bytes.subarray(from, from + n));

function findText(bytes, text) {
  const first = text.charCodeAt(0);
  outer: for (let k = bytes.indexOf(first); k >= 0; k = bytes.indexOf(first, k + 1)) {
    for (let j = 1; j < text.length; j++) if (bytes[k + j] !== text.charCodeAt(j)) continue outer;
    return true;
  }
  return false;
}

// Codecs the page meets in files but cannot decode, by the marks they leave
// in a file's first and last bytes.
const CODEC_MARKS = [
  ['hvc1', 'H.265/HEVC'],
  ['hev1', 'H.265/HEVC'],
  ['V_MPEGH/ISO/HEVC', 'H.265/HEVC'],
  ['theora', 'Theora'],
  ['V_THEORA', 'Theora'],
  ['mp4v', 'MPEG-4 Visual'],
  ['V_MPEG4/ISO/ASP', 'MPEG-4 Visual'],
  ['apcn', 'ProRes'],
  ['apch', 'ProRes'],
  ['apcs', 'ProRes'],
  ['ap4h', 'ProRes'],
  ['XVID', 'MPEG-4 Visual (Xvid)'],
  ['DIVX', 'MPEG-4 Visual (DivX)'],
];

async function codecByMarks(file) {
  const head = new Uint8Array(await file.slice(0, 1 << 20).arrayBuffer());
  const tail = new Uint8Array(await file.slice(Math.max(0, file.size - (1 << 20))).arrayBuffer());
  for (const [mark, name] of CODEC_MARKS)
    if (findText(head, mark) || findText(tail, mark)) return name;
  return null;
}

// An MP4/MOV file's top-level boxes: where the file ends early, whether it
// has its index (moov).
function mp4Boxes(bytes, fileSize) {
  let at = 0;
  let moov = false;
  while (at + 8 <= bytes.length) {
    const view = new DataView(bytes.buffer, bytes.byteOffset + at);
    let size = view.getUint32(0);
    const type = ascii(bytes, at + 4, 4);
    if (size === 1 && at + 16 <= bytes.length) size = Number(view.getBigUint64(8));
    if (size === 0) size = fileSize - at;
    if (type === 'moov') moov = true;
    if (size < 8) return { moov, cut: false };
    if (at + size > fileSize) return { moov, cut: true, box: type };
    at += size;
  }
  return { moov, cut: false };
}

const cannotDecode = (name, codecName) =>
  new Error(
    `${name} is coded as ${codecName}, which this browser cannot decode. ` +
      `Convert it to H.264, which every browser decodes, and open that: ${toH264(name)}`,
  );

// What a file is by its first bytes, whatever its name: 'video', 'animated'
// (GIF, animated PNG or WebP) or 'image', and the type to decode it as.
export async function kindOf(file) {
  const b = new Uint8Array(await file.slice(0, 1 << 16).arrayBuffer());
  const is = (text, at = 0) => ascii(b, at, text.length) === text;
  if (b.length >= 8 && b[0] === 0x89 && is('PNG\r\n\x1a\n', 1)) {
    // An animated PNG has its acTL chunk before the first image data.
    for (let at = 8; at + 8 <= b.length;) {
      const len = new DataView(b.buffer, at).getUint32(0);
      const type = ascii(b, at + 4, 4);
      if (type === 'acTL') return { kind: 'animated', type: 'image/apng' };
      if (type === 'IDAT') break;
      at += 12 + len;
    }
    return { kind: 'image', type: 'image/png' };
  }
  if (is('GIF87a') || is('GIF89a')) return { kind: 'animated', type: 'image/gif' };
  if (is('RIFF') && is('WEBP', 8)) {
    const animated = is('VP8X', 12) && (b[20] & 0x02) !== 0;
    return { kind: animated ? 'animated' : 'image', type: 'image/webp' };
  }
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return { kind: 'image', type: 'image/jpeg' };
  if (is('BM')) return { kind: 'image', type: 'image/bmp' };
  if (is('ftyp', 4) && ['avif', 'heic', 'mif1'].includes(ascii(b, 8, 4)))
    return { kind: 'image', type: 'image/' + ascii(b, 8, 4) };
  if (b.length === 0) return { kind: 'empty', type: '' };
  const video =
    is('ftyp', 4) ||
    (b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3) ||
    is('OggS') ||
    (is('RIFF') && is('AVI ', 8)) ||
    (b[0] === 0x47 && b[188] === 0x47);
  if (video) return { kind: 'video', type: file.type };
  // Bytes of no kind known here: the browser's own word for an image.
  if (file.type.startsWith('image/') && !file.type.startsWith('image/apng'))
    return { kind: 'image', type: file.type };
  return { kind: 'video', type: file.type };
}

// A Matroska/WebM file cut short ends inside a cluster (and its segment)
// whose size says it goes on: the demuxer then reads nothing of them. Made
// whole again here: the file up to the last complete block of that cluster,
// and both sizes set to end there (written in as many bytes as before).
// Resolves to the file itself when it is whole or no Matroska.
const vint = (b, at, n) => {
  let v = b[at] & (0xff >> n);
  for (let k = 1; k < n; k++) v = v * 256 + b[at + k];
  return v;
};

// An element's header at `at` in b: { id, sizeAt, sizeLen, size, dataAt },
// positions relative to b plus `base`; null where b holds no whole header.
function elementAt(b, at, base = 0) {
  if (at + 2 > b.length || b[at] === 0) return null;
  const idLen = Math.clz32(b[at]) - 23;
  if (idLen > 4 || at + idLen >= b.length || b[at + idLen] === 0) return null;
  const sizeLen = Math.clz32(b[at + idLen]) - 23;
  if (sizeLen > 8 || at + idLen + sizeLen > b.length) return null;
  const size = vint(b, at + idLen, sizeLen);
  const id = Array.from(b.subarray(at, at + idLen), (x) => x.toString(16).padStart(2, '0')).join(
    '',
  );
  const unknown = size === 2 ** (7 * sizeLen) - 1;
  return {
    id,
    sizeAt: base + at + idLen,
    sizeLen,
    size: unknown ? Infinity : size,
    dataAt: base + at + idLen + sizeLen,
  };
}

async function mendMatroska(file) {
  const read = async (pos, n) => new Uint8Array(await file.slice(pos, pos + n).arrayBuffer());
  const element = async (pos) => elementAt(await read(pos, 12), 0, pos);
  const head = await element(0);
  if (!head || head.id !== '1a45dfa3') return file;
  const segment = await element(head.dataAt + head.size);
  if (!segment || segment.id !== '18538067' || segment.dataAt + segment.size <= file.size)
    return file;
  // The segment's children up to the one the file ends in.
  let cluster = null;
  for (let pos = segment.dataAt; pos < file.size;) {
    const e = await element(pos);
    if (!e || e.size === Infinity) return file;
    if (e.dataAt + e.size > file.size) {
      if (e.id === '1f43b675') cluster = e;
      break;
    }
    pos = e.dataAt + e.size;
  }
  if (!cluster || file.size - cluster.dataAt > 256 << 20) return file;
  const data = await read(cluster.dataAt, file.size - cluster.dataAt);
  let end = 0; // the end of the cluster's last whole child
  for (let at = 0; ;) {
    const e = elementAt(data, at);
    if (!e || e.size === Infinity || e.dataAt + e.size > data.length) break;
    at = end = e.dataAt + e.size;
  }
  if (end === 0) return file;
  const sizeBytes = (value, n) => {
    const out = new Uint8Array(n);
    for (let k = n - 1; k >= 0; k--, value = Math.floor(value / 256)) out[k] = value % 256;
    out[0] |= 0x80 >> (n - 1);
    return out;
  };
  const last = cluster.dataAt + end;
  return new Blob(
    [
      file.slice(0, segment.sizeAt),
      sizeBytes(last - segment.dataAt, segment.sizeLen),
      file.slice(segment.dataAt, cluster.sizeAt),
      sizeBytes(end, cluster.sizeLen),
      file.slice(cluster.dataAt, last),
    ],
    { type: file.type },
  );
}

// A file that ends early: how far its frames go, and how long it says it is.
const cutShort = (gotUs, announcedUs) => ({ gotUs, announcedUs });

async function demuxedVideo(file) {
  const decoding = typeof VideoDecoder !== 'undefined';
  const head = new Uint8Array(await file.slice(0, 1 << 20).arrayBuffer());
  const isMp4 = ascii(head, 4, 4) === 'ftyp';
  const boxes = isMp4 ? mp4Boxes(head, file.size) : null;
  if (boxes && !boxes.moov && boxes.cut) {
    throw new Error(
      `${file.name} is cut short: it ends inside its '${boxes.box}' box, before its index (the 'moov' box, which an MP4 ` +
        `file keeps at its end unless it was written with -movflags +faststart), so not one frame can be found. ` +
        `Take the whole file again; a video written with +faststart can be made from even when it is cut short.`,
    );
  }
  const input = new Input({
    formats: ALL_FORMATS,
    source: new BlobSource(await mendMatroska(file)),
  });
  let track = null;
  try {
    track = await input.getPrimaryVideoTrack();
  } catch (e) {
    input.dispose();
    if (!decoding) return null;
    throw new Error(
      `${file.name} is no video that the page can read, or it is damaged. ` +
        `If a video player plays it, convert it to H.264 in MP4 and open that: ${toH264(file.name)}`,
      { cause: e },
    );
  }
  if (!track) {
    input.dispose();
    if (!decoding) return null;
    const marked = await codecByMarks(file);
    if (marked) throw cannotDecode(file.name, marked);
    throw new Error(
      `${file.name} has no video in it (sound only?): there are no frames to make a movie of.`,
    );
  }
  const codec = await track.getCodec();
  const codecName = CODEC_NAMES[codec] || codec || (await codecByMarks(file)) || 'an unknown codec';
  if (!decoding) {
    input.dispose();
    return null;
  }
  if (!codec || !(await track.canDecode())) {
    input.dispose();
    throw cannotDecode(file.name, codecName);
  }
  const first = await track.getFirstTimestamp();
  // An edit list may keep frames before the start of the presentation, for
  // the decoder: those have negative times, and the movie starts at 0.
  const start = micros(Math.max(0, first));
  const end = await track.computeDuration();
  const sw = await track.getDisplayWidth();
  const sh = await track.getDisplayHeight();
  const turn = { rotation: await track.getRotation(), flip: await track.getFlip() };
  const lasting = micros(end) - start;
  // What the container says the video lasts (a file cut short may read less).
  const announced = Math.max(lasting, micros((await track.getDurationFromMetadata()) || 0) - start);
  const turned =
    turn.rotation || turn.flip
      ? `, turned ${turn.rotation}°${turn.flip ? ' and mirrored' : ''}`
      : '';
  let previewSink = null;
  return {
    name: file.name,
    how: 'decoded in order (WebCodecs)',
    describe: () =>
      `${file.name}: video (${codecName}), ${sw} × ${sh}${turned}, ${(lasting / 1e6).toFixed(2)} s`,
    estimate: (fps) => Math.max(1, movieFrames(lasting, fps)),
    async preview(i, fps) {
      if (!previewSink) previewSink = new VideoSampleSink(track);
      const at = (start + SLACK_US) / 1e6 + i / fps;
      const sample = (await previewSink.getSample(at)) || (await previewSink.getSample(first));
      if (!sample) throw new Error(`${file.name}: no picture at ${at.toFixed(3)} s`);
      const picture = sample.toVideoFrame();
      sample.close();
      return { picture, sw: picture.displayWidth, sh: picture.displayHeight, turn };
    },
    // Resolves to null, or to cutShort(...) for a file that ends early.
    async run(fps, emit, stop) {
      // The timestamps of every frame first, from the container alone.
      const stamps = [];
      for await (const packet of new EncodedPacketSink(track).packets(undefined, undefined, {
        metadataOnly: true,
      })) {
        stamps.push(micros(packet.timestamp));
      }
      const exact = exactTimes(stamps.sort((a, b) => a - b));
      const picker = new FramePicker(fps);
      picker.begin(Math.max(0, exact(stamps[0])));
      const sink = new VideoSampleSink(track);
      let held = null; // the frame on screen, until the next one starts
      let interval = 0;
      let reached = picker.start; // the end of the frames given so far
      const give = async (sample, copies) => {
        if (copies === 0) {
          sample.close();
          return;
        }
        const picture = sample.toVideoFrame();
        sample.close();
        await emit(picture, picture.displayWidth, picture.displayHeight, copies, turn);
      };
      let broken = false;
      try {
        for await (const sample of sink.samples()) {
          if (stop()) {
            sample.close();
            break;
          }
          const ts = exact(micros(sample.timestamp));
          if (held !== null) {
            const heldAt = exact(micros(held.timestamp));
            interval = ts - heldAt;
            const h = held;
            held = null;
            await give(h, picker.takeUntil(ts));
          }
          reached = ts;
          held = sample;
        }
      } catch (e) {
        // The file ends early, or is damaged from some frame on: what came
        // before makes the movie.
        if (held === null && picker.next === 0) throw e;
        broken = true;
      }
      if (held !== null) {
        if (stop()) {
          held.close();
          return null;
        }
        const heldAt = exact(micros(held.timestamp));
        const lastsUs = micros(held.duration) > 0 ? micros(held.duration) : interval;
        reached = exact(heldAt + lastsUs);
        await give(held, picker.takeUntil(reached));
      }
      if (stop()) return null;
      const got = reached - picker.start;
      // Short by more than a frame (containers round, sound may run longer).
      if (broken || got < announced - Math.max(2 * interval, 100000))
        return cutShort(got, announced);
      return null;
    },
    close() {
      input.dispose();
    },
  };
}

function waitFor(target, ok, bad, timeoutMs) {
  return new Promise((resolve, reject) => {
    const done = (f, v) => {
      clearTimeout(t);
      target.removeEventListener(ok, onOk);
      if (bad) target.removeEventListener(bad, onBad);
      f(v);
    };
    const onOk = () => done(resolve);
    const onBad = () => done(reject, new Error('the browser cannot play this video'));
    const t = setTimeout(
      () => done(reject, new Error('the video did not answer in time')),
      timeoutMs,
    );
    target.addEventListener(ok, onOk);
    if (bad) target.addEventListener(bad, onBad);
  });
}

// The frame times of a video that the demuxer reads although the browser
// has no WebCodecs: { stamps, start, turn } in microseconds, or null.
async function containerTimes(file) {
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(file) });
  try {
    const track = await input.getPrimaryVideoTrack();
    if (!track) return null;
    const stamps = [];
    for await (const packet of new EncodedPacketSink(track).packets(undefined, undefined, {
      metadataOnly: true,
    })) {
      stamps.push(micros(packet.timestamp));
    }
    if (stamps.length === 0) return null;
    stamps.sort((a, b) => a - b);
    return { stamps, end: micros(await track.computeDuration()) };
  } catch {
    return null;
  } finally {
    input.dispose();
  }
}

// The fallback, for a browser without WebCodecs: a video element, seeked to
// each source frame that the movie takes. When the demuxer reads the file,
// the frames are those of the rule, from the container's times (the element
// is seeked to the middle of each); otherwise to each movie frame's moment,
// as exact as the browser's seeking.
async function elementVideo(file) {
  const times = await containerTimes(file);
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.src = URL.createObjectURL(file);
  try {
    await waitFor(video, 'loadeddata', 'error', 20000);
  } catch (e) {
    URL.revokeObjectURL(video.src);
    throw new Error(
      `${file.name} is no video that this browser can play, or it is damaged. ` +
        `If a video player plays it, convert it to H.264 in MP4 and open that: ${toH264(file.name)}`,
      { cause: e },
    );
  }
  if (!Number.isFinite(video.duration) || video.duration <= 0 || video.videoWidth === 0) {
    URL.revokeObjectURL(video.src);
    throw new Error(
      `${file.name}: the browser cannot tell how long this video is, or it has no picture. ` +
        `Convert it to H.264 in MP4 and open that: ${toH264(file.name)}`,
    );
  }
  const seekTo = async (t) => {
    t = Math.min(Math.max(0, t), Math.max(0, video.duration - 1e-3));
    if (Math.abs(video.currentTime - t) > 1e-6 || video.readyState < 2) {
      // 'seeked' may come before the new frame is on the element: wait for
      // the frame too (briefly, since a seek within the same frame shows none).
      const shown =
        video.requestVideoFrameCallback &&
        new Promise((resolve) => {
          const id = video.requestVideoFrameCallback(() => resolve());
          setTimeout(() => {
            video.cancelVideoFrameCallback(id);
            resolve();
          }, 300);
        });
      const seeked = waitFor(video, 'seeked', 'error', 20000);
      video.currentTime = t;
      await seeked;
      await shown;
    }
    return { picture: video, sw: video.videoWidth, sh: video.videoHeight };
  };
  let lasting = micros(video.duration);
  let plan = null; // for each source frame: where to seek, and how many movie frames take it
  let straddles = false;
  if (times) {
    const exact = exactTimes(times.stamps);
    const starts = times.stamps.map(exact);
    const begin = Math.max(0, starts[0]);
    const end = Math.max(times.end, starts.at(-1) + 1);
    lasting = end - begin;
    // The element's time starts at the first frame that starts at 0 or
    // after (an edit list's frame that starts before shows as the next).
    const zero = starts.find((us) => us >= 0);
    straddles = starts[0] < 0 && zero > 0;
    plan = (fps) => {
      const picker = new FramePicker(fps);
      picker.begin(begin);
      return starts.map((at, k) => {
        const next = k + 1 < starts.length ? starts[k + 1] : end;
        const middle = (Math.max(at, 0) + next) / 2 - (straddles ? zero : 0);
        return { at: Math.max(0, middle) / 1e6, copies: picker.takeUntil(next) };
      });
    };
  }
  let note = plan
    ? 'frames by their times, seeked one by one: this browser has no WebCodecs'
    : 'seeked to each movie frame: this browser has no WebCodecs, and the frames taken may differ from those of the rule by one';
  if (straddles)
    note +=
      '; the first frame, which starts before the video does, cannot be shown by the browser: the next one stands in for it';
  return {
    name: file.name,
    how: plan
      ? 'seeked in a video element, by the frame times'
      : 'seeked in a video element, frame by frame',
    describe: () =>
      `${file.name}: video, ${video.videoWidth} × ${video.videoHeight}, ${(lasting / 1e6).toFixed(2)} s (${note})`,
    estimate: (fps) => Math.max(1, movieFrames(lasting, fps)),
    async preview(i, fps) {
      if (!plan) return seekTo(i / fps + SLACK_US / 1e6);
      let n = 0;
      for (const step of plan(fps)) {
        n += step.copies;
        if (n > i) return seekTo(step.at);
      }
      return seekTo(video.duration);
    },
    async run(fps, emit, stop) {
      if (plan) {
        for (const step of plan(fps)) {
          if (stop()) break;
          if (step.copies === 0) continue;
          const { picture, sw, sh } = await seekTo(step.at);
          await emit(picture, sw, sh, step.copies);
        }
        return null;
      }
      const n = Math.max(1, movieFrames(lasting, fps));
      for (let i = 0; i < n && !stop(); i++) {
        const { picture, sw, sh } = await seekTo(i / fps + SLACK_US / 1e6);
        await emit(picture, sw, sh, 1);
      }
      return null;
    },
    close() {
      URL.revokeObjectURL(video.src);
    },
  };
}

async function videoSource(file) {
  return (await demuxedVideo(file)) || elementVideo(file);
}

async function animatedSource(file, type) {
  if (typeof ImageDecoder === 'undefined') {
    throw new Error(
      `${file.name}: this browser cannot decode the frames of an animated image (no ImageDecoder).`,
    );
  }
  const decoder = new ImageDecoder({
    data: await file.arrayBuffer(),
    type,
  });
  await decoder.tracks.ready;
  const n = decoder.tracks.selectedTrack.frameCount;
  const starts = []; // each frame's start, microseconds
  let t = 0;
  for (let k = 0; k < n; k++) {
    const { image } = await decoder.decode({ frameIndex: k });
    const d = image.duration || 0;
    image.close();
    starts.push(t);
    t += d > 10000 ? d : 100000; // browsers show a delay of 0 or 1 hundredth as 10
  }
  const lasting = t;
  const first = (await decoder.decode({ frameIndex: 0 })).image;
  const sw = first.displayWidth;
  const sh = first.displayHeight;
  first.close();
  const picture = async (k) => {
    const { image } = await decoder.decode({ frameIndex: k });
    return { picture: image, sw: image.displayWidth, sh: image.displayHeight };
  };
  return {
    name: file.name,
    how: 'frames by their delays',
    describe: () =>
      `${file.name}: animated image, ${sw} × ${sh}, ${n} frames, ${(lasting / 1e6).toFixed(2)} s`,
    estimate: (fps) => Math.max(1, movieFrames(lasting, fps)),
    async preview(i, fps) {
      const at = (i * 1e6) / fps + SLACK_US;
      let k = 0;
      while (k + 1 < n && starts[k + 1] <= at) k++;
      return picture(k);
    },
    async run(fps, emit, stop) {
      const picker = new FramePicker(fps);
      picker.begin(0);
      for (let k = 0; k < n && !stop(); k++) {
        const copies = picker.takeUntil(k + 1 < n ? starts[k + 1] : lasting);
        if (copies === 0) continue;
        const p = await picture(k);
        await emit(p.picture, p.sw, p.sh, copies);
      }
    },
    close() {
      decoder.close();
    },
  };
}

async function imagesSource(files) {
  files = files.slice().sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
  const bitmaps = [];
  for (const f of files) {
    try {
      bitmaps.push(await createImageBitmap(f));
    } catch {
      bitmaps.forEach(closeIt);
      throw new Error(`${f.name}: the browser cannot read this image.`);
    }
  }
  const copy = async (k) => {
    const b = bitmaps[k];
    return { picture: await createImageBitmap(b), sw: b.width, sh: b.height };
  };
  return {
    name: files[0].name,
    how: 'one frame each',
    describe: () =>
      `${files.length} image${files.length > 1 ? 's' : ''} (${files.map((f) => f.name).join(', ')}): one frame each`,
    estimate: () => bitmaps.length,
    preview: (i) => copy(Math.min(i, bitmaps.length - 1)),
    async run(fps, emit, stop) {
      for (let k = 0; k < bitmaps.length && !stop(); k++) {
        const p = await copy(k);
        await emit(p.picture, p.sw, p.sh, 1);
      }
    },
    close() {
      bitmaps.forEach(closeIt);
    },
  };
}

// Opens the files as one source, each taken for what its bytes are, whatever
// its name; throws with the message for the user.
export async function openSource(files) {
  const kinds = await Promise.all(files.map(kindOf));
  const empty = files.find((_, k) => kinds[k].kind === 'empty');
  if (empty)
    throw new Error(`${empty.name} is empty (0 bytes): there is nothing in it to make a movie of.`);
  if (files.length === 1) {
    const { kind, type } = kinds[0];
    if (kind === 'animated') return animatedSource(files[0], type);
    if (kind === 'image') return imagesSource(files);
    return videoSource(files[0]);
  }
  const other = files.find((_, k) => kinds[k].kind !== 'image');
  if (!other) return imagesSource(files);
  throw new Error(
    `${other.name} is ${kinds[files.indexOf(other)].kind === 'video' ? 'a video' : 'an animated image'}: ` +
      'open one video or animated image on its own, or any number of still images.',
  );
}
