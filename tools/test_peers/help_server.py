#!/usr/bin/env python3
"""A help server for the help client's tests, on 127.0.0.1 and a port the system picks.

Usage: help_server.py MODE [FOLDER [ANSWER_FILE]]
  MODE "serve":  GET "/robo/bin/robo.dll?mgr=sys&cmd=ver" answers "200 OK"; POST
                 "/robo/bin/robo.dll?mgr=sys&cmd=updinf" answers the bytes of ANSWER_FILE;
                 any other GET answers the file of that path under FOLDER (404 if none).
  MODE "auth":   as serve, but every request without "Authorization: Basic Y3NoOg=="
                 (user "csh", empty password) gets 401 first.
  MODE "silent": accepts connections and never answers; they close when the peer is killed.
  MODE "slow":   as serve, but a GET's head ("200 OK", Content-Length 100) is followed by its
                 body one byte every 2 s.
  MODE "endless": as serve, but a GET other than the version question answers "200 OK"
                 without a length and sends bytes until the client goes.
  MODE "stall":  as serve, but the POST's answer waits until the peer gets SIGUSR1.
Output: the port on the first line; then one line per request:
  "<method> <path as written> <authorization or -> <body as hex or ->".
"""
import http.server
import os
import signal
import socket
import sys
import threading
import time

MODE = sys.argv[1]
FOLDER = sys.argv[2] if len(sys.argv) > 2 else "."
ANSWER = sys.argv[3] if len(sys.argv) > 3 else None
EXPECTED_AUTH = "Basic Y3NoOg=="
RELEASED = threading.Event()


def report(method, path, auth, body):
    print(method, path, auth or "-", body.hex() if body else "-", flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="help"')
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # a client that stops at its limit closes early

    def authorised(self):
        return MODE != "auth" or self.headers.get("Authorization") == EXPECTED_AUTH

    def trickle(self, piece, pause):
        """Sends `piece` after each pause until the client goes."""
        try:
            while True:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass

    def do_GET(self):
        report("GET", self.path, self.headers.get("Authorization"), b"")
        if not self.authorised():
            return self.answer(401, b"who are you")
        if MODE == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            return self.trickle(b"s", 2)
        if MODE == "endless" and self.path != "/robo/bin/robo.dll?mgr=sys&cmd=ver":
            self.send_response(200)
            self.end_headers()
            return self.trickle(b"e" * 65536, 0)
        if self.path == "/robo/bin/robo.dll?mgr=sys&cmd=ver":
            return self.answer(200, b"version 1")
        local = os.path.join(FOLDER, self.path.lstrip("/"))
        if os.path.isfile(local):
            with open(local, "rb") as f:
                return self.answer(200, f.read())
        self.answer(404, b"no such file")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        report("POST", self.path, self.headers.get("Authorization"), body)
        if not self.authorised():
            return self.answer(401, b"who are you")
        if MODE == "stall":
            RELEASED.wait()
        with open(ANSWER, "rb") as f:
            self.answer(200, f.read())


def silent():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    held = []

    def accept():
        while True:
            connection, _ = listener.accept()
            held.append(connection)
            print("ACCEPT - - -", flush=True)

    accept()


if MODE == "silent":
    silent()
else:
    signal.signal(signal.SIGUSR1, lambda *_: RELEASED.set())
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()
