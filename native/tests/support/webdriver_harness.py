"""What the tests that drive the real launcher's page through WebDriver share: counted checks,
waits, the processes they start (each stopped by its own pid), nginx of scripts/lib/nginx.sh, the
WebDriver client, and the two engines a scenario runs on (make_engine):
- linux: the Linux launcher on a private Xvfb, started by WebKitWebDriver through a wrapper;
- windows: the Windows launcher under Wine, installed by Update.exe in the run's prefix, its page
  in Chromium behind the WebView2 stand-in, read through chromedriver attached to that browser.

A test imports it with this folder on sys.path and keeps its own scenario and checks; what differs
between the systems is the engine's, never a copy of the scenario."""
import atexit
import getpass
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
WINE = "/usr/lib/wine/wine64"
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

    def events(self, path=None):
        """The event items of the envelopes received so far (at PATH only, when given)."""
        out = []
        for at, envelope in list(zip(self.paths, self.envelopes)):
            if path and path not in at:
                continue
            for line in envelope.split("\n"):
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if isinstance(item, dict) and ("exception" in item or "fingerprint" in item or "message" in item):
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
        # Functions giving more pids to stop, asked at the end (processes started on the test's
        # behalf that it cannot name before, such as the launcher an updater starts).
        self.finders = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.popen.append(p)
        return p

    def stop_all(self):
        for find in self.finders:
            self.pids.extend(find())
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

    def window_count(self):
        status, js = self.request("GET", self.session + "/window/handles")
        return len(js["value"]) if status == 200 else None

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


def engine_argv(argv):
    """The engine a test's command line names first ("--engine=windows"; linux without one), and
    the rest of its arguments."""
    if argv and argv[0].startswith("--engine="):
        return argv[0].split("=", 1)[1], argv[1:]
    return "linux", argv


def run_test(title, work_prefix, run, cdn_base, checks, on_failure, engine=None, driver_path=DRIVER):
    """Runs run(procs, work, port) in a fresh work folder, stops everything it started, shows
    on_failure(work)'s logs when a check failed or the run did not finish, and exits with the result.
    ENGINE, when given, names the scenario's engine (its title says it; windows needs chromedriver);
    else DRIVER_PATH is the WebDriver the test needs (chromedriver for the Windows engine's page)."""
    if engine == "windows":
        driver_path = CHROMEDRIVER
    if engine:
        title = f"{title} ({engine})"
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


def start_chromium(procs, work, extra_args=()):
    """Headless Chromium with a private profile in WORK and its DevTools on 127.0.0.1; the address
    ("127.0.0.1:PORT"). EXTRA_ARGS go before the first page. Stopped with procs."""
    if not os.access(CHROMIUM, os.X_OK):
        die(f"{CHROMIUM} is missing: install chromium (scripts/setup.sh)")
    profile = os.path.join(work, "chromium-profile")
    os.makedirs(profile, exist_ok=True)
    argv = [CHROMIUM, "--headless=new", "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
            f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", *extra_args,
            "about:blank"]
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


# Where the page tests install the game's executable below the install folder, and its name.
GAME_EXE = "Dovra/Binaries/Win64/DovraClient-Win64-Shipping.exe"
GAME_NAME = "DovraClient-Win64-Shipping.exe"


def make_engine(name, procs, work, launcher, tool=None, **extra_env):
    """The engine NAME ("linux" or "windows") of a scenario, set up in WORK: LAUNCHER is the test
    build's launcher, TOOL dovra-tool for that system, EXTRA_ENV more of the launcher's environment."""
    if name == "linux":
        return LinuxEngine(procs, work, launcher, tool, **extra_env)
    if name == "windows":
        return WindowsEngine(procs, work, launcher, tool, **extra_env)
    die(f"no engine {name!r}: linux or windows")


class LinuxEngine:
    """The Linux launcher: WebKitWebDriver on a private Xvfb starts it (through Launcher's wrapper)
    with a home, runtime and data folder of the test's own; xdg-open is a script that notes what it
    was given; the game is a shell script."""
    name = "linux"
    # The stand-in game notes its arguments next to itself, one a line after their count, and ends.
    GAME_SCRIPT = """#!/bin/sh
out="$(dirname "$0")/argv.txt"
{ echo "$#"; for a in "$@"; do echo "$a"; done; } >"$out.tmp" && mv "$out.tmp" "$out"
"""

    def __init__(self, procs, work, launcher, tool, **extra_env):
        self.procs, self.work, self.launcher_exe, self.tool_path = procs, work, launcher, tool
        make_folders(work, "bin")
        self.state = os.path.join(work, "state")
        self.log_path = os.path.join(self.state, "driver.log")
        self.data_root = os.path.join(work, "data", "Dovra")
        self.opened = os.path.join(self.state, "opened.txt")
        xdg_open = os.path.join(work, "bin", "xdg-open")
        with open(xdg_open, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >>'{self.opened}'\n")
        os.chmod(xdg_open, 0o755)
        self.env = launcher_env(work, start_display(procs),
                                PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"], **extra_env)
        self.driver = start_driver(procs, self.env, self.log_path)
        self.launcher = Launcher(procs, self.driver, self.state)

    def launcher_path(self):
        # Run from the build: not an installation the self-update knows.
        return self.launcher_exe

    def set_up_launcher(self, feed):
        """Nothing to install: the scenarios that need an installation make their own."""
        return self.launcher_exe

    def start(self, path=None):
        """Starts the launcher at PATH (the test build's by default) with a session on its page; its pid."""
        return self.launcher.start(path or self.launcher_path())

    def stop(self):
        """Ends the launcher as its session ends; its exit code."""
        return self.launcher.stop()

    def exit_code(self, seconds):
        return self.launcher.exit_code(seconds)

    def close_session(self):
        self.driver.close_session()

    def second_start(self, *args, path=None):
        """Starts the launcher again beside the running one; its exit code."""
        r = subprocess.run([path or self.launcher_path(), *args], env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode

    def page_windows(self):
        return self.driver.window_count()

    def game_program(self):
        return self.GAME_SCRIPT.encode()

    def make_runnable(self, exe):
        # The manifest carries no file modes.
        os.chmod(exe, 0o755)

    def start_game_process(self):
        """A process of the game's name (the launcher reads the last piece of argv[0])."""
        game = self.procs.start(["bash", "-c", f"exec -a /x/{GAME_NAME} sleep 60"])
        wait_for(lambda: (read_raw(f"/proc/{game.pid}/cmdline") or "").startswith(f"/x/{GAME_NAME}\0"),
                 10, "the stand-in game process")
        return game

    def opened_urls(self):
        """What the system's handler was given, one text per call: the URL when it came as one
        argument, else the whole note."""
        out = []
        for line in (read_raw(self.opened) or "").splitlines():
            count, _, url = line.partition("|")
            out.append(url if count == "1" else line)
        return out

    def taskbar_calls(self):
        """Not observable here: the launcher-entry progress needs a session bus, which the tests
        leave out."""
        return None

    def tool(self, *args):
        return subprocess.run([self.tool_path, *args], capture_output=True, text=True)

    # -- the launcher's own installation (the self-update) --
    channel = "linux"
    EXE = "dovra-launcher-automation"
    # A launcher that WebKitWebDriver started drives its own copy and never hands itself over.
    session_holds_instance = False
    # What "Repair launcher" opens on this system (the page reads its user agent).
    INSTALLER = "Dovra-Linux-x86_64.AppImage"

    def pack(self, launcher, version, out):
        """A launcher package of LAUNCHER as VERSION added to the release feed in OUT; its path."""
        build = os.path.join(self.state, f"build-{version}")
        os.makedirs(build, exist_ok=True)
        shutil.copy2(launcher, os.path.join(build, self.EXE))
        r = self.tool("launcher", "pack", "--from", build, "--version", version, "--out", out, "--exe", self.EXE)
        if r.returncode != 0:
            die(f"dovra-tool launcher pack failed: {r.stdout}{r.stderr}")
        return r.stdout.strip()

    def install_package(self, package):
        """PACKAGE laid out as the installer does, in the data folder's Dovra; the launcher's path there."""
        r = self.tool("launcher", "install", "--package", package, "--root", self.data_root)
        if r.returncode != 0:
            die(f"dovra-tool launcher install failed: {r.stdout}{r.stderr}")
        return r.stdout.strip()

    def outside_copy(self):
        """A copy of the test build's launcher in a downloads folder, outside any installation."""
        copy = os.path.join(self.work, "home", "Downloads", self.EXE)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy2(self.launcher_exe, copy)
        return copy

    def spawn(self, path, log):
        """The launcher at PATH started as a player starts it, without a session; its process."""
        return self.procs.start([path], env=self.env, stdout=log, stderr=subprocess.STDOUT)

    def started_by_updater(self, pid):
        """The process the updater noted as pid PID, and the program it runs."""
        try:
            return pid, os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return pid, None


class WindowsEngine:
    """The Windows launcher under Wine, in the run's prefix (WINEPREFIX) on the Wine session's Xvfb
    (DOVRA_WINE_DISPLAY_FILE): packed with the WebView2 stand-in beside it (DOVRA_WEBVIEW2_STANDIN)
    and installed by Update.exe (DOVRA_UPDATE_EXE) into LocalAppData\\Dovra, once per test. Its page
    is a tab of a headless Chromium of the test's own, which the stand-in drives (DOVRA_TEST_DEVTOOLS);
    chromedriver attaches to that browser for each start. The game is a small Windows program
    (DOVRA_FAKE_GAME_EXE); the taskbar and opener calls come from the test build's shell log."""
    name = "windows"
    EXE = "dovra-launcher.exe"
    # What WebView2's user agent says of the system; the page picks its installer URL by it.
    USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0")

    def __init__(self, procs, work, launcher, tool, **extra_env):
        # Packing the launcher needs dovra-tool.exe also where the scenario itself does not.
        self.procs, self.work, self.launcher_exe = procs, work, launcher
        self.tool_path = tool or os.environ.get("DOVRA_TOOL_EXE")
        needed = ["WINEPREFIX", "DOVRA_WINE_DISPLAY_FILE", "DOVRA_UPDATE_EXE", "DOVRA_WEBVIEW2_STANDIN",
                  "DOVRA_FAKE_GAME_EXE", "DOVRA_RUN_WAIT_EXE"] + ([] if self.tool_path else ["DOVRA_TOOL_EXE"])
        for name in needed:
            if not os.environ.get(name):
                die(f"{name} is not set: the Windows build's ctest gives it")
        self.prefix = os.environ["WINEPREFIX"]
        self.update_exe = os.environ["DOVRA_UPDATE_EXE"]
        self.standin = os.environ["DOVRA_WEBVIEW2_STANDIN"]
        self.fake_game = os.environ["DOVRA_FAKE_GAME_EXE"]
        self.run_wait = os.environ["DOVRA_RUN_WAIT_EXE"]
        display = (read(os.environ["DOVRA_WINE_DISPLAY_FILE"]) or "").split()
        make_folders(work)
        self.state = os.path.join(work, "state")
        self.log_path = os.path.join(self.state, "launcher.log")
        self.shell_log = os.path.join(self.state, "shell.log")
        # The session's user is Wine's name for the Unix user; the prefix also holds the profiles
        # that other tests made for users of their own (WINEUSERNAME).
        user = os.environ.get("WINEUSERNAME") or getpass.getuser()
        users = [os.path.join(self.prefix, "drive_c", "users", user)]
        if not os.path.isdir(os.path.join(users[0], "AppData", "Local")):
            die(f"no user folder with AppData\\Local for {user} in {self.prefix}")
        local = os.path.join(users[0], "AppData", "Local")
        self.local_app_data_win = f"C:\\users\\{os.path.basename(users[0])}\\AppData\\Local"
        self.data_root = os.path.join(local, "Dovra")
        self.data_root_win = self.local_app_data_win + "\\Dovra"
        # The run's prefix is shared: what an earlier test left there goes.
        for left in (self.data_root, os.path.join(local, "com.dovra.launcher")):
            shutil.rmtree(left, ignore_errors=True)
            # And what this test leaves goes too: the other Windows tests read that LocalAppData.
            atexit.register(shutil.rmtree, left, True)
        self.installed = None
        self.current = None
        self.starts = 0

        # Only loopback: every other host name resolves to nothing.
        self.devtools = start_chromium(procs, self.state, (
            "--no-pings", "--disable-default-apps",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost, EXCLUDE *.localhost",
            f"--user-agent={self.USER_AGENT}",
            # The page's documents come from the stand-in, not from an address: Chromium counts them
            # as public and would ask the user before they reach a loopback ingest.
            "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests"))
        self.driver = start_chromedriver(procs, os.path.join(self.state, "chromedriver.log"))

        # Every Wine program this test started has the browser's address in its environment: what
        # still runs at the end (a launcher the updater started, say) is stopped with the rest.
        procs.finders.append(lambda: self.launcher_pids(None))
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", DOVRA_TEST_DEVTOOLS=self.devtools,
                        DOVRA_TEST_SHELL_LOG=windows_path(self.shell_log), **extra_env)
        if display:
            self.env["DISPLAY"] = ":" + display[0]
        # A failed start writes its message box instead of waiting for OK; the stand-in keeps its
        # record of the engine's calls; the self-update's retry pauses are short.
        self.env.setdefault("DOVRA_TEST_MESSAGE_BOX", windows_path(os.path.join(self.state, "message.txt")))
        self.env.setdefault("DOVRA_TEST_WEBVIEW_RECORD", windows_path(os.path.join(self.state, "webview.jsonl")))
        self.env.setdefault("DOVRA_TEST_SLEEP_SCALE", "0.01")

    # -- Wine programs --
    def wine(self, *argv, timeout=300):
        return subprocess.run([WINE, *argv], env=self.env, capture_output=True, text=True, timeout=timeout,
                              cwd=self.work)

    def tool(self, *args):
        return self.wine(self.tool_path, *args)

    def pack(self, launcher, version, out):
        """A launcher package of LAUNCHER as VERSION, with the stand-in beside it, added to the
        release feed in OUT; its path."""
        build = os.path.join(self.state, f"build-{version}")
        os.makedirs(build, exist_ok=True)
        shutil.copy2(launcher, os.path.join(build, self.EXE))
        shutil.copy2(self.standin, os.path.join(build, "WebView2Loader.dll"))
        r = self.tool("launcher", "pack", "--from", build, "--version", version, "--out", out, "--channel", "windows",
                      "--exe", self.EXE)
        if r.returncode != 0:
            die(f"dovra-tool launcher pack failed: {r.stdout}{r.stderr}")
        return os.path.join(out, f"dovra-launcher-{version}-windows-full.tar.zst")

    def install(self, feed, version="1.0.1"):
        """The test build's launcher packed into FEED as VERSION and installed as a player's
        installer does. The installed launcher's path."""
        return self.install_package(self.pack(self.launcher_exe, version, feed))

    def install_package(self, package):
        """PACKAGE installed by Update.exe install into LocalAppData\\Dovra; the launcher's path there."""
        r = self.wine(self.update_exe, "install", "--package", windows_path(package), "--root", self.data_root_win)
        if r.returncode != 0:
            die(f"Update.exe install failed ({r.returncode}): {r.stdout}{r.stderr}")
        self.installed = os.path.join(self.data_root, "current", self.EXE)
        if not os.path.exists(self.installed):
            die(f"Update.exe install left no {self.installed}")
        return self.installed

    def set_up_launcher(self, feed):
        """A player's launcher is installed: the test build's, into LocalAppData\\Dovra, with its
        release in FEED."""
        return self.install(feed)

    def launcher_path(self):
        if not self.installed:
            die("the Windows launcher is started from its installation: install it first")
        return self.installed

    # -- the page in the browser --
    def page_tabs(self):
        try:
            with urllib.request.urlopen(f"http://{self.devtools}/json/list", timeout=5) as r:
                tabs = json.loads(r.read())
        except (OSError, ValueError):
            return []
        return [t for t in tabs if t.get("type") == "page" and t.get("url", "").startswith("http://dovra.localhost/")]

    def close_page_tabs(self):
        # A launcher that ended (Play, a kill) leaves its tab: the browser outlives it.
        for t in self.page_tabs():
            try:
                urllib.request.urlopen(f"http://{self.devtools}/json/close/{t['id']}", timeout=5).close()
            except OSError:
                pass
        if self.page_tabs():
            wait_for(lambda: not self.page_tabs(), 10, "the old tabs to close")

    def start(self, path=None):
        """Starts the launcher at PATH (the installed one by default) under Wine and attaches a
        session to its page's tab; its pid."""
        self.close_session()
        self.close_page_tabs()
        self.starts += 1
        log = open(os.path.join(self.state, f"launcher-{self.starts}.log"), "w")
        path = path or self.launcher_path()
        before = set(self.launcher_pids(path))
        self.current = self.procs.start(self.as_started(path), env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                        cwd=self.work)
        self.log_path = log.name

        def tab():
            tabs = self.page_tabs()
            if tabs:
                return tabs[0]
            if self.current.poll() is not None:
                die(f"the launcher ended with {self.current.returncode} before its page showed: "
                    f"{read_raw(log.name)}")
            return None
        found = wait_for(tab, 90, "the launcher's page in the browser")
        # The launcher's own process, stopped with the test's: start.exe's end does not end it.
        self.procs.pids.extend(wait_for(lambda: [p for p in self.launcher_pids(path) if p not in before], 10,
                                        "the launcher's process"))
        self.driver.attach_session(self.devtools)
        status, js = self.driver.request("POST", self.driver.session + "/window", {"handle": found["id"]})
        if status != 200:
            die(f"cannot switch to the launcher's tab: {status} {js}")
        return self.current.pid

    def program_path(self, path):
        """PATH as a Windows program names it: below the prefix's drive C: there, else on Z:."""
        drive_c = os.path.join(self.prefix, "drive_c") + os.sep
        if path.startswith(drive_c):
            return "C:\\" + path[len(drive_c):].replace("/", "\\")
        return windows_path(path)

    def as_started(self, path, *args):
        """The command that starts the program at PATH through the waiting runner: its exit code is
        the program's as Windows gives it (Wine's own exit status of a process that ends while other
        threads of it run is SIGKILL's), and it hands its standard handles on."""
        return [WINE, self.run_wait, self.program_path(path), *args]

    def launcher_pids(self, path):
        """This test's processes (their environment names its browser) whose program has the name
        of the one at PATH (a Wine process's command line is its Windows path)."""
        name = "\\" + os.path.basename(path).lower() if path else ""
        mark = f"DOVRA_TEST_DEVTOOLS={self.devtools}"
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            cmd = (read_raw(f"/proc/{entry}/cmdline") or "").split("\0")[0].lower()
            if not cmd.endswith(name) or not alive(int(entry)):
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    env = f.read().decode("utf-8", "replace").split("\0")
            except OSError:
                continue
            if mark in env:
                out.append(int(entry))
        return out

    def stop(self):
        """Ends the launcher as a player does, with the title bar's close button; its exit code."""
        self.driver.click(".titlebar-close", ends_launcher=True)
        code = self.exit_code(30)
        self.close_session()
        return code

    def exit_code(self, seconds):
        try:
            return self.current.wait(seconds)
        except subprocess.TimeoutExpired:
            print_log(self.log_path, f"launcher start {self.starts}'s output", 20)
            print_log(os.path.join(self.state, "webview.jsonl"), "the stand-in's record", 15)
            die(f"the launcher of start {self.starts} did not end within {seconds} s")

    def close_session(self):
        self.driver.close_session()

    def second_start(self, *args, path=None):
        r = subprocess.run(self.as_started(path or self.launcher_path(), *args), env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.work)
        return r.returncode

    def page_windows(self):
        return len(self.page_tabs())

    channel = "windows"
    session_holds_instance = True
    INSTALLER = "Dovra-Windows-x86_64.exe"

    def outside_copy(self):
        """The launcher with the stand-in in the player's Downloads folder, outside any installation."""
        folder = os.path.join(os.path.dirname(os.path.dirname(self.data_root)), os.pardir, "Downloads", "Dovra")
        folder = os.path.normpath(folder)
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, self.EXE)
        shutil.copy2(self.launcher_exe, copy)
        shutil.copy2(self.standin, os.path.join(folder, "WebView2Loader.dll"))
        return copy

    def spawn(self, path, log):
        before = set(self.launcher_pids(path))
        p = self.procs.start(self.as_started(path), env=self.env, stdout=log, stderr=subprocess.STDOUT, cwd=self.work)
        self.procs.pids.extend(wait_for(lambda: [q for q in self.launcher_pids(path) if q not in before], 30,
                                        "the launcher's process"))
        return p

    def started_by_updater(self, pid):
        """The Wine process of the launcher the updater started (PID is its Windows process id): the
        one whose command line is the installed launcher's Windows path; its pid here and that path."""
        want = (self.data_root_win + "\\current\\" + self.EXE).lower()
        for entry in self.launcher_pids(self.installed):
            if entry in [p.pid for p in self.procs.popen] or entry in self.procs.pids:
                continue
            cmd = (read_raw(f"/proc/{entry}/cmdline") or "").split("\0")[0]
            return entry, self.installed if cmd.lower().replace("\\\\?\\", "") == want else cmd
        return None, None

    def game_program(self):
        with open(self.fake_game, "rb") as f:
            return f.read()

    def make_runnable(self, exe):
        pass

    def start_game_process(self):
        """The game program, copied under the game's name elsewhere, holding on."""
        folder = os.path.join(self.state, "running-game")
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, GAME_NAME)
        shutil.copy2(self.fake_game, exe)
        game = self.procs.start([WINE, exe, "--hold"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=self.work)
        wait_for(lambda: GAME_NAME in (read_raw(f"/proc/{game.pid}/cmdline") or "") or game.poll() is not None,
                 10, "the stand-in game process")
        time.sleep(1)
        return game

    def shell_lines(self, kind):
        return [line[len(kind) + 1:] for line in (read_raw(self.shell_log) or "").splitlines()
                if line.startswith(kind + " ")]

    def opened_urls(self):
        """What ShellExecuteW was given, one text per call: the URL when it came alone as the file to
        open with the verb "open", else the whole note."""
        out = []
        for line in self.shell_lines("open"):
            verb, _, rest = line.partition(" ")
            out.append(rest if verb == "open" and " params " not in rest else line)
        return out

    def taskbar_calls(self):
        """The taskbar calls the page made, as "STATE PERCENT -> RESULT"."""
        return self.shell_lines("taskbar")

    def small_drive(self):
        """The 2 MiB drive of the run (DOVRA_TEST_FULL_DISK, its tmpfs at DOVRA_TEST_FULL_DISK_DIR) as
        the player's LocalAppData, for a with-block that gives the install folder's path there; None
        where the run has no such drive."""
        drive, folder = os.environ.get("DOVRA_TEST_FULL_DISK"), os.environ.get("DOVRA_TEST_FULL_DISK_DIR")
        if not drive or not folder or not os.path.ismount(folder):
            return None
        return SmallDrive(self, drive, folder)


class SmallDrive:
    """LocalAppData moved to a small drive, as a player's redirected folder is: the known folder's
    entry in "User Shell Folders" names the drive's root while the block runs, and is put back after."""
    KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
    # What the system's own text for error 112 ends with in the launcher's error.
    full_error_end = " (os error 112)"

    def __init__(self, engine, drive, folder):
        self.engine, self.drive, self.folder = engine, drive, folder
        self.launcher = engine.launcher_path()
        self.before = None

    def __enter__(self):
        r = self.engine.wine("reg", "query", self.KEY, "/v", "Local AppData")
        for line in r.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == "Local" and parts[1].startswith("AppData"):
                self.before = parts[2].split(None, 1)[1] if parts[2].startswith("REG_") else parts[2]
        if self.engine.wine("reg", "add", self.KEY, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d", self.drive,
                            "/f").returncode != 0:
            die("cannot point LocalAppData at the small drive")
        root = os.path.join(self.folder, "Dovra")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        return root

    def __exit__(self, *exc):
        value = self.before or r"%USERPROFILE%\AppData\Local"
        self.engine.wine("reg", "add", self.KEY, "/v", "Local AppData", "/t", "REG_EXPAND_SZ", "/d", value, "/f")
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        return False
