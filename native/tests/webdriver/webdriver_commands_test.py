#!/usr/bin/env python3
"""The launcher's page driven through WebKitGTK's WebDriver, calling the game commands as the page
does (__BRIDGE__.core.invoke) against a private nginx on the build's update server port.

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
    print(f"webdriver commands: {passes} of {total} checks passed", flush=True)
    sys.exit(1 if failures else 0)


GAME_EXE = "Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe"
# The stand-in game notes its arguments next to itself, one a line after their count, and ends.
GAME_SCRIPT = """#!/bin/sh
out="$(dirname "$0")/argv.txt"
{ echo "$#"; for a in "$@"; do echo "$a"; done; } >"$out.tmp" && mv "$out.tmp" "$out"
"""
PAK_BYTES = 6_000_000
# Slow enough that a download is still running when the next call arrives.
SERVER_RATE = "3m"


def publish_release(state):
    content = os.path.join(state, "content")
    exe = os.path.join(content, GAME_EXE)
    os.makedirs(os.path.dirname(exe))
    with open(exe, "w") as f:
        f.write(GAME_SCRIPT)
    paks = os.path.join(content, "Dovra", "Content", "Paks")
    os.makedirs(paks)
    with open(os.path.join(paks, "pak-00.pak"), "wb") as f:
        f.write(os.urandom(PAK_BYTES))
    server = os.path.join(state, "server")
    r = subprocess.run([TOOL, "manifest", "build", "--version", "1.0.0", "--base-version", "1.0.0",
                        "--base", content, "--out", server], capture_output=True, text=True)
    if r.returncode != 0:
        die(f"manifest build failed: {r.stdout}{r.stderr}")
    return server


def nginx(action, log_path, *args):
    """nginx_start or nginx_stop of scripts/lib/nginx.sh; nginx runs on after bash has returned."""
    with open(log_path, "a") as log:
        r = subprocess.run(["bash", "-c", f'. "$0"; {action} "$@"', NGINX_SH, *args],
                           stdout=log, stderr=subprocess.STDOUT)
    return r.returncode == 0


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

    # First start: the id is made and kept in install-id.json.
    start_launcher()
    answer = driver.invoke("get_install_id")
    check("get_install_id resolves", "ok", answer[0])
    install_id = answer[1]
    check("the install id is a lower-case hyphenated UUID v4", True,
          isinstance(install_id, str) and bool(UUID_V4.match(install_id)))
    id_file = os.path.join(data, "Dovra", "install-id.json")
    check("install-id.json holds that id", json.dumps({"id": install_id}, separators=(",", ":")),
          read_raw(id_file))
    driver.close_session()
    check("the launcher exits 0 when its session ends", 0, launcher_exit_code(30))

    server = publish_release(state)
    nginx_state = os.path.join(state, "nginx")
    os.makedirs(nginx_state)
    nginx_log = os.path.join(state, "nginx-control.log")
    try:
        if not nginx("nginx_start", nginx_log, server, str(port), nginx_state, SERVER_RATE):
            die(f"nginx did not start on 127.0.0.1:{port}: {read_raw(nginx_log)}")
        second_start(procs, driver, state, data, install_id, start_launcher, launcher_exit_code)
    finally:
        nginx("nginx_stop", nginx_log, nginx_state)


def second_start(procs, driver, state, data, install_id, start_launcher, launcher_exit_code):
    # Second start on the same data folder: the same id.
    start_launcher()
    check("get_install_id after a restart", ["ok", install_id], driver.invoke("get_install_id"))

    check("local_info before an install", ["ok", {"installed": False, "version": ""}], driver.invoke("local_info"))
    check("check_for_updates before an install",
          ["ok", {"up_to_date": False, "local_version": "none", "remote_version": "1.0.0"}],
          driver.invoke("check_for_updates"))

    # Subscribed first, as the page does; the second call comes as soon as the first has answered.
    calls = driver.run_async("""
const events = window.__dovraEvents = [];
const names = ['download:progress', 'download:complete', 'download:error'];
Promise.all(names.map(n => __BRIDGE__.event.listen(n, e => events.push([e.event, e.payload])))).then(async () => {
  const out = [];
  for (let i = 0; i < 2; i++) {
    try { const v = await __BRIDGE__.core.invoke('download_update'); out.push(['ok', v === undefined ? null : v]); }
    catch (e) { out.push(['rejected', String(e)]); }
  }
  done(out);
}, e => done([['listen failed', String(e)]]));""")
    check("download_update answers null", ["ok", None], calls[0])
    check("a second download_update while the first runs",
          ["rejected", "UPDATE_ALREADY_RUNNING: an update is already in progress"], calls[1])

    def final_events(count):
        status, js = driver.request("POST", driver.session + "/execute/sync", {
            "script": "return window.__dovraEvents.filter(e => e[0] !== 'download:progress').length", "args": []})
        return status == 200 and js["value"] >= count
    wait_for(lambda: final_events(1), 150, "the download's final event")
    # A round trip to the native side and back lets any further event arrive first.
    check("local_info after the install", ["ok", {"installed": True, "version": "1.0.0"}], driver.invoke("local_info"))
    status, js = driver.request("POST", driver.session + "/execute/sync",
                                {"script": "return window.__dovraEvents", "args": []})
    events = js["value"] if status == 200 else []
    names = [e[0] for e in events]
    progress = names.count("download:progress")
    check("progress events first, then exactly one download:complete",
          ["download:progress"] * progress + ["download:complete"], names)
    check("at least one progress event", True, progress > 0)
    if "download:error" in names:
        print("  download:error payload:", [e[1] for e in events if e[0] == "download:error"], flush=True)

    # The ended task has cleared the gate: a new call is taken (only verifying now). The guard goes
    # just after the final event, so a call in that moment may still meet the gate.
    def accepted():
        answer = driver.invoke("download_update")
        return answer if answer != ["rejected", "UPDATE_ALREADY_RUNNING: an update is already in progress"] else None
    check("download_update after the download has ended", ["ok", None], wait_for(accepted, 10, "the gate to clear"))
    wait_for(lambda: final_events(2), 150, "the verifying run's final event")
    status, js = driver.request("POST", driver.session + "/execute/sync",
                                {"script": "return window.__dovraEvents.slice(arguments[0]).map(e => e[0])",
                                 "args": [len(events)]})
    check("the verifying run ends with download:complete", "download:complete",
          js["value"][-1] if status == 200 and js["value"] else None)

    # A process of the game's name blocks an update.
    game = procs.start(["bash", "-c", "exec -a /x/DovraClient-Win64-Shipping.exe sleep 60"])
    wait_for(lambda: (read_raw(f"/proc/{game.pid}/cmdline") or "").startswith("/x/DovraClient-Win64-Shipping.exe\0"),
             10, "the stand-in game process")
    check("download_update while the game runs",
          ["rejected", "GAME_RUNNING: close Dovra before installing an update"], driver.invoke("download_update"))
    game.kill()
    game.wait()

    # The manifest carries no file modes: here the installed stand-in must be made executable.
    exe = os.path.join(data, "Dovra", GAME_EXE)
    os.chmod(exe, 0o755)
    argv_file = os.path.join(os.path.dirname(exe), "argv.txt")
    # The launcher ends as it starts the game, so the answer may never come: fire and watch.
    status, js = driver.request("POST", driver.session + "/execute/sync",
                                {"script": "__BRIDGE__.core.invoke('launch_game'); return null;", "args": []})
    check("launch_game was called", 200, status)
    check("the launcher exits 0 after launch_game", 0, launcher_exit_code(30))
    check("the game got exactly -XeFGOverrideSwapChainDisabled", "1\n-XeFGOverrideSwapChainDisabled\n",
          wait_for(lambda: read_raw(argv_file), 10, "the game's argv file"))
    driver.close_session()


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
