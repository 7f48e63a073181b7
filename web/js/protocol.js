// Wire vocabulary shared with the host: control-message JSON, binary packet
// layouts, presets, route labels and ID helpers. Pure functions only, so the
// page and the decoding worker can both import it.

// Members of a control message in the order they are written.
const MEMBER_ORDER = [
  'type', 'code', 'formatted_code', 'host_id', 'host_type', 'viewer_id', 'viewer_name', 'pin',
  'pin_matched', 'mode', 'control_request', 'viewers', 'monitors', 'monitor', 'width', 'height',
  'hostname', 'os', 'preset', 'reason', 'message', 'count', 'remaining_authed', 'x', 'y', 'button',
  'deltaY', 'action', 'key', 'ctrl', 'alt', 'shift', 'meta', 'vk', 'scan', 'ext', 'keys', 'text',
  'name', 'data_base64', 'ok', 'path', 'error', 't', 'keep_host', 'lan_addrs', 'lan_token', 'sdp',
  'candidate', 'req_id', 'paused', 'payload',
];

function isEmptyMember(v) {
  if (v === undefined || v === null || v === false || v === 0 || v === '') return true;
  if (typeof v === 'number' && !Number.isFinite(v)) return true;
  return Array.isArray(v) && v.length === 0;
}

// Compact JSON with the members in their fixed order and empty members left
// out; `type` is always written.
export function marshalControl(msg) {
  const out = { type: msg.type || '' };
  for (const k of MEMBER_ORDER) {
    if (k === 'type' || !(k in msg) || isEmptyMember(msg[k])) continue;
    out[k] = msg[k];
  }
  return JSON.stringify(out);
}

// A control message from one text message, or null when it is not a JSON
// object with a textual type.
export function parseControl(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (m === null || typeof m !== 'object' || Array.isArray(m) || typeof m.type !== 'string') return null;
  return m;
}

export const PRESETS = ['saver', 'balanced', 'crisp'];

export function resolvePreset(name) {
  const n = String(name ?? '').trim().toLowerCase();
  return PRESETS.includes(n) ? n : 'balanced';
}

export function normalizeMode(mode) {
  return mode === 'control' ? 'control' : 'view_only';
}

export const FAST_ROUTES = new Set(['LAN', 'P2P-LAN', 'P2P-UDP']);

// Six ASCII digits out of whatever the user typed, or null.
export function normalizeCode(text) {
  const digits = String(text ?? '').replace(/[^0-9]/g, '');
  return digits.length === 6 ? digits : null;
}

export function formatCodeSpaced(code) {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

// ---- binary packets (little-endian) ----

export const FRAME_V3 = 3;
export const FRAME_V2 = 2;
export const ACK = 6;
export const MOUSE_MOVE = 0x10;
export const FRAGMENT = 0x54;
export const CODEC_JPEG = 1;
export const CODEC_LOSSLESS = 2;

export function normalizeToAbs65535(f) {
  if (!Number.isFinite(f)) return 0;
  const v = Math.min(1, Math.max(0, f)) * 65535;
  return Math.floor(v + 0.5);
}

export function encodeFrameAck(seq) {
  const b = new Uint8Array(5);
  const dv = new DataView(b.buffer);
  b[0] = ACK;
  dv.setUint32(1, seq >>> 0, true);
  return b;
}

export function encodeMouseMove(x, y) {
  const b = new Uint8Array(5);
  const dv = new DataView(b.buffer);
  b[0] = MOUSE_MOVE;
  dv.setUint16(1, normalizeToAbs65535(x), true);
  dv.setUint16(3, normalizeToAbs65535(y), true);
  return b;
}

export function encodeMouseMoveSeq(seq, x, y) {
  const b = new Uint8Array(9);
  const dv = new DataView(b.buffer);
  b[0] = MOUSE_MOVE;
  dv.setUint32(1, seq >>> 0, true);
  dv.setUint16(5, normalizeToAbs65535(x), true);
  dv.setUint16(7, normalizeToAbs65535(y), true);
  return b;
}

// A version-3 frame's header and tile views (payloads refer into `bytes`),
// or an Error with the reader's message.
export function decodeFrameV3(bytes) {
  if (bytes.length < 12) return new Error('packet shorter than 12-byte v3 header');
  if (bytes[0] !== FRAME_V3) return new Error(`expected v3 packet, got version ${bytes[0]}`);
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const flags = bytes[1];
  const seq = dv.getUint32(2, true);
  const fullW = dv.getUint16(6, true);
  const fullH = dv.getUint16(8, true);
  const count = dv.getUint16(10, true);
  if (fullW === 0 || fullH === 0 || count === 0) return new Error('invalid v3 header dimensions or zero rectCount');
  const tiles = [];
  let off = 12;
  for (let i = 0; i < count; i++) {
    if (bytes.length - off < 13) return new Error(`truncated v3 tile header at index ${i}`);
    const x = dv.getUint16(off, true);
    const y = dv.getUint16(off + 2, true);
    const w = dv.getUint16(off + 4, true);
    const h = dv.getUint16(off + 6, true);
    const codec = bytes[off + 8];
    const n = dv.getUint32(off + 9, true);
    if (w === 0 || h === 0) return new Error(`v3 tile ${i} has zero size`);
    if (x + w > fullW || y + h > fullH) return new Error(`v3 tile ${i} exceeds full frame bounds`);
    if (codec !== CODEC_JPEG && codec !== CODEC_LOSSLESS) return new Error(`v3 tile ${i} unknown codec ${codec}`);
    if (n === 0 || off + 13 + n > bytes.length) return new Error(`v3 tile ${i} payload out of bounds`);
    tiles.push({ x, y, w, h, codec, payload: bytes.subarray(off + 13, off + 13 + n) });
    off += 13 + n;
  }
  return { flags, seq, fullW, fullH, tiles };
}

// A version-2 frame: one JPEG for one region.
export function decodeFrameV2(bytes) {
  if (bytes.length < 18) return new Error('packet shorter than 18-byte v2 header');
  if (bytes[0] !== FRAME_V2) return new Error(`unsupported version: ${bytes[0]}`);
  const type = bytes[1];
  if (type < 1 || type > 3) return new Error(`invalid frame type: ${type}`);
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const seq = dv.getUint32(2, true);
  const fullW = dv.getUint16(6, true);
  const fullH = dv.getUint16(8, true);
  const x = dv.getUint16(10, true);
  const y = dv.getUint16(12, true);
  const w = dv.getUint16(14, true);
  const h = dv.getUint16(16, true);
  if (fullW === 0 || fullH === 0 || w === 0 || h === 0) return new Error('frame dimensions must be non-zero');
  if (x + w > fullW || y + h > fullH) return new Error('dirty rect exceeds full frame dimensions');
  return { type, seq, fullW, fullH, x, y, w, h, payload: bytes.subarray(18) };
}

// The stale-frame rule: an older sequence number within 10000 of the last
// applied one is dropped; a far lower one means the sender restarted.
export function isStale(seq, last) {
  return seq !== 0 && last !== 0 && seq < last && ((last - seq) >>> 0) < 10000;
}

// Frame kind from the flags: 1 keyframe, 3 refinement, 2 delta.
export function frameKind(flags) {
  if (flags & 1) return 1;
  return flags & 2 ? 3 : 2;
}

// Reassembles video fragments: four assemblies at most, replaced round-robin.
export class VideoReassembler {
  constructor() {
    this.slots = [null, null, null, null];
    this.next = 0;
  }

  // The whole packet when complete, else null.
  push(msg) {
    if (msg.length === 0) return null;
    if (msg[0] !== FRAGMENT) return msg;
    if (msg.length <= 9) return null;
    const dv = new DataView(msg.buffer, msg.byteOffset, msg.byteLength);
    const seq = dv.getUint32(1, true);
    const index = dv.getUint16(5, true);
    const count = dv.getUint16(7, true);
    if (count === 0 || count > 512 || index >= count) return null;
    let slot = this.slots.findIndex((a) => a && a.seq === seq && a.count === count);
    if (slot < 0) {
      slot = this.next;
      this.next = (this.next + 1) % 4;
      this.slots[slot] = { seq, count, received: 0, total: 0, parts: new Array(count).fill(null) };
    }
    const a = this.slots[slot];
    if (a.parts[index] === null) {
      a.parts[index] = msg.slice(9);
      a.received++;
      a.total += msg.length - 9;
    }
    if (a.received < a.count) return null;
    const out = new Uint8Array(a.total);
    let off = 0;
    for (const p of a.parts) {
      out.set(p, off);
      off += p.length;
    }
    this.slots[slot] = null;
    return out;
  }
}
