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

async function demuxedVideo(file) {
  if (typeof VideoDecoder === 'undefined') return null;
  const input = new Input({ formats: ALL_FORMATS, source: new BlobSource(file) });
  let track = null;
  try {
    track = await input.getPrimaryVideoTrack();
    if (!track || !(await track.canDecode())) track = null;
  } catch {
    track = null;
  }
  if (!track) {
    input.dispose();
    return null;
  }
  const first = await track.getFirstTimestamp();
  const end = await track.computeDuration();
  const sw = await track.getDisplayWidth();
  const sh = await track.getDisplayHeight();
  const codecName = await track.getCodec();
  const lasting = micros(end) - micros(first);
  let previewSink = null;
  return {
    name: file.name,
    how: 'decoded in order (WebCodecs)',
    describe: () =>
      `${file.name}: video (${codecName}), ${sw} × ${sh}, ${(lasting / 1e6).toFixed(2)} s`,
    estimate: (fps) => Math.max(1, movieFrames(lasting, fps)),
    async preview(i, fps) {
      if (!previewSink) previewSink = new VideoSampleSink(track);
      const at = first + i / fps + SLACK_US / 1e6;
      const sample = (await previewSink.getSample(at)) || (await previewSink.getSample(first));
      if (!sample) throw new Error(`${file.name}: no picture at ${at.toFixed(3)} s`);
      const picture = sample.toVideoFrame();
      sample.close();
      return { picture, sw: picture.displayWidth, sh: picture.displayHeight };
    },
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
      const sink = new VideoSampleSink(track);
      let held = null; // the frame on screen, until the next one starts
      let interval = 0;
      const give = async (sample, copies) => {
        if (copies === 0) {
          sample.close();
          return;
        }
        const picture = sample.toVideoFrame();
        sample.close();
        await emit(picture, picture.displayWidth, picture.displayHeight, copies);
      };
      for await (const sample of sink.samples()) {
        if (stop()) {
          sample.close();
          break;
        }
        const ts = exact(micros(sample.timestamp));
        if (held === null) {
          picker.begin(ts);
        } else {
          const start = exact(micros(held.timestamp));
          interval = ts - start;
          await give(held, picker.takeUntil(ts));
        }
        held = sample;
      }
      if (held !== null) {
        if (stop()) {
          held.close();
          return;
        }
        const start = exact(micros(held.timestamp));
        const lastsUs = micros(held.duration) > 0 ? micros(held.duration) : interval;
        await give(held, picker.takeUntil(exact(start + lastsUs)));
      }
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

// The fallback: a video element, seeked to each movie frame's moment.
async function elementVideo(file) {
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.src = URL.createObjectURL(file);
  try {
    await waitFor(video, 'loadeddata', 'error', 20000);
  } catch (e) {
    URL.revokeObjectURL(video.src);
    const why = video.error && video.error.message ? ` (${video.error.message})` : '';
    throw new Error(`${file.name}: ${e.message}${why}.`, { cause: e });
  }
  if (!Number.isFinite(video.duration) || video.duration <= 0 || video.videoWidth === 0) {
    URL.revokeObjectURL(video.src);
    throw new Error(
      `${file.name}: the browser cannot tell how long this video is, or it has no picture.`,
    );
  }
  const lasting = micros(video.duration);
  const at = async (i, fps) => {
    const t = Math.min(i / fps + SLACK_US / 1e6, Math.max(0, video.duration - 1e-3));
    if (Math.abs(video.currentTime - t) > 1e-6 || video.readyState < 2) {
      const seeked = waitFor(video, 'seeked', 'error', 20000);
      video.currentTime = t;
      await seeked;
    }
    return { picture: video, sw: video.videoWidth, sh: video.videoHeight };
  };
  return {
    name: file.name,
    how: 'seeked in a video element, frame by frame',
    describe: () =>
      `${file.name}: video, ${video.videoWidth} × ${video.videoHeight}, ${video.duration.toFixed(2)} s (seeked frame by frame: the browser cannot decode it in order)`,
    estimate: (fps) => Math.max(1, movieFrames(lasting, fps)),
    preview: at,
    async run(fps, emit, stop) {
      const n = Math.max(1, movieFrames(lasting, fps));
      for (let i = 0; i < n && !stop(); i++) {
        const { picture, sw, sh } = await at(i, fps);
        await emit(picture, sw, sh, 1);
      }
    },
    close() {
      URL.revokeObjectURL(video.src);
    },
  };
}

async function videoSource(file) {
  return (await demuxedVideo(file)) || elementVideo(file);
}

async function animatedSource(file) {
  if (typeof ImageDecoder === 'undefined') {
    throw new Error(
      `${file.name}: this browser cannot decode the frames of an animated image (no ImageDecoder).`,
    );
  }
  const decoder = new ImageDecoder({
    data: await file.arrayBuffer(),
    type: file.type || 'image/gif',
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

const ANIMATED = ['image/gif', 'image/webp', 'image/apng'];

// Opens the files as one source; throws with the message for the user.
export async function openSource(files) {
  const f = files[0];
  if (files.length === 1 && f.type.startsWith('video/')) return videoSource(f);
  if (files.length === 1 && ANIMATED.includes(f.type)) return animatedSource(f);
  if (files.every((x) => x.type.startsWith('image/'))) return imagesSource(files);
  if (files.length === 1) return videoSource(f); // no type: let the browser try
  throw new Error('Open one video or animated image, or any number of still images.');
}
