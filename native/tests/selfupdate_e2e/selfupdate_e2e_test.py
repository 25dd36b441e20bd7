#!/usr/bin/env python3
"""The launcher's self-update end to end: the real launcher (1.0.1) installed by dovra-tool from a
package, under a private Xvfb and WebKitGTK's WebDriver, against a private nginx serving the release
feed on the build's update server port; the real updater replaces "current" and starts the next
launcher (1.0.2).

Where the page carries the launcher component it drives the self-update itself at start (and shows
"Repair launcher"); the commands are also called as the page calls them (__BRIDGE__.core.invoke).

Usage: selfupdate_e2e_test.py LAUNCHER NEXT_LAUNCHER DOVRA_TOOL NGINX_SH CDN_BASE
Every process the test starts is stopped by its own pid, whatever happens."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# The shared harness lives beside the other test helpers; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (Checks, Launcher, alive, die, launcher_env, make_folders, nginx, port_is_free,
                               print_log, read_raw, run_test, start_display, start_driver, wait_for)

LAUNCHER, NEXT_LAUNCHER, TOOL, NGINX_SH, CDN_BASE = sys.argv[1:6]
EXE = "dovra-launcher-automation"
# Pauses of the launcher's retries, scaled (the automation build reads it).
SLEEP_SCALE = "0.01"

checks = Checks(echo_passes=True)
check = checks.check
check_true = checks.check_true


def tool(*args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if r.returncode != 0:
        die(f"dovra-tool {' '.join(args)} failed: {r.stdout}{r.stderr}")
    return r.stdout.strip()


def pack(state, launcher, version, out):
    build = os.path.join(state, f"build-{version}")
    os.makedirs(build, exist_ok=True)
    shutil.copy2(launcher, os.path.join(build, EXE))
    return tool("launcher", "pack", "--from", build, "--version", version, "--out", out, "--exe", EXE)


class SilentFeed:
    """A listener on the update server's port that takes each connection and closes it unanswered."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.count = 0
        self.stopped = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            try:
                conn.recv(65536)
            except OSError:
                pass
            conn.close()

    def stop(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def main():
    def logs(work):
        for name in ("driver.log", "first.log", "nginx-control.log"):
            print_log(os.path.join(work, "state", name), name, 30)
        print_log(os.path.join(work, "data", "Dovra", "UpdateNix.log"), "UpdateNix.log")
    run_test("self-update end to end", "dovra-selfupdate-e2e-", run, CDN_BASE, checks, logs)


def run(procs, work, port):
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken")
    make_folders(work, "server/launcher")
    data = os.path.join(work, "data")
    state = os.path.join(work, "state")
    server = os.path.join(work, "server")
    feed = os.path.join(server, "launcher")
    root = os.path.join(data, "Dovra")
    current = os.path.join(root, "current")

    # The studio publishes 1.0.1; the installer lays it out.
    package = pack(state, LAUNCHER, "1.0.1", feed)
    installed = tool("launcher", "install", "--package", package, "--root", root)
    check("the installer puts the launcher in current", os.path.join(current, EXE), installed)

    env = launcher_env(work, start_display(procs), DOVRA_TEST_SLEEP_SCALE=SLEEP_SCALE)
    driver = start_driver(procs, env, os.path.join(state, "driver.log"))
    launcher = Launcher(procs, driver, state)
    start_launcher = launcher.start
    launcher_exit_code = launcher.exit_code
    stop_launcher = launcher.stop

    def page_has_launcher_component():
        return bool(driver.run_sync(
            "return [...document.querySelectorAll('button.btn-retry')]"
            ".some(b => b.textContent.trim() === 'Repair launcher');"))

    def repair_button_shown():
        return bool(driver.run_sync(
            "const b = [...document.querySelectorAll('button.btn-retry')]"
            ".find(b => b.textContent.trim() === 'Repair launcher');"
            "return !!b && getComputedStyle(b).display !== 'none' && b.offsetParent !== null;"))

    nginx_state = os.path.join(state, "nginx")
    os.makedirs(nginx_state)
    nginx_log = os.path.join(state, "nginx-control.log")
    access_log = os.path.join(nginx_state, "access.log")
    if not nginx(NGINX_SH, "nginx_start", nginx_log, server, str(port), nginx_state):
        die(f"nginx did not start on 127.0.0.1:{port}")
    try:
        installed_launcher = os.path.join(current, EXE)

        # 1. A copy of the launcher outside its installation (a downloads folder): both commands
        # explain it, at once.
        copy = os.path.join(work, "home", "Downloads", EXE)
        os.makedirs(os.path.dirname(copy))
        shutil.copy2(LAUNCHER, copy)
        start_launcher(copy)
        page = page_has_launcher_component()
        print(f"the page {'has' if page else 'lacks'} the launcher component", flush=True)
        expected = ("launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=auto-locate-failed; "
                    "locator diagnostics: current_exe_ok=true, exe_location=outside-install, exe_under_current=false, "
                    "parent_update_exe_exists=false, install_root_ok=true, install_root_exists=true, "
                    "install_root_update_exe_exists=true, current_dir_exists=true, install_root_manifest_exists=true, "
                    "packages_dir_exists=true")
        t0 = time.monotonic()
        check("check_launcher_update outside the installation", ["rejected", expected],
              driver.invoke("check_launcher_update"))
        check("apply_launcher_update outside the installation", ["rejected", expected],
              driver.invoke("apply_launcher_update"))
        check_true("both answered without retry pauses", time.monotonic() - t0 < 10)
        if page:
            wait_for(repair_button_shown, 30, "the Repair launcher button")
            check("the page shows Repair launcher", True, repair_button_shown())
        check("the copy exits 0", 0, stop_launcher())

        # 2. The feed lists only the installed release: nothing to do, the page goes on to the game.
        open(access_log, "w").close()
        start_launcher(installed_launcher)
        check("check_launcher_update without a newer release", ["ok", False], driver.invoke("check_launcher_update"))
        check("apply_launcher_update without a newer release", ["ok", None], driver.invoke("apply_launcher_update"))
        check("nothing was downloaded", [],
              [n for n in os.listdir(os.path.join(root, "packages")) if not n.startswith(".")])
        requests = read_raw(access_log) or ""
        check_true("the feed was asked with the installation's query",
                   "GET /launcher/releases.linux.json?localVersion=1.0.1&id=dovra-launcher&stagingId=" in requests)
        if page:
            wait_for(lambda: "/client/windows/manifest.json" in (read_raw(access_log) or ""), 30, "the page's game check")
            lines = (read_raw(access_log) or "").splitlines()
            first_feed = next(i for i, l in enumerate(lines) if "/launcher/releases." in l)
            first_game = next(i for i, l in enumerate(lines) if "/client/windows/manifest.json" in l)
            check_true("the page asked for the launcher first, then went on to the game check", first_feed < first_game)
        check("the launcher exits 0", 0, stop_launcher())

        # 3. A feed that does not answer: three checks, then the failed-after-3-attempts text.
        nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)
        silent = SilentFeed(port)
        try:
            start_launcher(installed_launcher)
            if page:
                # The page's own start-up check ends first (three attempts of its own).
                wait_for(lambda: silent.count >= 3, 30, "the page's three checks")
                time.sleep(0.5)
            before = silent.count
            answer = driver.invoke("check_launcher_update")
            check("check_launcher_update against a silent feed is rejected", "rejected", answer[0])
            check_true("with the failed-after-3-attempts text",
                       answer[1].startswith("launcher self-update check failed after 3 attempts: release feed "), answer[1])
            check("three checks", 3, silent.count - before)
            check("the launcher exits 0", 0, stop_launcher())
        finally:
            silent.stop()
        if not nginx(NGINX_SH, "nginx_start", nginx_log, server, str(port), nginx_state):
            die("nginx did not start again")

        # 4. The studio publishes 1.0.2: the launcher applies it, exits 0, the updater replaces current
        # and starts the new launcher.
        next_package = pack(state, NEXT_LAUNCHER, "1.0.2", feed)
        package_get = f'"GET /launcher/{os.path.basename(next_package)} HTTP/1.1" 200'
        if page:
            # The page applies the update at start, from a launcher that runs as a player starts it
            # (so it holds the single-instance guard). The package is served slowly enough (about 6 s)
            # that a second start lands during the download: its start-up hook must leave the
            # running download alone, and it hands over to the first launcher and exits 0.
            print("the page applies the update at start; a second start comes during the download", flush=True)
            nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)
            rate = str(max(os.path.getsize(next_package) // 6, 100000))
            if not nginx(NGINX_SH, "nginx_start", nginx_log, server, str(port), nginx_state, rate):
                die("nginx did not start with a rate limit")
            packages = os.path.join(root, "packages")

            def partial_size():
                for n in os.listdir(packages):
                    if n.endswith(".partial"):
                        try:
                            return os.path.getsize(os.path.join(packages, n))
                        except OSError:
                            pass
                return 0

            def exit_code(p, seconds):
                try:
                    return p.wait(seconds)
                except subprocess.TimeoutExpired:
                    return None
            with open(os.path.join(state, "first.log"), "w") as first_log:
                first = procs.start([installed_launcher], env=env, stdout=first_log, stderr=subprocess.STDOUT)
            old_pid = first.pid
            wait_for(partial_size, 60, "the first launcher's download")
            before = partial_size()
            second = procs.start([installed_launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check("the second start hands over and exits 0", 0, exit_code(second, 30))
            check_true("the first launcher's partial file is still there and growing",
                       wait_for(lambda: partial_size() > before, 30, "the download to go on"))
            check("the first launcher exits 0 after handing over to the updater", 0, exit_code(first, 120))
            check("the package was downloaded once, whole", 1, (read_raw(access_log) or "").count(package_get))
        else:
            old_pid = start_launcher(installed_launcher)
            check("check_launcher_update with 1.0.2 published", ["ok", True], driver.invoke("check_launcher_update"))
            # A successful apply never answers: the process ends.
            driver.run_sync("__BRIDGE__.core.invoke('apply_launcher_update'); return null;")
            check("the launcher exits 0 after handing over to the updater", 0, launcher_exit_code(60))
            check_true("it downloaded the 1.0.2 package", package_get in (read_raw(access_log) or ""))
            driver.close_session()
        log_path = os.path.join(root, "UpdateNix.log")

        def new_launcher_pid():
            for line in (read_raw(log_path) or "").splitlines():
                if f"started {installed_launcher} as pid " in line:
                    return int(line.rsplit(" ", 1)[1])
            return None
        pid = wait_for(new_launcher_pid, 60, "the updater to start the new launcher")
        procs.pids.append(pid)
        check("the updater waited for the launcher it replaced", False, alive(old_pid))
        check("sq.version carries 1.0.2", "1.0.2", json.loads(read_raw(os.path.join(current, "sq.version")))["version"])
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            exe = None
        check("the started launcher is the one in current", installed_launcher, exe)
        wait_for(lambda: "done" in (read_raw(log_path) or ""), 30, "the updater's clean-up")
        check("the updater removed the old folder", False, os.path.exists(os.path.join(root, "current.staging")))
        check("the applied package is gone", [],
              [n for n in os.listdir(os.path.join(root, "packages")) if n.endswith(".tar.zst")])
        # The started launcher runs without a WebDriver; it is replaced by one that has one.
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), 10, "the started launcher to end")

        start_launcher(installed_launcher)
        check("the new launcher reports 1.0.2", "1.0.2", driver.run_async(
            "__BRIDGE__.app.getVersion().then(done, e => done('rejected: ' + e));"))
        check("and finds no newer launcher", ["ok", False], driver.invoke("check_launcher_update"))
        check("the new launcher exits 0", 0, stop_launcher())
    finally:
        nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)


if __name__ == "__main__":
    main()
