// The page's wire helpers, run in node: control-message writing, frame
// reading, the stale-frame rule, mouse packets and fragment reassembly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  VideoReassembler, decodeFrameV2, decodeFrameV3, encodeFrameAck, encodeMouseMove, encodeMouseMoveSeq,
  isStale, marshalControl, normalizeCode, normalizeToAbs65535, parseControl, resolvePreset,
} from '../../web/js/protocol.js';
import { decodeLosslessTile } from '../../web/js/lossless.js';
import { deflateRawSync } from 'node:zlib';

test('control messages leave out empty members and keep the fixed member order', () => {
  assert.equal(marshalControl({ type: 'select_monitor', monitor: 0 }), '{"type":"select_monitor"}');
  assert.equal(marshalControl({ type: 'ping', t: 0 }), '{"type":"ping"}');
  assert.equal(
    marshalControl({ y: 0.5, x: 0.25, button: 'left', type: 'mouse_down', ctrl: false, keys: [] }),
    '{"type":"mouse_down","x":0.25,"y":0.5,"button":"left"}',
  );
  assert.equal(
    marshalControl({ preset: 'crisp', viewer_name: 'Web', code: '123456', type: 'hello' }),
    '{"type":"hello","code":"123456","viewer_name":"Web","preset":"crisp"}',
  );
  assert.equal(marshalControl({ type: 'mouse_wheel', deltaY: NaN }), '{"type":"mouse_wheel"}');
  assert.equal(parseControl('[1]'), null);
  assert.equal(parseControl('{"x":1}'), null);
  assert.equal(parseControl('not json'), null);
  assert.equal(parseControl('{"type":"pong","t":5}').t, 5);
});

test('codes, presets and coordinates', () => {
  for (const [input, want] of [['123-456', '123456'], [' 1 2 3 4 5 6 ', '123456'], ['12345', null],
    ['1234567', null], ['١٢٣٤٥٦', null]]) {
    assert.equal(normalizeCode(input), want, input);
  }
  assert.equal(resolvePreset('  CRISP '), 'crisp');
  assert.equal(resolvePreset('ultra'), 'balanced');
  for (const [f, want] of [[-0.5, 0], [1.5, 65535], [0.5, 32768], [NaN, 0], [Infinity, 0]]) {
    assert.equal(normalizeToAbs65535(f), want, String(f));
  }
  assert.deepEqual([...encodeMouseMove(0, 1)], [0x10, 0, 0, 0xff, 0xff]);
  assert.deepEqual([...encodeMouseMoveSeq(0x01020304, 0.5, 0)], [0x10, 4, 3, 2, 1, 0x00, 0x80, 0, 0]);
  assert.deepEqual([...encodeFrameAck(0xdeadbeef)], [6, 0xef, 0xbe, 0xad, 0xde]);
});

// A version-3 frame from tile descriptions {x, y, w, h, codec, payload}.
function frameV3(seq, fullW, fullH, tiles, flags = 0) {
  const size = 12 + tiles.reduce((n, t) => n + 13 + t.payload.length, 0);
  const b = new Uint8Array(size);
  const dv = new DataView(b.buffer);
  b[0] = 3;
  b[1] = flags;
  dv.setUint32(2, seq, true);
  dv.setUint16(6, fullW, true);
  dv.setUint16(8, fullH, true);
  dv.setUint16(10, tiles.length, true);
  let off = 12;
  for (const t of tiles) {
    dv.setUint16(off, t.x, true);
    dv.setUint16(off + 2, t.y, true);
    dv.setUint16(off + 4, t.w, true);
    dv.setUint16(off + 6, t.h, true);
    b[off + 8] = t.codec;
    dv.setUint32(off + 9, t.payload.length, true);
    b.set(t.payload, off + 13);
    off += 13 + t.payload.length;
  }
  return b;
}

test('version-3 frames: tiles are read in place and every bound is checked', () => {
  const ok = frameV3(7, 1920, 1080, [
    { x: 0, y: 0, w: 64, h: 64, codec: 1, payload: new Uint8Array([1, 2, 3]) },
    { x: 1856, y: 1016, w: 64, h: 64, codec: 2, payload: new Uint8Array([9]) },
  ], 1);
  const f = decodeFrameV3(ok);
  assert.equal(f.seq, 7);
  assert.equal(f.flags, 1);
  assert.deepEqual([...f.tiles[1].payload], [9]);
  assert.equal(f.tiles[1].payload.buffer, ok.buffer, 'payloads are views');
  const cases = [
    [ok.subarray(0, ok.length - 1), 'v3 tile 1 payload out of bounds'],
    [ok.subarray(0, 11), 'packet shorter than 12-byte v3 header'],
    [ok.subarray(0, 20), 'truncated v3 tile header at index 0'],
    [frameV3(1, 65535, 10, [{ x: 65535, y: 0, w: 2, h: 1, codec: 2, payload: new Uint8Array([1]) }]),
      'v3 tile 0 exceeds full frame bounds'],
    [frameV3(1, 64, 64, [{ x: 0, y: 0, w: 64, h: 64, codec: 3, payload: new Uint8Array([1]) }]),
      'v3 tile 0 unknown codec 3'],
    [frameV3(1, 64, 64, [{ x: 0, y: 0, w: 0, h: 64, codec: 1, payload: new Uint8Array([1]) }]),
      'v3 tile 0 has zero size'],
    [frameV3(1, 64, 64, [{ x: 0, y: 0, w: 64, h: 64, codec: 1, payload: new Uint8Array(0) }]),
      'v3 tile 0 payload out of bounds'],
    [frameV3(1, 0, 64, [{ x: 0, y: 0, w: 1, h: 1, codec: 1, payload: new Uint8Array([1]) }]),
      'invalid v3 header dimensions or zero rectCount'],
  ];
  for (const [bytes, msg] of cases) {
    const r = decodeFrameV3(bytes);
    assert.ok(r instanceof Error, msg);
    assert.equal(r.message, msg);
  }
  const v2 = new Uint8Array(20);
  v2.set([2, 1]);
  new DataView(v2.buffer).setUint16(6, 10, true);
  new DataView(v2.buffer).setUint16(8, 10, true);
  new DataView(v2.buffer).setUint16(14, 11, true);
  new DataView(v2.buffer).setUint16(16, 1, true);
  assert.equal(decodeFrameV2(v2).message, 'dirty rect exceeds full frame dimensions');
});

test('the stale-frame rule', () => {
  assert.equal(isStale(95, 100), true);
  assert.equal(isStale(5, 20000), false, 'a restarted counter');
  assert.equal(isStale(0, 100), false);
  assert.equal(isStale(100, 0), false);
  assert.equal(isStale(101, 100), false);
  assert.equal(isStale(0xfffffff0, 0xfffffffa), true);
});

function fragments(packet, id, size) {
  const count = Math.ceil(packet.length / size);
  return Array.from({ length: count }, (_, i) => {
    const part = packet.subarray(i * size, Math.min((i + 1) * size, packet.length));
    const m = new Uint8Array(9 + part.length);
    const dv = new DataView(m.buffer);
    m[0] = 0x54;
    dv.setUint32(1, id, true);
    dv.setUint16(5, i, true);
    dv.setUint16(7, count, true);
    m.set(part, 9);
    return m;
  });
}

test('fragments reassemble out of order, duplicates ignored, oldest assembly evicted', () => {
  const packet = Uint8Array.from({ length: 100000 }, (_, i) => i & 255);
  const [a, b, c] = fragments(packet, 42, 49152);
  const r = new VideoReassembler();
  assert.equal(r.push(c), null);
  assert.equal(r.push(a), null);
  assert.equal(r.push(c), null);
  assert.deepEqual(r.push(b), packet);
  const plain = new Uint8Array([3, 1, 2]);
  assert.equal(r.push(plain), plain, 'unfragmented packets pass');
  const bad = fragments(packet, 1, 49152)[0];
  new DataView(bad.buffer).setUint16(7, 513, true);
  assert.equal(r.push(bad), null, 'count 513 dropped');
  // Five incomplete packets: the first started is gone.
  const firsts = [10, 11, 12, 13, 14].map((id) => fragments(packet, id, 49152));
  for (const f of firsts) r.push(f[0]);
  assert.equal(r.push(firsts[0][1]), null);
  assert.equal(r.push(firsts[0][2]), null, 'packet 10 was evicted and restarted');
  r.push(firsts[4][1]);
  assert.deepEqual(r.push(firsts[4][2]), packet);
});

// The filters undone byte by byte, as the format defines them.
function referenceUnfilter(raw, w, h) {
  const out = new Uint8Array(4 * w * h);
  for (let i = 0, s = 0; i < h; i++) {
    const f = raw[s++];
    for (let k = 0; k < w; k++, s += 3) {
      const d = 4 * (i * w + k);
      for (let c = 0; c < 3; c++) {
        const v = raw[s + 2 - c]; // RGBA from blue, green, red
        let base = 0;
        if (f === 1 && k > 0) base = out[d - 4 + c];
        else if (f === 2 && i > 0) base = out[d - 4 * w + c];
        out[d + c] = (base + v) & 255;
      }
      out[d + 3] = 255;
    }
  }
  return out;
}

test('lossless tiles: every filter, odd sizes, a short stream and trailing output', async () => {
  const w = 37, h = 9;
  const raw = new Uint8Array((3 * w + 1) * h);
  let seed = 7;
  for (let i = 0; i < raw.length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    raw[i] = seed >>> 24;
  }
  [2, 1, 2, 0, 1, 9, 2, 2, 1].forEach((f, row) => { raw[row * (3 * w + 1)] = f; });
  const pixels = new Uint8Array(await decodeLosslessTile(deflateRawSync(raw), w, h));
  assert.deepEqual(pixels, referenceUnfilter(raw, w, h));
  await assert.rejects(decodeLosslessTile(deflateRawSync(raw.subarray(0, raw.length - 1)), w, h), /unexpected EOF/);
  const longer = deflateRawSync(Buffer.concat([raw, Buffer.alloc(10)]));
  assert.deepEqual(new Uint8Array(await decodeLosslessTile(longer, w, h)), referenceUnfilter(raw, w, h),
    'output beyond the tile is not read');
  await assert.rejects(decodeLosslessTile(new Uint8Array([0xff, 0xff, 0xff]), w, h));
});
