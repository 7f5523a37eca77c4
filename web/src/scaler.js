// Scaling a picture to the movie's frame size: into a canvas of w x h on
// black, placed by the fit (whole picture, fill and crop, stretch), then read
// back as RGBA. Done in a worker with an OffscreenCanvas where the browser
// has both, so that decoding and coding go on meanwhile; on the page's own
// canvas otherwise.

// Draws the picture (sw x sh as decoded) into the context of a w x h canvas,
// turned as the video asks (turn: rotation clockwise in degrees, then a
// mirror image): the fit places the picture as it is seen.
function drawScaled(ctx, picture, sw, sh, w, h, fit, turn) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, w, h);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  const rotation = (turn && turn.rotation) || 0;
  const flip = !!(turn && turn.flip);
  const sideways = rotation % 180 !== 0;
  const seenW = sideways ? sh : sw;
  const seenH = sideways ? sw : sh;
  let dw = w;
  let dh = h;
  if (fit !== 'stretch') {
    const scale =
      fit === 'contain' ? Math.min(w / seenW, h / seenH) : Math.max(w / seenW, h / seenH);
    dw = seenW * scale;
    dh = seenH * scale;
  }
  // Applied to the picture last to first: turned, then mirrored, then
  // moved to the middle of the canvas.
  ctx.translate(w / 2, h / 2);
  if (flip) ctx.scale(-1, 1);
  ctx.rotate((rotation * Math.PI) / 180);
  const pw = sideways ? dh : dw;
  const ph = sideways ? dw : dh;
  ctx.drawImage(picture, -pw / 2, -ph / 2, pw, ph);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  return ctx.getImageData(0, 0, w, h).data;
}

// The worker's whole program; drawScaled comes in as its argument, since the
// worker is made from this text.
function workerMain(draw) {
  let canvas = null;
  let ctx = null;
  self.onmessage = (e) => {
    const { id, picture, sw, sh, w, h, fit, turn } = e.data;
    try {
      if (!canvas || canvas.width !== w || canvas.height !== h) {
        canvas = new OffscreenCanvas(w, h);
        ctx = canvas.getContext('2d', { willReadFrequently: true });
      }
      const rgba = draw(ctx, picture, sw, sh, w, h, fit, turn);
      self.postMessage({ id, rgba }, [rgba.buffer]);
    } catch (err) {
      self.postMessage({ id, error: String(err && err.message ? err.message : err) });
    } finally {
      if (picture.close) picture.close();
    }
  };
}

function startWorker() {
  if (typeof Worker === 'undefined' || typeof OffscreenCanvas === 'undefined') return null;
  try {
    const text = `(${workerMain.toString()})(${drawScaled.toString()});`;
    const url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
    const worker = new Worker(url);
    URL.revokeObjectURL(url);
    return worker;
  } catch {
    return null;
  }
}

// Workers scale frames in turn: a large frame takes a few milliseconds.
const WORKERS = Math.max(1, Math.min(4, Math.floor((navigator.hardwareConcurrency || 2) / 2)));

export class Scaler {
  constructor(canvas) {
    this.canvas = canvas; // the page's own, for the fallback
    this.workers = [];
    this.pending = new Map();
    this.nextId = 1;
    this.ms = 0; // time spent scaling on the page's thread
    for (let k = 0; k < WORKERS; k++) {
      const worker = startWorker();
      if (!worker) break;
      worker.onmessage = (e) => {
        const p = this.pending.get(e.data.id);
        this.pending.delete(e.data.id);
        if (e.data.error) p.reject(new Error(`scaling failed: ${e.data.error}`));
        else p.resolve(new Uint8ClampedArray(e.data.rgba.buffer));
      };
      worker.onerror = () => {
        this.workers = [];
        for (const p of this.pending.values()) p.reject(new Error('a scaling worker stopped'));
        this.pending.clear();
      };
      this.workers.push(worker);
    }
  }

  get offThread() {
    return this.workers.length > 0;
  }

  // Scales a picture that the scaler may close: a VideoFrame or an
  // ImageBitmap goes to the worker (transferred); anything else is drawn
  // here. Resolves to the RGBA pixels.
  scale(picture, sw, sh, w, h, fit, turn) {
    const transferable =
      (typeof VideoFrame !== 'undefined' && picture instanceof VideoFrame) ||
      (typeof ImageBitmap !== 'undefined' && picture instanceof ImageBitmap);
    if (this.workers.length && transferable) {
      const id = this.nextId++;
      const worker = this.workers[id % this.workers.length];
      return new Promise((resolve, reject) => {
        this.pending.set(id, { resolve, reject });
        worker.postMessage({ id, picture, sw, sh, w, h, fit, turn }, [picture]);
      });
    }
    try {
      return Promise.resolve(this.scaleHere(picture, sw, sh, w, h, fit, turn));
    } finally {
      if (transferable) picture.close();
    }
  }

  // Scales on the page's canvas, which then holds the picture.
  scaleHere(picture, sw, sh, w, h, fit, turn) {
    const t0 = performance.now();
    const c = this.canvas;
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    const rgba = drawScaled(ctx, picture, sw, sh, w, h, fit, turn);
    this.ms += performance.now() - t0;
    return rgba;
  }
}
