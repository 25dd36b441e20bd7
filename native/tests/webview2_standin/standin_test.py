#!/usr/bin/env python3
"""Runs the WebView2 stand-in's own tests (standin_test.exe, under Wine) against a real headless
Chromium and a loopback page server, both started here and stopped by their pids.

Usage: standin_test.py TEST_EXE STANDIN_DLL
The environment names the Wine session: WINEPREFIX, DOVRA_WINE_DISPLAY_SCRIPT, DOVRA_WINE_DISPLAY_FILE."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import Processes, print_log, start_chromium, windows_path

TEST_EXE, STANDIN_DLL = sys.argv[1:3]
NETWORK_PAGE = b"<!doctype html><script>chrome.webview.postMessage({from: 'network'})</script>"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path == "/network.html"
        body = NETWORK_PAGE if found else b"not here"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "text/html" if found else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    procs = Processes()
    work = tempfile.mkdtemp(prefix="dovra-standin-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    status = 1
    try:
        devtools = start_chromium(procs, work)
        env = dict(os.environ, WINEDEBUG="-all", DOVRA_TEST_DEVTOOLS=devtools,
                   DOVRA_TEST_STANDIN_DLL=windows_path(STANDIN_DLL),
                   DOVRA_TEST_NETWORK_PORT=str(server.server_address[1]))
        argv = ["bash", os.environ["DOVRA_WINE_DISPLAY_SCRIPT"], "run", os.environ["DOVRA_WINE_DISPLAY_FILE"],
                "/usr/lib/wine/wine64", TEST_EXE] + sys.argv[3:]
        status = subprocess.run(argv, env=env, timeout=240).returncode
    finally:
        procs.stop_all()
        server.shutdown()
        server.server_close()
        if status != 0:
            print_log(os.path.join(work, "chromium.log"), "Chromium's log", 30)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


main()
