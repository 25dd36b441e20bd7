"""What the tests that drive the real launcher through WebKitGTK's WebDriver share: counted checks,
waits, the processes they start (each stopped by its own pid), a private Xvfb, the driver and its
client, the wrapper through which the driver starts the launcher, and nginx of scripts/lib/nginx.sh.

A test imports it with this folder on sys.path and keeps its own scenario and checks."""
import http.server
import json
import os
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

DRIVER = "/usr/bin/WebKitWebDriver"
# The Windows engine's page runs in Debian's Chromium behind the WebView2 stand-in, read through
# chromedriver attached to that browser.
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The name the launcher's automation hook gives its sessions; the driver matches it to browserName.
BROWSER_NAME = "dovra"


class Checks:
    """Counts what passed; prints each failure (and each pass when echo_passes) as it happens."""

    def __init__(self, echo_passes=False):
        self.echo_passes = echo_passes
        self.passes = 0
        self.failures = []

    def check(self, what, expected, actual):
        if expected == actual:
            self.passes += 1
            if self.echo_passes:
                print(f"ok   {what}", flush=True)
        else:
            self.failures.append(what)
            print(f"FAIL {what}\n  expected: {expected!r}\n  actual:   {actual!r}", flush=True)

    def check_true(self, what, value, detail=None):
        self.check(what + ("" if detail is None else f" ({detail})"), True, bool(value))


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


def read_raw(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def read(path):
    """The file's text without surrounding white space; None when it is missing or blank."""
    text = read_raw(path)
    return (text or "").strip() or None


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


class Ingest:
    """An error-tracking ingest on 127.0.0.1:PORT that keeps every envelope posted to it and answers
    as the service does, also to a cross-origin page. Stopped by the test (stop)."""

    def __init__(self, port):
        self.envelopes = []
        self.paths = []
        ingest = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")

            def do_OPTIONS(self):
                self.send_response(204)
                self.cors()
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                ingest.paths.append(self.path)
                ingest.envelopes.append(body.decode("utf-8", "replace"))
                self.send_response(200)
                self.cors()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def events(self):
        """The event items of the envelopes received so far."""
        out = []
        for envelope in list(self.envelopes):
            for line in envelope.split("\n"):
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if isinstance(item, dict) and "exception" in item:
                    out.append(item)
        return out

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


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
        # Started on the test's behalf (the launcher the updater starts), checked before a kill.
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

    def attach_session(self, debugger_address):
        """A session on the running browser at DEBUGGER_ADDRESS (127.0.0.1:PORT), as chromedriver
        attaches to the WebView2 stand-in's browser."""
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"debuggerAddress": debugger_address}}}}
        status, js = self.request("POST", "/session", caps, timeout=60)
        if status != 200:
            die(f"no WebDriver session on {debugger_address}: {status} {js}")
        self.session = "/session/" + js["value"]["sessionId"]
        status, js = self.request("POST", self.session + "/timeouts", {"script": 120000})
        if status != 200:
            die(f"cannot set the script timeout: {status} {js}")

    def switch_to_tab(self, url_prefix):
        """Makes the tab whose URL starts with URL_PREFIX the session's window; False when none does."""
        status, js = self.request("GET", self.session + "/window/handles")
        for handle in (js["value"] if status == 200 else []):
            self.request("POST", self.session + "/window", {"handle": handle})
            status, url = self.request("GET", self.session + "/url")
            if status == 200 and str(url["value"]).startswith(url_prefix):
                return True
        return False

    def detach_session(self):
        """Ends an attached session; the browser, which the test started, runs on."""
        self.close_session()

    def close_session(self):
        if self.session:
            try:
                self.request("DELETE", self.session, timeout=10)
            except OSError:
                pass
            self.session = None

    def run_async(self, script, *args):
        """Runs SCRIPT in the page; it ends by calling done(value) and this returns the value."""
        status, js = self.request("POST", self.session + "/execute/async",
                                  {"script": "const done = arguments[arguments.length - 1];\n" + script,
                                   "args": list(args)}, timeout=150)
        if status != 200:
            die(f"script failed: {status} {js}")
        return js["value"]

    def run_sync(self, script, *args):
        status, js = self.request("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})
        return js["value"] if status == 200 else None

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


def nginx(nginx_sh, action, log_path, *args):
    """nginx_start or nginx_stop of scripts/lib/nginx.sh; nginx runs on after bash has returned."""
    with open(log_path, "a") as log:
        r = subprocess.run(["bash", "-c", f'. "$0"; {action} "$@"', nginx_sh, *args],
                           stdout=log, stderr=subprocess.STDOUT)
    return r.returncode == 0


def print_log(path, label, last_lines=None):
    text = read_raw(path)
    if text:
        if last_lines is None:
            print(f"-- {label}:\n" + text, flush=True)
        else:
            print(f"-- last lines of {label}:\n" + "\n".join(text.splitlines()[-last_lines:]), flush=True)


def run_test(title, work_prefix, run, cdn_base, checks, on_failure, driver_path=DRIVER):
    """Runs run(procs, work, port) in a fresh work folder, stops everything it started, shows
    on_failure(work)'s logs when a check failed or the run did not finish, and exits with the result.
    DRIVER_PATH is the WebDriver the test needs (chromedriver for the Windows engine's page)."""
    if not os.access(driver_path, os.X_OK):
        die(f"{driver_path} is missing: install {'chromium-driver' if driver_path == CHROMEDRIVER else 'webkit2gtk-driver'}"
            " (scripts/setup.sh)")
    port = urllib.parse.urlsplit(cdn_base).port or 80
    procs = Processes()
    work = tempfile.mkdtemp(prefix=work_prefix)
    finished = False
    try:
        run(procs, work, port)
        finished = True
    finally:
        procs.stop_all()
        if checks.failures or not finished:
            on_failure(work)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{title}: {checks.passes} of {checks.passes + len(checks.failures)} checks passed", flush=True)
    sys.exit(1 if checks.failures else 0)


def make_folders(work, *names):
    for d in ("home", "run", "data", "state") + names:
        os.makedirs(os.path.join(work, d), mode=0o700)


def start_display(procs):
    """A private Xvfb; its display number."""
    rfd, wfd = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        display = f.readline().strip()
    if not display:
        die("Xvfb did not report a display")
    return display


def launcher_env(work, display, **extra):
    """The launcher's environment: the private display, a home, runtime and data folder of the
    test's own, software rendering, no session bus."""
    env = dict(os.environ, DISPLAY=":" + display, HOME=os.path.join(work, "home"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"), XDG_DATA_HOME=os.path.join(work, "data"),
               WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1", NO_AT_BRIDGE="1",
               ASAN_OPTIONS="detect_leaks=0", **extra)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def start_driver(procs, env, log_path):
    """WebKitWebDriver on a free port, its output (which holds the launcher's) in log_path; its
    client once it answers."""
    driver_port = free_port()
    driver_log = open(log_path, "w")
    procs.start([DRIVER, f"--port={driver_port}", "--host=local"], env=env,
                stdout=driver_log, stderr=subprocess.STDOUT)
    driver = Driver(f"http://127.0.0.1:{driver_port}")

    def driver_up():
        try:
            return driver.request("GET", "/status", timeout=2)[0] == 200
        except OSError:
            return False
    wait_for(driver_up, 30, "WebKitWebDriver")
    return driver


def start_chromium(procs, work):
    """Headless Chromium with a private profile in WORK and its DevTools on 127.0.0.1; the address
    ("127.0.0.1:PORT"). Stopped with procs."""
    if not os.access(CHROMIUM, os.X_OK):
        die(f"{CHROMIUM} is missing: install chromium (scripts/setup.sh)")
    profile = os.path.join(work, "chromium-profile")
    os.makedirs(profile, exist_ok=True)
    argv = [CHROMIUM, "--headless=new", "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
            f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "about:blank"]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    log = open(os.path.join(work, "chromium.log"), "w")
    procs.start(argv, stdout=log, stderr=subprocess.STDOUT)

    def port():
        try:
            with open(os.path.join(profile, "DevToolsActivePort")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
    return f"127.0.0.1:{wait_for(port, 30, 'Chromium DevTools port')}"


def start_chromedriver(procs, log_path):
    """chromedriver on a free port; its client once it answers (attach it with attach_session)."""
    if not os.access(CHROMEDRIVER, os.X_OK):
        die(f"{CHROMEDRIVER} is missing: install chromium-driver (scripts/setup.sh)")
    driver_port = free_port()
    log = open(log_path, "w")
    procs.start([CHROMEDRIVER, f"--port={driver_port}"], stdout=log, stderr=subprocess.STDOUT)
    driver = Driver(f"http://127.0.0.1:{driver_port}")

    def driver_up():
        try:
            return driver.request("GET", "/status", timeout=2)[0] == 200
        except OSError:
            return False
    wait_for(driver_up, 30, "chromedriver")
    return driver


def windows_path(path):
    """A path of this machine as a Wine program names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Launcher:
    """The launcher as the driver starts it: through a wrapper in STATE that starts the program named
    in launcher.path and keeps its pid and exit code for the test."""

    def __init__(self, procs, driver, state):
        self.driver = driver
        self.state = state
        self.wrapper = os.path.join(state, "launcher.sh")
        with open(self.wrapper, "w") as f:
            f.write(f"""#!/bin/sh
"$(cat "{state}/launcher.path")" "$@" &
echo $! >"{state}/launcher.pid"
wait $!
echo $? >"{state}/launcher.rc"
""")
        os.chmod(self.wrapper, 0o755)
        procs.pid_files.append((os.path.join(state, "launcher.pid"), os.path.join(state, "launcher.rc")))

    def start(self, path):
        """Opens a session on the launcher at PATH; its pid."""
        for name in ("launcher.pid", "launcher.rc"):
            if os.path.exists(os.path.join(self.state, name)):
                os.remove(os.path.join(self.state, name))
        with open(os.path.join(self.state, "launcher.path"), "w") as f:
            f.write(path)
        self.driver.open_session(self.wrapper)
        return int(wait_for(lambda: read(os.path.join(self.state, "launcher.pid")), 10, "the launcher's pid"))

    def exit_code(self, seconds):
        return int(wait_for(lambda: read(os.path.join(self.state, "launcher.rc")), seconds, "the launcher's exit"))

    def stop(self):
        """Ends the session; the launcher's exit code."""
        self.driver.close_session()
        return self.exit_code(30)
