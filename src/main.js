// The launcher's page logic: the `launcher` component bound by the reactive library, and the page
// wiring done once at load. Everything native goes through window.__BRIDGE__.

// Build settings, written in when the page is staged into the build tree.
export const PAGE_TRACKER_DSN = '@PAGE_TRACKER_DSN@';
export const COMMUNITY_URL = '@COMMUNITY_URL@';
export const WINDOWS_INSTALLER_URL = '@WINDOWS_INSTALLER_URL@';
export const LINUX_INSTALLER_URL = '@LINUX_INSTALLER_URL@';

export const LAUNCHER_UPDATE_CAP_MS = 25000;
export const ALPHA = 0.2;
export const SPEED_SAMPLE_MS = 800;

const REPAIR_HINT = 'Automatic launcher updates need repair. Reinstall the launcher to restore them.';

export const DEV = typeof location !== 'undefined' && location.hostname === 'localhost';

export function log(...args) {
  if (DEV) console.log('[dovra]', ...args);
}

function bridge() {
  return globalThis.__BRIDGE__;
}

function invoke(command) {
  return bridge().core.invoke(command);
}

function currentWindow() {
  return bridge().window.getCurrentWindow();
}

// Every call is skipped when the tracker's library, or the one operation, is not there.
function tracker(operation, ...args) {
  const t = globalThis.Sentry;
  if (!t || typeof t[operation] !== 'function') return;
  try {
    t[operation](...args);
  } catch (e) {
    log('tracker', operation, 'failed:', String(e));
  }
}

export function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function communityLink() {
  return `<a class="hint-link" data-open-url="${escapeHtml(COMMUNITY_URL)}">Discord</a>`;
}

function productSiteHost() {
  try {
    return new URL(COMMUNITY_URL).hostname;
  } catch (e) {
    return COMMUNITY_URL;
  }
}

const has = (text, ...needles) => needles.some((n) => text.includes(n));

function spaceHint(text) {
  const m = /need ([^\r\n]+?), only ([^\r\n]+?) free/.exec(text);
  if (!m) return 'Free up space on your drive and try again.';
  return `You need ${escapeHtml(m[1])} free but only ${escapeHtml(m[2])} is available. Free up space and try again.`;
}

// Ordered: the first row that matches gives the title and the hint.
const ERROR_ROWS = [
  [(t) => has(t, 'PLATFORM_BUILD_UNAVAILABLE'), 'Update not yet available', () => ''],
  [(t) => has(t, 'GAME_RUNNING'), 'Close Dovra to update',
    () => 'The game is currently running. Close it completely, then retry the update.'],
  [(t) => has(t, 'UNSAFE_INSTALL_LINK'), 'Unsafe install folder',
    () => 'A redirected folder was found inside the Dovra install. Remove the symlink or junction from the Dovra folder, then retry.'],
  [(t) => has(t, 'rename download to') && has(t, 'os error 5', 'os error 32', 'Access is denied'), 'Could not replace game file',
    () => 'Close Dovra and retry. If the game is already closed, check whether antivirus is blocking the Dovra folder.'],
  [(t) => has(t, 'SHA256', 'mismatch'), 'Download corrupted',
    () => 'A file failed its integrity check — usually a network issue. Retry, or try a different connection.'],
  [(t) => has(t, 'os error 112', 'No space left', 'not enough space'), 'Not enough disk space', spaceHint],
  [(t) => has(t, 'os error 26', 'Text file busy'), 'Game is currently running', () => 'Close Dovra before updating.'],
  [(t) => has(t, 'os error 5', 'Access is denied', 'PermissionDenied'), 'Permission denied',
    () => 'The launcher could not write files. Try running as administrator, or check if your antivirus is blocking the download.'],
  [(t) => has(t, 'os error 161', 'bad pathname', 'Bad pathname'), 'Folder creation blocked',
    () => 'Security software is stopping Dovra from creating its game folders. Add an exclusion for the Dovra folder in your antivirus (or temporarily disable it), then retry.'],
  [(t) => has(t, '404', 'Not Found'), 'Update server unreachable',
    () => `A required file is missing from the update server. Try again later or join our ${communityLink()} for help.`],
  [(t) => has(t, '500', '502', '503'), 'Update server error', () => 'The server is having issues. Try again in a few minutes.'],
  [(t) => has(t, 'timed out', 'timeout'), 'Connection timed out', () => 'The server took too long to respond. Try again.'],
  [(t) => has(t, '[net: connection-reset]', 'os error 10054', 'connection reset', 'connection closed',
    'end of file before message length reached'), 'Connection interrupted',
    () => 'The connection to the download server dropped. This is usually temporary. Retry, and if it keeps happening try a different network or a VPN.'],
  [(t) => has(t, '[net: tls-decrypt]', 'os error -2146893008'), 'Download blocked by security software',
    () => 'An antivirus, VPN, or network proxy is intercepting the connection. Try disabling it temporarily and retrying.'],
  [(t) => has(t, '-2146762495', 'validity period'), 'Check your date and time',
    () => "Your PC's clock looks wrong, so the secure connection can't be verified. Set the date, time, and time zone to automatic in Windows settings, then retry."],
  [(t) => has(t, 'during handshake', 'handshake failed', 'tls handshake'), 'Secure connection failed',
    () => 'Could not establish a secure connection to the download server, often due to a firewall, VPN, or network filtering. Try a different network or a VPN.'],
  [(t) => has(t, 'error sending request', 'os error', 'Connection', 'connect'), 'No internet connection',
    () => 'Check your connection and try again.'],
  [(t) => has(t, 'parse', 'JSON'), 'Invalid server response', () => 'Try again later.'],
  [() => true, 'Update failed', () => `Try again. If the issue persists, join our ${communityLink()}.`],
];

// Title (plain text) and hint (markup: fixed texts, escaped pieces of the error) for an error.
export function friendlyError(e) {
  const text = String(e);
  for (const [matches, title, hint] of ERROR_ROWS) {
    if (matches(text)) return { title, hint: hint(text) };
  }
  return { title: 'Update failed', hint: '' };
}

// Decimal units; halves round up.
export function fmtBytes(b) {
  if (b >= 1e9) return `${(Math.round(b / 1e8) / 10).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  return `${Math.round(b / 1e3)} KB`;
}

export function fmtEta(sec) {
  if (sec > 3600) return `${Math.round(sec / 3600)}h remaining`;
  if (sec > 60) return `${Math.round(sec / 60)} min remaining`;
  return `${Math.round(sec)}s remaining`;
}

// The taskbar mirror is cosmetic: nothing it does may disturb the update.
export function taskbarProgress(status, progress = 0) {
  let value = Math.round(Number(progress));
  if (!Number.isFinite(value)) value = 0;
  value = Math.min(100, Math.max(0, value));
  try {
    const pending = currentWindow().setProgressBar({ status, progress: value });
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  } catch (e) {
    // swallowed on purpose
  }
}

function rejectAfter(ms, message) {
  return new Promise((_, reject) => setTimeout(() => reject(new Error(message)), ms));
}

export function launcher() {
  return {
    localVersion: '',
    remoteVersion: '',
    launcherVersion: '',
    statusText: 'Checking for updates…',
    statusHint: '',
    detailText: '',
    percentText: '',
    isError: false,
    isChecking: true,
    isDownloading: false,
    progress: 0,
    canPlay: false,
    playLabel: 'Play',
    canRetry: false,
    launcherUpdateAvailable: false,
    launcherRepairRequired: false,
    isApplyingLauncherUpdate: false,
    errorDetail: '',
    _initGeneration: 0,
    _initPromise: null,
    _lastBytes: 0,
    _lastTime: 0,
    _smoothedSpeed: 0,
    _lastTaskbarPct: -1,

    // Single-flight: overlapping calls share one sequence, so two never interleave their commands
    // around the native side's cached manifest.
    init() {
      if (this._initPromise) return this._initPromise;
      const generation = ++this._initGeneration;
      this.isError = false;
      this.isChecking = true;
      this.isDownloading = false;
      this.canRetry = false;
      this.launcherRepairRequired = false;
      this.statusHint = '';
      this.detailText = '';
      this.percentText = '';
      this.errorDetail = '';
      this.progress = 0;
      const settle = () => {
        if (this._initGeneration === generation) this._initPromise = null;
      };
      this._initPromise = this._initialize(generation).then(
        (value) => {
          settle();
          return value;
        },
        (error) => {
          settle();
          throw error;
        },
      );
      return this._initPromise;
    },

    _isCurrent(generation) {
      return this._initGeneration === generation;
    },

    async _initialize(generation) {
      try {
        const version = await bridge().app.getVersion();
        if (!this._isCurrent(generation)) return;
        this.launcherVersion = `v${version}`;
        tracker('setTag', 'launcher_version', this.launcherVersion);
        log('launcher version', this.launcherVersion);
      } catch (e) {
        // Only the version line stays empty; the game matters more.
        if (!this._isCurrent(generation)) return;
        log('launcher version unavailable:', String(e));
      }

      try {
        const id = await invoke('get_install_id');
        if (!this._isCurrent(generation)) return;
        tracker('setUser', { id });
        tracker('setTag', 'install_id', id);
      } catch (e) {
        if (!this._isCurrent(generation)) return;
        log('install id unavailable:', String(e));
      }
      if (!this._isCurrent(generation)) return;

      // A broken update channel never keeps the player from the game: every failure here is
      // swallowed, and the check is waited for at most LAUNCHER_UPDATE_CAP_MS.
      log('checking launcher self-update…');
      let available;
      try {
        const check = invoke('check_launcher_update');
        check.then(
          (answer) => {
            if (answer === true && this._isCurrent(generation)) this.launcherUpdateAvailable = true;
          },
          () => {},
        );
        available = await Promise.race([check, rejectAfter(LAUNCHER_UPDATE_CAP_MS, 'timeout')]);
        if (!this._isCurrent(generation)) return;
        log('launcher update available:', available);
        if (available === true) {
          this.launcherUpdateAvailable = true;
          this.statusText = 'Updating launcher…';
          await invoke('apply_launcher_update');
          if (!this._isCurrent(generation)) return;
        }
      } catch (e) {
        if (!this._isCurrent(generation)) return;
        const text = String(e);
        log('launcher self-update skipped:', text);
        if (text.includes('LAUNCHER_NOT_INSTALLED')) {
          this.launcherUpdateAvailable = false;
          this.launcherRepairRequired = true;
          this.statusHint = REPAIR_HINT;
        }
      }

      log('checking game updates…');
      let status;
      try {
        status = await invoke('check_for_updates');
      } catch (e) {
        await this._checkFailed(generation, e);
        return;
      }
      if (!this._isCurrent(generation)) return;
      log('update status:', status);
      this.isChecking = false;
      this.localVersion = status.local_version === 'none' ? '' : `v${status.local_version}`;
      this.remoteVersion = `v${status.remote_version}`;
      if (status.up_to_date) {
        log('game is up to date');
        this.statusText = 'Up to date';
        this.percentText = '';
        this.progress = 100;
        this.canPlay = true;
        taskbarProgress('none');
        return;
      }
      if (!this.localVersion) {
        log('first install');
        this.statusText = `Downloading Dovra ${this.remoteVersion}`;
      } else {
        log(`update ${this.localVersion} → ${this.remoteVersion}`);
        this.statusText = `Updating Dovra ${this.localVersion} to ${this.remoteVersion}`;
      }
      await this.runUpdate(generation);
    },

    async _checkFailed(generation, e) {
      if (!this._isCurrent(generation)) return;
      const text = String(e);
      log('check error:', text);
      this.isChecking = false;
      this.isError = true;
      const friendly = friendlyError(text);
      this.statusText = friendly.title;
      this.errorDetail = text;
      const noBuild = text.includes('PLATFORM_BUILD_UNAVAILABLE');
      this.canRetry = !noBuild;
      let info;
      try {
        info = await invoke('local_info');
      } catch (err) {
        if (!this._isCurrent(generation)) return;
        if (friendly.hint) this.statusHint = friendly.hint;
        return;
      }
      if (!this._isCurrent(generation)) return;
      log('local info:', info);
      if (info.installed) {
        this.localVersion = `v${info.version}`;
        this.statusHint = `Dovra ${escapeHtml(this.localVersion)} is installed. Playing without update check.`;
        this.canPlay = true;
      } else {
        this.statusHint = noBuild ? 'Dovra will download automatically once the latest version is ready.' : friendly.hint;
      }
    },

    async retry() {
      if (this._initPromise || this.isChecking || this.isDownloading) return;
      this.statusText = 'Checking for updates…';
      this.canPlay = false;
      this.canRetry = false;
      this.playLabel = 'Play';
      await this.init();
    },

    async play() {
      this.canPlay = false;
      this.playLabel = 'Launching…';
      this.statusText = 'Starting Dovra…';
      this.statusHint = '';
      log('launching game…');
      try {
        await invoke('launch_game');
      } catch (e) {
        const text = String(e);
        log('launch error:', text);
        this.isError = true;
        this.statusText = 'Launch failed';
        this.statusHint = escapeHtml(text);
        this.canPlay = true;
        this.playLabel = 'Play';
      }
    },

    // Follows one download until its task ends; returns once download_update has answered. The
    // outcome comes as events: a call held open for a whole download would be cut by the runtime.
    async runUpdate(generation) {
      if (!this._isCurrent(generation) || this.isDownloading) return;
      this.canPlay = false;
      this.isDownloading = true;
      this.playLabel = this.localVersion ? 'Updating…' : 'Downloading…';
      this._lastBytes = 0;
      this._lastTime = 0;
      this._smoothedSpeed = 0;
      this._lastTaskbarPct = -1;
      log('download start', this.localVersion, this.remoteVersion);

      const unlisteners = [];
      const endSubscriptions = () => {
        for (const unlisten of unlisteners.splice(0)) {
          try {
            Promise.resolve(unlisten()).catch(() => {});
          } catch (e) {
            // an ended subscription has nothing left to clean
          }
        }
      };
      const refused = (e) => {
        endSubscriptions();
        if (!this._isCurrent(generation)) return;
        const text = String(e);
        log('download_update invoke error:', text);
        this.isError = true;
        this.canRetry = true;
        this.isDownloading = false;
        const friendly = friendlyError(text);
        this.statusText = friendly.title;
        this.statusHint = friendly.hint;
        this.errorDetail = text;
      };
      const events = bridge().event;
      try {
        unlisteners.push(await events.listen('download:progress', (ev) => this._onProgress(generation, ev.payload)));
        unlisteners.push(await events.listen('download:complete', () => {
          endSubscriptions();
          this._onComplete(generation);
        }));
        unlisteners.push(await events.listen('download:error', (ev) => {
          endSubscriptions();
          this._onError(generation, ev.payload);
        }));
      } catch (e) {
        // Without its subscriptions the download's end would never show: do not start it.
        refused(e);
        return;
      }
      try {
        await invoke('download_update');
      } catch (e) {
        refused(e);
      }
    },

    _onProgress(generation, p) {
      if (!this._isCurrent(generation) || !p) return;
      this.progress = p.percent;
      this.percentText = `${p.percent}%`;
      const pct = Math.round(p.percent);
      if (pct !== this._lastTaskbarPct) {
        this._lastTaskbarPct = pct;
        taskbarProgress('normal', pct);
      }
      const done = fmtBytes(p.bytes_done);
      const total = fmtBytes(p.bytes_total);
      const now = Date.now();
      // Data already on disk is hashed again: pin the speed baseline here, so that the jump to a
      // resumed file's offset never counts as transfer speed.
      if (p.phase === 'verifying') {
        this.detailText = `Verifying downloaded data… ${done} of ${total}`;
        this._lastBytes = p.bytes_done;
        this._lastTime = now;
        this._smoothedSpeed = 0;
        return;
      }
      if (this._lastTime === 0) {
        this._lastBytes = p.bytes_done;
        this._lastTime = now;
        this.detailText = `${done} of ${total}`;
        return;
      }
      const elapsed = (now - this._lastTime) / 1000;
      if (elapsed < SPEED_SAMPLE_MS / 1000) return;
      const speed = (p.bytes_done - this._lastBytes) / elapsed;
      if (speed > 0) {
        // Each ranged request stalls briefly at its boundary: smooth the readout over a few samples.
        this._smoothedSpeed = this._smoothedSpeed === 0 ? speed : ALPHA * speed + (1 - ALPHA) * this._smoothedSpeed;
        const eta = (p.bytes_total - p.bytes_done) / this._smoothedSpeed;
        this.detailText = `${done} of ${total} · ${fmtBytes(this._smoothedSpeed)}/s · ${fmtEta(eta)}`;
      }
      this._lastBytes = p.bytes_done;
      this._lastTime = now;
    },

    _onComplete(generation) {
      log('download complete');
      if (!this._isCurrent(generation)) return;
      this.localVersion = this.remoteVersion;
      this.statusText = 'Up to date';
      this.percentText = '';
      this.detailText = '';
      this.progress = 100;
      this.canPlay = true;
      this.playLabel = 'Play';
      this.isDownloading = false;
      taskbarProgress('none');
    },

    _onError(generation, payload) {
      const text = String(payload);
      log('download error:', text);
      if (!this._isCurrent(generation)) return;
      this.isError = true;
      this.canRetry = true;
      this.percentText = '';
      this.detailText = '';
      const friendly = friendlyError(text);
      this.statusText = friendly.title;
      this.statusHint = friendly.hint;
      this.errorDetail = text;
      this.isDownloading = false;
      taskbarProgress('error');
    },

    async applyLauncherUpdateManual() {
      if (this.isApplyingLauncherUpdate || this.isChecking || this.isDownloading) return;
      const previous = this.statusText;
      this.isApplyingLauncherUpdate = true;
      this.statusText = 'Updating launcher…';
      try {
        await invoke('apply_launcher_update');
        this.isApplyingLauncherUpdate = false;
        this.launcherUpdateAvailable = false;
        this.statusText = previous;
      } catch (e) {
        const text = String(e);
        log('manual launcher update failed:', text);
        this.isApplyingLauncherUpdate = false;
        this.statusText = previous;
        if (text.includes('LAUNCHER_NOT_INSTALLED')) {
          this.launcherUpdateAvailable = false;
          this.launcherRepairRequired = true;
          this.statusHint = REPAIR_HINT;
        }
      }
    },

    async repairLauncher() {
      const ua = (globalThis.navigator && globalThis.navigator.userAgent) || '';
      const url = ua.includes('Windows') ? WINDOWS_INSTALLER_URL : LINUX_INSTALLER_URL;
      try {
        await bridge().opener.openUrl(url);
      } catch (e) {
        log('could not open launcher installer:', String(e));
        this.statusHint = `Could not open the installer. Download the latest launcher from ${escapeHtml(productSiteHost())}.`;
      }
    },
  };
}

// The wiring done once at load, before the reactive library starts.
export function setupPage(win, doc) {
  doc.addEventListener('contextmenu', (e) => e.preventDefault());

  const w = () => win.__BRIDGE__.window.getCurrentWindow();
  const fire = (call) => {
    try {
      Promise.resolve(call()).catch(() => {});
    } catch (e) {
      // the window call failed at once; nothing to show
    }
  };
  const close = doc.querySelector('.titlebar-close');
  if (close) close.addEventListener('click', () => fire(() => w().close()));
  const minimize = doc.querySelector('.titlebar-min');
  if (minimize) minimize.addEventListener('click', () => fire(() => w().minimize()));

  // Dragged from the script, not a drag region: on Windows a drag region becomes a native caption
  // whose right-click opens the system menu.
  const titlebar = doc.querySelector('.titlebar');
  if (titlebar) {
    titlebar.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      if (e.target instanceof win.Element && e.target.closest('.titlebar-btn')) return;
      fire(() => w().startDragging());
    });
  }

  // Inline handlers never run under the page's policy, so links open through one handler here.
  doc.addEventListener('click', (e) => {
    const link = e.target instanceof win.Element ? e.target.closest('[data-open-url]') : null;
    if (!link) return;
    e.preventDefault();
    fire(() => win.__BRIDGE__.opener.openUrl(link.getAttribute('data-open-url')));
  });

  // Before the component exists, so that errors raised before the page is bound are reported too.
  tracker('init', { dsn: PAGE_TRACKER_DSN, environment: 'Production' });

  doc.addEventListener('alpine:init', () => {
    win.Alpine.data('launcher', launcher);
  });
}

if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.document === document) {
  setupPage(window, document);
}
