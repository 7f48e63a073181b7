// The whole system for browser tests and measurements: a private Xvfb with the
// demo desktop, a kavo-relay serving the web viewer, a headless kavo host and
// Debian's Chromium driven by playwright-core. Everything listens on 127.0.0.1.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const buildDir = path.resolve(process.env.KAVO_BUILD_DIR || path.join(repoRoot, 'build/debug'));
export const CODE = '246810';
export const PIN = '1357';

export const CHROMIUM_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  // Plain addresses in ICE candidates: the host's WebRTC stack cannot resolve
  // the browser's multicast-DNS names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, cmd);
    if (dir && existsSync(p)) return p;
  }
  return null;
}

// Why the browser tests cannot run here, or null.
export function missingPrerequisite() {
  if (!which('Xvfb')) return 'Xvfb is not installed';
  if (!which('xwd') || !which('xdotool') || !which('xclip')) return 'xwd, xdotool or xclip is missing (scripts/setup-deps.sh installs them)';
  if (!which('chromium')) return 'chromium is not installed (scripts/setup-deps.sh installs it)';
  if (!existsSync(path.join(here, 'node_modules/playwright-core'))) {
    return 'playwright-core is missing (run npm ci in tests/web)';
  }
  for (const t of ['cmd/kavo/kavo', 'cmd/kavo-relay/kavo-relay', 'cmd/kavo-demo-desktop/kavo-demo-desktop']) {
    if (!existsSync(path.join(buildDir, t))) return `${t} is not built in ${buildDir}`;
  }
  return null;
}

// A child process whose output lines are kept and can be waited for.
export class Proc {
  constructor(cmd, args, env = {}) {
    this.lines = [];
    this.waiters = [];
    this.exited = false;
    // No STUN server for any process a test starts: WebRTC stays on local candidates.
    this.child = spawn(cmd, args, { env: { ...process.env, KAVO_RTC_ICE_SERVERS: '', ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let buf = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        buf += chunk;
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          this.addLine(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
    }
    this.child.on('exit', () => {
      this.exited = true;
      for (const w of this.waiters.splice(0)) w.resolve(null);
    });
  }

  addLine(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => {
      if (!line.includes(w.needle)) return true;
      clearTimeout(w.timer);
      w.resolve(line);
      return false;
    });
  }

  // The first line (from `from` on) containing needle, or null after timeoutMs.
  waitForLine(needle, timeoutMs, from = 0) {
    const seen = this.lines.slice(from).find((l) => l.includes(needle));
    if (seen !== undefined) return Promise.resolve(seen);
    if (this.exited) return Promise.resolve(null);
    return new Promise((resolve) => {
      const w = { needle, resolve };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        resolve(null);
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  async stop() {
    if (this.exited) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }
}

export async function waitFor(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class System {
  constructor() {
    this.procs = [];
    this.home = mkdtempSync(path.join(tmpdir(), 'kavo-web-'));
  }

  // opts: {width, height, demoArgs, hostArgs, beforeHost(display)}
  async start({ width = 1280, height = 720, demoArgs = [], hostArgs = [], beforeHost = null } = {}) {
    const xvfb = this.add(new Proc(which('Xvfb'), [
      '-displayfd', '1', '-noreset', '-nolisten', 'tcp', '-screen', '0', `${width}x${height}x24`,
    ]));
    const num = await waitFor(() => xvfb.lines.find((l) => /^\d+$/.test(l.trim())), 15000, 'Xvfb');
    this.display = `:${num.trim()}`;
    this.width = width;
    this.height = height;
    this.demo = this.add(new Proc(path.join(buildDir, 'cmd/kavo-demo-desktop/kavo-demo-desktop'), demoArgs,
      { DISPLAY: this.display }));
    if (!(await this.demo.waitForLine('ready', 15000))) throw new Error('demo desktop did not start');
    if (beforeHost) beforeHost(this.display);
    this.relay = this.add(new Proc(path.join(buildDir, 'cmd/kavo-relay/kavo-relay'), [
      '--listen', '127.0.0.1:0', '--web-root', path.join(repoRoot, 'web'),
    ]));
    const line = await this.relay.waitForLine('listening on 127.0.0.1:', 10000);
    if (!line) throw new Error(`relay did not start: ${this.relay.lines.join('\n')}`);
    this.port = Number(line.slice(line.lastIndexOf(':') + 1));
    this.origin = `http://127.0.0.1:${this.port}`;
    this.host = this.add(new Proc(path.join(buildDir, 'cmd/kavo/kavo'), [
      '--headless', '--server', `ws://127.0.0.1:${this.port}/ws/host`, '--code', CODE, '--pin', PIN, ...hostArgs,
    ], { DISPLAY: this.display, HOME: this.home }));
    if (!(await this.host.waitForLine('online!', 20000))) {
      throw new Error(`host did not register: ${this.host.lines.join('\n')}`);
    }
  }

  add(p) {
    this.procs.push(p);
    return p;
  }

  // The browser, with a new empty profile; pages come from newPage().
  async launchBrowser() {
    const { chromium } = await import('playwright-core');
    this.profile = mkdtempSync(path.join(tmpdir(), 'kavo-web-profile-'));
    this.browser = await chromium.launchPersistentContext(this.profile, {
      executablePath: which('chromium'),
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1280, height: 756 },
    });
    return this.browser;
  }

  async newPage(query) {
    const page = await this.browser.newPage();
    page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
    await page.goto(`${this.origin}/?${query}`);
    return page;
  }

  // The X screen as RGBA (xwd of the root window).
  screen() {
    const r = spawnSync(which('xwd'), ['-root', '-silent', '-display', this.display], { maxBuffer: 256 << 20 });
    if (r.status !== 0) throw new Error(`xwd failed: ${r.stderr}`);
    return parseXWD(r.stdout);
  }

  // The X clipboard's text, or null when nobody owns it.
  clipboard() {
    const r = spawnSync(which('xclip'), ['-o', '-selection', 'clipboard'], {
      env: { ...process.env, DISPLAY: this.display }, encoding: 'utf8', timeout: 5000,
    });
    return r.status === 0 ? r.stdout : null;
  }

  // Makes text the X clipboard's content (xclip keeps serving it).
  setClipboard(text) {
    const p = this.add(new Proc(which('xclip'), ['-i', '-selection', 'clipboard', '-loops', '1'], { DISPLAY: this.display }));
    p.child.stdin?.end(text);
    return p;
  }

  // The pointer's position on the X screen.
  pointer() {
    const r = spawnSync(which('xdotool'), ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: this.display } });
    const out = String(r.stdout);
    return { x: Number(/X=(\d+)/.exec(out)?.[1] ?? -1), y: Number(/Y=(\d+)/.exec(out)?.[1] ?? -1) };
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    for (const p of this.procs.reverse()) await p.stop();
    rmSync(this.home, { recursive: true, force: true });
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }
}

// XWD dump of a 24-bit TrueColor screen (32 bits per pixel) -> RGBA.
export function parseXWD(buf) {
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7);
  const bpp = u32(11);
  const bytesPerLine = u32(12);
  const [rm, gm, bm] = [u32(14), u32(15), u32(16)];
  const ncolors = u32(19);
  if (bpp !== 32) throw new Error(`xwd: ${bpp} bits per pixel not handled`);
  const shift = (m) => 31 - Math.clz32(m & -m);
  const [rs, gs, bs] = [shift(rm), shift(gm), shift(bm)];
  let off = headerSize + ncolors * 12;
  const data = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++, off += bytesPerLine) {
    for (let x = 0; x < width; x++) {
      const p = byteOrder === 0 ? buf.readUInt32LE(off + 4 * x) : buf.readUInt32BE(off + 4 * x);
      const d = 4 * (y * width + x);
      data[d] = (p >>> rs) & 255;
      data[d + 1] = (p >>> gs) & 255;
      data[d + 2] = (p >>> bs) & 255;
      data[d + 3] = 255;
    }
  }
  return { width, height, data };
}

export function readText(p) {
  return readFileSync(p, 'utf8');
}
