#!/usr/bin/python3
"""Loopback download server for the tests: 127.0.0.1, a free port.

    server.py ROUTES.json LOG.jsonl

Prints {"port": N} on one line once it listens. ROUTES.json is read anew on every request:
    {"/path": {"status": 200, "body": "text" | "file": "/abs/path",
               "length": true,       # send Content-Length (default true)
               "redirect": "url",    # answer 302 with this Location
               "chunk": 65536,       # bytes per write
               "every": 0.0,         # seconds to sleep between writes (a trickle)
               "stall_after": N,     # send N bytes, then hold the connection silent
               "break_after": N,     # send N bytes, then close the connection
               "head_delay": 0.0}}   # seconds before the answer
A path that is not listed answers 404. Range headers are ignored. Every request (GET, POST,
PUT, DELETE; a body is read whole first) is appended to LOG.jsonl as
{"path", "range", "method", "headers": [[name, value], ...], "body": latin-1 text}.
"""
import http.server
import json
import os
import socket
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
        length = int(self.headers.get("Content-Length") or 0)
        sent = self.rfile.read(length) if length else b""
        entry = {"path": self.path, "range": self.headers.get("Range"), "method": self.command,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": sent.decode("latin-1")}
        with log_lock, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        r = routes().get(self.path)
        if r is None:
            self.answer(404, b"not found\n")
            return
        time.sleep(r.get("head_delay", 0))
        if "redirect" in r:
            self.send_response(r.get("status", 302))
            self.send_header("Location", r["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in r:
            size = os.path.getsize(r["file"])
            body = None
        else:
            body = r.get("body", "").encode("utf-8")
            size = len(body)
        status = r.get("status", 200)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if r.get("length", True):
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        limit = size
        for key in ("stall_after", "break_after"):
            if key in r:
                limit = min(limit, r[key])
        chunk, every = r.get("chunk", 1 << 16), r.get("every", 0)
        plain = limit == size and every == 0 and body is None
        try:
            if plain:
                with open(r["file"], "rb") as f:
                    self.connection.sendfile(f)
            else:
                src = open(r["file"], "rb") if body is None else None
                sent = 0
                while sent < limit:
                    n = min(chunk, limit - sent)
                    piece = src.read(n) if src else body[sent:sent + n]
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += n
                    if every:
                        time.sleep(every)
                if src:
                    src.close()
            if "stall_after" in r:
                time.sleep(r.get("stall_for", 30))
            if "break_after" in r or "stall_after" in r:
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_POST = do_PUT = do_DELETE = do_GET

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
print(json.dumps({"port": srv.server_address[1]}), flush=True)
# The test closes our stdin (or ends) to stop us.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
srv.serve_forever()
