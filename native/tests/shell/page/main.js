'use strict';
// The shell tests' page: shows what the native side answers, then runs the script a test hands it.
(function () {
  const bridge = window.__BRIDGE__;
  const $ = (id) => document.getElementById(id);
  const win = bridge.window.getCurrentWindow();
  $('close').addEventListener('click', () => win.close());
  $('min').addEventListener('click', () => win.minimize());
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && !e.target.closest('.titlebar-btn')) win.startDragging();
  });
  document.addEventListener('click', (e) => {
    const a = e.target.closest('[data-open-url]');
    if (a) { e.preventDefault(); bridge.opener.openUrl(a.getAttribute('data-open-url')); }
  });
  (async () => {
    try { $('version').textContent = 'v' + await bridge.app.getVersion(); } catch (e) { /* shown empty */ }
    try {
      const info = await bridge.core.invoke('local_info');
      $('info').textContent = info.installed ? 'Installed: ' + info.version : 'Not installed';
    } catch (e) { $('info').textContent = String(e); }
    try { $('detail').textContent = 'Install id: ' + await bridge.core.invoke('get_install_id'); }
    catch (e) { $('detail').textContent = String(e); }
    $('status').textContent = 'Ready';
    // shell_demo answers demo_script with the script of the running test.
    let script = null;
    try { script = await bridge.core.invoke('demo_script'); } catch (e) { script = null; }
    if (typeof script === 'string' && script) new Function('bridge', script)(bridge);
  })();
})();
