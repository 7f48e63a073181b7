// Debian's Firefox driven through its built-in remote protocol (Marionette):
// length-prefixed JSON commands over a TCP connection on 127.0.0.1. Enough to
// open a page and run script in it.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { which, waitFor } from './system.mjs';

// Preferences of the test profile: nothing is fetched from anywhere.
const PREFS = {
  'marionette.port': 0,
  'app.update.enabled': false,
  'app.update.auto': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.newtabpage.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.region.network.url': '',
  'browser.search.update': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'services.settings.server': 'http://127.0.0.1:9/',
  'dom.push.connection.enabled': false,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
};

export function firefoxPath() {
  return which('firefox-esr') || which('firefox');
}

export class Firefox {
  static async launch() {
    const ff = new Firefox();
    ff.profile = mkdtempSync(path.join(tmpdir(), 'kavo-web-firefox-'));
    writeFileSync(path.join(ff.profile, 'user.js'),
      Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    ff.child = spawn(firefoxPath(), ['--headless', '--marionette', '--no-remote', '--profile', ff.profile],
      { stdio: 'ignore', env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } });
    const portFile = path.join(ff.profile, 'MarionetteActivePort');
    const port = await waitFor(() => existsSync(portFile) && Number(readFileSync(portFile, 'utf8').trim()), 30000,
      'Firefox to listen');
    await ff.connect(port);
    await ff.command('WebDriver:NewSession', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
    return ff;
  }

  connect(port) {
    this.nextId = 1;
    this.pending = new Map();
    this.buf = Buffer.alloc(0);
    let greeted;
    const greeting = new Promise((r) => { greeted = r; });
    this.sock = net.connect(port, '127.0.0.1');
    this.sock.on('data', (chunk) => {
      this.buf = Buffer.concat([this.buf, chunk]);
      for (;;) {
        const colon = this.buf.indexOf(':');
        if (colon < 0) return;
        const len = Number(this.buf.subarray(0, colon).toString());
        if (this.buf.length < colon + 1 + len) return;
        const msg = JSON.parse(this.buf.subarray(colon + 1, colon + 1 + len).toString());
        this.buf = this.buf.subarray(colon + 1 + len);
        if (!Array.isArray(msg)) {
          greeted();
          continue;
        }
        const [, id, error, result] = msg;
        const p = this.pending.get(id);
        this.pending.delete(id);
        if (p) error ? p.reject(new Error(`${error.error}: ${error.message}`)) : p.resolve(result);
      }
    });
    return greeting;
  }

  command(name, params = {}) {
    const id = this.nextId++;
    const body = Buffer.from(JSON.stringify([0, id, name, params]));
    this.sock.write(`${body.length}:`);
    this.sock.write(body);
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  goto(url) {
    return this.command('WebDriver:Navigate', { url });
  }

  // Runs a function body in the page; its return value comes back.
  async evaluate(body) {
    const r = await this.command('WebDriver:ExecuteScript', { script: body, args: [] });
    return r.value;
  }

  async close() {
    await this.command('Marionette:Quit').catch(() => {});
    this.sock?.destroy();
    await new Promise((r) => {
      if (this.child.exitCode !== null) r();
      else {
        const t = setTimeout(() => this.child.kill('SIGKILL'), 10000);
        this.child.once('exit', () => {
          clearTimeout(t);
          r();
        });
      }
    });
    rmSync(this.profile, { recursive: true, force: true });
  }
}
