// The staged page in headless Chromium (Debian's /usr/bin/chromium through playwright-core),
// served from 127.0.0.1 with the shell's policy, over a fake __BRIDGE__ put in before load: the
// looks as drawn, the cloak, the bar, wrapping and selection, markup shown literally.
// Environment: PAGE_DIR (the staged page), COMMUNITY_URL (its build setting), SCREENSHOT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO, stageMainJs, TEST_SETTINGS } from './support.mjs';

const PAGE_DIR = process.env.PAGE_DIR;
const COMMUNITY_URL = process.env.COMMUNITY_URL;
const SHOTS = process.env.SCREENSHOT_DIR;
const CHROMIUM = '/usr/bin/chromium';
const CSP = "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' "
  + "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='; connect-src 'self'; "
  + "style-src 'self' 'unsafe-inline'; img-src 'self' data:";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.ttf': 'font/ttf' };

let server;
let origin;
let browser;
const envelopes = [];

before(async () => {
  assert.ok(PAGE_DIR && COMMUNITY_URL && SHOTS, 'PAGE_DIR, COMMUNITY_URL and SCREENSHOT_DIR are set');
  await mkdir(SHOTS, { recursive: true });
  server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname.startsWith('/api/')) {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      envelopes.push(Buffer.concat(chunks).toString());
      res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
      return;
    }
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    try {
      if (rel.includes('..')) throw new Error('outside');
      const body = await readFile(path.join(PAGE_DIR, rel));
      const headers = { 'content-type': TYPES[path.extname(rel)] || 'application/octet-stream' };
      if (rel === '/index.html') headers['content-security-policy'] = CSP;
      res.writeHead(200, headers).end(body);
    } catch (e) {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((resolve) => server.close(resolve));
});

// Runs in the page before its scripts: a bridge that answers from `auto` at once and keeps every
// other call pending until the test answers it through window.__fake.
function fakeBridge(auto) {
  const fake = { calls: [], pending: [], handlers: {}, opened: [], windowCalls: [] };
  const answerOf = (a) => ('err' in a ? Promise.reject(a.err) : Promise.resolve(a.ok));
  fake.answer = (name, a) => {
    const i = fake.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name}`);
    const [p] = fake.pending.splice(i, 1);
    answerOf(a).then(p.resolve, p.reject);
  };
  fake.emit = (name, payload) => (fake.handlers[name] || []).slice().forEach((h) => h({ event: name, payload }));
  const win = {};
  for (const op of ['close', 'minimize', 'startDragging', 'setProgressBar']) {
    win[op] = (arg) => {
      fake.windowCalls.push(op);
      return Promise.resolve();
    };
  }
  window.__fake = fake;
  window.__BRIDGE__ = {
    core: {
      invoke(name) {
        fake.calls.push(name);
        if (auto[name]) return answerOf(auto[name]);
        return new Promise((resolve, reject) => fake.pending.push({ name, resolve, reject }));
      },
    },
    event: {
      listen(name, h) {
        (fake.handlers[name] = fake.handlers[name] || []).push(h);
        return Promise.resolve(() => {
          fake.handlers[name] = fake.handlers[name].filter((x) => x !== h);
        });
      },
    },
    app: { getVersion: () => Promise.resolve('1.0.1') },
    window: { getCurrentWindow: () => win },
    opener: {
      openUrl(url) {
        fake.opened.push(url);
        return Promise.resolve();
      },
    },
  };
}

const STARTED = { get_install_id: { ok: 'install-1' }, check_launcher_update: { ok: false } };
const UP_TO_DATE = { ...STARTED, check_for_updates: { ok: { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' } } };

async function open(auto, { block } = {}) {
  const context = await browser.newContext({ viewport: { width: 480, height: 280 }, deviceScaleFactor: 2 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(fakeBridge, auto);
  if (block) await page.route(`**${block}`, (route) => route.abort());
  await page.goto(`${origin}/index.html`);
  await page.evaluate(() => document.fonts.ready);
  return { page, context, errors };
}

// The library applies some bindings (x-show among them) a tick after the change that caused them.
async function rendered(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// What the page shows: visible elements with their text, classes and state.
async function shown(page) {
  await rendered(page);
  return page.evaluate(() => {
    const vis = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const q = (s) => document.querySelector(s);
    const text = (s) => (vis(q(s)) ? q(s).textContent : null);
    const buttons = [...document.querySelectorAll('.action-row button')].filter(vis).map((b) => b.textContent.trim());
    return {
      status: text('.status-text'),
      statusError: q('.status-text').classList.contains('error'),
      percent: text('.status-percent'),
      track: vis(q('.progress-track')) ? (q('.progress-bar').classList.contains('indeterminate') ? 'sliding' : 'bar') : 'hidden',
      detail: text('.detail-text'),
      hint: text('.status-hint'),
      rawError: text('.error-detail'),
      version: text('.game-version'),
      launcherVersion: q('.launcher-version').textContent,
      buttons,
      playDisabled: q('.btn-play').disabled,
    };
  });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => document.querySelector(s).textContent === t, [selector, text]);
  await rendered(page);
}

test('before the library binds, only the background and the title bar show', async () => {
  const { page, context } = await open(UP_TO_DATE, { block: '/reactive-ui.min.js' });
  const r = await page.evaluate(() => ({
    launcher: getComputedStyle(document.querySelector('.launcher')).display,
    titlebar: document.querySelector('.titlebar').getClientRects().length > 0,
    background: getComputedStyle(document.body).backgroundColor,
    htmlBackground: document.documentElement.style.background,
  }));
  assert.deepEqual(r, { launcher: 'none', titlebar: true, background: 'rgb(10, 13, 20)', htmlBackground: 'rgb(10, 13, 20)' });
  await shot(page, 'cloaked');
  await context.close();
});

test('Checking: the sliding bar, 40% wide with no inline width, Play disabled', async () => {
  const { page, context, errors } = await open(STARTED);
  await page.waitForFunction(() => window.__fake.calls.includes('check_for_updates'));
  assert.deepEqual(await shown(page), {
    status: 'Checking for updates…', statusError: false, percent: null, track: 'sliding', detail: null, hint: null,
    rawError: null, version: null, launcherVersion: 'v1.0.1', buttons: ['Play'], playDisabled: true,
  });
  const bar = await page.evaluate(() => {
    const b = document.querySelector('.progress-bar');
    const s = getComputedStyle(b);
    return { inline: b.style.width, animation: s.animationName, ratio: parseFloat(s.width) / document.querySelector('.progress-track').clientWidth };
  });
  assert.equal(bar.inline, '');
  assert.equal(bar.animation, 'indeterminate');
  assert.ok(Math.abs(bar.ratio - 0.4) < 0.01, `bar ratio ${bar.ratio}`);
  assert.equal(await page.evaluate(() => document.fonts.check('14px Outfit')), true, 'the font is served and loads');
  await shot(page, 'checking');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Up to date: the track takes no space, Play spans the whole row', async () => {
  const { page, context, errors } = await open(UP_TO_DATE);
  await waitText(page, '.status-text', 'Up to date');
  assert.deepEqual(await shown(page), {
    status: 'Up to date', statusError: false, percent: null, track: 'hidden', detail: null, hint: null,
    rawError: null, version: 'v1.0.0', launcherVersion: 'v1.0.1', buttons: ['Play'], playDisabled: false,
  });
  const widths = await page.evaluate(() => [
    document.querySelector('.btn-play').getBoundingClientRect().width,
    document.querySelector('.action-row').getBoundingClientRect().width,
    document.querySelector('.progress-track').offsetHeight,
  ]);
  assert.equal(widths[0], widths[1]);
  assert.equal(widths[2], 0);
  await shot(page, 'up-to-date');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Downloading: the bar follows progress; then Up to date', async () => {
  const { page, context } = await open({ ...STARTED, download_update: { ok: null },
    check_for_updates: { ok: { up_to_date: false, local_version: 'none', remote_version: '1.0.0' } } });
  await page.waitForFunction(() => window.__fake.calls.includes('download_update'));
  const emit = (p) => page.evaluate((x) => window.__fake.emit('download:progress', x), p);
  await emit({ phase: 'downloading', percent: 42, file: 'a', bytes_done: 420_000_000, bytes_total: 1_000_000_000 });
  await waitText(page, '.status-percent', '42%');
  // The width eases over 0.4 s to the new value.
  await page.waitForFunction(() => {
    const r = document.querySelector('.progress-bar').getBoundingClientRect().width / document.querySelector('.progress-track').clientWidth;
    return Math.abs(r - 0.42) < 0.005;
  });
  assert.deepEqual(await shown(page), {
    status: 'Downloading Dovra v1.0.0', statusError: false, percent: '42%', track: 'bar', detail: '420 MB of 1.0 GB', hint: null,
    rawError: null, version: null, launcherVersion: 'v1.0.1', buttons: ['Downloading…'], playDisabled: true,
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.progress-bar')).transitionDuration), '0.4s');
  await shot(page, 'downloading');
  await page.evaluate(() => window.__fake.emit('download:complete', null));
  await waitText(page, '.status-text', 'Up to date');
  const s = await shown(page);
  assert.deepEqual([s.track, s.version, s.playDisabled, s.percent, s.detail], ['hidden', 'v1.0.0', false, null, null]);
  await context.close();
});

const LONG_ERROR = 'manifest fetch: [net: connect]: error sending request for url (http://127.0.0.1:8791/client/windows/'
  + 'manifest.json?a=<b>bold</b>&amp;x=' + 'x'.repeat(120) + ')';

test('Check failed: error colour, hint, a long raw error that wraps and is the only selectable text', async () => {
  const { page, context, errors } = await open({ ...STARTED, check_for_updates: { err: LONG_ERROR },
    local_info: { ok: { installed: true, version: '1.0.0' } } });
  await waitText(page, '.status-text', 'No internet connection');
  assert.deepEqual(await shown(page), {
    status: 'No internet connection', statusError: true, percent: null, track: 'hidden', detail: null,
    hint: 'Dovra v1.0.0 is installed. Playing without update check.', rawError: LONG_ERROR, version: 'v1.0.0',
    launcherVersion: 'v1.0.1', buttons: ['Retry', 'Play'], playDisabled: false,
  });
  const r = await page.evaluate(() => {
    const raw = document.querySelector('.error-detail');
    const selectable = [...document.querySelectorAll('body *')]
      .filter((el) => el.childNodes.length && [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .filter((el) => getComputedStyle(el).userSelect !== 'none')
      .map((el) => el.className);
    return {
      color: getComputedStyle(document.querySelector('.status-text')).color,
      lines: Math.round(raw.getBoundingClientRect().height / parseFloat(getComputedStyle(raw).lineHeight)),
      overflow: raw.scrollWidth > raw.clientWidth,
      right: raw.getBoundingClientRect().right <= document.querySelector('.launcher').getBoundingClientRect().right,
      boldInside: raw.querySelector('b') !== null,
      selectable,
    };
  });
  assert.equal(r.color, 'rgb(224, 82, 82)');
  assert.ok(r.lines >= 3, `the raw error wraps (${r.lines} lines)`);
  assert.deepEqual([r.overflow, r.right, r.boldInside], [false, true, false]);
  assert.deepEqual(r.selectable, ['error-detail']);
  // A real selection: a double click selects in the raw error line, nowhere else.
  await page.dblclick('.status-text');
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  await page.dblclick('.error-detail', { position: { x: 20, y: 5 } });
  const picked = await page.evaluate(() => String(window.getSelection()));
  assert.ok(picked.length > 0 && LONG_ERROR.includes(picked.trim()), `selected ${JSON.stringify(picked)}`);
  await page.evaluate(() => window.getSelection().removeAllRanges());
  await shot(page, 'check-failed');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Download failed: Retry, Play disabled with its label; the community link opens through the bridge', async () => {
  const { page, context } = await open({ ...STARTED, download_update: { ok: null },
    check_for_updates: { ok: { up_to_date: false, local_version: '1.0.0', remote_version: '1.0.1' } } });
  await page.waitForFunction(() => window.__fake.calls.includes('download_update'));
  await page.evaluate(() => window.__fake.emit('download:error', 'install: something unexpected'));
  await waitText(page, '.status-text', 'Update failed');
  const s = await shown(page);
  assert.deepEqual([s.statusError, s.track, s.buttons, s.playDisabled, s.rawError],
    [true, 'hidden', ['Retry', 'Updating…'], true, 'install: something unexpected']);
  assert.equal(s.hint, 'Try again. If the issue persists, join our Discord.');
  await shot(page, 'download-failed');
  await page.click('.hint-link');
  assert.deepEqual(await page.evaluate(() => window.__fake.opened), [COMMUNITY_URL]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.hint-link')).color), 'rgb(47, 144, 255)');
  // Retry runs the sequence again, here straight on to a new download.
  await page.click('text=Retry');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c === 'download_update').length === 2);
  const again = await shown(page);
  assert.deepEqual([again.status, again.statusError, again.track, again.buttons],
    ['Updating Dovra v1.0.0 to v1.0.1', false, 'bar', ['Updating…']]);
  await context.close();
});

test('Launching, then Launch failed with markup in the error shown literally', async () => {
  const { page, context } = await open(UP_TO_DATE);
  await waitText(page, '.status-text', 'Up to date');
  await page.click('.btn-play');
  await waitText(page, '.status-text', 'Starting Dovra…');
  const s = await shown(page);
  assert.deepEqual([s.buttons, s.playDisabled, s.track, s.hint], [['Launching…'], true, 'hidden', null]);
  await shot(page, 'launching');
  const evil = '<img src=x onerror="window.__ran=1"><b>bold</b> & done';
  await page.evaluate((t) => window.__fake.answer('launch_game', { err: t }), evil);
  await waitText(page, '.status-text', 'Launch failed');
  const r = await page.evaluate(() => ({
    hint: document.querySelector('.status-hint').textContent,
    elements: document.querySelector('.status-hint').children.length,
    ran: window.__ran === 1,
  }));
  assert.deepEqual(r, { hint: evil, elements: 0, ran: false });
  const f = await shown(page);
  assert.deepEqual([f.statusError, f.buttons, f.playDisabled], [true, ['Play'], false]);
  await shot(page, 'launch-failed');
  await context.close();
});

test('"Update launcher" and "Repair launcher" beside a narrower Play', async () => {
  const { page, context } = await open({ ...UP_TO_DATE, check_launcher_update: undefined });
  await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === 'check_launcher_update'));
  await page.evaluate(() => window.__fake.answer('check_launcher_update', { ok: true }));
  await page.waitForFunction(() => window.__fake.pending.some((p) => p.name === 'apply_launcher_update'));
  assert.equal((await shown(page)).status, 'Updating launcher…');
  await page.evaluate(() => window.__fake.answer('apply_launcher_update', { ok: null }));
  await waitText(page, '.status-text', 'Up to date');
  assert.deepEqual((await shown(page)).buttons, ['Update launcher', 'Play']);
  await page.click('text=Update launcher');
  await page.evaluate(() => window.__fake.answer('apply_launcher_update', { err: 'x: LAUNCHER_NOT_INSTALLED: kind=portable' }));
  await page.waitForFunction(() => document.querySelector('.status-hint').textContent.startsWith('Automatic'));
  const s = await shown(page);
  assert.deepEqual([s.status, s.buttons], ['Up to date', ['Repair launcher', 'Play']]);
  assert.equal(s.hint, 'Automatic launcher updates need repair. Reinstall the launcher to restore them.');
  const widths = await page.evaluate(() => [...document.querySelectorAll('.action-row button')]
    .filter((b) => b.getClientRects().length).map((b) => b.getBoundingClientRect().width));
  assert.ok(widths[1] < 480 - 34 - widths[0], 'Play takes what the secondary button leaves');
  await shot(page, 'repair-launcher');
  await context.close();
});

test('an uncaught page error reaches the tracker with the version, the install id and the environment', async () => {
  // The page staged as the build does, with a DSN whose ingest is this server.
  const source = await readFile(path.join(REPO, 'src/main.js'), 'utf8');
  const staged = stageMainJs(source, { ...TEST_SETTINGS, PAGE_TRACKER_DSN: `${origin.replace('://', '://k3y@')}/42` });
  const context = await browser.newContext({ viewport: { width: 480, height: 280 } });
  const page = await context.newPage();
  await page.addInitScript(fakeBridge, { ...UP_TO_DATE, launch_game: { err: 'spawn failed: launch-4711' } });
  await page.route('**/main.js', (route) => route.fulfill({ contentType: 'text/javascript', body: staged }));
  await page.goto(`${origin}/index.html`);
  await waitText(page, '.status-text', 'Up to date');
  await page.click('.btn-play');
  await waitText(page, '.status-text', 'Launch failed');
  await page.evaluate(() => setTimeout(() => {
    throw new Error('page boom');
  }));
  const deadline = Date.now() + 15000;
  let report;
  while (!report && Date.now() < deadline) {
    report = envelopes.find((e) => e.includes('page boom'));
    if (!report) await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(report, 'an envelope with the error arrived');
  const items = report.split('\n').filter(Boolean).map((l) => { try { return JSON.parse(l); } catch { return null; } });
  const event = items.find((i) => i && i.exception);
  assert.equal(event.environment, 'Production');
  assert.equal(event.release, undefined);
  assert.deepEqual([event.tags.launcher_version, event.tags.install_id, event.user.id], ['v1.0.1', 'install-1', 'install-1']);
  assert.ok(!envelopes.some((e) => e.includes('launch-4711') && e.includes('"exception"')),
    'a failed command is the native side\'s to report');
  await context.close();
});
