#!/usr/bin/python3
"""A stand-in for the front end's development server, for the window tests: 127.0.0.1 on the
port given (the development build's window asks for 1420).

    server.py PORT ROOT LOG.jsonl

Prints {"port": N} once it listens; when the port is taken, {"port": N, "busy": REASON} and ends.
GET serves the files of ROOT ("/" is index.html) with a content type by extension; anything else
is 404. Every request is appended to LOG.jsonl as {"method", "path"}. Ends when stdin closes.
"""
import errno
import http.server
import json
import os
import sys
import threading

PORT, ROOT, LOG = int(sys.argv[1]), os.path.realpath(sys.argv[2]), sys.argv[3]
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path}) + "\n")
        name = self.path.split("?", 1)[0].lstrip("/") or "index.html"
        full = os.path.realpath(os.path.join(ROOT, name))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            self.answer(404, "text/plain", b"not found\n")
            return
        with open(full, "rb") as f:
            body = f.read()
        self.answer(200, TYPES.get(os.path.splitext(full)[1], "application/octet-stream"), body)

    def answer(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


try:
    srv = Server(("127.0.0.1", PORT), Handler)
except OSError as e:
    if e.errno != errno.EADDRINUSE:
        raise
    print(json.dumps({"port": PORT, "busy": os.strerror(e.errno)}), flush=True)
    sys.exit(0)
print(json.dumps({"port": srv.server_address[1]}), flush=True)
# The test closes our stdin (or ends) to stop us.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
srv.serve_forever()
