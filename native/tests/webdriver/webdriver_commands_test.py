#!/usr/bin/env python3
"""The real launcher with its real page, driven through WebKitGTK's WebDriver against a private nginx
on the build's update server port: the page's own start-up sequence (first install, update, failed
checks, Retry, Play), read from the page as a player sees it (element text, displayed, enabled).

The page's own tracker reports an uncaught page error to a local ingest at the build's
PAGE_TRACKER_DSN, through the page's own security policy.

Usage: webdriver_commands_test.py LAUNCHER DOVRA_TOOL NGINX_SH CDN_BASE [PAGE_TRACKER_DSN]
Every process the test starts is stopped by its own pid, whatever happens."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import urllib.parse

# The shared harness lives beside the other test helpers; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (Checks, Ingest, Launcher, die, free_port, launcher_env, make_folders, nginx,
                               port_is_free, print_log, read_raw, run_test, start_display, start_driver, wait_for)

LAUNCHER, TOOL, NGINX_SH, CDN_BASE = sys.argv[1:5]
PAGE_TRACKER_DSN = sys.argv[5] if len(sys.argv) > 5 else ""
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

checks = Checks()
check = checks.check


def main():
    # The driver's log also holds the launcher's own output.
    run_test("webdriver page", "dovra-webdriver-", run, CDN_BASE, checks,
             lambda work: print_log(os.path.join(work, "state", "driver.log"), "the driver's log", 40))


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
    make_folders(work)
    data = os.path.join(work, "data")
    state = os.path.join(work, "state")

    env = launcher_env(work, start_display(procs))
    driver = start_driver(procs, env, os.path.join(state, "driver.log"))
    page = Page(driver)
    launcher = Launcher(procs, driver, state)

    def start_launcher():
        return launcher.start(LAUNCHER)

    def stop_launcher():
        check("the launcher exits 0 when its session ends", 0, launcher.stop())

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
    page_error_reaches_the_ingest(driver, install_id)
    stop_launcher()

    server = publish(state, "1.0.0")
    nginx_state = os.path.join(state, "nginx")
    os.makedirs(nginx_state)
    nginx_log = os.path.join(state, "nginx-control.log")
    nginx_port = free_port()
    gate = None
    try:
        if not nginx(NGINX_SH, "nginx_start", nginx_log, server, str(nginx_port), nginx_state, SERVER_RATE):
            die(f"nginx did not start on 127.0.0.1:{nginx_port}: {read_raw(nginx_log)}")
        gate = Gate(port, nginx_port)
        with_server(procs, driver, page, gate, state, data, install_id, start_launcher, stop_launcher,
                    launcher.exit_code)
    finally:
        if gate:
            gate.stop()
        nginx(NGINX_SH, "nginx_stop", nginx_log, nginx_state)

    # No update server again, the game installed: playable without the check.
    start_launcher()
    page.wait_status("No internet connection")
    check("a failed check with the game installed", {
        "status": "No internet connection", "track": False, "play": ["Play", True], "retry": True, "version": "v1.0.1",
        "hint": "Dovra v1.0.1 is installed. Playing without update check."}, page.look())
    stop_launcher()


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
        driver.run_sync("setTimeout(() => { throw new Error('page boom 4711'); }); return null;")
        events = wait_for(lambda: [e for e in ingest.events() if "page boom 4711" in json.dumps(e)], 20,
                          "the page's error at the ingest")
        event = events[0]
        check("the page's error event", ["Production", "v1.0.1", install_id, install_id], [
            event.get("environment"), event.get("tags", {}).get("launcher_version"),
            event.get("tags", {}).get("install_id"), event.get("user", {}).get("id")])
        project = dsn.path.rsplit("/", 1)[-1]
        check("the envelope went to the DSN's project", True,
              all(f"/api/{project}/envelope/" in path for path in ingest.paths))
    finally:
        ingest.stop()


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


if __name__ == "__main__":
    main()
