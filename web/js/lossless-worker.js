// Helper worker: decodes large lossless tiles for the decoding worker.
// In: {id, payload: ArrayBuffer, w, h}. Out: {id, pixels: ArrayBuffer} or {id, error}.
import { decodeLosslessTile } from './lossless.js';

self.onmessage = async (ev) => {
  const { id, payload, w, h } = ev.data;
  try {
    const pixels = await decodeLosslessTile(new Uint8Array(payload), w, h);
    postMessage({ id, pixels }, [pixels]);
  } catch (err) {
    postMessage({ id, error: String(err && err.message ? err.message : err) });
  }
};
