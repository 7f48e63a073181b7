// Lossless tiles (codec 2): one raw DEFLATE stream that inflates to H rows of
// a filter byte and W residual triplets (blue, green, red), modulo 256.
// Filter 1 adds the pixel to the left, 2 the pixel above (after the first
// row); any other value is the pixel itself.

// Inflates exactly `size` bytes of raw DEFLATE; output beyond that is not read.
export async function inflateExact(payload, size) {
  const ds = new DecompressionStream('deflate-raw');
  const writer = ds.writable.getWriter();
  writer.write(payload).catch(() => {});
  writer.close().catch(() => {});
  const reader = ds.readable.getReader();
  const out = new Uint8Array(size);
  let off = 0;
  try {
    while (off < size) {
      const { done, value } = await reader.read();
      if (done) break;
      const n = Math.min(value.length, size - off);
      out.set(n === value.length ? value : value.subarray(0, n), off);
      off += n;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  if (off !== size) throw new Error('lossless deflate decode failed: unexpected EOF');
  return out;
}

const LOW7 = 0x7f7f7f7f;
const HIGH = 0x80808080 | 0;
const ALPHA = 0xff000000 | 0;

// Byte-wise a + b modulo 256 in every lane of two 32-bit words.
function addLanes(a, b) {
  return ((a & LOW7) + (b & LOW7)) ^ ((a ^ b) & HIGH);
}

// Reverses the row filters into RGBA pixels (little-endian words: R is the low byte).
export function unfilter(raw, w, h, px32) {
  for (let i = 0, s = 0, d = 0; i < h; i++) {
    const filter = raw[s++];
    if (filter === 1) {
      let prev = 0;
      for (const end = d + w; d < end; d++, s += 3) {
        prev = addLanes(prev, raw[s + 2] | (raw[s + 1] << 8) | (raw[s] << 16)) & 0xffffff;
        px32[d] = prev | ALPHA;
      }
    } else if (filter === 2 && i > 0) {
      for (const end = d + w; d < end; d++, s += 3) {
        px32[d] = addLanes(px32[d - w], raw[s + 2] | (raw[s + 1] << 8) | (raw[s] << 16)) | ALPHA;
      }
    } else {
      for (const end = d + w; d < end; d++, s += 3) {
        px32[d] = raw[s + 2] | (raw[s + 1] << 8) | (raw[s] << 16) | ALPHA;
      }
    }
  }
}

// A W x H tile as RGBA bytes (an ArrayBuffer of 4 * W * H bytes).
export async function decodeLosslessTile(payload, w, h) {
  const raw = await inflateExact(payload, (3 * w + 1) * h);
  const pixels = new ArrayBuffer(4 * w * h);
  unfilter(raw, w, h, new Uint32Array(pixels));
  return pixels;
}
