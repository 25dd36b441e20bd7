#!/usr/bin/env python3
"""A static server for the end-to-end tests that holds one file's body at an offset.

Serves ROOT on 127.0.0.1:PORT as the tests' nginx does (GET, keep-alive, single byte ranges, the
access log in nginx's format with the Range header appended), except that every response for
HELD_PATH stops after the file's byte OFFSET and waits there until a request for /e2e-release
arrives. A run killed while it waits has received the file's first bytes and never its end, however
fast or slow the machine is. The release ends the held responses where they are (their client is
gone) and lets every later request through whole.

Usage: held_server.py ROOT PORT ACCESS_LOG HELD_PATH OFFSET
"""

import http.server
import os
import re
import sys
import threading
import time
import urllib.parse

ROOT, PORT, ACCESS_LOG, HELD_PATH, OFFSET = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
released = threading.Event()
log_lock = threading.Lock()
# Appending, so that the tests' truncation of the log between runs keeps working.
log_file = open(ACCESS_LOG, "a", buffering=1)


def parse_range(header, size):
    """(first, last) of a single satisfiable byte range, "unsatisfiable", or None (no range)."""
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", (header or "").strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        return (max(0, size - n), size - 1) if n > 0 and size > 0 else "unsatisfiable"
    first = int(m.group(1))
    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
    if first >= size or last < first:
        return "unsatisfiable"
    return first, last


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "held"

    def log_message(self, *args):  # the access log below is the only log
        pass

    def access(self, status, length):
        # Written before the body: the line is there by the time the client has its answer.
        when = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime())
        agent = self.headers.get("User-Agent", "-")
        rng = self.headers.get("Range", "-")
        with log_lock:
            log_file.write(f'127.0.0.1 - - [{when}] "{self.requestline}" {status} {length} "-" "{agent}" "{rng}"\n')

    def answer(self, status, body=b"", headers=()):
        self.access(status, len(body))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path == "/e2e-release":
            released.set()
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if not local.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(local):
            self.answer(404, b"not found\n")
            return
        size = os.path.getsize(local)
        rng = parse_range(self.headers.get("Range"), size)
        if rng == "unsatisfiable":
            self.answer(416, b"", [("Content-Range", f"bytes */{size}")])
            return
        first, last = rng if rng else (0, size - 1)
        status = 206 if rng else 200
        self.access(status, last - first + 1)
        self.send_response(status)
        if rng:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        held = path == HELD_PATH and OFFSET <= last and not released.is_set()
        end = OFFSET if held else last + 1
        with open(local, "rb") as f:
            f.seek(first)
            at = first
            while at < end:
                piece = f.read(min(1 << 16, end - at))
                if not piece:
                    break
                self.wfile.write(piece)
                at += len(piece)
        if held:
            self.wfile.flush()
            released.wait()
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client killed mid-response is what these tests do; anything else is reported.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", PORT), Handler)
print("ready", flush=True)
server.serve_forever()
