// The launcher component driven directly, over a fake bridge and mocked timers: the looks of the
// page, single-flight start-up with generations, the launcher self-update's cap and repair, the
// download with its events, speed and time remaining.
import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeBridge, look, settle, TEST_SETTINGS } from './support.mjs';

const page = await loadPage();
const CAP = 25000;
let b;
let c;

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 });
  b = new FakeBridge();
  globalThis.__BRIDGE__ = b;
  delete globalThis.Sentry;
  c = page.launcher();
});

afterEach(() => {
  mock.timers.reset();
  delete globalThis.__BRIDGE__;
  delete globalThis.Sentry;
});

const BASE_LOOK = {
  error: false, percent: null, detail: null, hint: null, rawError: null, retry: false,
  updateLauncher: false, repair: false, version: null,
};

// Start-up up to the game check's call.
async function toGameCheck(launcherUpdate = false) {
  c.init();
  await settle();
  await b.answer('check_launcher_update', launcherUpdate);
  assert.ok(b.has('check_for_updates'));
}

async function toDownload(local = 'none', remote = '1.0.0') {
  await toGameCheck();
  await b.answer('check_for_updates', { up_to_date: false, local_version: local, remote_version: remote });
  assert.ok(b.has('download_update'));
}

const progress = (phase, percent, done, total) => ({ phase, percent, file: 'x', bytes_done: done, bytes_total: total });

describe('looks', () => {
  test('Checking: at binding, with the version and the install id fetched first', async () => {
    globalThis.Sentry = { tags: [], users: [], setTag(k, v) { this.tags.push([k, v]); }, setUser(u) { this.users.push(u); } };
    c.init();
    await settle();
    assert.deepEqual(b.calls, ['get_install_id', 'check_launcher_update']);
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Checking for updates…', track: 'sliding', play: 'disabled Play' });
    assert.equal(c.launcherVersion, 'v1.0.1');
    assert.deepEqual(globalThis.Sentry.tags, [['launcher_version', 'v1.0.1'], ['install_id', 'install-1']]);
    assert.deepEqual(globalThis.Sentry.users, [{ id: 'install-1' }]);
  });

  test('Up to date: Play enabled, the track hidden, the taskbar cleared', async () => {
    await toGameCheck();
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Up to date', track: 'hidden', play: 'enabled Play', version: 'v1.0.0' });
    assert.deepEqual(b.progressBars(), [['none', 0]]);
    assert.deepEqual(b.calls, ['get_install_id', 'check_launcher_update', 'check_for_updates']);
    assert.equal(c._initPromise, null);
  });

  test('Downloading: a first install, subscribed to all three events before download_update', async () => {
    await toDownload('none', '1.0.0');
    assert.deepEqual(['download:progress', 'download:complete', 'download:error'].map((n) => b.listeners(n)), [1, 1, 1]);
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Downloading Dovra v1.0.0', track: 'bar 0%', play: 'disabled Downloading…' });
    await b.answer('download_update', null);
    assert.equal(c._initPromise, null, 'the sequence ends once the download has started');
    await b.emit('download:progress', progress('downloading', 42, 4_200_000, 10_000_000));
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Downloading Dovra v1.0.0', track: 'bar 42%', percent: '42%',
      detail: '4 MB of 10 MB', play: 'disabled Downloading…',
    });
    await b.emit('download:complete', null);
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Up to date', track: 'hidden', play: 'enabled Play', version: 'v1.0.0' });
    assert.deepEqual(b.progressBars(), [['normal', 42], ['none', 0]]);
    assert.deepEqual(['download:progress', 'download:complete', 'download:error'].map((n) => b.listeners(n)), [0, 0, 0]);
  });

  test('Downloading: an update from an installed version', async () => {
    await toDownload('1.0.0', '1.0.1');
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Updating Dovra v1.0.0 to v1.0.1', track: 'bar 0%', play: 'disabled Updating…', version: 'v1.0.0',
    });
    await b.answer('download_update', null);
    await b.emit('download:complete', null);
    assert.equal(look(c).version, 'v1.0.1');
  });

  const CONNECT = 'manifest fetch: [net: connect]: error sending request for url (http://127.0.0.1:1/m.json)';
  test('Check failed with a game installed: playable without the check', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', CONNECT);
    await b.answer('local_info', { installed: true, version: '1.0.0' });
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'No internet connection', error: true, track: 'hidden', rawError: CONNECT,
      hint: 'Dovra v1.0.0 is installed. Playing without update check.', play: 'enabled Play', retry: true, version: 'v1.0.0',
    });
  });

  test('Check failed with nothing installed: the friendly hint, Play disabled', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', CONNECT);
    await b.answer('local_info', { installed: false, version: '' });
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'No internet connection', error: true, track: 'hidden', rawError: CONNECT,
      hint: 'Check your connection and try again.', play: 'disabled Play', retry: true,
    });
  });

  test('Check failed because no build exists yet: no Retry', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', 'PLATFORM_BUILD_UNAVAILABLE: no build for this platform');
    await b.answer('local_info', { installed: false, version: '' });
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Update not yet available', error: true, track: 'hidden',
      rawError: 'PLATFORM_BUILD_UNAVAILABLE: no build for this platform',
      hint: 'Dovra will download automatically once the latest version is ready.', play: 'disabled Play', retry: false,
    });
  });

  test('Check failed and local_info failed: the friendly hint when there is one, else the hint stays', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', 'HTTP status server error (503 Service Unavailable) for url (x)');
    await b.fail('local_info', 'no install folder');
    assert.equal(c.statusHint, 'The server is having issues. Try again in a few minutes.');
    assert.equal(c.statusText, 'Update server error');

    const d = page.launcher();
    c = d;
    c.init();
    await settle();
    await b.fail('check_launcher_update', 'launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=portable; x');
    await b.fail('check_for_updates', 'PLATFORM_BUILD_UNAVAILABLE');
    await b.fail('local_info', 'no install folder');
    assert.equal(c.statusHint, 'Automatic launcher updates need repair. Reinstall the launcher to restore them.');
    assert.equal(c.canRetry, false);
  });

  test('Download failed: the title, hint and raw error, Retry, Play kept disabled', async () => {
    await toDownload('1.0.0', '1.0.1');
    await b.answer('download_update', null);
    await b.emit('download:progress', progress('downloading', 10, 1_000_000, 10_000_000));
    const err = 'download stream for /d/Dovra/pak.pak: [net: timeout]: operation timed out';
    await b.emit('download:error', err);
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Connection timed out', error: true, track: 'hidden', rawError: err,
      hint: 'The server took too long to respond. Try again.', play: 'disabled Updating…', retry: true, version: 'v1.0.0',
    });
    assert.deepEqual(b.progressBars(), [['normal', 10], ['error', 0]]);
    assert.deepEqual(['download:progress', 'download:complete', 'download:error'].map((n) => b.listeners(n)), [0, 0, 0]);

    c.retry();
    await settle();
    assert.equal(c.statusText, 'Checking for updates…');
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Checking for updates…', track: 'sliding', play: 'disabled Play', version: 'v1.0.0' });
    assert.deepEqual(b.calls.slice(-2), ['get_install_id', 'check_launcher_update']);
  });

  test('Download refused by download_update: subscriptions ended, Retry, the taskbar untouched', async () => {
    await toDownload();
    await b.fail('download_update', 'UPDATE_ALREADY_RUNNING: an update is already in progress');
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Update failed', error: true, track: 'hidden',
      rawError: 'UPDATE_ALREADY_RUNNING: an update is already in progress',
      hint: `Try again. If the issue persists, join our <a class="hint-link" data-open-url="${TEST_SETTINGS.COMMUNITY_URL}">Discord</a>.`,
      play: 'disabled Downloading…', retry: true,
    });
    assert.deepEqual(['download:progress', 'download:complete', 'download:error'].map((n) => b.listeners(n)), [0, 0, 0]);
    assert.deepEqual(b.progressBars(), []);
    assert.equal(c._initPromise, null);
  });

  test('A refused subscription: download_update is never called and the failure shows', async () => {
    b.listenFails = 'download:error';
    await toGameCheck();
    await b.answer('check_for_updates', { up_to_date: false, local_version: 'none', remote_version: '1.0.0' });
    assert.ok(!b.calls.includes('download_update'));
    assert.equal(look(c).retry, true);
    assert.equal(c.isDownloading, false);
    assert.deepEqual(['download:progress', 'download:complete'].map((n) => b.listeners(n)), [0, 0]);
  });

  test('Launching, then Launch failed: the escaped error in the hint, Play again', async () => {
    await toGameCheck();
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    c.play();
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Starting Dovra…', track: 'hidden', play: 'disabled Launching…', version: 'v1.0.0' });
    await b.fail('launch_game', 'spawn <game> & "co": denied');
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Launch failed', error: true, track: 'hidden', play: 'enabled Play', version: 'v1.0.0',
      hint: 'spawn &lt;game&gt; &amp; &quot;co&quot;: denied',
    });
  });

  test('Play after a failed check keeps the error look and its raw error', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', 'x [net: timeout] y');
    await b.answer('local_info', { installed: true, version: '1.0.0' });
    c.play();
    assert.equal(c.statusText, 'Starting Dovra…');
    assert.equal(look(c).error, true);
    assert.equal(look(c).rawError, 'x [net: timeout] y');
    assert.equal(look(c).hint, null);
    assert.equal(c.canRetry, true);
  });

  test('Version texts are escaped before they reach the hint', async () => {
    await toGameCheck();
    await b.fail('check_for_updates', 'boom');
    await b.answer('local_info', { installed: true, version: '<b>1</b>' });
    assert.equal(c.statusHint, 'Dovra v&lt;b&gt;1&lt;/b&gt; is installed. Playing without update check.');
    assert.equal(c.localVersion, 'v<b>1</b>');
  });
});

describe('single flight and generations', () => {
  test('a second init while a sequence runs returns its promise and calls nothing', async () => {
    const first = c.init();
    await settle();
    const calls = b.calls.length;
    assert.equal(c.init(), first);
    assert.equal(c._initGeneration, 1);
    await settle();
    assert.equal(b.calls.length, calls);
  });

  test('Retry does nothing during a check or a download', async () => {
    c.init();
    await settle();
    await c.retry();
    assert.equal(c._initGeneration, 1);
    await b.answer('check_launcher_update', false);
    await b.answer('check_for_updates', { up_to_date: false, local_version: 'none', remote_version: '1.0.0' });
    await b.answer('download_update', null);
    assert.equal(c._initPromise, null);
    await c.retry();
    assert.equal(c._initGeneration, 1);
    assert.equal(b.calls.filter((n) => n === 'check_for_updates').length, 1);
  });

  test('a late self-update answer of a superseded sequence changes nothing', async () => {
    c.init();
    await settle();
    mock.timers.tick(CAP);
    await settle();
    await b.fail('check_for_updates', 'boom');
    await b.answer('local_info', { installed: true, version: '1.0.0' });
    const late = b.take('check_launcher_update');
    c.retry();
    await settle();
    assert.equal(c._initGeneration, 2);
    late.resolve(true);
    await settle();
    assert.equal(c.launcherUpdateAvailable, false);
    await b.answer('check_launcher_update', false);
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.equal(look(c).updateLauncher, false);
    assert.equal(c.statusText, 'Up to date');
  });

  test('continuations of a superseded sequence change nothing, its download handlers end all subscriptions', async () => {
    await toDownload();
    await b.answer('download_update', null);
    const progressHandler = [...b.handlers.get('download:progress')][0];
    const completeHandler = [...b.handlers.get('download:complete')][0];
    const before = look(c);
    c._initGeneration += 1; // a later sequence has started
    progressHandler({ payload: progress('downloading', 50, 5, 10) });
    completeHandler({ payload: null });
    await settle();
    assert.deepEqual(look(c), before);
    assert.deepEqual(['download:progress', 'download:complete', 'download:error'].map((n) => b.listeners(n)), [0, 0, 0]);
    assert.deepEqual(b.progressBars(), []);

    // A sequence overtaken while it waits on the native side stops where it is.
    const d = page.launcher();
    c = d;
    d.init();
    await settle();
    d._initGeneration += 1;
    await b.answer('check_launcher_update', false);
    assert.ok(!b.has('check_for_updates'));
    assert.equal(d.isChecking, true);
  });
});

describe('launcher self-update at start', () => {
  test('the check is waited for 25 s at most; a late true still offers "Update launcher"', async () => {
    c.init();
    await settle();
    mock.timers.tick(CAP - 1);
    await settle();
    assert.ok(!b.has('check_for_updates'));
    mock.timers.tick(1);
    await settle();
    assert.ok(b.has('check_for_updates'));
    await b.answer('check_launcher_update', true);
    assert.equal(c.launcherUpdateAvailable, true);
    assert.equal(look(c).updateLauncher, false, 'hidden while the check runs');
    assert.ok(!b.calls.includes('apply_launcher_update'), 'a late answer applies nothing');
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.equal(look(c).updateLauncher, true);
  });

  test('an answer within the cap leaves no effect of the timer behind', async () => {
    await toGameCheck(false);
    mock.timers.tick(CAP);
    await settle();
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.deepEqual(look(c), { ...BASE_LOOK, status: 'Up to date', track: 'hidden', play: 'enabled Play', version: 'v1.0.0' });
  });

  test('a found update is applied; an apply that answers goes on under "Updating launcher…"', async () => {
    await (async () => { c.init(); await settle(); })();
    await b.answer('check_launcher_update', true);
    assert.equal(c.statusText, 'Updating launcher…');
    assert.equal(look(c).track, 'sliding');
    assert.ok(!b.has('check_for_updates'));
    await b.answer('apply_launcher_update', null);
    assert.ok(b.has('check_for_updates'));
    assert.equal(c.statusText, 'Updating launcher…');
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.equal(look(c).updateLauncher, true);
  });

  const NOT_INSTALLED = 'launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=missing-update-exe; no Update.exe';
  const REPAIR = 'Automatic launcher updates need repair. Reinstall the launcher to restore them.';

  test('LAUNCHER_NOT_INSTALLED within the cap asks for repair; the game check goes on', async () => {
    c.init();
    await settle();
    await b.fail('check_launcher_update', NOT_INSTALLED);
    assert.equal(c.launcherRepairRequired, true);
    assert.equal(c.statusHint, REPAIR);
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    assert.deepEqual(look(c), {
      ...BASE_LOOK, status: 'Up to date', track: 'hidden', play: 'enabled Play', version: 'v1.0.0', repair: true, hint: REPAIR,
    });
  });

  test('LAUNCHER_NOT_INSTALLED after the cap is ignored', async () => {
    c.init();
    await settle();
    mock.timers.tick(CAP);
    await settle();
    await b.fail('check_launcher_update', NOT_INSTALLED);
    assert.equal(c.launcherRepairRequired, false);
    assert.equal(c.statusHint, '');
  });

  test('an apply failing with LAUNCHER_NOT_INSTALLED asks for repair; other failures change nothing', async () => {
    c.init();
    await settle();
    await b.answer('check_launcher_update', true);
    await b.fail('apply_launcher_update', NOT_INSTALLED);
    assert.equal(c.launcherUpdateAvailable, false);
    assert.equal(c.launcherRepairRequired, true);
    assert.ok(b.has('check_for_updates'));

    c = page.launcher();
    c.init();
    await settle();
    await b.answer('check_launcher_update', true);
    await b.fail('apply_launcher_update', 'network down');
    assert.equal(c.launcherUpdateAvailable, true);
    assert.equal(c.launcherRepairRequired, false);
    assert.equal(c.statusHint, '');
  });

  test('Retry asks again: repair stays hidden until the repeated check reports it', async () => {
    c.init();
    await settle();
    await b.fail('check_launcher_update', NOT_INSTALLED);
    await b.fail('check_for_updates', 'boom');
    await b.answer('local_info', { installed: false, version: '' });
    assert.equal(c.launcherRepairRequired, true);
    assert.equal(c.statusText, 'Update failed', 'the repair hint gives way to the check failure');
    c.retry();
    await settle();
    assert.equal(c.launcherRepairRequired, false);
    await b.fail('check_launcher_update', NOT_INSTALLED);
    assert.equal(c.launcherRepairRequired, true);
  });
});

describe('manual launcher update and repair', () => {
  async function upToDateWithUpdate() {
    c.init();
    await settle();
    mock.timers.tick(CAP);
    await settle();
    await b.answer('check_for_updates', { up_to_date: true, local_version: '1.0.0', remote_version: '1.0.0' });
    await b.answer('check_launcher_update', true);
    assert.equal(look(c).updateLauncher, true);
  }

  test('not while a check or a download runs', async () => {
    c.launcherUpdateAvailable = true;
    c.init();
    await settle();
    await c.applyLauncherUpdateManual();
    assert.ok(!b.calls.includes('apply_launcher_update'));
  });

  test('an answer removes the button and puts the status back; a second click meanwhile does nothing', async () => {
    await upToDateWithUpdate();
    c.applyLauncherUpdateManual();
    assert.equal(c.statusText, 'Updating launcher…');
    assert.equal(look(c).updateLauncher, false);
    await c.applyLauncherUpdateManual();
    assert.equal(b.calls.filter((n) => n === 'apply_launcher_update').length, 1);
    await b.answer('apply_launcher_update', null);
    assert.equal(c.statusText, 'Up to date');
    assert.equal(c.launcherUpdateAvailable, false);
    assert.equal(c.isApplyingLauncherUpdate, false);
    assert.equal(c.canPlay, true);
  });

  test('a failure offers the button again, or repair for LAUNCHER_NOT_INSTALLED', async () => {
    await upToDateWithUpdate();
    c.applyLauncherUpdateManual();
    await b.fail('apply_launcher_update', 'feed unreachable');
    assert.equal(c.statusText, 'Up to date');
    assert.equal(look(c).updateLauncher, true);
    c.applyLauncherUpdateManual();
    await b.fail('apply_launcher_update', 'x: LAUNCHER_NOT_INSTALLED: kind=y');
    assert.deepEqual([look(c).updateLauncher, look(c).repair, c.statusText], [false, true, 'Up to date']);
    assert.equal(c.statusHint, 'Automatic launcher updates need repair. Reinstall the launcher to restore them.');
  });

  test('repair opens the installer for the system; a refusal names the product site', async () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    const as = (ua) => Object.defineProperty(globalThis, 'navigator', { value: { userAgent: ua }, configurable: true });
    try {
      as('Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120');
      await c.repairLauncher();
      as('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15');
      await c.repairLauncher();
      assert.deepEqual(b.opened, [TEST_SETTINGS.WINDOWS_INSTALLER_URL, TEST_SETTINGS.LINUX_INSTALLER_URL]);
      assert.equal(c.statusHint, '');
      b.openFails = 'url not allowed to be opened';
      await c.repairLauncher();
      assert.equal(c.statusHint, 'Could not open the installer. Download the latest launcher from site.test.');
    } finally {
      if (saved) Object.defineProperty(globalThis, 'navigator', saved);
      else delete globalThis.navigator;
    }
  });
});

describe('download progress', () => {
  const TOTAL = 63_000_000;
  async function downloading() {
    await toDownload();
    await b.answer('download_update', null);
  }

  test('speed: 1 MB/s shown unaveraged, then 1.2 MB/s smoothed with the time remaining from it', async () => {
    await downloading();
    await b.emit('download:progress', progress('downloading', 0, 0, TOTAL));
    assert.equal(c.detailText, '0 KB of 63 MB');
    mock.timers.tick(500);
    await b.emit('download:progress', progress('downloading', 1, 500_000, TOTAL));
    assert.equal(c.detailText, '0 KB of 63 MB', 'less than 0.8 s after the sample');
    assert.equal(c.percentText, '1%');
    mock.timers.tick(500);
    await b.emit('download:progress', progress('downloading', 2, 1_000_000, TOTAL));
    assert.equal(c._smoothedSpeed, 1_000_000);
    assert.equal(c.detailText, '1 MB of 63 MB · 1 MB/s · 1 min remaining');
    mock.timers.tick(1000);
    await b.emit('download:progress', progress('downloading', 5, 3_000_000, TOTAL));
    assert.ok(Math.abs(c._smoothedSpeed - 1_200_000) < 1e-6);
    assert.equal(c.detailText, '3 MB of 63 MB · 1 MB/s · 50s remaining');
    assert.deepEqual(b.progressBars(), [['normal', 0], ['normal', 1], ['normal', 2], ['normal', 5]]);
  });

  test('a sample without new bytes keeps the line and moves the baseline', async () => {
    await downloading();
    await b.emit('download:progress', progress('downloading', 0, 0, TOTAL));
    mock.timers.tick(1000);
    await b.emit('download:progress', progress('downloading', 3, 2_000_000, TOTAL));
    const line = c.detailText;
    mock.timers.tick(1000);
    await b.emit('download:progress', progress('downloading', 3, 2_000_000, TOTAL));
    assert.equal(c.detailText, line);
    assert.equal(c._lastTime, Date.now());
    mock.timers.tick(2000);
    await b.emit('download:progress', progress('downloading', 6, 4_000_000, TOTAL));
    // 2 MB over the 2 s since the empty sample: 1 MB/s, averaged with the 2 MB/s before.
    assert.ok(Math.abs(c._smoothedSpeed - (0.2 * 1_000_000 + 0.8 * 2_000_000)) < 1e-6);
  });

  test('verifying pins the baseline: the jump to a resumed offset never counts as speed', async () => {
    await downloading();
    await b.emit('download:progress', progress('verifying', 30, 20_000_000, TOTAL));
    assert.equal(c.detailText, 'Verifying downloaded data… 20 MB of 63 MB');
    assert.equal(c.progress, 30);
    mock.timers.tick(500);
    await b.emit('download:progress', progress('downloading', 31, 20_500_000, TOTAL));
    assert.equal(c.detailText, 'Verifying downloaded data… 20 MB of 63 MB');
    mock.timers.tick(500);
    await b.emit('download:progress', progress('downloading', 32, 22_000_000, TOTAL));
    assert.equal(c._smoothedSpeed, 2_000_000, 'the first speed after verifying is unaveraged');
    assert.equal(c.detailText, '22 MB of 63 MB · 2 MB/s · 21s remaining');
  });

  test('the taskbar hears only changes of the whole percentage', async () => {
    await downloading();
    for (const p of [0, 0, 1, 1, 1, 2, 100]) await b.emit('download:progress', progress('downloading', p, p, 100));
    assert.deepEqual(b.progressBars(), [['normal', 0], ['normal', 1], ['normal', 2], ['normal', 100]]);
  });

  test('a failing taskbar changes nothing', async () => {
    for (const mode of ['throw', 'reject']) {
      b.progressBarFails = mode;
      c = page.launcher();
      await downloading();
      await b.emit('download:progress', progress('downloading', 7, 7, 100));
      await b.emit('download:complete', null);
      assert.equal(c.statusText, 'Up to date');
    }
  });
});
