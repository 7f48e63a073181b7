// The page: reads ?code= (and optionally pin, name, preset), asks for what is
// missing, runs one session and turns the user's mouse, keyboard, clipboard
// and dropped files into the session's input operations.
import { normalizeCode, formatCodeSpaced, resolvePreset } from './protocol.js';
import { Session, State, viewerEndpoint } from './session.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const STATE_WORDS = ['Idle', 'Connecting', 'Waiting', 'Connected', 'Denied', 'Ended', 'Error'];
const PRESET_TOASTS = { crisp: 'Stream: High', balanced: 'Stream: Auto', saver: 'Stream: Low Data' };
const WHEEL_LINE_PX = 100 / 3; // a notch is three lines or about 100 pixels
const MOUSE_BUTTONS = ['left', 'middle', 'right'];

let session = null;
let lastState = -1;
let hadPicture = false;
const heldKeys = new Map(); // code -> the keydown event, released on blur and at the end
const heldButtons = new Set();

// Exposed for scripts and tests.
window.kavo = {
  get session() {
    return session;
  },
  get stats() {
    return session ? { ...session.stats } : null;
  },
  async pixels() {
    if (!session) return null;
    const p = await session.pixels();
    return { width: p.width, height: p.height, data: new Uint8Array(p.data), codecs: new Uint8Array(p.codecs) };
  },
};

function toast(text, error = false) {
  const el = document.createElement('div');
  el.className = error ? 'toast error' : 'toast';
  el.textContent = text;
  $('toasts').append(el);
  setTimeout(() => el.remove(), error ? 6000 : 3500);
}

// ---- connecting ----

function start(code, pin) {
  const name = (params.get('name') || '').trim() || 'Kavo Web';
  const url = viewerEndpoint(location, code, name, pin);
  $('connect').hidden = true;
  $('viewer').hidden = false;
  session?.dispose();
  // A canvas can be handed to a worker once: every session gets a fresh one.
  const fresh = document.createElement('canvas');
  fresh.id = 'screen';
  $('screen').replaceWith(fresh);
  attachPointer(fresh);
  hadPicture = false;
  lastState = -1;
  $('stage').classList.add('no-picture');
  document.title = `${formatCodeSpaced(code)} - Kavo`;
  session = new Session(
    { url, code, name, preset: resolvePreset(params.get('preset')), disableLAN: params.get('lan') === '0', disableRTC: params.get('rtc') === '0', iceServers: [] },
    fresh,
    {
      onState: render,
      onNotice: (text) => toast(text),
      onClipboard: (text) => {
        $('clip-text').value = text;
        if (text && document.hasFocus()) {
          navigator.clipboard?.writeText(text).then(() => toast('Clipboard synced from remote'), () => {});
        }
      },
      onFileDropAck: (a) => {
        if (a.ok) toast(`Sent ${a.name}`);
        else toast(a.error || 'File transfer failed', true);
      },
      onFrame: () => {
        if (!hadPicture) {
          hadPicture = true;
          $('stage').classList.remove('no-picture');
          render(session.stats);
        }
      },
    },
  );
  session.start();
  $('stage').focus();
}

function showConnectForm(code, error = '') {
  $('viewer').hidden = true;
  $('connect').hidden = false;
  $('code').value = code ? formatCodeSpaced(code) : '';
  $('connect-error').textContent = error;
  (code ? $('pin') : $('code')).focus();
}

$('connect').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const code = normalizeCode($('code').value);
  if (!code) {
    $('connect-error').textContent = 'session code must contain exactly 6 digits';
    return;
  }
  const pin = $('pin').value.trim();
  const q = new URLSearchParams(location.search);
  q.set('code', code);
  history.replaceState(null, '', `?${q.toString()}`);
  start(code, pin);
});

// ---- rendering the state ----

function render(s) {
  const connected = s.state === State.Connected;
  $('host').textContent = s.hostname || STATE_WORDS[s.state] || 'Idle';
  const badge = $('badge');
  badge.className = 'badge';
  if (s.state === State.Denied) {
    badge.textContent = 'Declined';
    badge.classList.add('bad');
  } else if (s.state === State.Ended) {
    badge.textContent = 'Ended';
    badge.classList.add('ended');
  } else if (s.state === State.Error) {
    badge.textContent = 'Error';
    badge.classList.add('bad');
  } else {
    const direct = s.route !== 'RELAY' && s.route !== '';
    badge.textContent = direct ? 'Direct' : 'Relay';
    if (direct) badge.classList.add('direct');
    if (s.roomViewers.length > 1) badge.textContent += `  ·  ${s.roomViewers.length} connected`;
    if (connected && s.mode !== 'control') badge.textContent += '  ·  View Only';
  }
  $('stats').textContent = connected
    ? `${s.fps.toFixed(1)} fps · ${s.kbps.toFixed(0)} KiB/s · RTT ${s.rttMs < 0 ? '-' : `${s.rttMs} ms`} · ${s.route}`
    : s.statusText;
  for (const b of document.querySelectorAll('[data-preset]')) {
    b.classList.toggle('active', b.dataset.preset === s.preset);
  }
  const mon = $('monitor');
  mon.hidden = !(connected && s.monitors.length > 1);
  mon.textContent = `Mon ${s.activeMonitor + 1}/${s.monitors.length}`;
  $('req-control').hidden = !(connected && s.mode !== 'control');
  $('controls').hidden = !connected;
  renderOverlay(s);
  if (s.state !== lastState) {
    lastState = s.state;
    if (s.state === State.Denied || s.state === State.Ended || s.state === State.Error) {
      releaseInput();
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      toast(s.errorText || s.statusText || 'Host ended the session.', true);
    }
  }
}

function renderOverlay(s) {
  const code = formatCodeSpaced(s.code);
  let title = `Connecting · ${code}`;
  let text = 'Opening session...';
  let cls = '';
  switch (s.state) {
    case State.Waiting:
      title = 'Waiting for Approval';
      text = `Request sent to ${code}`;
      break;
    case State.Connected:
      title = s.hostname;
      text = 'Receiving first frame...';
      break;
    case State.Denied:
      title = 'Access Declined';
      text = s.errorText || 'Connection declined by host.';
      cls = 'bad';
      break;
    case State.Ended:
      title = 'Session Ended';
      text = s.statusText || 'Host ended the session.';
      cls = 'ended';
      break;
    case State.Error:
      title = 'Connection Failed';
      text = s.errorText || 'Unable to reach remote device.';
      cls = 'bad';
      break;
    default:
      break;
  }
  const final = s.state >= State.Denied;
  const overlay = $('overlay');
  overlay.hidden = s.state === State.Connected && hadPicture;
  overlay.className = `card ${cls}`;
  $('overlay-title').textContent = title;
  // The status line keeps the session's own words ("Waiting for remote PC to accept...").
  $('overlay-text').textContent = s.state === State.Waiting ? `${text} · ${s.statusText}` : text;
  $('overlay-buttons').hidden = !final;
  if (final) $('stage').classList.add('no-picture');
}

// ---- pointer ----

// The picture's rectangle inside the letterboxed canvas element.
function pictureRect(canvas) {
  const r = canvas.getBoundingClientRect();
  const s = session?.stats;
  const pw = s?.remoteWidth || r.width;
  const ph = s?.remoteHeight || r.height;
  const scale = Math.min(r.width / pw, r.height / ph);
  const w = pw * scale;
  const h = ph * scale;
  return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
}

function fractions(canvas, ev) {
  const p = pictureRect(canvas);
  return [(ev.clientX - p.left) / p.width, (ev.clientY - p.top) / p.height];
}

function attachPointer(canvas) {
  canvas.addEventListener('pointermove', (ev) => {
    if (!session) return;
    const [x, y] = fractions(canvas, ev);
    session.sendMouseMove(x, y);
  });
  canvas.addEventListener('pointerdown', (ev) => {
    if (!session || ev.button > 2) return;
    ev.preventDefault();
    $('stage').focus();
    canvas.setPointerCapture(ev.pointerId);
    const [x, y] = fractions(canvas, ev);
    heldButtons.add(MOUSE_BUTTONS[ev.button]);
    session.sendMouseButton(MOUSE_BUTTONS[ev.button], true, x, y);
  });
  canvas.addEventListener('pointerup', (ev) => {
    if (!session || ev.button > 2) return;
    ev.preventDefault();
    const [x, y] = fractions(canvas, ev);
    heldButtons.delete(MOUSE_BUTTONS[ev.button]);
    session.sendMouseButton(MOUSE_BUTTONS[ev.button], false, x, y);
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('wheel', (ev) => {
    if (!session) return;
    ev.preventDefault();
    let dy = ev.deltaY;
    if (ev.deltaMode === WheelEvent.DOM_DELTA_LINE) dy *= WHEEL_LINE_PX;
    else if (ev.deltaMode === WheelEvent.DOM_DELTA_PAGE) dy *= 10 * WHEEL_LINE_PX;
    session.sendMouseWheel(dy);
  }, { passive: false });
}

// ---- keyboard ----

const stage = $('stage');
stage.addEventListener('keydown', (ev) => {
  if (!session || ev.isComposing) return;
  ev.preventDefault();
  heldKeys.set(ev.code || ev.key, ev);
  session.sendKey(true, ev);
});
stage.addEventListener('keyup', (ev) => {
  if (!session || ev.isComposing) return;
  ev.preventDefault();
  heldKeys.delete(ev.code || ev.key);
  session.sendKey(false, ev);
});
stage.addEventListener('blur', releaseInput);

// Lets go of every key and button the host still thinks is held.
function releaseInput() {
  if (!session) return;
  for (const ev of heldKeys.values()) {
    session.sendKey(false, { key: ev.key, code: ev.code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false });
  }
  heldKeys.clear();
  for (const b of heldButtons) session.sendMouseButton(b, false, session.move.x, session.move.y);
  heldButtons.clear();
}

// ---- toolbar ----

$('cad').addEventListener('click', () => session?.sendCombo(['Ctrl', 'Alt', 'Del']));
// After a tool-bar button the keyboard goes back to the picture.
for (const id of ['cad', 'monitor', 'req-control', 'fullscreen']) {
  $(id).addEventListener('click', () => stage.focus());
}
for (const b of document.querySelectorAll('[data-preset]')) {
  b.addEventListener('click', () => {
    if (!session) return;
    session.sendQuality(b.dataset.preset);
    render(session.stats);
    toast(PRESET_TOASTS[b.dataset.preset]);
    stage.focus();
  });
}
$('monitor').addEventListener('click', () => {
  if (!session) return;
  const s = session.stats;
  const err = session.selectMonitor((s.activeMonitor + 1) % Math.max(1, s.monitors.length));
  if (err) toast(err, true);
});
$('req-control').addEventListener('click', () => {
  session?.sendRequestControl();
  toast('Requested input control from host');
});
$('clip').addEventListener('click', () => {
  $('clip-panel').hidden = !$('clip-panel').hidden;
});
$('clip-local').addEventListener('click', async () => {
  if (!navigator.clipboard?.readText) {
    toast('Clipboard unavailable', true);
    return;
  }
  try {
    $('clip-text').value = await navigator.clipboard.readText();
  } catch {
    toast('Clipboard unavailable', true);
  }
});
$('clip-send').addEventListener('click', () => {
  if (!session) return;
  const text = $('clip-text').value;
  if (!text) {
    toast('Clipboard is empty', true);
    return;
  }
  const err = session.sendClipboard(text);
  if (err) toast(err, true);
  else toast('Clipboard sent');
});
$('file').addEventListener('click', () => $('file-input').click());
$('file-input').addEventListener('change', () => {
  const f = $('file-input').files[0];
  $('file-input').value = '';
  if (f) sendFile(f);
});
$('fullscreen').addEventListener('click', toggleFullscreen);
$('end').addEventListener('click', () => session?.disconnect());
$('reconnect').addEventListener('click', () => {
  const code = session?.cfg.code;
  if (code) start(code, pinParam ?? $('pin').value.trim());
});
$('close').addEventListener('click', () => {
  session?.dispose();
  session = null;
  showConnectForm('');
});

function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else $('viewer').requestFullscreen().catch(() => toast('Full screen unavailable', true));
}
document.addEventListener('fullscreenchange', () => {
  const on = !!document.fullscreenElement;
  $('viewer').classList.toggle('fullscreen', on);
  $('fullscreen').textContent = on ? 'Exit' : 'Full';
  if (on) {
    // Where the browser allows it, system keys (Alt+Tab, Ctrl+W...) then reach the host.
    navigator.keyboard?.lock?.().catch(() => {});
    toast('Fullscreen · Move cursor to top edge for bar; hold Esc to leave');
  }
});
document.addEventListener('mousemove', (ev) => {
  if ($('viewer').classList.contains('fullscreen')) {
    $('viewer').classList.toggle('show-bar', ev.clientY < 8 || (ev.clientY < 44 && $('viewer').classList.contains('show-bar')));
  }
});

// ---- file drop ----

async function sendFile(file) {
  if (!session) return;
  toast(`Sending ${file.name}...`);
  const err = await session.sendFile(file);
  if (err) toast(err, true);
}

let dragDepth = 0;
stage.addEventListener('dragenter', (ev) => {
  ev.preventDefault();
  dragDepth++;
  $('drop-hint').hidden = false;
});
stage.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) $('drop-hint').hidden = true;
});
stage.addEventListener('dragover', (ev) => ev.preventDefault());
stage.addEventListener('drop', (ev) => {
  ev.preventDefault();
  dragDepth = 0;
  $('drop-hint').hidden = true;
  const item = ev.dataTransfer.items?.[0];
  if (item?.webkitGetAsEntry?.()?.isDirectory) {
    toast('cannot send a folder; select a single file', true);
    return;
  }
  const file = ev.dataTransfer.files[0];
  if (file) sendFile(file);
});

// ---- start ----

const codeParam = normalizeCode(params.get('code'));
const pinParam = params.has('pin') ? params.get('pin').trim() : null;
if (pinParam !== null) {
  // Kept in memory for a reconnect, not in the address bar or the history.
  const q = new URLSearchParams(location.search);
  q.delete('pin');
  history.replaceState(null, '', `?${q.toString()}`);
}
window.addEventListener('pagehide', () => session?.disconnect());
if (codeParam && pinParam !== null) start(codeParam, pinParam);
else showConnectForm(codeParam || '', params.get('code') && !codeParam ? 'session code must contain exactly 6 digits' : '');
