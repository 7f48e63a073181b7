// The web viewer in Chromium against a real relay and a real headless host on
// a private X server showing the demo desktop. Exits 77 (skipped) when the
// browser, Xvfb or playwright-core is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Firefox, firefoxPath } from './firefox.mjs';
import { Proc, System, CODE, PIN, buildDir, missingPrerequisite, repoRoot, waitFor, which } from './system.mjs';

const missing = missingPrerequisite();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(77);
}

const sys = new System();
let page;

before(async () => {
  await sys.start({ width: 1280, height: 720 });
  await sys.launchBrowser();
  // The shared page stays on the relay (lan=0, rtc=0): the checks below watch its relay writes.
  page = await sys.newPage(`code=${CODE}&pin=${PIN}&lan=0&rtc=0`);
});

after(async () => {
  await sys.stop();
});

const stats = (p) => p.evaluate(() => window.kavo.stats);

// Waits until the picture has settled: a refinement arrived and no frame for a while.
async function settled(p) {
  await waitFor(async () => (await stats(p))?.crispsTotal >= 1, 20000, 'a refined picture');
  let last = -1;
  let since = Date.now();
  await waitFor(async () => {
    const n = (await stats(p)).framesTotal;
    if (n !== last) {
      last = n;
      since = Date.now();
    }
    return Date.now() - since > 700;
  }, 15000, 'the picture to stop changing');
}

// Page coordinates of a point of the remote screen.
async function pagePoint(p, x, y) {
  const r = await p.evaluate(() => {
    const b = document.getElementById('screen').getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  const scale = Math.min(r.width / sys.width, r.height / sys.height);
  const left = r.left + (r.width - sys.width * scale) / 2;
  const top = r.top + (r.height - sys.height * scale) / 2;
  return { x: left + x * scale, y: top + y * scale };
}

// In-page script: the picture and which codec painted each pixel, in Base64.
const SNAPSHOT_JS = `return window.kavo.pixels().then((p) => {
  const b64 = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  return { width: p.width, height: p.height, data: b64(p.data), codecs: b64(p.codecs) };
});`;

// Compares a page's picture with the X screen: lossless pixels exactly, JPEG by PSNR.
function assertShowsScreen(t, shot) {
  shot.data = Buffer.from(shot.data, 'base64');
  shot.codecs = Buffer.from(shot.codecs, 'base64');
  const screen = sys.screen();
  assert.equal(shot.width, screen.width);
  assert.equal(shot.height, screen.height);
  // The host draws the pointer into its picture; xwd does not.
  const ptr = sys.pointer();
  const nearPointer = (x, y) => Math.abs(x - ptr.x) < 40 && Math.abs(y - ptr.y) < 40;
  let unpainted = 0, lossless = 0, losslessWrong = 0, jpeg = 0, sqErr = 0;
  for (let y = 0; y < shot.height; y++) {
    for (let x = 0; x < shot.width; x++) {
      if (nearPointer(x, y)) continue;
      const i = y * shot.width + x;
      const codec = shot.codecs[i];
      if (codec === 0) {
        unpainted++;
        continue;
      }
      for (let c = 0; c < 3; c++) {
        const d = shot.data[4 * i + c] - screen.data[4 * i + c];
        if (codec === 2) losslessWrong += d !== 0 ? 1 : 0;
        else sqErr += d * d;
      }
      if (codec === 2) lossless++;
      else jpeg++;
    }
  }
  t.diagnostic(`${lossless} lossless and ${jpeg} JPEG pixels compared`);
  assert.equal(unpainted, 0, 'every pixel painted');
  assert.ok(lossless > 0, 'some lossless tiles');
  assert.equal(losslessWrong, 0, `lossless channels that differ (of ${lossless} pixels)`);
  if (jpeg > 0) {
    const psnr = 10 * Math.log10((255 * 255) / (sqErr / (3 * jpeg)));
    t.diagnostic(`JPEG PSNR ${psnr.toFixed(1)} dB`);
    assert.ok(psnr >= 30, `JPEG PSNR ${psnr.toFixed(1)} dB over ${jpeg} pixels`);
  }
}

test('the page shows the host screen: lossless tiles exactly, JPEG tiles closely', async (t) => {
  await settled(page);
  await page.screenshot({ path: path.join(sys.home, 'page.png') });
  assertShowsScreen(t, await page.evaluate(`(() => { ${SNAPSHOT_JS} })()`));
});

test('a click and typed text land in the window on the host', async () => {
  const target = await sys.demo.waitForLine('target', 1000);
  const [tx, ty, tw, th] = target.split(' ').slice(1).map(Number);
  const at = await pagePoint(page, tx + tw / 2, ty + th / 2);
  const from = sys.demo.lines.length;
  await page.mouse.move(at.x - 30, at.y - 20);
  await page.mouse.move(at.x, at.y, { steps: 5 });
  await page.mouse.click(at.x, at.y);
  const click = await sys.demo.waitForLine('click ', 5000, from);
  assert.ok(click, 'the demo desktop saw a click');
  const [cx, cy, button] = click.split(' ').slice(1).map(Number);
  assert.equal(button, 1);
  assert.ok(cx >= tx && cx < tx + tw && cy >= ty && cy < ty + th, `click ${cx},${cy} inside the target`);
  await page.keyboard.type('kavo 42');
  assert.ok(await sys.demo.waitForLine('text "kavo 42"', 5000, from), 'the typed line reached the window');
  // X reports wheel notches as buttons 4 (up) and 5 (down).
  const clicked = (button) => {
    const from2 = sys.demo.lines.length;
    return waitFor(() => sys.demo.lines.slice(from2).some((l) => l.startsWith('click ') && l.endsWith(` ${button}`)),
      5000, `a click of button ${button}`);
  };
  let seen = clicked(3);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await seen;
  seen = clicked(5);
  await page.mouse.wheel(0, 100);
  await seen;
});

test('Ctrl+Alt+Del and a quality preset get the host answers; full screen; clipboard text goes both ways', async () => {
  await page.click('#cad');
  await page.waitForSelector('.toast:has-text("Ctrl+Alt+Del is protected")', { timeout: 5000 });
  await page.evaluate(() => {
    const s = window.kavo.session;
    const handle = s.handleControl.bind(s);
    window.qualityAcks = [];
    s.handleControl = (m, direct) => {
      if (m.type === 'quality_ack') window.qualityAcks.push(m.preset);
      return handle(m, direct);
    };
  });
  await page.click('[data-preset=crisp]');
  await waitFor(() => page.evaluate(() => window.qualityAcks.includes('crisp')), 5000, 'quality_ack');
  assert.ok(await page.isVisible('[data-preset=crisp].active'));
  await page.click('[data-preset=balanced]');
  await waitFor(() => page.evaluate(() => window.qualityAcks.includes('balanced')), 5000, 'quality_ack');
  assert.match(await page.textContent('#stats'), /^\d+\.\d fps · \d+ KiB\/s · RTT (\d+ ms|-) · RELAY$/);
  await page.click('#fullscreen');
  await page.waitForSelector('#viewer.fullscreen', { timeout: 5000 });
  assert.equal(await page.textContent('#fullscreen'), 'Exit');
  await page.evaluate(() => document.exitFullscreen());
  await page.waitForSelector('#viewer:not(.fullscreen)', { timeout: 5000 });
  await page.click('#clip');
  await page.fill('#clip-text', 'from the browser ✓');
  await page.click('#clip-send');
  await waitFor(() => sys.clipboard() === 'from the browser ✓', 5000, 'the host clipboard');
  sys.setClipboard('from the host');
  await waitFor(async () => (await page.inputValue('#clip-text')) === 'from the host', 10000, 'the clipboard sync');
  assert.equal((await stats(page)).lastClipboard, 'from the host');
  await page.click('#clip');
});

test('a file dropped on the picture arrives in the host drops folder', async () => {
  const content = 'dropped from the browser\n'.repeat(1000);
  const dataTransfer = await page.evaluateHandle((text) => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], 'from-web.txt', { type: 'text/plain' }));
    return dt;
  }, content);
  for (const type of ['dragenter', 'dragover', 'drop']) {
    await page.dispatchEvent('#stage', type, { dataTransfer });
  }
  await page.waitForSelector('.toast:text("Sent from-web.txt")', { timeout: 10000 });
  const saved = path.join(sys.home, 'Desktop', 'Kavo-Drops', 'from-web.txt');
  assert.ok(existsSync(saved), `${saved} exists`);
  assert.equal(readFileSync(saved, 'utf8'), content);
});

test('undecodable frames are acknowledged with a keyframe request; stale frames are dropped unacknowledged', async () => {
  const p = await sys.newPage(`code=${CODE}&pin=${PIN}&lan=0&rtc=0`);
  await settled(p);
  const r = await p.evaluate(async () => {
    const s = window.kavo.session;
    const sent = [];
    const write = s.writeRelay.bind(s);
    s.writeRelay = (d) => {
      sent.push(typeof d === 'string' ? d : Array.from(d));
      return write(d);
    };
    const frame = (seq, codec, payload) => {
      const b = new Uint8Array(12 + 13 + payload.length);
      const dv = new DataView(b.buffer);
      b[0] = 3;
      dv.setUint32(2, seq, true);
      dv.setUint16(6, s.stats.remoteWidth, true);
      dv.setUint16(8, s.stats.remoteHeight, true);
      dv.setUint16(10, 1, true);
      dv.setUint16(12, 64, true); // x
      dv.setUint16(14, 64, true); // y
      dv.setUint16(16, 64, true);
      dv.setUint16(18, 64, true);
      b[20] = codec;
      dv.setUint32(21, payload.length, true);
      b.set(payload, 25);
      return b.buffer;
    };
    const ackOf = (seq) => [6, seq & 255, (seq >>> 8) & 255, (seq >>> 16) & 255, seq >>> 24].join();
    const acked = (seq) => sent.some((d) => Array.isArray(d) && d.join() === ackOf(seq));
    const until = async (pred) => {
      for (let i = 0; i < 200 && !pred(); i++) await new Promise((res) => setTimeout(res, 10));
      return pred();
    };
    // A lossless tile of one colour: rows without a usable filter carry the values.
    const raw = new Uint8Array(64 * (1 + 64 * 3));
    for (let y = 0; y < 64; y++) {
      raw[y * 193] = y === 0 ? 2 : 0;
      for (let x = 0; x < 64; x++) raw.set([200, 100, 50], y * 193 + 1 + 3 * x); // blue, green, red
    }
    const deflated = new Uint8Array(await new Response(
      new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate-raw'))).arrayBuffer());
    const base = s.stats.frameSeq;
    const bad = base + 1000;
    s.onMessage(frame(bad, 1, new Uint8Array([0xff, 0xd8, 0xff, 0x00, 1, 2, 3])), false);
    const badAcked = await until(() => acked(bad));
    const keyframeAsked = sent.includes('{"type":"request_keyframe"}');
    const good = base + 5000;
    s.onMessage(frame(good, 2, deflated), false);
    const goodAcked = await until(() => acked(good));
    const pixel = (await s.pixel(100, 100)).rgba;
    s.onMessage(frame(good - 10, 2, deflated), false);
    await until(() => false);
    return { badAcked, keyframeAsked, goodAcked, pixel, staleAcked: acked(good - 10), seq: s.stats.frameSeq, good };
  });
  await p.close();
  assert.ok(r.badAcked, 'the undecodable frame was acknowledged');
  assert.ok(r.keyframeAsked, 'and a keyframe requested');
  assert.ok(r.goodAcked, 'a good frame was acknowledged');
  assert.deepEqual(r.pixel, [50, 100, 200, 255], 'its tile painted');
  assert.equal(r.staleAcked, false, 'the stale frame was not acknowledged');
  assert.equal(r.seq, r.good);
});

test('the page asks for what is missing, and a refused viewer sees why', async () => {
  const cases = [
    { query: `code=${CODE}&pin=0000`, title: 'Access Declined', text: 'Wrong PIN.' },
    { query: 'code=999999&pin=', title: 'Connection Failed', text: 'Kavo ID offline' },
  ];
  for (const c of cases) {
    const p = await sys.newPage(c.query);
    await p.waitForSelector(`#overlay-title:text-is("${c.title}")`, { timeout: 10000 });
    assert.equal(await p.textContent('#overlay-text'), c.text, c.query);
    await p.close();
  }
  const form = await sys.newPage(`code=${CODE}`);
  assert.ok(await form.isVisible('#connect'), 'the PIN box is shown when the PIN is missing');
  assert.equal(await form.inputValue('#code'), '246 810');
  await form.fill('#pin', PIN);
  await form.click('button[type=submit]');
  await waitFor(async () => (await stats(form))?.state === 3, 10000, 'the form to connect');
  // A second viewer watches only, and may ask for control.
  assert.equal((await stats(form)).mode, 'view_only');
  await form.click('#req-control');
  await waitFor(async () => (await stats(form)).roomViewers.some((v) => v.viewer_name === 'Kavo Web' && v.control_request),
    5000, 'the roster to show the request');
  await form.close();
});

test('an installed relay serves the page from share/kavo/web without --web-root', async () => {
  const prefix = path.join(sys.home, 'prefix');
  mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  copyFileSync(path.join(buildDir, 'cmd/kavo-relay/kavo-relay'), path.join(prefix, 'bin/kavo-relay'));
  cpSync(path.join(repoRoot, 'web'), path.join(prefix, 'share/kavo/web'), { recursive: true });
  const relay = new Proc(path.join(prefix, 'bin/kavo-relay'), ['--listen', '127.0.0.1:0']);
  try {
    const line = await relay.waitForLine('listening on 127.0.0.1:', 10000);
    assert.ok(line, 'the relay started');
    const origin = `http://127.0.0.1:${line.slice(line.lastIndexOf(':') + 1)}`;
    const html = await (await fetch(`${origin}/?code=${CODE}`)).text();
    assert.match(html, /<title>Kavo<\/title>/);
    const js = await fetch(`${origin}/js/decoder.js`);
    assert.equal(js.status, 200);
    assert.match(js.headers.get('content-type'), /text\/javascript/);
  } finally {
    await relay.stop();
  }
});

// The page answers an offer as the host makes it: three channels, candidates
// through the relay. A second peer in the page plays the host's part.
test('the page takes the direct LAN route and the WebRTC route the host offers', async (t) => {
  if (process.env.KAVO_WEB_NETNS !== '1') {
    t.skip('needs the private network namespace of run_test.sh (root, unshare, ip)');
    return;
  }
  const lan = await sys.newPage(`code=${CODE}&pin=${PIN}&rtc=0`);
  await settled(lan);
  await waitFor(() => lan.evaluate(() => window.kavo.session.stats.route === 'LAN'), 5000, 'route LAN');
  assert.match(await lan.textContent('#stats'), / · LAN$/);
  await lan.close();
  const rtc = await sys.newPage(`code=${CODE}&pin=${PIN}&lan=0`);
  await settled(rtc);
  await waitFor(() => rtc.evaluate(() => window.kavo.session.stats.route.startsWith('P2P-')), 10000, 'a WebRTC route');
  // A keyframe asked for over the data channel arrives over it.
  const keyframes = await rtc.evaluate(() => window.kavo.session.stats.keyframesTotal);
  await rtc.evaluate(() => window.kavo.session.requestKeyframe());
  await waitFor(
    () => rtc.evaluate((n) => window.kavo.session.stats.keyframesTotal > n, keyframes),
    10000,
    'a keyframe over the WebRTC route',
  );
  assert.ok((await rtc.evaluate(() => window.kavo.session.stats.route)).startsWith('P2P-'));
  await rtc.close();
});

test('the page moves onto WebRTC data channels and back to the relay when they close', async (t) => {
  if (process.env.KAVO_WEB_NETNS !== '1') {
    t.skip('needs the private network namespace of run_test.sh (root, unshare, ip)');
    return;
  }
  const r = await page.evaluate(async () => {
    const s = window.kavo.session;
    s.cfg.disableRTC = false; // the shared page answers only this test's stand-in host peer
    const until = async (pred, ms = 10000) => {
      for (const end = performance.now() + ms; !pred() && performance.now() < end;) {
        await new Promise((res) => setTimeout(res, 20));
      }
      return pred();
    };
    const relayText = [];
    const write = s.writeRelay.bind(s);
    s.writeRelay = (d) => {
      if (typeof d === 'string') relayText.push(d);
      return write(d);
    };
    const host = new RTCPeerConnection();
    const video = host.createDataChannel('video');
    const mouse = host.createDataChannel('mouse', { ordered: false, maxRetransmits: 0 });
    const control = host.createDataChannel('control');
    const onControl = [];
    const onMouse = [];
    control.binaryType = 'arraybuffer';
    mouse.binaryType = 'arraybuffer';
    control.onmessage = (e) => onControl.push(typeof e.data === 'string' ? e.data : Array.from(new Uint8Array(e.data)));
    mouse.onmessage = (e) => onMouse.push(Array.from(new Uint8Array(e.data)));
    // The relay's part: the page's signals reach the host peer.
    const relayJSON = s.sendRelayJSON.bind(s);
    const signals = [];
    s.sendRelayJSON = (m) => {
      if (m.type === 'rtc_answer') {
        signals.push(m.type);
        host.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        return true;
      }
      if (m.type === 'rtc_candidate') {
        signals.push(m.type);
        host.addIceCandidate(m.candidate);
        return true;
      }
      return relayJSON(m);
    };
    await host.setLocalDescription();
    await until(() => host.iceGatheringState === 'complete');
    s.handleControl({ type: 'rtc_offer', sdp: host.localDescription.sdp }, false);
    const up = await until(() => s.stats.route.startsWith('P2P'));
    const route = s.stats.route;
    s.sendMouseMove(0.25, 0.75);
    await until(() => onMouse.length > 0 && onControl.some((m) => String(m).includes('"ping"')), 5000);
    // A frame in two fragments on "video": a 64 x 64 lossless tile at the origin.
    const raw = new Uint8Array(64 * 193);
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) raw.set([3, 2, 1], y * 193 + 1 + 3 * x);
    const deflated = new Uint8Array(await new Response(
      new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate-raw'))).arrayBuffer());
    const frame = new Uint8Array(25 + deflated.length);
    const dv = new DataView(frame.buffer);
    frame[0] = 3;
    dv.setUint16(6, s.stats.remoteWidth, true);
    dv.setUint16(8, s.stats.remoteHeight, true);
    dv.setUint16(10, 1, true);
    dv.setUint16(16, 64, true);
    dv.setUint16(18, 64, true);
    frame[20] = 2;
    dv.setUint32(21, deflated.length, true);
    frame.set(deflated, 25);
    const half = Math.ceil(frame.length / 2);
    [frame.subarray(half), frame.subarray(0, half)].forEach((part, i) => {
      const m = new Uint8Array(9 + part.length);
      const fv = new DataView(m.buffer);
      m[0] = 0x54;
      fv.setUint32(1, 77, true);
      fv.setUint16(5, 1 - i, true);
      fv.setUint16(7, 2, true);
      m.set(part, 9);
      video.send(m);
    });
    await until(() => onControl.some((m) => Array.isArray(m) && m.join() === '6,0,0,0,0'), 5000);
    const acked = onControl.some((m) => Array.isArray(m) && m.join() === '6,0,0,0,0');
    const pixel = (await s.pixel(10, 10)).rgba;
    video.close();
    const back = await until(() => s.stats.route === 'RELAY');
    await until(() => relayText.includes('{"type":"request_keyframe"}'), 3000);
    host.close();
    return {
      up, route, signals: [...new Set(signals)], mouse: onMouse[0], acked, pixel, back,
      keyframeByRelay: relayText.includes('{"type":"request_keyframe"}'),
    };
  });
  assert.ok(r.up, 'the data channels came up');
  assert.equal(r.route, 'P2P-LAN');
  assert.deepEqual(r.signals.sort(), ['rtc_answer', 'rtc_candidate']);
  assert.deepEqual(r.mouse, [0x10, 1, 0, 0, 0, 0x00, 0x40, 0xff, 0xbf], 'a sequenced move on "mouse"');
  assert.ok(r.acked, 'the fragmented frame was acknowledged on "control"');
  assert.deepEqual(r.pixel, [1, 2, 3, 255], 'and painted');
  assert.ok(r.back, 'the route fell back to the relay');
  assert.ok(r.keyframeByRelay, 'and a keyframe was asked for over it');
});

// Firefox runs only inside the private network namespace, where nothing it
// might try to reach exists.
test('Firefox shows the host screen too', async (t) => {
  if (!firefoxPath() || process.env.KAVO_WEB_NETNS !== '1') {
    t.skip('needs firefox-esr and the private network namespace of run_test.sh');
    return;
  }
  const ff = await Firefox.launch();
  try {
    await ff.goto(`${sys.origin}/?code=${CODE}&pin=${PIN}`);
    await waitFor(() => ff.evaluate('return window.kavo.stats && window.kavo.stats.crispsTotal'), 20000,
      'a refined picture in Firefox');
    assert.equal(await ff.evaluate('return window.kavo.stats.statusText'), 'Connected to ' +
      (await stats(page)).hostname);
    assertShowsScreen(t, await ff.evaluate(SNAPSHOT_JS));
  } finally {
    await ff.close();
  }
});

test('the monitor button switches the host to its next monitor', async () => {
  const two = new System();
  try {
    await two.start({
      width: 1280,
      height: 720,
      beforeHost: (display) => {
        for (const m of ['kavo-left 640/170x720/190+0+0', 'kavo-right 640/170x720/190+640+0']) {
          const r = spawnSync(which('xrandr'), ['--setmonitor', ...m.split(' '), 'none'],
            { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
          assert.equal(r.status, 0, r.stderr);
        }
      },
    });
    two.browser = sys.browser;
    const p = await two.newPage(`code=${CODE}&pin=${PIN}`);
    await waitFor(async () => (await stats(p))?.framesTotal > 0, 15000, 'a picture');
    const before = await stats(p);
    assert.ok(before.monitors.length >= 2, `${before.monitors.length} monitors`);
    assert.equal(await p.textContent('#monitor'), `Mon 1/${before.monitors.length}`);
    await p.click('#monitor');
    await p.waitForSelector('.toast:text-matches("^Viewing ")', { timeout: 10000 });
    const next = before.monitors[1];
    await waitFor(async () => {
      const s = await stats(p);
      return s.activeMonitor === 1 && s.remoteWidth === next.width && s.remoteHeight === next.height;
    }, 10000, 'frames of the second monitor');
    assert.equal(await p.textContent('#monitor'), `Mon 2/${before.monitors.length}`);
    await p.close();
  } finally {
    two.browser = null;
    await two.stop();
  }
});
