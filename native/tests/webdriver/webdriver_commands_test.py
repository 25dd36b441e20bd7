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

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.popen.append(p)
        return p

    def stop_all(self):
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
    try:
        run(procs, work, port)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    total = passes + len(failures)
    print(f"webdriver commands: {passes} of {total} checks passed", flush=True)
    sys.exit(1 if failures else 0)


def run(procs, work, port):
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
        pid = int(wait_for(lambda: read(os.path.join(state, "launcher.pid")), 10, "the launcher's pid"))
        procs.pids.append(pid)
        return pid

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

    # Second start on the same data folder: the same id.
    start_launcher()
    check("get_install_id after a restart", ["ok", install_id], driver.invoke("get_install_id"))
    driver.close_session()
    check("the restarted launcher exits 0 when its session ends", 0, launcher_exit_code(30))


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
