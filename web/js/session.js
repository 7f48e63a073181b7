// One viewer session with a Kavo host: the relay connection, admission, the
// published state, the send paths (WebRTC, then the direct LAN connection,
// then the relay), telemetry, frame acknowledgements and the input operations.
// Everything runs on the page's thread; frames are decoded by the worker.
import {
  FAST_ROUTES, encodeFrameAck, encodeMouseMove, formatCodeSpaced, marshalControl, normalizeMode,
  parseControl, resolvePreset,
} from './protocol.js';
import { ViewerPeer } from './rtc.js';

export const State = Object.freeze({
  Idle: 0, Connecting: 1, Waiting: 2, Connected: 3, Denied: 4, Ended: 5, Error: 6,
});
const FINAL = new Set([State.Denied, State.Ended, State.Error]);

export const MAX_CLIPBOARD_BYTES = 262144;
export const MAX_FILE_BYTES = 4194304;

const LAN_RACE_MS = 900; // whole race, handshakes included
const LAN_MAX_ADDRS = 8;
const LAN_WRITE_BACKLOG = 8 << 20; // bytes queued on the LAN socket before it counts as failed

// The relay WebSocket endpoint next to the page.
export function viewerEndpoint(loc, code, name, pin) {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams();
  q.set('code', code);
  if (pin) q.set('pin', pin);
  q.set('viewer', name);
  return `${scheme}//${loc.host}/ws/viewer?${q.toString()}`;
}

function utf8Prefix(text, maxBytes) {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= maxBytes) return text;
  // A character cut in half becomes U+FFFD, as the host would see it.
  return new TextDecoder().decode(bytes.subarray(0, maxBytes));
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

export class Session {
  // cfg: {url, code, name, preset, disableLAN, disableRTC, iceServers}
  // cb: {onState(stats), onNotice(text), onClipboard(text), onFileDropAck(ack), onFrame(frame)}
  constructor(cfg, canvas, cb) {
    this.cfg = { ...cfg, preset: resolvePreset(cfg.preset) };
    this.cb = cb;
    this.relay = null;
    this.lan = null;
    this.rtc = null;
    this.closed = false;
    this.timers = [];
    this.stats = {
      code: cfg.code, state: State.Idle, statusText: 'Ready', errorText: '', mode: '', route: 'RELAY',
      preset: this.cfg.preset, fps: 0, kbps: 0, rttMs: -1, remoteWidth: 0, remoteHeight: 0,
      hostname: '', os: '', monitors: [], activeMonitor: 0, roomViewers: [], frameSeq: 0,
      framesTotal: 0, keyframesTotal: 0, deltasTotal: 0, crispsTotal: 0, acksSent: 0, decodeMs: 0,
      lastClipboard: '',
    };
    this.win = { frames: 0, bytes: 0, start: performance.now() };
    this.move = { dirty: false, x: 0, y: 0, lastSend: -Infinity, timer: 0 };
    this.pixelWaiters = new Map();
    this.askSeq = 0;
    this.workerError = ''; // the decoder's last failure, for diagnosis
    this.worker = new Worker(new URL('./decoder.js', import.meta.url), { type: 'module' });
    this.worker.onmessage = (ev) => this.onWorker(ev.data);
    this.worker.onerror = (ev) => {
      this.workerError = ev.message || 'decoder failed';
      console.error(`[viewer] decoder: ${this.workerError}`);
    };
    const off = canvas.transferControlToOffscreen();
    this.worker.postMessage({ type: 'canvas', canvas: off }, [off]);
  }

  // ---- state ----

  publish() {
    this.cb.onState?.({ ...this.stats });
  }

  setState(state, status, errorText = '') {
    Object.assign(this.stats, { state, statusText: status, errorText });
    if (state !== State.Connected) Object.assign(this.stats, { fps: 0, kbps: 0 });
    this.publish();
  }

  canControl() {
    return this.stats.state === State.Connected && this.stats.mode === 'control';
  }

  // ---- relay session ----

  start() {
    this.setState(State.Connecting, `Connecting to Kavo ${formatCodeSpaced(this.cfg.code)}...`);
    let ws;
    try {
      ws = new WebSocket(this.cfg.url);
    } catch (err) {
      this.setState(State.Error, 'Invalid relay URL', String(err.message || err));
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.relay = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.sendJSON({ type: 'hello', code: this.cfg.code, viewer_name: this.cfg.name, preset: this.cfg.preset });
      this.timers.push(setInterval(() => this.telemetryTick(), 1000));
      this.timers.push(setInterval(() => {
        if (this.stats.state === State.Connected) this.sendJSON({ type: 'ping', t: Date.now() });
      }, 2000));
    };
    ws.onmessage = (ev) => this.onMessage(ev.data, false);
    ws.onclose = (ev) => {
      if (this.relay === ws) this.relay = null;
      if (!opened && !this.closed) {
        this.setState(State.Error, 'Connection failed', `Could not reach relay: WebSocket closed with code ${ev.code}`);
      } else if (!FINAL.has(this.stats.state)) {
        this.setState(State.Ended, this.closed ? 'Disconnected.' : 'Connection closed.');
      }
      this.cleanup();
    };
  }

  onMessage(data, direct) {
    if (this.closed) return;
    if (typeof data !== 'string') {
      this.worker.postMessage({ type: 'frame', data }, [data]);
      return;
    }
    const m = parseControl(data);
    if (m && this.handleControl(m, direct)) {
      if (direct) this.stopFromRemote();
      else this.cleanup();
    }
  }

  // Applies one control message; true when it ends the session.
  handleControl(m, direct) {
    const s = this.stats;
    switch (m.type) {
      case 'pong':
        if (m.t > 0) {
          if (direct || s.route === 'RELAY' || s.route === '') s.rttMs = Math.max(0, Date.now() - m.t);
          this.publish();
        }
        return false;
      case 'error': {
        let text = String(m.message ?? '').trim();
        if (m.code === 'host_offline') text = 'Kavo ID offline';
        else if (m.code === 'session_full') text = 'Kavo already has maximum viewers connected';
        if (!text) text = 'Connection error';
        this.setState(State.Error, text, text);
        return true;
      }
      case 'notice':
        if (m.message) this.cb.onNotice?.(m.message);
        return false;
      case 'rtc_offer':
        if (m.sdp) this.startRTC(m.sdp);
        return false;
      case 'rtc_candidate':
        this.rtc?.addCandidate(m.candidate);
        return false;
      case 'quality_ack':
        if (m.preset) {
          s.preset = resolvePreset(m.preset);
          this.publish();
        }
        return false;
      case 'join_pending':
      case 'waiting_approval':
        this.setState(State.Waiting, 'Waiting for remote PC to accept...');
        return false;
      case 'mode_changed': {
        const mode = normalizeMode(m.mode);
        const prev = s.mode;
        s.mode = mode;
        this.publish();
        if (mode !== prev) {
          this.cb.onNotice?.(mode === 'control' ? 'Host granted you Full Control' : 'Host switched you to View Only');
        }
        return false;
      }
      case 'session_ended': {
        const reason = String(m.reason ?? '').trim();
        this.setState(State.Ended, reason || 'Remote session ended.');
        return true;
      }
      case 'session_denied': {
        const reason = String(m.reason ?? '').trim() || 'Connection declined by host.';
        this.setState(State.Denied, reason, reason);
        return true;
      }
      case 'viewer_roster':
        s.roomViewers = Array.isArray(m.viewers) ? [...m.viewers] : [];
        this.publish();
        return false;
      case 'file_drop_ack':
        this.cb.onFileDropAck?.({ ok: !!m.ok, name: m.name || '', path: m.path || '', error: m.error || '' });
        return false;
      case 'clipboard_sync':
        s.lastClipboard = m.text || '';
        this.cb.onClipboard?.(s.lastClipboard);
        return false;
      case 'monitors_update':
        this.onMonitorsUpdate(m);
        return false;
      case 'session_accepted':
        this.onSessionAccepted(m);
        return false;
      default:
        return false;
    }
  }

  onMonitorsUpdate(m) {
    this.worker.postMessage({ type: 'reset' });
    const s = this.stats;
    if (Array.isArray(m.monitors) && m.monitors.length > 0) s.monitors = [...m.monitors];
    s.activeMonitor = m.monitor || 0;
    if (m.width > 0 && m.height > 0) {
      s.remoteWidth = m.width;
      s.remoteHeight = m.height;
    }
    const mon = s.monitors[s.activeMonitor];
    const label = mon && mon.name ? mon.name : `Display ${s.activeMonitor + 1}`;
    this.publish();
    this.cb.onNotice?.(`Viewing ${label}`);
  }

  onSessionAccepted(m) {
    const mode = normalizeMode(m.mode);
    const preset = m.preset || this.cfg.preset;
    const host = m.hostname || 'Remote PC';
    const width = m.width || 0;
    const height = m.height || 0;
    Object.assign(this.stats, {
      state: State.Connected, statusText: `Connected to ${host}`, errorText: '', mode, route: 'RELAY',
      remoteWidth: width, remoteHeight: height, hostname: host, os: m.os || '', preset,
    });
    if (Array.isArray(m.monitors) && m.monitors.length > 0) {
      this.stats.monitors = [...m.monitors];
      this.stats.activeMonitor = m.monitor || 0;
    } else {
      this.stats.monitors = [{ index: 0, name: 'Display 1', width, height, primary: true }];
      this.stats.activeMonitor = 0;
    }
    this.win = { frames: 0, bytes: 0, start: performance.now() };
    if (this.cfg.preset !== preset) this.sendQuality(this.cfg.preset);
    this.sendJSON({ type: 'ping', t: Date.now() });
    this.publish();
    if (!this.cfg.disableLAN && Array.isArray(m.lan_addrs) && m.lan_addrs.length > 0 && m.lan_token && m.viewer_id) {
      this.raceLAN(m.lan_addrs, m.lan_token, m.viewer_id, mode);
    }
  }

  telemetryTick() {
    if (this.stats.state !== State.Connected) return;
    const now = performance.now();
    let secs = (now - this.win.start) / 1000;
    if (secs <= 0) secs = 1;
    this.stats.fps = this.win.frames / secs;
    this.stats.kbps = this.win.bytes / 1024 / secs;
    this.win = { frames: 0, bytes: 0, start: now };
    this.publish();
  }

  // ---- frames ----

  onWorker(m) {
    if (m.type === 'pixels' || m.type === 'pixel') {
      const resolve = this.pixelWaiters.get(m.id);
      this.pixelWaiters.delete(m.id);
      resolve?.(m);
      return;
    }
    if (m.type === 'error') {
      this.workerError = m.message;
      console.error(`[viewer] frame not painted: ${m.message}`);
      return;
    }
    if (m.type !== 'frame') return;
    const acked = m.ack ? this.sendBinary(encodeFrameAck(m.seq)) : false;
    if (m.keyframe) this.requestKeyframe();
    if (m.kind === 0) return;
    const s = this.stats;
    s.frameSeq = m.seq;
    s.framesTotal++;
    if (m.kind === 1) s.keyframesTotal++;
    else if (m.kind === 2) s.deltasTotal++;
    else if (m.kind === 3) s.crispsTotal++;
    if (acked) s.acksSent++;
    s.remoteWidth = m.fullW;
    s.remoteHeight = m.fullH;
    s.decodeMs = m.decodeMs;
    this.win.frames++;
    this.win.bytes += m.bytes;
    this.cb.onFrame?.(m);
  }

  requestKeyframe() {
    this.sendJSON({ type: 'request_keyframe' });
  }

  // A copy of the picture as RGBA: {width, height, data: ArrayBuffer, codecs}.
  pixels() {
    return this.askWorker({ type: 'pixels' });
  }

  // One pixel of the picture: {rgba: [r, g, b, a]} or {rgba: null}.
  pixel(x, y) {
    return this.askWorker({ type: 'pixel', x, y });
  }

  // Every frame report (onFrame) then carries this pixel as `watched`; x < 0 stops it.
  watchPixel(x, y) {
    this.worker.postMessage({ type: 'watch', x, y });
  }

  askWorker(msg) {
    const id = ++this.askSeq;
    return new Promise((resolve) => {
      this.pixelWaiters.set(id, resolve);
      this.worker.postMessage({ ...msg, id });
    });
  }

  // ---- send paths ----

  readyRTC() {
    return this.rtc && this.rtc.isReady() ? this.rtc : null;
  }

  writeLAN(data) {
    const lan = this.lan;
    if (!lan || lan.readyState !== WebSocket.OPEN) return false;
    if (lan.bufferedAmount > LAN_WRITE_BACKLOG) {
      this.closeLAN();
      return false;
    }
    try {
      lan.send(data);
      return true;
    } catch {
      this.closeLAN();
      return false;
    }
  }

  writeRelay(data) {
    const ws = this.relay;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(data);
    return true;
  }

  // Sends a control message by the fastest route; false when none is up.
  sendJSON(msg) {
    const text = marshalControl(msg);
    const peer = this.readyRTC();
    if (peer && peer.sendControl(text)) return true;
    return this.writeLAN(text) || this.writeRelay(text);
  }

  sendRelayJSON(msg) {
    return this.writeRelay(marshalControl(msg));
  }

  sendBinary(bytes) {
    const peer = this.readyRTC();
    if (peer && peer.sendControlBinary(bytes)) return true;
    return this.writeLAN(bytes) || this.writeRelay(bytes);
  }

  // ---- input ----

  // Coalesced: the newest position leaves at most once per interval (5 ms on
  // direct routes, 10 ms on the relay); the first move after a pause at once.
  sendMouseMove(x, y) {
    if (!this.canControl()) return;
    this.move.x = clampUnit(x);
    this.move.y = clampUnit(y);
    this.move.dirty = true;
    if (!this.move.timer) this.flushMove();
  }

  flushMove() {
    this.move.timer = 0;
    if (!this.move.dirty) return;
    const interval = FAST_ROUTES.has(this.stats.route) ? 5 : 10;
    const wait = this.move.lastSend + interval - performance.now();
    if (wait > 0) {
      this.move.timer = setTimeout(() => this.flushMove(), wait);
      return;
    }
    this.move.dirty = false;
    if (!this.canControl()) return;
    const { x, y } = this.move;
    const peer = this.readyRTC();
    if (!(peer && peer.sendMouseMove(x, y))) this.sendBinary(encodeMouseMove(x, y));
    this.move.lastSend = performance.now();
  }

  sendMouseButton(button, down, x, y) {
    if (!this.canControl()) return true;
    this.move.dirty = false; // the button message carries the position
    return this.sendJSON({ type: down ? 'mouse_down' : 'mouse_up', button, x: clampUnit(x), y: clampUnit(y) });
  }

  sendMouseWheel(amount) {
    const a = Math.round(amount);
    if (!this.canControl() || a === 0) return true;
    return this.sendJSON({ type: 'mouse_wheel', deltaY: a });
  }

  // A key as the browser names it; the host plans the keystroke from these.
  sendKey(down, e) {
    if (!this.canControl()) return true;
    return this.sendJSON({
      type: 'key_event', action: down ? 'down' : 'up', key: e.key, code: e.code,
      ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey,
    });
  }

  sendCombo(keys) {
    if (!this.canControl() || keys.length === 0) return true;
    return this.sendJSON({ type: 'combo', keys });
  }

  sendQuality(name) {
    const preset = resolvePreset(name);
    this.stats.preset = preset;
    if (this.stats.state !== State.Connected) return true;
    return this.sendJSON({ type: 'quality', preset });
  }

  sendRequestControl() {
    if (this.stats.state !== State.Connected) return true;
    return this.sendJSON({ type: 'request_control' });
  }

  // These return an error text, or '' when sent.
  selectMonitor(index) {
    if (!this.canControl()) return 'view-only session: monitor switch disabled';
    return this.sendJSON({ type: 'select_monitor', monitor: index }) ? '' : 'viewer not connected';
  }

  sendClipboard(text) {
    if (!this.canControl()) return 'view-only session: clipboard push disabled';
    if (!text) return 'clipboard is empty';
    const ok = this.sendJSON({ type: 'clipboard_set', text: utf8Prefix(text, MAX_CLIPBOARD_BYTES) });
    return ok ? '' : 'viewer not connected';
  }

  async sendFile(file) {
    if (!this.canControl()) return 'view-only session: file transfer disabled';
    if (file.size <= 0) return 'selected file is empty';
    if (file.size > MAX_FILE_BYTES) return 'file exceeds 4 MB limit';
    let data;
    try {
      data = new Uint8Array(await file.arrayBuffer());
    } catch (err) {
      return `read ${file.name}: ${err.message || err}`;
    }
    if (data.length === 0) return 'selected file is empty';
    if (data.length > MAX_FILE_BYTES) return 'file exceeds 4 MB limit';
    const name = file.name.split(/[\\/]/).pop();
    return this.sendJSON({ type: 'file_drop', name, data_base64: base64(data) }) ? '' : 'viewer not connected';
  }

  // ---- direct LAN route ----

  raceLAN(addrs, token, viewerID, mode) {
    const q = new URLSearchParams({ mode, token, viewer_id: viewerID }).toString();
    const dials = [];
    let won = null;
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      for (const ws of dials) if (ws !== won) ws.close();
    };
    const timer = setTimeout(finish, LAN_RACE_MS);
    for (const raw of addrs.slice(0, LAN_MAX_ADDRS)) {
      const addr = String(raw).trim();
      if (!addr) continue;
      let ws;
      try {
        ws = new WebSocket(`ws://${addr}/ws/direct?${q}`);
      } catch {
        continue;
      }
      ws.binaryType = 'arraybuffer';
      dials.push(ws);
      ws.onopen = () => {
        if (finished || this.closed || this.stats.state !== State.Connected) {
          ws.close();
          return;
        }
        won = ws;
        finish();
        this.adoptLAN(ws);
      };
      ws.onerror = () => {
        if (!finished && dials.every((d) => d.readyState === WebSocket.CLOSED || d.readyState === WebSocket.CLOSING)) {
          finish();
        }
      };
    }
    if (dials.length === 0) finish();
  }

  adoptLAN(ws) {
    this.closeLAN();
    this.lan = ws;
    if (!this.readyRTC()) this.stats.route = 'LAN';
    this.publish();
    ws.onmessage = (ev) => this.onMessage(ev.data, true);
    ws.onclose = () => {
      const stillOurs = this.lan === ws;
      if (stillOurs) this.lan = null;
      if (!stillOurs || this.closed || this.stats.state !== State.Connected) return;
      if (!this.readyRTC()) {
        this.stats.route = 'RELAY';
        this.sendRelayJSON({ type: 'request_keyframe' });
        this.sendRelayJSON({ type: 'ping', t: Date.now() });
      }
      this.publish();
    };
    this.sendJSON({ type: 'ping', t: Date.now() });
  }

  closeLAN() {
    const lan = this.lan;
    this.lan = null;
    lan?.close();
  }

  // ---- WebRTC route (the host offers, the page answers) ----

  startRTC(sdp) {
    if (this.cfg.disableRTC) return;
    this.closeRTC();
    let peer;
    try {
      peer = new ViewerPeer(sdp, this.cfg.iceServers || [], {
        sendSignal: (m) => this.sendRelayJSON(m),
        onReady: (route) => {
          this.stats.route = route;
          this.publish();
        },
        onClose: () => {
          if (this.rtc === peer) this.rtc = null;
          if (this.closed) return;
          this.stats.route = this.lan ? 'LAN' : 'RELAY';
          this.publish();
          this.requestKeyframe();
        },
        onVideoFrame: (bytes) => {
          const buf = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
            ? bytes.buffer : bytes.slice().buffer;
          this.onMessage(buf, true);
        },
        onControlText: (text) => this.onMessage(text, true),
      });
    } catch (err) {
      console.warn(`[viewer] webrtc answer failed: ${err.message || err} (staying on relay/LAN)`);
      return;
    }
    this.rtc = peer;
    peer.start().catch((err) => {
      console.warn(`[viewer] webrtc answer failed: ${err.message || err} (staying on relay/LAN)`);
    });
  }

  closeRTC() {
    const peer = this.rtc;
    this.rtc = null;
    peer?.close();
  }

  // ---- ending ----

  disconnect() {
    if (this.closed) return;
    this.closed = true;
    this.closeRTC();
    this.closeLAN();
    const ws = this.relay;
    if (ws && ws.readyState === WebSocket.OPEN) {
      ws.send(marshalControl({ type: 'end_session', reason: 'Viewer disconnected.' }));
    }
    if (ws) ws.close();
    else this.cleanup();
  }

  stopFromRemote() {
    if (this.closed) return;
    this.closed = true;
    this.closeRTC();
    this.closeLAN();
    this.relay?.close();
    this.cleanup();
  }

  // Ends the session and its worker (the picture goes with it).
  dispose() {
    this.disconnect();
    this.cleanup();
    this.worker.terminate();
  }

  cleanup() {
    this.closed = true;
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    clearTimeout(this.move.timer);
    this.closeRTC();
    this.closeLAN();
    const ws = this.relay;
    if (ws && ws.readyState !== WebSocket.CLOSED && ws.readyState !== WebSocket.CLOSING) ws.close();
  }
}

function clampUnit(v) {
  if (!Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v));
}
