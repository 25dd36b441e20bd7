// friendlyError, fmtBytes, fmtEta and taskbarProgress on tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeBridge, TEST_SETTINGS } from './support.mjs';

const page = await loadPage();
const LINK = `<a class="hint-link" data-open-url="${TEST_SETTINGS.COMMUNITY_URL}">Discord</a>`;

test('friendlyError: each row, first match wins, case-sensitive', () => {
  const rows = [
    ['PLATFORM_BUILD_UNAVAILABLE: nothing yet', 'Update not yet available', ''],
    ['GAME_RUNNING: close Dovra before installing an update', 'Close Dovra to update',
      'The game is currently running. Close it completely, then retry the update.'],
    ['GAME_RUNNING and a timeout', 'Close Dovra to update', null],
    ['UNSAFE_INSTALL_LINK: install tree contains a filesystem link', 'Unsafe install folder',
      'A redirected folder was found inside the Dovra install. Remove the symlink or junction from the Dovra folder, then retry.'],
    ['rename download to C:\\D\\a.pak: The process cannot access the file (os error 32)', 'Could not replace game file',
      'Close Dovra and retry. If the game is already closed, check whether antivirus is blocking the Dovra folder.'],
    ['rename download to /d/a.pak: Access is denied.', 'Could not replace game file', null],
    ['rename download to /d/a.pak: (os error 5)', 'Could not replace game file', null],
    ['create file /d/a.pak: Access is denied. (os error 5)', 'Permission denied',
      'The launcher could not write files. Try running as administrator, or check if your antivirus is blocking the download.'],
    ['rename download to /d/a.pak: Device busy (os error 16)', 'No internet connection', null],
    ['SHA256 of /d/a.pak does not match', 'Download corrupted',
      'A file failed its integrity check — usually a network issue. Retry, or try a different connection.'],
    ['size mismatch for a.pak', 'Download corrupted', null],
    ['write /d/a.pak: No space left on device (os error 28)', 'Not enough disk space', 'Free up space on your drive and try again.'],
    ['write a: There is not enough space on the disk. (os error 112)', 'Not enough disk space', 'Free up space on your drive and try again.'],
    ['not enough space: need 12.0 GB, only 3.5 GB free', 'Not enough disk space',
      'You need 12.0 GB free but only 3.5 GB is available. Free up space and try again.'],
    ['not enough space', 'Not enough disk space', 'Free up space on your drive and try again.'],
    ['not enough space: need <b>1</b>, only a&b free', 'Not enough disk space',
      'You need &lt;b&gt;1&lt;/b&gt; free but only a&amp;b is available. Free up space and try again.'],
    ['not enough space: need 2 GB, only 1 GB free; need 9 GB, only 8 GB free', 'Not enough disk space',
      'You need 2 GB free but only 1 GB is available. Free up space and try again.'],
    ['not enough space: need 2\nGB, only 1 GB free', 'Not enough disk space', 'Free up space on your drive and try again.'],
    ['open /d/DovraClient.exe: Text file busy (os error 26)', 'Game is currently running', 'Close Dovra before updating.'],
    ['PermissionDenied', 'Permission denied', null],
    ['create directory C:\\D: The specified path is invalid. (os error 161)', 'Folder creation blocked',
      'Security software is stopping Dovra from creating its game folders. Add an exclusion for the Dovra folder in your antivirus (or temporarily disable it), then retry.'],
    ['bad pathname', 'Folder creation blocked', null],
    ['Bad pathname', 'Folder creation blocked', null],
    ['manifest fetch: HTTP status client error (404 Not Found) for url (http://x/m.json)', 'Update server unreachable',
      `A required file is missing from the update server. Try again later or join our ${LINK} for help.`],
    ['HTTP status server error (503 Service Unavailable) for url (x)', 'Update server error',
      'The server is having issues. Try again in a few minutes.'],
    ['HTTP status server error (500 Internal Server Error)', 'Update server error', null],
    ['HTTP status server error (502 Bad Gateway)', 'Update server error', null],
    ['manifest fetch: [net: timeout]: operation timed out', 'Connection timed out', 'The server took too long to respond. Try again.'],
    ['[net: connection-reset]: x', 'Connection interrupted',
      'The connection to the download server dropped. This is usually temporary. Retry, and if it keeps happening try a different network or a VPN.'],
    ['connection closed before message completed', 'Connection interrupted', null],
    ['end of file before message length reached', 'Connection interrupted', null],
    ['An existing connection was forcibly closed (os error 10054)', 'Connection interrupted', null],
    ['[net: tls-decrypt]: x', 'Download blocked by security software',
      'An antivirus, VPN, or network proxy is intercepting the connection. Try disabling it temporarily and retrying.'],
    ['The message could not be decrypted (os error -2146893008)', 'Download blocked by security software', null],
    ['[net: connect]: certificate expired (os error -2146762495)', 'Check your date and time',
      "Your PC's clock looks wrong, so the secure connection can't be verified. Set the date, time, and time zone to automatic in Windows settings, then retry."],
    ['outside its validity period; connect', 'Check your date and time', null],
    ['error during handshake', 'Secure connection failed',
      'Could not establish a secure connection to the download server, often due to a firewall, VPN, or network filtering. Try a different network or a VPN.'],
    ['tls handshake eof', 'Secure connection failed', null],
    ['[net: connect]: error sending request for url (x)', 'No internet connection', 'Check your connection and try again.'],
    ['Connection refused', 'No internet connection', null],
    ['could not connect', 'No internet connection', null],
    ['weird (os error 2)', 'No internet connection', null],
    ['manifest parse: expected value at line 1 column 1', 'Invalid server response', 'Try again later.'],
    ['JSON error', 'Invalid server response', null],
    ['bad json', 'Update failed', `Try again. If the issue persists, join our ${LINK}.`],
    ['UPDATE_ALREADY_RUNNING: an update is already in progress', 'Update failed', null],
    ['<script>x</script>', 'Update failed', null],
  ];
  for (const [text, title, hint] of rows) {
    const got = page.friendlyError(text);
    assert.equal(got.title, title, text);
    if (hint !== null) assert.equal(got.hint, hint, text);
  }
  assert.equal(page.friendlyError(new Error('timed out')).title, 'Connection timed out');
  assert.equal(page.friendlyError(undefined).title, 'Update failed');
});

test('fmtBytes: decimal units, halves up', () => {
  const rows = [
    [0, '0 KB'], [500, '1 KB'], [2500, '3 KB'], [999_499, '999 KB'], [999_500, '1000 KB'], [1_000_000, '1 MB'],
    [1_500_000, '2 MB'], [999_999_999, '1000 MB'], [1_000_000_000, '1.0 GB'], [1_250_000_000, '1.3 GB'],
    [12_345_678_901, '12.3 GB'],
  ];
  for (const [b, text] of rows) assert.equal(page.fmtBytes(b), text, String(b));
});

test('fmtEta: seconds, minutes above 60, hours above 3600', () => {
  const rows = [
    [0, '0s remaining'], [0.5, '1s remaining'], [60, '60s remaining'], [61, '1 min remaining'], [90, '2 min remaining'],
    [3600, '60 min remaining'], [3601, '1h remaining'], [5400, '2h remaining'],
  ];
  for (const [sec, text] of rows) assert.equal(page.fmtEta(sec), text, String(sec));
});

test('taskbarProgress: whole, clamped percentages; failures swallowed', () => {
  const b = new FakeBridge();
  globalThis.__BRIDGE__ = b;
  try {
    const rows = [[['normal', 150], 100], [['normal', -3], 0], [['normal', 42.5], 43], [['normal', 42.4], 42],
      [['none'], 0], [['error', NaN], 0]];
    for (const [args] of rows) page.taskbarProgress(...args);
    assert.deepEqual(b.progressBars(), rows.map(([args, v]) => [args[0], v]));
    b.progressBarFails = 'throw';
    assert.doesNotThrow(() => page.taskbarProgress('normal', 5));
    b.progressBarFails = 'reject';
    assert.doesNotThrow(() => page.taskbarProgress('normal', 5));
  } finally {
    delete globalThis.__BRIDGE__;
  }
});

test('escapeHtml replaces the five markup characters', () => {
  assert.equal(page.escapeHtml(`a&b<c>d"e'f`), 'a&amp;b&lt;c&gt;d&quot;e&#39;f');
});

test('build settings go in as string literals, whatever they hold', async () => {
  const odd = { ...TEST_SETTINGS, COMMUNITY_URL: `https://x.test/'"\\</script>\n` };
  const p = await import(`./support.mjs`).then((s) => s.loadPage(odd));
  assert.equal(p.COMMUNITY_URL, odd.COMMUNITY_URL);
  assert.equal(p.DEV, false);
});

test('log writes after "[dovra]" only when the page is served from localhost', async (t) => {
  const lines = [];
  t.mock.method(console, 'log', (...args) => lines.push(args));
  for (const hostname of ['localhost', '127.0.0.1', 'app', 'localhost.example']) {
    globalThis.location = { hostname };
    try {
      // A text of its own for each load, so that each is a new module that reads location anew.
      const p = await loadPage({ ...TEST_SETTINGS, COMMUNITY_URL: `https://${hostname}.test/discord` });
      p.log('launcher version', 'v1');
    } finally {
      delete globalThis.location;
    }
  }
  assert.deepEqual(lines, [['[dovra]', 'launcher version', 'v1']]);
});
