#!/usr/bin/env python3
"""The real Windows launcher under Wine showing its real page: the WebView2 stand-in beside it
instead of the SDK's loader, the page in a headless Chromium that the test starts, and a WebDriver
session (chromedriver attached to that browser) that finds the page's tab and reads the launcher's
version as the page shows it. What the browser cannot show is read from the stand-in's record.

Usage: launcher_page_test.py LAUNCHER_EXE STANDIN_DLL VERSION
The environment names the Wine session: WINEPREFIX, DOVRA_WINE_DISPLAY_SCRIPT, DOVRA_WINE_DISPLAY_FILE.
Every process the test starts is stopped by its own pid, whatever happens."""
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (CHROMEDRIVER, Checks, alive, print_log, read_raw, run_test, start_chromedriver,
                               start_chromium, wait_for, windows_path)

LAUNCHER, STANDIN_DLL, VERSION = sys.argv[1:4]
ORIGIN = "http://dovra.localhost/"

checks = Checks(echo_passes=True)
check = checks.check


def recorded(path):
    out = []
    for line in (read_raw(path) or "").splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def run(procs, work, _port):
    # The launcher and the stand-in in a folder of their own, as an installation holds them.
    app = os.path.join(work, "app")
    os.makedirs(app)
    exe = os.path.join(app, "dovra-launcher.exe")
    shutil.copy(LAUNCHER, exe)
    shutil.copy(STANDIN_DLL, os.path.join(app, "WebView2Loader.dll"))
    record = os.path.join(work, "webview.jsonl")

    devtools = start_chromium(procs, work)
    env = dict(os.environ, WINEDEBUG="-all", DOVRA_TEST_DEVTOOLS=devtools,
               DOVRA_TEST_WEBVIEW_RECORD=windows_path(record),
               DOVRA_TEST_MESSAGE_BOX=windows_path(os.path.join(work, "message.txt")))
    with open(os.path.join(work, "launcher.log"), "w") as log:
        # exec all the way down: the process id is the Wine program's.
        launcher = procs.start(["bash", "-c", 'exec bash "$0" run "$1" /usr/lib/wine/wine64 "$2"',
                                os.environ["DOVRA_WINE_DISPLAY_SCRIPT"], os.environ["DOVRA_WINE_DISPLAY_FILE"], exe],
                               env=env, stdout=log, stderr=subprocess.STDOUT)

    driver = start_chromedriver(procs, os.path.join(work, "chromedriver.log"))
    driver.attach_session(devtools)
    try:
        def page_tab():
            if launcher.poll() is not None:
                print_log(os.path.join(work, "launcher.log"), "the launcher's output")
                raise SystemExit(f"ERROR the launcher ended with {launcher.returncode} before its page showed")
            return driver.switch_to_tab(ORIGIN)
        wait_for(page_tab, 90, f"the launcher's tab {ORIGIN}")
        url = driver.request("GET", driver.session + "/url")[1]["value"]
        checks.check_true("the page's URL is on the launcher's origin", url.startswith(ORIGIN), url)
        version = wait_for(lambda: driver.text(".launcher-version"), 60, "the launcher's version on the page")
        check("the launcher's version, as the page shows it", f"v{VERSION}", version)
        check("the page's title", "Dovra", driver.run_sync("return document.title"))
        # The page lives in the window's 480 x 280 logical pixels.
        check("the page's viewport", [480, 280], driver.run_sync("return [innerWidth, innerHeight]"))
        # What the page could open is the engine's to refuse: a window, a download.
        driver.run_sync("window.open('/index.html?popup');"
                        "const a = document.createElement('a'); a.href = '/index.html?download'; a.download = 'x.html';"
                        "document.body.appendChild(a); a.click(); a.remove();")
        wait_for(lambda: any(c.get("call") == "DownloadStarting" for c in recorded(record)), 20, "the download's event")
        calls = recorded(record)
        settings = {c["call"]: c.get("value") for c in calls if c.get("call", "").startswith("put_")}
        for name, value in (("put_AreDevToolsEnabled", False), ("put_IsStatusBarEnabled", False),
                            ("put_IsWebMessageEnabled", True), ("put_AreDefaultContextMenusEnabled", False),
                            ("put_AreBrowserAcceleratorKeysEnabled", False)):
            check(f"the engine's {name}", value, settings.get(name))
        check("the window the page asked for, handled by the engine",
              [{"call": "NewWindowRequested", "uri": ORIGIN + "index.html?popup", "handled": True}],
              [c for c in calls if c.get("call") == "NewWindowRequested"])
        check("the download the page started, cancelled by the engine",
              [{"call": "DownloadStarting", "uri": ORIGIN + "index.html?download", "cancel": True, "handled": True}],
              [c for c in calls if c.get("call") == "DownloadStarting"])
        check("no other tab opened", True, driver.switch_to_tab(ORIGIN + "index.html?") is False)
        check("the stand-in reports no failure", [], [c for c in calls if c.get("call") == "failure"])
        check("the launcher runs on", True, alive(launcher.pid))
    finally:
        driver.detach_session()


def on_failure(work):
    print_log(os.path.join(work, "launcher.log"), "the launcher's output", 40)
    print_log(os.path.join(work, "webview.jsonl"), "the stand-in's record", 40)
    print_log(os.path.join(work, "message.txt"), "the launcher's message box")
    print_log(os.path.join(work, "chromedriver.log"), "chromedriver's log", 20)


run_test("launcher page under Wine", "dovra-win-page-", run, "http://127.0.0.1:8787", checks, on_failure,
         driver_path=CHROMEDRIVER)
