// The web viewer next to the native viewer, in one run, at 1920 x 1080 over the
// relay, with the real relay, headless host and demo desktop (release build):
//   - sustained frames per second while a 640 x 360 area animates: the page in
//     Chromium and `kavo view`, one after the other, several rounds;
//   - input-to-picture latency in the page: a click on the demo desktop's
//     target until the page's picture shows its new colour (the native
//     figure comes from bench/e2e, run by the same script).
//   KAVO_BUILD_DIR=build/release node bench/web/web_bench.mjs [ROUNDS] [PRESET]
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { System, CODE, PIN, Proc, buildDir, missingPrerequisite, waitFor } from '../../tests/web/system.mjs';

const rounds = Number(process.argv[2] || 3);
const preset = process.argv[3] || 'balanced';
const SECONDS = 6;

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.round(q * (v.length - 1)))];

async function pageFPS(sys) {
  const page = await sys.newPage(`code=${CODE}&pin=${PIN}&preset=${preset}`);
  await waitFor(async () => (await page.evaluate(() => window.kavo.stats))?.framesTotal >= 10, 20000, 'page frames');
  await new Promise((r) => setTimeout(r, 1000));
  const a = await page.evaluate(() => {
    const s = window.kavo.session;
    window.decodeTimes = [];
    const onFrame = s.cb.onFrame;
    s.cb.onFrame = (m) => {
      window.decodeTimes.push(m.decodeMs);
      onFrame?.(m);
    };
    return { n: s.stats.framesTotal, t: performance.now() };
  });
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const b = await page.evaluate(() => ({ ...window.kavo.stats, t: performance.now(), decode: window.decodeTimes }));
  // Whole pictures: keyframes asked for one at a time.
  const keyframeMs = await page.evaluate(async () => {
    const s = window.kavo.session;
    const out = [];
    for (let i = 0; i < 10; i++) {
      const n = s.stats.keyframesTotal;
      const seen = new Promise((resolve) => {
        const onFrame = s.cb.onFrame;
        s.cb.onFrame = (m) => {
          if (m.kind === 1) {
            s.cb.onFrame = onFrame;
            resolve(m.decodeMs);
          }
          onFrame?.(m);
        };
        setTimeout(() => resolve(null), 3000);
      });
      s.requestKeyframe();
      const ms = await seen;
      if (ms !== null && s.stats.keyframesTotal > n) out.push(ms);
    }
    return out;
  });
  await page.evaluate(() => window.kavo.session.disconnect());
  await page.close();
  return {
    fps: (b.framesTotal - a.n) / ((b.t - a.t) / 1000), kbps: b.kbps, size: `${b.remoteWidth}x${b.remoteHeight}`,
    decodeMs: median(b.decode),
    keyframeMs: median(keyframeMs),
  };
}

async function nativeFPS(sys) {
  const view = new Proc(path.join(buildDir, 'cmd/kavo/kavo'), [
    'view', CODE, '--server', `ws://127.0.0.1:${sys.port}`, '--pin', PIN, '--preset', preset,
    '--seconds', String(SECONDS + 3),
  ]);
  await new Promise((r) => view.child.once('exit', r));
  // One line a second; the first seconds are the start-up.
  const fps = view.lines.filter((l) => l.startsWith('fps ')).map((l) => Number(l.split(/\s+/)[1]));
  return { fps: median(fps.slice(2)) };
}

async function pageLatency(sys, trials) {
  const page = await sys.newPage(`code=${CODE}&pin=${PIN}&preset=${preset}`);
  await waitFor(async () => (await page.evaluate(() => window.kavo.stats))?.crispsTotal >= 1, 30000, 'settled picture');
  const target = await sys.demo.waitForLine('target', 1000);
  const [tx, ty, tw, th] = target.split(' ').slice(1).map(Number);
  const ms = await page.evaluate(async ({ tx, ty, tw, th, W, H, trials }) => {
    const k = window.kavo;
    const s = k.session;
    const scale = s.stats.remoteWidth / W;
    const px = Math.floor((tx + 6) * scale);
    const py = Math.floor((ty + 6) * scale);
    const nx = (tx + tw / 2) / W;
    const ny = (ty + th / 2) / H;
    const out = [];
    // The worker reports the target's pixel with every frame it applies.
    let changed = null;
    let before = '';
    const onFrame = s.cb.onFrame;
    s.cb.onFrame = (m) => {
      if (changed && m.watched && m.watched.join() !== before) changed();
      onFrame?.(m);
    };
    s.watchPixel(px, py);
    for (let i = 0; i < trials; i++) {
      before = (await s.pixel(px, py)).rgba.join();
      const seen = new Promise((resolve) => {
        changed = resolve;
        setTimeout(() => resolve(null), 2000);
      });
      const t0 = performance.now();
      s.sendMouseButton('left', true, nx, ny);
      s.sendMouseButton('left', false, nx, ny);
      if ((await seen) !== null) out.push(performance.now() - t0);
      changed = null;
      await new Promise((r) => setTimeout(r, 130));
    }
    return out;
  }, { tx, ty, tw, th, W: sys.width, H: sys.height, trials });
  await page.close();
  return ms;
}

async function main() {
  const missing = missingPrerequisite();
  if (missing) throw new Error(missing);
  console.log(`build ${buildDir}, preset ${preset}, ${rounds} rounds of ${SECONDS} s`);

  // Latency on a still desktop.
  {
    const sys = new System();
    try {
      await sys.start({ width: 1920, height: 1080 });
      await sys.launchBrowser();
      const ms = await pageLatency(sys, 40);
      console.log(`page input-to-picture latency over ${ms.length} trials: p50 ${pct(ms, 0.5).toFixed(1)} ms, ` +
        `p95 ${pct(ms, 0.95).toFixed(1)} ms, min ${Math.min(...ms).toFixed(1)} ms`);
    } finally {
      await sys.stop();
    }
  }

  // Sustained frame rate, page and native in turn on the same host.
  const sys = new System();
  try {
    await sys.start({ width: 1920, height: 1080, demoArgs: ['--animate'] });
    await sys.launchBrowser();
    const page = [];
    const native = [];
    for (let i = 0; i < rounds; i++) {
      const n = await nativeFPS(sys);
      const p = await pageFPS(sys);
      native.push(n.fps);
      page.push(p.fps);
      console.log(`round ${i + 1}: native ${n.fps.toFixed(1)} fps, page ${p.fps.toFixed(1)} fps ` +
        `(${p.size}, ${p.kbps.toFixed(0)} KiB/s, page decode and composite p50 ${p.decodeMs.toFixed(2)} ms, ` +
        `keyframe ${p.keyframeMs.toFixed(1)} ms)`);
    }
    const mp = median(page);
    const mn = median(native);
    console.log(`sustained (animated 640x360 area, preset ${preset}, relay): page ${mp.toFixed(1)} fps, ` +
      `native ${mn.toFixed(1)} fps, ratio ${(mp / mn).toFixed(2)}`);
  } finally {
    await sys.stop();
  }

  // The native viewer's latency, from its own harness.
  const e2e = path.join(buildDir, 'bench/e2e/e2e_bench');
  const r = spawnSync(e2e, ['40'], { encoding: 'utf8', timeout: 240000 });
  const line = (r.stdout || '').split('\n').find((l) => l.startsWith('input-to-picture'));
  console.log(`native ${line || `(bench/e2e gave no figure: ${r.stderr})`}`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
