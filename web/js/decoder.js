// Decoding worker: owns the picture (an OffscreenCanvas handed over by the
// page), decodes frames in arrival order and composites their tiles.
// Messages in:  {type:'canvas', canvas}, {type:'frame', data: ArrayBuffer},
//               {type:'reset'} (monitor switch: the stale check starts afresh),
//               {type:'pixels', id} (a copy of the picture, for tests),
//               {type:'pixel', id, x, y} (one pixel),
//               {type:'watch', x, y} (report that pixel with every frame, for latency probes).
// Messages out: {type:'frame', seq, ack, keyframe, kind, bytes, fullW, fullH, decodeMs, watched}
//               (ack: acknowledge seq; keyframe: ask for a keyframe;
//               kind 0: nothing was applied),
//               {type:'pixels', id, width, height, data, codecs},
//               {type:'pixel', id, rgba} (null outside the picture).
import {
  CODEC_JPEG, FRAME_V3, decodeFrameV2, decodeFrameV3, frameKind, isStale,
} from './protocol.js';
import { decodeLosslessTile } from './lossless.js';

let canvas = null;
let ctx = null;
let lastAppliedSeq = 0;
// Which codec last painted each pixel (0 none, 1 JPEG, 2 lossless), for tests.
let codecMap = new Uint8Array(0);
// Frames decode as soon as they arrive and are applied strictly in order.
const pending = [];
let pumping = false;
let watch = null; // {x, y}: a pixel reported with every frame

const haveImageDecoder = typeof ImageDecoder === 'function';

async function decodeJPEG(payload) {
  if (payload.length === 0) throw new Error('empty JPEG payload');
  if (haveImageDecoder) {
    const dec = new ImageDecoder({ data: payload, type: 'image/jpeg', colorSpaceConversion: 'none' });
    try {
      const { image } = await dec.decode();
      return image; // a VideoFrame: drawable, closed after use
    } finally {
      dec.close();
    }
  }
  return createImageBitmap(new Blob([payload], { type: 'image/jpeg' }), {
    colorSpaceConversion: 'none',
    premultiplyAlpha: 'none',
  });
}

function imageSize(img) {
  return img.displayWidth !== undefined ? [img.displayWidth, img.displayHeight] : [img.width, img.height];
}

// Large lossless tiles decode on helper workers, so that a keyframe's tiles
// inflate in parallel; small ones decode here, where the round trip costs more
// than it saves (a 128 x 128 tile decodes in about 0.1 ms).
const HELPER_MIN_PIXELS = 128 * 128;
const HELPERS = Math.max(1, Math.min(4, (self.navigator?.hardwareConcurrency || 2) - 2));
const helpers = [];
const helperJobs = new Map();
let helperSeq = 0;

function helper() {
  if (helpers.length < HELPERS) {
    const w = new Worker(new URL('./lossless-worker.js', import.meta.url), { type: 'module' });
    const entry = { worker: w, busy: 0 };
    w.onmessage = (ev) => {
      const job = helperJobs.get(ev.data.id);
      helperJobs.delete(ev.data.id);
      entry.busy--;
      if (!job) return;
      if (ev.data.error) job.reject(new Error(ev.data.error));
      else job.resolve(ev.data.pixels);
    };
    w.onerror = () => {
      for (const [id, job] of helperJobs) {
        if (job.entry === entry) {
          helperJobs.delete(id);
          job.reject(new Error('lossless helper failed'));
        }
      }
    };
    helpers.push(entry);
    return entry;
  }
  return helpers.reduce((a, b) => (b.busy < a.busy ? b : a));
}

async function decodeLossless(tile) {
  const { w, h } = tile;
  let pixels;
  if (w * h >= HELPER_MIN_PIXELS) {
    const entry = helper();
    const id = ++helperSeq;
    const payload = tile.payload.slice().buffer;
    entry.busy++;
    pixels = await new Promise((resolve, reject) => {
      helperJobs.set(id, { resolve, reject, entry });
      entry.worker.postMessage({ id, payload, w, h }, [payload]);
    });
  } else {
    pixels = await decodeLosslessTile(tile.payload, w, h);
  }
  return new ImageData(new Uint8ClampedArray(pixels), w, h);
}

function ensureSize(w, h) {
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w; // clears it to black and resets the context's state
    canvas.height = h;
    ctx.imageSmoothingEnabled = false;
    codecMap = new Uint8Array(w * h);
  }
}

function markCodec(x, y, w, h, codec) {
  const W = canvas.width;
  const x1 = Math.min(x + w, W);
  const y1 = Math.min(y + h, canvas.height);
  for (let r = y; r < y1; r++) codecMap.fill(codec, r * W + x, r * W + x1);
}

// Paints a decoded JPEG at (x, y), cut to the region and the picture.
function drawImage(img, x, y, rw, rh) {
  const [iw, ih] = imageSize(img);
  const w = Math.min(iw, rw, canvas.width - x);
  const h = Math.min(ih, rh, canvas.height - y);
  if (w > 0 && h > 0) ctx.drawImage(img, 0, 0, w, h, x, y, w, h);
}

function closeImage(img) {
  if (img && typeof img.close === 'function') img.close();
}

// Starts decoding every tile of a frame at once; resolves to what compositing needs.
function prepare(data) {
  const bytes = new Uint8Array(data);
  const t0 = performance.now();
  if (bytes.length > 0 && bytes[0] === FRAME_V3) {
    const f = decodeFrameV3(bytes);
    if (f instanceof Error) return Promise.resolve({ invalid: true });
    const jobs = f.tiles.map((t) =>
      (t.codec === CODEC_JPEG ? decodeJPEG(t.payload) : decodeLossless(t)).then(
        (img) => ({ img }),
        (err) => ({ err }),
      ),
    );
    return Promise.all(jobs).then((results) => ({ v: 3, f, results, bytes: bytes.length, t0 }));
  }
  const f = decodeFrameV2(bytes);
  if (f instanceof Error) return Promise.resolve({ invalid: true });
  return decodeJPEG(f.payload).then(
    (img) => ({ v: 2, f, results: [{ img }], bytes: bytes.length, t0 }),
    (err) => ({ v: 2, f, results: [{ err }], bytes: bytes.length, t0 }),
  );
}

function report(p, fields) {
  const watched = watch && canvas && watch.x < canvas.width && watch.y < canvas.height
    ? Array.from(ctx.getImageData(watch.x, watch.y, 1, 1).data) : null;
  postMessage({
    watched,
    type: 'frame',
    seq: p.f.seq,
    bytes: p.bytes,
    fullW: p.f.fullW,
    fullH: p.f.fullH,
    decodeMs: performance.now() - p.t0,
    keyframe: false,
    kind: 0,
    ...fields,
  });
}

function apply(p) {
  if (p.reset) {
    lastAppliedSeq = 0;
    return;
  }
  if (p.invalid) return; // dropped silently
  const { f, results } = p;
  const s = f.seq;
  if (p.v === 3) {
    if (results.some((r, i) => r.err && f.tiles[i].codec === CODEC_JPEG)) {
      results.forEach((r) => closeImage(r.img));
      report(p, { ack: true, keyframe: true });
      return;
    }
    if (isStale(s, lastAppliedSeq)) {
      results.forEach((r) => closeImage(r.img));
      return;
    }
    ensureSize(f.fullW, f.fullH);
    let failed = false;
    f.tiles.forEach((t, i) => {
      const r = results[i];
      if (r.err) {
        failed = true;
        return;
      }
      if (t.x + t.w > canvas.width || t.y + t.h > canvas.height) {
        closeImage(r.img);
        return;
      }
      markCodec(t.x, t.y, t.w, t.h, t.codec);
      if (t.codec === CODEC_JPEG) {
        drawImage(r.img, t.x, t.y, t.w, t.h);
        closeImage(r.img);
      } else {
        ctx.putImageData(r.img, t.x, t.y);
      }
    });
    if (s !== 0) lastAppliedSeq = s;
    report(p, { ack: true, keyframe: failed, kind: frameKind(f.flags) });
    return;
  }
  const r = results[0];
  if (r.err) {
    report(p, { ack: true });
    return;
  }
  if (isStale(s, lastAppliedSeq)) {
    closeImage(r.img);
    return;
  }
  ensureSize(f.fullW, f.fullH);
  markCodec(f.x, f.y, f.w, f.h, CODEC_JPEG);
  drawImage(r.img, f.x, f.y, f.w, f.h);
  closeImage(r.img);
  if (s !== 0) lastAppliedSeq = s;
  report(p, { ack: true, kind: f.type });
}

async function pump() {
  if (pumping) return;
  pumping = true;
  while (pending.length > 0) {
    const p = await pending[0];
    pending.shift();
    if (!canvas) continue;
    try {
      apply(p);
    } catch (err) {
      // Painting failed: keep the host's pacer going and ask for a repaint.
      postMessage({ type: 'error', message: String(err && err.message ? err.message : err) });
      if (p.f) report(p, { ack: true, keyframe: true });
    }
  }
  pumping = false;
}

self.onmessage = (ev) => {
  const m = ev.data;
  switch (m.type) {
    case 'canvas':
      canvas = m.canvas;
      ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
      break;
    case 'frame':
      pending.push(prepare(m.data));
      pump();
      break;
    case 'reset': // in line with the frames before it
      pending.push(Promise.resolve({ reset: true }));
      pump();
      break;
    case 'pixels': {
      const w = canvas ? canvas.width : 0;
      const h = canvas ? canvas.height : 0;
      const data = w > 0 && h > 0 ? ctx.getImageData(0, 0, w, h).data.buffer : new ArrayBuffer(0);
      const codecs = codecMap.slice().buffer;
      postMessage({ type: 'pixels', id: m.id, width: w, height: h, data, codecs }, [data, codecs]);
      break;
    }
    case 'watch':
      watch = m.x >= 0 && m.y >= 0 ? { x: m.x, y: m.y } : null;
      break;
    case 'pixel': {
      const inside = canvas && m.x < canvas.width && m.y < canvas.height;
      const rgba = inside ? Array.from(ctx.getImageData(m.x, m.y, 1, 1).data) : null;
      postMessage({ type: 'pixel', id: m.id, rgba });
      break;
    }
    default:
      break;
  }
};
