#!/usr/bin/python3
"""Loopback fake of the update and feedback service for the tests: 127.0.0.1, a free port.

    service.py ROUTES.json LOG.jsonl [--tls CERT KEY]

Prints {"port": N} on its first line once it listens. ROUTES.json is read anew on every request;
a route is looked up by the whole path with its query first, then by the path alone:
    {"/update": {"status": 200, "body": "text" | "json": VALUE | "file": "/abs/path",
                 "headers": {"Name": "value"},
                 "length": true | false | "text",  # Content-Length: the real one, none (the
                                                    # connection closes), or this text as it is
                 "chunk": 65536, "every": 0.0,      # bytes per write, seconds between (a trickle)
                 "break_after": N,                  # send N bytes of the body, then close
                 "head_delay": 0.0}}                # seconds before the answer (a hang)
Paths that are not listed answer 404. The routes /update, /updater/..., the download prefixes and
their .minisig files and POST /feedback are whatever a test writes. Every request is appended to
LOG.jsonl as {"method", "path", "headers": {name: value}, "body": text, "body_hex": hex}.
"""
import http.server
import io
import json
import os
import socket
import ssl
import sys
import threading
import time

ROUTES, LOG = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def routes():
    try:
        with open(ROUTES, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_any(self.rfile.read(n) if n else b"")

    def handle_any(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace"), "body_hex": body.hex()}
        with log_lock, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        table = routes()
        r = table.get(self.path)
        if r is None:
            r = table.get(self.path.split("?", 1)[0])
        if r is None:
            self.answer(404, b"not found\n")
            return
        time.sleep(r.get("head_delay", 0))
        # A file is read as it goes out: a test's package may be hundreds of megabytes.
        if "file" in r:
            data = open(r["file"], "rb")
            size = os.fstat(data.fileno()).st_size
        else:
            text = (json.dumps(r["json"], ensure_ascii=False).encode("utf-8") if "json" in r
                    else r.get("body", "").encode("utf-8"))
            data, size = io.BytesIO(text), len(text)
        with data:
            self.send_body(r, data, size)

    def send_body(self, r, data, size):
        self.send_response(r.get("status", 200))
        for k, v in r.get("headers", {}).items():
            self.send_header(k, v)
        length = r.get("length", True)
        if length is True:
            self.send_header("Content-Length", str(size))
        elif isinstance(length, str):
            self.send_header("Content-Length", length)
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        limit = min(size, r.get("break_after", size))
        chunk, every = r.get("chunk", 1 << 16), r.get("every", 0)
        try:
            sent = 0
            while sent < limit:
                n = min(chunk, limit - sent)
                self.wfile.write(data.read(n))
                self.wfile.flush()
                sent += n
                if every:
                    time.sleep(every)
            if "break_after" in r or not (length is True):
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (a time-out under test) is no news


srv = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 6 and sys.argv[3] == "--tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(json.dumps({"port": srv.server_address[1]}), flush=True)
# The test closes our stdin (or ends) to stop us.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
srv.serve_forever()
