// What the page tests share: the page script loaded with test settings, a fake __BRIDGE__ whose
// answers a test hands out one by one, and the looks the markup derives from the component.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../../..');

export const TEST_SETTINGS = {
  PAGE_TRACKER_DSN: 'https://key@tracker.test/7',
  COMMUNITY_URL: 'https://site.test/discord',
  WINDOWS_INSTALLER_URL: 'https://cdn.test/launcher/Dovra-Windows-x86_64.exe',
  LINUX_INSTALLER_URL: 'https://cdn.test/launcher/Dovra-Linux-x86_64.AppImage',
};

// The same substitution the build makes when it stages the page: each quoted placeholder becomes
// a string literal of the value.
export function stageMainJs(source, settings) {
  let out = source;
  for (const [name, value] of Object.entries(settings)) {
    const placeholder = `'@${name}@'`;
    if (!out.includes(placeholder)) throw new Error(`main.js has no placeholder ${placeholder}`);
    out = out.split(placeholder).join(JSON.stringify(value).replace(/</g, '\\x3c'));
  }
  return out;
}

export async function loadPage(settings = TEST_SETTINGS) {
  const source = stageMainJs(readFileSync(path.join(REPO, 'src/main.js'), 'utf8'), settings);
  return import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
}

// Lets every pending promise continuation run (setImmediate is not among the mocked timers).
export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

export async function settle(times = 5) {
  for (let i = 0; i < times; i++) await flush();
}

export class FakeBridge {
  constructor() {
    this.calls = [];
    this.pending = [];
    this.auto = { get_install_id: () => 'install-1' };
    this.version = () => '1.0.1';
    this.handlers = new Map();
    this.unlistened = [];
    this.listenFails = null;
    this.windowCalls = [];
    this.progressBarFails = null;
    this.opened = [];
    this.openFails = null;
    const self = this;
    this.core = {
      invoke(name, args) {
        self.calls.push(name);
        if (args !== undefined) throw new Error(`${name} called with arguments`);
        if (self.auto[name]) return Promise.resolve().then(self.auto[name]);
        return new Promise((resolve, reject) => self.pending.push({ name, resolve, reject }));
      },
    };
    this.app = { getVersion: () => Promise.resolve().then(self.version) };
    this.event = {
      listen(name, handler) {
        if (self.listenFails === name) return Promise.reject(`listen ${name} refused`);
        const set = self.handlers.get(name) || new Set();
        self.handlers.set(name, set);
        set.add(handler);
        return Promise.resolve(() => {
          set.delete(handler);
          self.unlistened.push(name);
          return Promise.resolve();
        });
      },
    };
    const win = {};
    for (const op of ['close', 'minimize', 'startDragging', 'setProgressBar']) {
      win[op] = (arg) => {
        self.windowCalls.push(arg === undefined ? [op] : [op, arg]);
        if (op === 'setProgressBar' && self.progressBarFails === 'throw') throw new Error('no taskbar');
        if (op === 'setProgressBar' && self.progressBarFails === 'reject') return Promise.reject('no taskbar');
        return Promise.resolve();
      };
    }
    this.window = { getCurrentWindow: () => win };
    this.opener = {
      openUrl(url) {
        self.opened.push(url);
        return self.openFails ? Promise.reject(self.openFails) : Promise.resolve();
      },
    };
  }

  // The oldest unanswered call of `name`, taken off the list.
  take(name) {
    const i = this.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name}; pending: ${this.pending.map((p) => p.name).join(', ')}`);
    return this.pending.splice(i, 1)[0];
  }

  async answer(name, value) {
    this.take(name).resolve(value);
    await settle();
  }

  async fail(name, text) {
    this.take(name).reject(text);
    await settle();
  }

  has(name) {
    return this.pending.some((p) => p.name === name);
  }

  listeners(name) {
    return this.handlers.get(name) ? this.handlers.get(name).size : 0;
  }

  async emit(name, payload) {
    for (const h of [...(this.handlers.get(name) || [])]) h({ event: name, id: 1, payload });
    await settle();
  }

  progressBars() {
    return this.windowCalls.filter((c) => c[0] === 'setProgressBar').map((c) => [c[1].status, c[1].progress]);
  }
}

// What the markup shows for a component state (the bindings of index.html).
export function look(c) {
  return {
    status: c.statusText,
    error: c.isError,
    percent: c.percentText || null,
    track: c.isChecking ? 'sliding' : c.isDownloading ? `bar ${c.progress}%` : 'hidden',
    detail: c.detailText || null,
    hint: c.statusHint || null,
    rawError: c.isError && c.errorDetail ? c.errorDetail : null,
    play: `${c.canPlay ? 'enabled' : 'disabled'} ${c.playLabel}`,
    retry: c.canRetry,
    updateLauncher: c.launcherUpdateAvailable && !c.isApplyingLauncherUpdate && !c.isChecking && !c.isDownloading,
    repair: c.launcherRepairRequired,
    version: c.localVersion || null,
  };
}
