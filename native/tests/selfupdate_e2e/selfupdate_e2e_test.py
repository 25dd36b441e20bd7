#!/usr/bin/env python3
"""The launcher's self-update end to end: the real launcher (1.0.1) installed from a package by the
system's installer (dovra-tool on Linux, Update.exe install on Windows), driven through WebDriver,
against a private nginx serving the release feed on the build's update server port; the real
updater (UpdateNix, Update.exe) replaces "current" and starts the next launcher (1.0.2).

Where the page carries the launcher component it drives the self-update itself at start (and shows
"Repair launcher"); the commands are also called as the page calls them (__BRIDGE__.core.invoke).

On either engine of webdriver_harness (--engine=linux, the default, or --engine=windows).

Usage: selfupdate_e2e_test.py [--engine=E] LAUNCHER NEXT_LAUNCHER DOVRA_TOOL NGINX_SH CDN_BASE
Every process the test starts is stopped by its own pid, whatever happens."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# The shared harness lives beside the other test helpers; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (Checks, alive, die, engine_argv, make_engine, nginx, port_is_free, print_log, read_raw,
                               run_test, wait_for)

ENGINE, ARGS = engine_argv(sys.argv[1:])
LAUNCHER, NEXT_LAUNCHER, TOOL, NGINX_SH, CDN_BASE = ARGS[0:5]
# Pauses of the launcher's retries, scaled (the automation build reads it).
SLEEP_SCALE = "0.01"
UPDATE_LAUNCHER = ".action-row .btn-retry:nth-of-type(2)"

checks = Checks(echo_passes=True)
check = checks.check
check_true = checks.check_true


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


engine = None


def main():
    def logs(work):
        if engine:
            print_log(engine.log_path, "the launcher's log", 30)
        for name in ("first.log", "nginx-control.log"):
            print_log(os.path.join(work, "state", name), name, 30)
        if engine:
            print_log(os.path.join(engine.data_root, "UpdateNix.log"), "UpdateNix.log")
    run_test("self-update end to end", "dovra-selfupdate-e2e-", run, CDN_BASE, checks, logs, ENGINE)


def run(procs, work, port):
    global engine
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken")
    engine = make_engine(ENGINE, procs, work, LAUNCHER, TOOL, DOVRA_TEST_SLEEP_SCALE=SLEEP_SCALE)
    driver = engine.driver
    os.makedirs(os.path.join(work, "server", "launcher"))
    state = os.path.join(work, "state")
    server = os.path.join(work, "server")
    feed = os.path.join(server, "launcher")
    root = engine.data_root
    current = os.path.join(root, "current")
    EXE = engine.EXE

    # The studio publishes 1.0.1; the installer lays it out.
    package = engine.pack(LAUNCHER, "1.0.1", feed)
    installed = engine.install_package(package)
    check("the installer puts the launcher in current", os.path.join(current, EXE), installed)

    start_launcher = engine.start
    launcher_exit_code = engine.exit_code
    stop_launcher = engine.stop

    def page_has_launcher_component():
        return bool(driver.run_sync(
            "return [...document.querySelectorAll('button.btn-retry')]"
            ".some(b => b.textContent.trim() === 'Repair launcher');"))

    def update_button_shown():
        return bool(driver.run_sync(
            "const b = document.querySelector(arguments[0]);"
            "return !!b && b.textContent.trim() === 'Update launcher' && b.getClientRects().length > 0;",
            UPDATE_LAUNCHER))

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
        copy = engine.outside_copy()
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
            # It opens the installer for the page's system through the system's handler.
            driver.click(".action-row .btn-retry:nth-of-type(1)")
            installer = f"{CDN_BASE}/launcher/{engine.INSTALLER}"
            wait_for(lambda: engine.opened_urls(), 10, "the installer's URL at the system's handler")
            check("Repair launcher opens the installer", [installer], engine.opened_urls())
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
                   f"GET /launcher/releases.{engine.channel}.json?localVersion=1.0.1&id=dovra-launcher&stagingId="
                   in requests)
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
        next_package = engine.pack(NEXT_LAUNCHER, "1.0.2", feed)
        package_get = f'"GET /launcher/{os.path.basename(next_package)} HTTP/1.1" 200'
        if page:
            # First the package is not on the server yet: the start-up check finds the release and its
            # apply fails, so "Update launcher" is offered; a click on it tries again, fails the same
            # way, puts the status line back and offers it again.
            os.rename(next_package, next_package + ".away")
            missing = f'"GET /launcher/{os.path.basename(next_package)} HTTP/1.1" 404'
            start_launcher(installed_launcher)
            wait_for(update_button_shown, 60, "the Update launcher button")
            tries = (read_raw(access_log) or "").count(missing)
            check_true("the start-up apply asked for the package", tries >= 1, tries)
            status = driver.text(".status-text")
            driver.click(UPDATE_LAUNCHER)
            wait_for(lambda: (read_raw(access_log) or "").count(missing) > tries, 30, "the manual apply's request")
            wait_for(update_button_shown, 30, "the Update launcher button again")
            check("after the failed manual apply", [status, True], [driver.text(".status-text"), update_button_shown()])
            check("the launcher exits 0", 0, stop_launcher())
            os.rename(next_package + ".away", next_package)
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
                first = engine.spawn(installed_launcher, first_log)
            old_pid = first.pid
            wait_for(partial_size, 60, "the first launcher's download")
            before = partial_size()
            check("the second start hands over and exits 0", 0, engine.second_start(path=installed_launcher))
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
            engine.close_session()
        log_path = os.path.join(root, "UpdateNix.log")

        def new_launcher_pid():
            # "... started PATH as pid N", PATH as the system writes it.
            for line in (read_raw(log_path) or "").splitlines():
                m = re.search(r"\] started (.+) as pid (\d+)$", line)
                if m and re.split(r"[/\\]", m.group(1))[-1] == EXE:
                    return int(m.group(2))
            return None
        noted = wait_for(new_launcher_pid, 60, "the updater to start the new launcher")
        pid, exe = wait_for(lambda: (lambda r: r if r[0] else None)(engine.started_by_updater(noted)), 30,
                            "the started launcher's process")
        procs.pids.append(pid)
        check("the updater waited for the launcher it replaced", False, alive(old_pid))
        check("sq.version carries 1.0.2", "1.0.2", json.loads(read_raw(os.path.join(current, "sq.version")))["version"])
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
