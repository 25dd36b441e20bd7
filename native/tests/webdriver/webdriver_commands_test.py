#!/usr/bin/env python3
"""The real launcher with its real page, driven through WebDriver against a private nginx on the
build's update server port: the page's own start-up sequence (first install with its progress, a
re-run that only verifies, Play, an update, failed checks, Retry after each), read from the page as a
player sees it (element text, displayed, enabled). A second start hands over to the first.

The page's own tracker reports an uncaught page error to a local ingest at the build's
PAGE_TRACKER_DSN, through the page's own security policy; where the build has a NATIVE_TRACKER_DSN,
a failed command is reported there by the native side, with its category as the fingerprint.

On either engine of webdriver_harness (--engine=linux, the default, or --engine=windows); what only
one system can show is the engine's to say (the taskbar calls, the small drive).

Usage: webdriver_commands_test.py [--engine=E] LAUNCHER DOVRA_TOOL NGINX_SH CDN_BASE [PAGE_TRACKER_DSN
       [NATIVE_TRACKER_DSN]]
Every process the test starts is stopped by its own pid, whatever happens."""
import glob
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse

# The shared harness lives beside the other test helpers; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (GAME_EXE, Checks, Ingest, die, engine_argv, free_port, make_engine, nginx,
                               port_is_free, print_log, read_raw, run_test, wait_for)

ENGINE, ARGS = engine_argv(sys.argv[1:])
LAUNCHER, TOOL, NGINX_SH, CDN_BASE = ARGS[0:4]
PAGE_TRACKER_DSN = ARGS[4] if len(ARGS) > 4 else ""
NATIVE_TRACKER_DSN = ARGS[5] if len(ARGS) > 5 else ""
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

checks = Checks()
check = checks.check


def main():
    # The driver's log also holds the launcher's own output.
    run_test("webdriver page", "dovra-webdriver-", run, CDN_BASE, checks, show_logs, ENGINE)


engine = None


def show_logs(work):
    if engine:
        print_log(engine.log_path, "the launcher's log", 40)
    print_log(os.path.join(work, "state", "nginx", "access.log"), "nginx's access log", 30)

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
        with open(exe, "wb") as f:
            f.write(engine.game_program())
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
    r = engine.tool(*args[1:])
    if r.returncode != 0:
        die(f"manifest build failed: {r.stdout}{r.stderr}")
    return server


class Page:
    """The launcher's page as a player sees it."""

    def __init__(self, driver):
        self.d = driver

    def status(self):
        return self.d.text(".status-text")

    def wait_status(self, expected, seconds=60):
        wait_for(lambda: self.status() == expected, seconds, f"the status {expected!r} (last: {self.status()!r})")

    def settled(self, expected, seconds=5):
        """The look once it is EXPECTED, or after SECONDS: a binding may apply a moment after the
        status line has changed."""
        end = time.monotonic() + seconds
        look = self.look()
        while look != expected and time.monotonic() < end:
            time.sleep(0.1)
            look = self.look()
        return look

    def look(self):
        d = self.d
        return {
            "status": d.text(".status-text"),
            # By its box, read in the page: WebKit's visibility test calls the track hidden while its
            # bar is 0 wide, and chromedriver gives a hidden element its style's size.
            "track": bool(d.run_sync("return document.querySelector('.progress-track')"
                                     ".getBoundingClientRect().height > 0")),
            "play": [d.text(".btn-play"), d.enabled(".btn-play")],
            "retry": d.displayed(".action-row .btn-retry:nth-of-type(3)"),
            "version": d.text(".game-version") if d.displayed(".game-version") else None,
            "hint": d.text(".status-hint") if d.displayed(".status-hint") else None,
        }


def run(procs, work, port):
    global engine
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken: "
            "stop whatever listens there (tests on it must not run side by side)")
    engine = make_engine(ENGINE, procs, work, LAUNCHER, TOOL)
    driver = engine.driver
    data = engine.data_root
    state = os.path.join(work, "state")
    server = os.path.join(state, "server")
    engine.set_up_launcher(os.path.join(server, "launcher"))
    page = Page(driver)

    def stop_launcher():
        check("the launcher exits 0 when its session ends", 0, engine.stop())

    # First start, no update server: the id is made and kept; the failed check leaves nothing to play.
    engine.start()
    answer = driver.invoke("get_install_id")
    check("get_install_id resolves", "ok", answer[0])
    install_id = answer[1]
    check("the install id is a lower-case hyphenated UUID v4", True,
          isinstance(install_id, str) and bool(UUID_V4.match(install_id)))
    check("install-id.json holds that id", json.dumps({"id": install_id}, separators=(",", ":")),
          read_raw(os.path.join(data, "install-id.json")))
    page.wait_status("No internet connection")
    expected = {
        "status": "No internet connection", "track": False, "play": ["Play", False], "retry": True, "version": None,
        "hint": "Check your connection and try again."}
    check("a failed check with nothing installed", expected, page.settled(expected))
    page_error_reaches_the_ingest(driver, install_id)
    # A second start hands its arguments over to the running launcher and ends: one window.
    if engine.session_holds_instance:
        check("a second start ends with 0", 0, engine.second_start("--from-second-start"))
        check("one window after the second start", 1, engine.page_windows())
        check("the first launcher still answers", ["ok", install_id], driver.invoke("get_install_id"))
    else:
        print(f"note: the {ENGINE} engine's session launcher never takes the single-instance guard; "
              "the second start is checked by the self-update test", flush=True)
    stop_launcher()

    publish(state, "1.0.0")
    nginx_state = os.path.join(state, "nginx")
    os.makedirs(nginx_state)
    nginx_log = os.path.join(state, "nginx-control.log")
    nginx_port = free_port()
    gate = None
    try:
        if not nginx(NGINX_SH, "nginx_start", nginx_log, server, str(nginx_port), nginx_state, SERVER_RATE):
            die(f"nginx did not start on 127.0.0.1:{nginx_port}: {read_raw(nginx_log)}")
        gate = Gate(port, nginx_port)
        version = with_server(procs, driver, page, gate, state, data, install_id, stop_launcher)
        full_disk(page, gate, state, nginx_log, nginx_state, nginx_port, stop_launcher)
    finally:
        if gate:
            gate.stop()
        nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)

    # No update server again, the game installed: playable without the check; Retry meets the same.
    engine.start()
    page.wait_status("No internet connection")
    expected = {
        "status": "No internet connection", "track": False, "play": ["Play", True], "retry": True,
        "version": f"v{version}", "hint": f"Dovra v{version} is installed. Playing without update check."}
    check("a failed check with the game installed", expected, page.settled(expected))
    driver.click(RETRY)
    wait_for(lambda: page.look() == expected, 60, f"Retry's check to end (last: {page.look()!r})")
    check("Retry with the server still down", expected, page.look())
    stop_launcher()


RETRY = ".action-row .btn-retry:nth-of-type(3)"
PERCENT = re.compile(r"^\d+(\.\d+)?%$")
SIZE = r"\d+(\.\d+)? (B|KB|MB|GB)"
DETAIL = re.compile(rf"^{SIZE} of {SIZE} · {SIZE}/s · \d+(s| min|h) remaining$")


def native_error_reaches_the_ingest(driver, install_id, ingest):
    """A failed check (no update server) is reported by the native side: the error text as the
    message, its category as the fingerprint, the release, the environment and the install id."""
    if not NATIVE_TRACKER_DSN:
        print("note: the build has no NATIVE_TRACKER_DSN; the native reports are not checked", flush=True)
        return
    answer = driver.invoke("check_for_updates")
    check("the check fails without a server", "rejected", answer[0])
    project = urllib.parse.urlsplit(NATIVE_TRACKER_DSN).path.rsplit("/", 1)[-1]
    events = wait_for(lambda: [e for e in ingest.events(f"/api/{project}/envelope/")
                               if e.get("fingerprint") == ["request-send-error"]], 20, "the native report at the ingest")
    event = events[0]
    check("the native report", ["dovra-launcher@1.0.1", "Production", install_id, "error", True], [
        event.get("release"), event.get("environment"), event.get("user", {}).get("id"), event.get("level"),
        answer[1] in json.dumps(event.get("message", event.get("logentry", {})), ensure_ascii=False)])


def page_error_reaches_the_ingest(driver, install_id):
    """An uncaught error of the page, once its start-up has set the tracker's tags, arrives at the
    ingest of the page's DSN: the page's policy lets it connect there, port included."""
    if not PAGE_TRACKER_DSN:
        print("note: the build has no PAGE_TRACKER_DSN; the page's tracker is not checked", flush=True)
        return
    dsn = urllib.parse.urlsplit(PAGE_TRACKER_DSN)
    if dsn.hostname != "127.0.0.1" or not dsn.port or dsn.port == 443:
        die("PAGE_TRACKER_DSN must name an ingest on 127.0.0.1 at a port other than 443 for this test")
    if not port_is_free(dsn.port):
        die(f"127.0.0.1:{dsn.port}, the ingest of the build's PAGE_TRACKER_DSN, is taken")
    ingest = Ingest(dsn.port)
    try:
        if NATIVE_TRACKER_DSN and urllib.parse.urlsplit(NATIVE_TRACKER_DSN).port == dsn.port:
            native_error_reaches_the_ingest(driver, install_id, ingest)
        driver.run_sync("setTimeout(() => { throw new Error('page boom 4711'); }); return null;")
        events = wait_for(lambda: [e for e in ingest.events() if "page boom 4711" in json.dumps(e)], 20,
                          "the page's error at the ingest")
        event = events[0]
        check("the page's error event", ["Production", "v1.0.1", install_id, install_id], [
            event.get("environment"), event.get("tags", {}).get("launcher_version"),
            event.get("tags", {}).get("install_id"), event.get("user", {}).get("id")])
        project = dsn.path.rsplit("/", 1)[-1]
        check("the page's envelope went to the DSN's project", True,
              any(f"/api/{project}/envelope/" in path and "page boom 4711" in body
                  for path, body in zip(ingest.paths, ingest.envelopes)))
    finally:
        ingest.stop()


def game_requests(access_log):
    """The requests for the game's files (not the manifest, not the launcher's feed) nginx has served."""
    return [line for line in (read_raw(access_log) or "").splitlines()
            if "/client/windows/" in line and "/manifest.json" not in line]


def check_taskbar(what, calls, ends):
    """The page's taskbar mirror of a download: normal with whole percentages that never go back,
    then ENDS; every call answered. Only the Windows engine sees the calls."""
    if calls is None:
        print(f"note: {ENGINE} shows no taskbar progress here; {what} is not checked", flush=True)
        return
    parsed = [c.split(" ") for c in calls]
    check(f"{what}: every taskbar call succeeded", [], [c for c in calls if not c.endswith("-> ok")])
    normal = [int(p[1]) for p in parsed if p[0] == "normal"]
    rising = bool(normal) and normal == sorted(normal) and all(0 <= n <= 100 for n in normal)
    check(f"{what}: normal with rising whole percentages", True, rising)
    check(f"{what}: the last state", ends, parsed[-1][:2] if parsed else None)


def with_server(procs, driver, page, gate, state, data, install_id, stop_launcher):
    """Returns the game's version installed at the end."""
    access_log = os.path.join(state, "nginx", "access.log")
    server = os.path.join(state, "server")
    # First install: the check is held at the gate, then runs through the download to "Up to date".
    engine.start()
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
    # The progress line while it runs: the percentage, then done of total with the speed and the
    # time left.
    details, percents = set(), set()
    end = time.monotonic() + 120
    shown = ("return [...arguments].map(s => document.querySelector(s))"
             ".map(e => e && e.getClientRects().length ? e.textContent : null);")
    while page.status() != "Up to date" and time.monotonic() < end:
        detail, percent = driver.run_sync(shown, ".detail-text", ".status-percent") or [None, None]
        details.add(detail)
        percents.add(percent)
    checks.check_true("the progress showed a percentage", any(p and PERCENT.match(p) for p in percents), percents)
    checks.check_true("the progress showed the speed and the time left",
                      any(d and DETAIL.match(d) for d in details), details)
    page.wait_status("Up to date", 120)
    look = page.settled(dict(page.look(), track=False, play=["Play", True], retry=False))
    check("after the first install", ["Up to date", False, ["Play", True], False, "v1.0.0"],
          [look["status"], look["track"], look["play"], look["retry"], look["version"]])
    check("version.json after the first install", "1.0.0",
          json.loads(read_raw(os.path.join(data, "version.json")) or "{}").get("version"))
    check("get_install_id after a restart", ["ok", install_id], driver.invoke("get_install_id"))
    check_taskbar("the first install", engine.taskbar_calls(), ["none", "0"])

    # Play starts the game and the launcher ends.
    exe = os.path.join(data, GAME_EXE)
    engine.make_runnable(exe)
    argv_file = os.path.join(os.path.dirname(exe), "argv.txt")
    driver.click(".btn-play", ends_launcher=True)
    check("the launcher exits 0 after Play", 0, engine.exit_code(30))
    check("the game got exactly -XeFGOverrideSwapChainDisabled", "1\n-XeFGOverrideSwapChainDisabled\n",
          wait_for(lambda: read_raw(argv_file), 10, "the game's argv file"))
    engine.close_session()
    os.remove(argv_file)

    # Without version.json the same files are verified, not downloaded again.
    os.remove(os.path.join(data, "version.json"))
    before = len(game_requests(access_log))
    engine.start()
    page.wait_status("Up to date", 120)
    check("a re-run over the installed files downloads nothing", [], game_requests(access_log)[before:])
    check("and writes version.json again", "1.0.0",
          json.loads(read_raw(os.path.join(data, "version.json")) or "{}").get("version"))
    stop_launcher()

    # An update from the installed version, first refused while a process of the game's name runs,
    # then taken by Retry.
    publish(state, "1.0.1", patch=True)
    game = engine.start_game_process()
    engine.start()
    page.wait_status("Close Dovra to update")
    expected = {
        "status": "Close Dovra to update", "track": False, "play": ["Updating…", False], "retry": True,
        "version": "v1.0.0",
        "hint": "The game is currently running. Close it completely, then retry the update."}
    check("an update refused while the game runs", expected, page.settled(expected))
    game.kill()
    game.wait()
    driver.click(RETRY)
    page.wait_status("Updating Dovra v1.0.0 to v1.0.1")
    look = page.look()
    check("while the update downloads", [True, ["Updating…", False], False],
          [look["track"], look["play"], look["retry"]])
    page.wait_status("Up to date", 120)
    look = page.settled(dict(page.look(), play=["Play", True], retry=False, version="v1.0.1"))
    check("after the update", ["Up to date", ["Play", True], False, "v1.0.1"],
          [look["status"], look["play"], look["retry"], look["version"]])
    stop_launcher()

    # A missing manifest, then one that is not JSON: the friendly title, Retry; Retry after it is
    # back runs the check again.
    manifest = os.path.join(server, MANIFEST)
    os.rename(manifest, manifest + ".away")
    engine.start()
    page.wait_status("Update server unreachable")
    expected = {
        "status": "Update server unreachable", "track": False, "play": ["Play", True], "retry": True, "version": "v1.0.1",
        "hint": "Dovra v1.0.1 is installed. Playing without update check."}
    check("a missing manifest", expected, page.settled(expected))
    with open(manifest, "w") as f:
        f.write('{"version": "1.0.2", "files": [')
    driver.click(RETRY)
    page.wait_status("Invalid server response")
    expected = {
        "status": "Invalid server response", "track": False, "play": ["Play", True], "retry": True, "version": "v1.0.1",
        "hint": "Dovra v1.0.1 is installed. Playing without update check."}
    check("a manifest that is not JSON", expected, page.settled(expected))
    os.replace(manifest + ".away", manifest)
    driver.click(RETRY)
    page.wait_status("Up to date")
    look = page.look()
    check("Retry once the manifest is back", [["Play", True], False], [look["play"], look["retry"]])
    stop_launcher()

    # A file whose bytes on the server are not the manifest's: the download fails its digest check,
    # and Retry once the server has the right bytes installs the update.
    publish(state, "1.0.2", patch=True)
    served = [p for p in glob.glob(os.path.join(server, "**", "pak-01.pak"), recursive=True) if "1.0.2" in p]
    if len(served) != 1:
        die(f"no one served pak-01.pak of 1.0.2: {served}")
    with open(served[0], "rb") as f:
        good = f.read()
    with open(served[0], "wb") as f:
        f.write(bytes(b ^ 0xFF for b in good[:16]) + good[16:])
    engine.start()
    page.wait_status("Download corrupted", 120)
    look = page.look()
    check("a file that fails its digest", ["Download corrupted", ["Updating…", False], True,
                                           "A file failed its integrity check — usually a network issue. "
                                           "Retry, or try a different connection."],
          [look["status"], look["play"], look["retry"], look["hint"]])
    calls = engine.taskbar_calls()
    if calls is not None:
        check("the taskbar shows the error", "error", calls[-1].split(" ")[0] if calls else None)
    with open(served[0], "wb") as f:
        f.write(good)
    driver.click(RETRY)
    page.wait_status("Up to date", 120)
    check("Retry once the file is right", ["Up to date", "v1.0.2"], [page.status(), page.look()["version"]])
    stop_launcher()
    return "1.0.2"


def full_disk(page, gate, state, nginx_log, nginx_state, nginx_port, stop_launcher):
    """The install folder on a 2 MiB drive that the download fills: the system's disk-full error is
    "Not enough disk space", and Retry once space is freed installs. Where the engine has such a
    drive (engine.small_drive), else skipped."""
    drive = getattr(engine, "small_drive", lambda: None)()
    if not drive:
        print(f"note: no small drive with the {ENGINE} engine here; the full disk is not checked", flush=True)
        return
    with drive as root:
        # A release of one 1 MB file; a file of its length is already there (wrong bytes), so the
        # free-space check passes, and the player's own files leave less room than the download needs.
        fill = os.path.join(state, "fill")
        os.makedirs(os.path.join(fill, "Game"))
        with open(os.path.join(fill, "Game", "big.pak"), "wb") as f:
            f.write(os.urandom(1_000_000))
        other = os.path.join(state, "server-fill")
        r = engine.tool("manifest", "build", "--version", "2.0.0", "--base-version", "2.0.0", "--base", fill,
                        "--out", other)
        if r.returncode != 0:
            die(f"manifest build failed: {r.stdout}{r.stderr}")
        os.makedirs(os.path.join(root, "Game"))
        os.makedirs(os.path.join(root, "Saved"))
        with open(os.path.join(root, "Game", "big.pak"), "wb") as f:
            f.write(bytes(1_000_000))
        player = os.path.join(root, "Saved", "player.bin")
        with open(player, "wb") as f:
            f.write(bytes(800_000))
        nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)
        if not nginx(NGINX_SH, "nginx_start", nginx_log, other, str(nginx_port), nginx_state):
            die("nginx did not start with the small release")
        engine.start(drive.launcher)
        page.wait_status("Not enough disk space", 120)
        look = page.look()
        check("a download that fills the drive", ["Not enough disk space", True,
                                                  "Free up space on your drive and try again."],
              [look["status"], look["retry"], look["hint"]])
        detail = engine.driver.text(".error-detail") or ""
        checks.check_true("the raw error is the system's disk-full error",
                          detail.endswith(drive.full_error_end) and "big.pak" in detail, detail)
        os.remove(player)
        engine.driver.click(RETRY)
        page.wait_status("Up to date", 120)
        check("Retry once space is freed", "v2.0.0", page.look()["version"])
        stop_launcher()


if __name__ == "__main__":
    main()
