// The wiring the page script does at load, in a DOM of the real index.html (jsdom): no context
// menu, the title-bar buttons, dragging, links through data-open-url, the tracker, the component's
// registration.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { loadPage, FakeBridge, REPO, TEST_SETTINGS } from './support.mjs';

const page = await loadPage();
const html = readFileSync(path.join(REPO, 'src/index.html'), 'utf8');

function setUp() {
  const dom = new JSDOM(html);
  const win = dom.window;
  const b = new FakeBridge();
  win.__BRIDGE__ = b;
  const inits = [];
  // The page reaches the tracker as a global, as the browser gives it.
  globalThis.Sentry = { init: (o) => inits.push(o) };
  const registered = [];
  win.Alpine = { data: (name, factory) => registered.push([name, factory]) };
  page.setupPage(win, win.document);
  return { win, doc: win.document, b, inits, registered };
}

afterEach(() => {
  delete globalThis.Sentry;
});

const press = (win, el, button) => el.dispatchEvent(new win.MouseEvent('mousedown', { bubbles: true, button }));

test('the title bar: close, minimize, dragging with the primary button off the buttons only', () => {
  const { win, doc, b } = setUp();
  doc.querySelector('.titlebar-close').click();
  doc.querySelector('.titlebar-min').click();
  assert.deepEqual(b.windowCalls.map((c) => c[0]), ['close', 'minimize']);
  b.windowCalls.length = 0;
  press(win, doc.querySelector('.titlebar'), 0);
  press(win, doc.querySelector('.titlebar'), 2);
  press(win, doc.querySelector('.titlebar-close'), 0);
  assert.deepEqual(b.windowCalls.map((c) => c[0]), ['startDragging']);
});

test('no context menu anywhere', () => {
  const { win, doc } = setUp();
  for (const el of [doc.body, doc.querySelector('.error-detail'), doc.querySelector('.titlebar')]) {
    const ev = new win.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, true);
  }
});

test('links open through data-open-url, from the element or inside it', () => {
  const { win, doc, b } = setUp();
  const hint = doc.querySelector('.status-hint');
  hint.innerHTML = page.friendlyError('something odd').hint;
  const link = hint.querySelector('a.hint-link');
  link.innerHTML = '<b>Discord</b>';
  const ev = new win.MouseEvent('click', { bubbles: true, cancelable: true });
  link.querySelector('b').dispatchEvent(ev);
  assert.equal(ev.defaultPrevented, true);
  hint.click();
  assert.deepEqual(b.opened, [TEST_SETTINGS.COMMUNITY_URL]);
});

test('the tracker is initialised at once, the component registered on the library\'s start', () => {
  const { win, doc, inits, registered } = setUp();
  assert.deepEqual(inits, [{ dsn: TEST_SETTINGS.PAGE_TRACKER_DSN, environment: 'Production' }]);
  assert.equal(registered.length, 0);
  doc.dispatchEvent(new win.Event('alpine:init'));
  assert.equal(registered.length, 1);
  assert.equal(registered[0][0], 'launcher');
  assert.equal(registered[0][1]().statusText, 'Checking for updates…');
});

test('without the tracker the page still loads', () => {
  const dom = new JSDOM(html);
  dom.window.__BRIDGE__ = new FakeBridge();
  assert.doesNotThrow(() => page.setupPage(dom.window, dom.window.document));
});
