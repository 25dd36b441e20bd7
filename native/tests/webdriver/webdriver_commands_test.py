#!/usr/bin/env python3
"""The real launcher with its real page, driven through WebKitGTK's WebDriver against a private nginx
on the build's update server port: the page's own start-up sequence (first install, update, failed
checks, Retry, Play), read from the page as a player sees it (element text, displayed, enabled).

Usage: webdriver_commands_test.py LAUNCHER DOVRA_TOOL NGINX_SH CDN_BASE
Every process the test starts is stopped by its own pid, whatever happens."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

LAUNCHER, TOOL, NGINX_SH, CDN_BASE = sys.argv[1:5]
DRIVER = "/usr/bin/WebKitWebDriver"
# The name the launcher's automation hook gives its sessions; the driver matches it to browserName.
BROWSER_NAME = "dovra"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

failures = []
passes = 0


def check(what, expected, actual):
    global passes
    if expected == actual:
        passes += 1
    else:
        failures.append(what)
        print(f"FAIL {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


def die(message):
    print(f"ERROR {message}", flush=True)
    sys.exit(1)


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    die(f"timed out after {seconds} s waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Processes:
    """Everything started here, stopped by pid at the end."""

    def __init__(self):
        self.popen = []
        self.pids = []
        # (pid file, end file) of processes that note their pid and their end (the launcher, through
        # its wrapper): killed only while the end is not noted, so a reused pid is never hit.
        self.pid_files = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.popen.append(p)
        return p

    def stop_all(self):
        for pid_path, end_path in self.pid_files:
            pid = read(pid_path)
            if pid and pid.isdigit() and not os.path.exists(end_path):
                self.pids.append(int(pid))
        for pid in reversed(self.pids):
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for p in reversed(self.popen):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Driver:
    def __init__(self, base):
        self.base = base
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def open_session(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": BROWSER_NAME,
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        # A launcher without the hook never answers: the request has its own limit.
        status, js = self.request("POST", "/session", caps, timeout=60)
        if status != 200:
            die(f"no WebDriver session: {status} {js}")
        self.session = "/session/" + js["value"]["sessionId"]
        status, js = self.request("POST", self.session + "/timeouts", {"script": 120000})
        if status != 200:
            die(f"cannot set the script timeout: {status} {js}")

    def close_session(self):
        if self.session:
            self.request("DELETE", self.session)
            self.session = None

    def run_async(self, script, *args):
        """Runs SCRIPT in the page; it ends by calling done(value) and this returns the value."""
        status, js = self.request("POST", self.session + "/execute/async",
                                  {"script": "const done = arguments[arguments.length - 1];\n" + script,
                                   "args": list(args)}, timeout=150)
        if status != 200:
            die(f"script failed: {status} {js}")
        return js["value"]

    def element(self, css):
        status, js = self.request("POST", self.session + "/element", {"using": "css selector", "value": css})
        if status != 200:
            die(f"no element {css}: {status} {js}")
        return next(iter(js["value"].values()))

    def element_get(self, css, what):
        status, js = self.request("GET", f"{self.session}/element/{self.element(css)}/{what}")
        return js["value"] if status == 200 else None

    def text(self, css):
        return self.element_get(css, "text")

    def displayed(self, css):
        return self.element_get(css, "displayed")

    def enabled(self, css):
        return self.element_get(css, "enabled")

    def click(self, css, ends_launcher=False):
        status, js = self.request("POST", f"{self.session}/element/{self.element(css)}/click", {})
        # A click that ends the launcher may lose its answer with the page.
        if status != 200 and not ends_launcher:
            die(f"cannot click {css}: {status} {js}")

    def invoke(self, command):
        """The command's answer as ["ok", value] or ["rejected", text]."""
        return self.run_async(
            "__BRIDGE__.core.invoke(arguments[0]).then("
            "v => done(['ok', v === undefined ? null : v]), e => done(['rejected', String(e)]));", command)


def main():
    if not os.access(DRIVER, os.X_OK):
        die(f"{DRIVER} is missing: install webkit2gtk-driver (scripts/setup.sh)")
    port = urllib.parse.urlsplit(CDN_BASE).port or 80
    procs = Processes()
    work = tempfile.mkdtemp(prefix="dovra-webdriver-")
    finished = False
    try:
        run(procs, work, port)
        finished = True
    finally:
        procs.stop_all()
        if failures or not finished:
            # The driver's log also holds the launcher's own output.
            log = read_raw(os.path.join(work, "state", "driver.log"))
            if log:
                print("-- last lines of the driver's log:\n" + "\n".join(log.splitlines()[-40:]), flush=True)
        shutil.rmtree(work, ignore_errors=True)
    total = passes + len(failures)
    print(f"webdriver page: {passes} of {total} checks passed", flush=True)
    sys.exit(1 if failures else 0)


GAME_EXE = "Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe"
# The stand-in game notes its arguments next to itself, one a line after their count, and ends.
GAME_SCRIPT = """#!/bin/sh
out="$(dirname "$0")/argv.txt"
{ echo "$#"; for a in "$@"; do echo "$a"; done; } >"$out.tmp" && mv "$out.tmp" "$out"
"""
PAK_BYTES = 6_000_000
PATCH_BYTES = 3_000_000
# Slow enough that a download is still running when the test looks at it.
SERVER_RATE = "3m"
MANIFEST = os.path.join("client", "windows", "manifest.json")


class Gate:
    """A forwarder on the update server's port in front of nginx: connections wait until the gate
    opens, so the page's check can be seen while it runs. Stopped by the test (stop)."""

    def __init__(self, port, upstream):
        self.upstream = upstream
        self.open = threading.Event()
        self.stopped = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.held = 0
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def serve(self, conn):
        self.held += 1
        with conn:
            while not self.open.wait(0.1):
                if self.stopped.is_set():
                    return
            try:
                up = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
            except OSError:
                return
            with up:
                back = threading.Thread(target=self.pipe, args=(up, conn), daemon=True)
                back.start()
                self.pipe(conn, up)
                back.join(30)

    def pipe(self, src, dst):
        src.settimeout(1)
        while not self.stopped.is_set():
            try:
                data = src.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        self.stopped.set()
        self.open.set()
        self.listener.close()
        for t in self.threads:
            t.join(5)


def publish(state, version, patch=False):
    content = os.path.join(state, "content")
    exe = os.path.join(content, GAME_EXE)
    paks = os.path.join(content, "Dovra", "Content", "Paks")
    if not os.path.exists(exe):
        os.makedirs(os.path.dirname(exe))
        with open(exe, "w") as f:
            f.write(GAME_SCRIPT)
        os.makedirs(paks)
        with open(os.path.join(paks, "pak-00.pak"), "wb") as f:
            f.write(os.urandom(PAK_BYTES))
    server = os.path.join(state, "server")
    args = [TOOL, "manifest", "build", "--version", version, "--base-version", "1.0.0", "--base", content,
            "--out", server]
    if patch:
        patch_dir = os.path.join(state, "patch")
        os.makedirs(os.path.join(patch_dir, "Dovra", "Content", "Paks"), exist_ok=True)
        with open(os.path.join(patch_dir, "Dovra", "Content", "Paks", "pak-01.pak"), "wb") as f:
            f.write(os.urandom(PATCH_BYTES))
        args += ["--patch", patch_dir, "--from-base", "1.0.0"]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        die(f"manifest build failed: {r.stdout}{r.stderr}")
    return server


def nginx(action, log_path, *args):
    """nginx_start or nginx_stop of scripts/lib/nginx.sh; nginx runs on after bash has returned."""
    with open(log_path, "a") as log:
        r = subprocess.run(["bash", "-c", f'. "$0"; {action} "$@"', NGINX_SH, *args],
                           stdout=log, stderr=subprocess.STDOUT)
    return r.returncode == 0


class Page:
    """The launcher's page as a player sees it."""

    def __init__(self, driver):
        self.d = driver

    def status(self):
        return self.d.text(".status-text")

    def wait_status(self, expected, seconds=60):
        wait_for(lambda: self.status() == expected, seconds, f"the status {expected!r} (last: {self.status()!r})")

    def look(self):
        d = self.d
        return {
            "status": d.text(".status-text"),
            # By its box: the driver's visibility test calls the track hidden while its bar is 0 wide.
            "track": (d.element_get(".progress-track", "rect") or {}).get("height", 0) > 0,
            "play": [d.text(".btn-play"), d.enabled(".btn-play")],
            "retry": d.displayed(".action-row .btn-retry:nth-of-type(3)"),
            "version": d.text(".game-version") if d.displayed(".game-version") else None,
            "hint": d.text(".status-hint") if d.displayed(".status-hint") else None,
        }


def run(procs, work, port):
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken: "
            "stop whatever listens there (tests on it must not run side by side)")
    for d in ("home", "run", "data", "state"):
        os.makedirs(os.path.join(work, d), mode=0o700)
    data = os.path.join(work, "data")
    state = os.path.join(work, "state")

    # A private display.
    rfd, wfd = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        display = f.readline().strip()
    if not display:
        die("Xvfb did not report a display")
    env = dict(os.environ, DISPLAY=":" + display, HOME=os.path.join(work, "home"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"), XDG_DATA_HOME=data,
               WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1",
               ASAN_OPTIONS="detect_leaks=0")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    # The driver starts this wrapper, which keeps the launcher's pid and exit code for the test.
    wrapper = os.path.join(state, "launcher.sh")
    with open(wrapper, "w") as f:
        f.write(f"""#!/bin/sh
"{LAUNCHER}" "$@" &
echo $! >"{state}/launcher.pid"
wait $!
echo $? >"{state}/launcher.rc"
""")
    os.chmod(wrapper, 0o755)
    procs.pid_files.append((os.path.join(state, "launcher.pid"), os.path.join(state, "launcher.rc")))

    driver_port = free_port()
    driver_log = open(os.path.join(state, "driver.log"), "w")
    procs.start([DRIVER, f"--port={driver_port}", "--host=local"], env=env,
                stdout=driver_log, stderr=subprocess.STDOUT)
    driver = Driver(f"http://127.0.0.1:{driver_port}")
    page = Page(driver)

    def driver_up():
        try:
            return driver.request("GET", "/status", timeout=2)[0] == 200
        except OSError:
            return False
    wait_for(driver_up, 30, "WebKitWebDriver")

    def start_launcher():
        for name in ("launcher.pid", "launcher.rc"):
            if os.path.exists(os.path.join(state, name)):
                os.remove(os.path.join(state, name))
        driver.open_session(wrapper)
        return int(wait_for(lambda: read(os.path.join(state, "launcher.pid")), 10, "the launcher's pid"))

    def launcher_exit_code(seconds):
        return int(wait_for(lambda: read(os.path.join(state, "launcher.rc")), seconds, "the launcher's exit"))

    def stop_launcher():
        driver.close_session()
        check("the launcher exits 0 when its session ends", 0, launcher_exit_code(30))

    # First start, no update server: the id is made and kept; the failed check leaves nothing to play.
    start_launcher()
    answer = driver.invoke("get_install_id")
    check("get_install_id resolves", "ok", answer[0])
    install_id = answer[1]
    check("the install id is a lower-case hyphenated UUID v4", True,
          isinstance(install_id, str) and bool(UUID_V4.match(install_id)))
    check("install-id.json holds that id", json.dumps({"id": install_id}, separators=(",", ":")),
          read_raw(os.path.join(data, "Dovra", "install-id.json")))
    page.wait_status("No internet connection")
    check("a failed check with nothing installed", {
        "status": "No internet connection", "track": False, "play": ["Play", False], "retry": True, "version": None,
        "hint": "Check your connection and try again."}, page.look())
    stop_launcher()

    server = publish(state, "1.0.0")
    nginx_state = os.path.join(state, "nginx")
    os.makedirs(nginx_state)
    nginx_log = os.path.join(state, "nginx-control.log")
    nginx_port = free_port()
    gate = None
    try:
        if not nginx("nginx_start", nginx_log, server, str(nginx_port), nginx_state, SERVER_RATE):
            die(f"nginx did not start on 127.0.0.1:{nginx_port}: {read_raw(nginx_log)}")
        gate = Gate(port, nginx_port)
        with_server(procs, driver, page, gate, state, data, install_id, start_launcher, stop_launcher,
                    launcher_exit_code)
    finally:
        if gate:
            gate.stop()
        nginx("nginx_stop", nginx_log, nginx_state)

    # No update server again, the game installed: playable without the check.
    start_launcher()
    page.wait_status("No internet connection")
    check("a failed check with the game installed", {
        "status": "No internet connection", "track": False, "play": ["Play", True], "retry": True, "version": "v1.0.1",
        "hint": "Dovra v1.0.1 is installed. Playing without update check."}, page.look())
    stop_launcher()


def with_server(procs, driver, page, gate, state, data, install_id, start_launcher, stop_launcher,
                launcher_exit_code):
    # First install: the check is held at the gate, then runs through the download to "Up to date".
    start_launcher()
    wait_for(lambda: gate.held > 0, 60, "the page's request to the update server")
    look = page.look()
    check("while the check runs", ["Checking for updates…", True, ["Play", False], False, None],
          [look["status"], look["track"], look["play"], look["retry"], look["version"]])
    gate.open.set()
    page.wait_status("Downloading Dovra v1.0.0")
    look = page.look()
    check("while the first install downloads", ["Downloading Dovra v1.0.0", True, ["Downloading…", False], False, None],
          [look["status"], look["track"], look["play"], look["retry"], look["version"]])
    check("the page's download holds the gate",
          ["rejected", "UPDATE_ALREADY_RUNNING: an update is already in progress"], driver.invoke("download_update"))
    page.wait_status("Up to date", 120)
    look = page.look()
    check("after the first install", ["Up to date", False, ["Play", True], False, "v1.0.0"],
          [look["status"], look["track"], look["play"], look["retry"], look["version"]])
    check("version.json after the first install", "1.0.0",
          json.loads(read_raw(os.path.join(data, "Dovra", "version.json")) or "{}").get("version"))
    check("get_install_id after a restart", ["ok", install_id], driver.invoke("get_install_id"))

    # Play starts the game and the launcher ends. The manifest carries no file modes: the installed
    # stand-in is made executable here.
    exe = os.path.join(data, "Dovra", GAME_EXE)
    os.chmod(exe, 0o755)
    argv_file = os.path.join(os.path.dirname(exe), "argv.txt")
    driver.click(".btn-play", ends_launcher=True)
    check("the launcher exits 0 after Play", 0, launcher_exit_code(30))
    check("the game got exactly -XeFGOverrideSwapChainDisabled", "1\n-XeFGOverrideSwapChainDisabled\n",
          wait_for(lambda: read_raw(argv_file), 10, "the game's argv file"))
    driver.close_session()

    # An update from the installed version, first refused while a process of the game's name runs,
    # then taken by Retry.
    publish(state, "1.0.1", patch=True)
    game = procs.start(["bash", "-c", "exec -a /x/DovraClient-Win64-Shipping.exe sleep 60"])
    wait_for(lambda: (read_raw(f"/proc/{game.pid}/cmdline") or "").startswith("/x/DovraClient-Win64-Shipping.exe\0"),
             10, "the stand-in game process")
    start_launcher()
    page.wait_status("Close Dovra to update")
    check("an update refused while the game runs", {
        "status": "Close Dovra to update", "track": False, "play": ["Updating…", False], "retry": True,
        "version": "v1.0.0",
        "hint": "The game is currently running. Close it completely, then retry the update."}, page.look())
    game.kill()
    game.wait()
    driver.click(".action-row .btn-retry:nth-of-type(3)")
    page.wait_status("Updating Dovra v1.0.0 to v1.0.1")
    look = page.look()
    check("while the update downloads", [True, ["Updating…", False], False],
          [look["track"], look["play"], look["retry"]])
    page.wait_status("Up to date", 120)
    look = page.look()
    check("after the update", ["Up to date", ["Play", True], False, "v1.0.1"],
          [look["status"], look["play"], look["retry"], look["version"]])
    stop_launcher()

    # A missing manifest: the friendly title, Retry; Retry after it is back runs the check again.
    manifest = os.path.join(state, "server", MANIFEST)
    os.rename(manifest, manifest + ".away")
    start_launcher()
    page.wait_status("Update server unreachable")
    check("a missing manifest", {
        "status": "Update server unreachable", "track": False, "play": ["Play", True], "retry": True, "version": "v1.0.1",
        "hint": "Dovra v1.0.1 is installed. Playing without update check."}, page.look())
    os.rename(manifest + ".away", manifest)
    driver.click(".action-row .btn-retry:nth-of-type(3)")
    page.wait_status("Up to date")
    look = page.look()
    check("Retry once the manifest is back", [["Play", True], False], [look["play"], look["retry"]])
    stop_launcher()


def read_raw(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


if __name__ == "__main__":
    main()
