#!/usr/bin/env python3
"""A relay for tests: the host connects to /<prefix>/_host?share=ID by WebSocket; browsers use
the relay's root as if it were the host's server. HTTP requests become "req" frames, browser
sockets "ws-open"/"ws-msg"/"ws-close" (refused with 502 while no host is connected, and closed
when the host goes). Listens on 127.0.0.1 only; prints {"port": N} and runs until its standard
input closes.

Test controls (same port): GET /_relay/log (frames from the host and handshakes), POST
/_relay/inject (body: one text frame to the host), POST /_relay/raw?op=N (one raw WebSocket
message of that opcode), POST /_relay/drop (closes the host connection)."""
import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def recv_exact(sock, n):
    out = bytearray(n)
    view, got = memoryview(out), 0
    while got < n:
        k = sock.recv_into(view[got:], n - got)
        if not k:
            raise ConnectionError("closed")
        got += k
    return bytes(out)


def unmask(data, mask):
    # One big-integer XOR instead of a Python loop per byte: a relayed image is tens of MiB.
    n = len(data)
    if n == 0:
        return data
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def read_message(sock):
    """One whole message: (opcode, payload); control frames come back on their own."""
    parts, first_op = [], None
    while True:
        b1, b2 = recv_exact(sock, 2)
        fin, op = b1 & 0x80, b1 & 0x0F
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(sock, 8))[0]
        mask = recv_exact(sock, 4) if b2 & 0x80 else None
        data = recv_exact(sock, n)
        if mask:
            data = unmask(data, mask)
        if op >= 8:
            return op, data
        if op != 0:
            first_op = op
        parts.append(data)
        if fin:
            return first_op, b"".join(parts)


def frame_bytes(op, payload, mask=False):
    head = bytes([0x80 | op])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return head + payload


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def send(self, op, payload):
        with self.lock:
            self.sock.sendall(frame_bytes(op, payload))

    def text(self, s):
        self.send(1, s.encode())

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Relay:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.host = None
        self.log = []
        self.handshakes = []
        self.waiting = {}  # request id -> [event, frame]
        self.browsers = {}  # socket id -> Peer
        self.next_id = 0
        self.public_url = ""

    def new_id(self, prefix):
        with self.lock:
            self.next_id += 1
            return "%s%d" % (prefix, self.next_id)

    def host_loop(self, peer, conn):
        a = self.args
        if a.close_at_once:
            peer.send(8, struct.pack("!H", 1000))
            peer.close()
            return
        with self.lock:
            self.host = peer
        if a.error_frame is not None:
            peer.text(json.dumps({"type": "error", "message": a.error_frame}))
        elif a.error_no_message:
            peer.text(json.dumps({"type": "error"}))
        elif not a.no_ready:
            ready = {"type": "ready"}
            if not a.ready_no_url:
                ready["url"] = self.public_url
            peer.text(json.dumps(ready))
        if a.close_after > 0:
            time.sleep(a.close_after)
            peer.send(8, struct.pack("!H", 1000))
            peer.close()
            return
        if a.reset_after > 0:
            time.sleep(a.reset_after)
            # No lingering: the kernel answers with a reset, as for a process killed with data unread.
            peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.sock.close()
            return
        if a.stall_reads:
            while True:
                time.sleep(3600)
        try:
            while True:
                op, data = read_message(peer.sock)
                if op == 8:
                    try:
                        peer.send(8, data[:2])
                    except OSError:
                        pass
                    break
                if op == 9:
                    peer.send(10, data)
                    continue
                if op != 1:
                    continue
                text = data.decode("utf-8", "replace")
                with self.lock:
                    self.log.append({"conn": conn, "frame": text})
                try:
                    frame = json.loads(text)
                except ValueError:
                    continue
                kind, fid = frame.get("type"), frame.get("id")
                if kind == "res":
                    with self.lock:
                        slot = self.waiting.get(fid)
                    if slot:
                        slot[1] = frame
                        slot[0].set()
                elif kind in ("ws-msg", "ws-close"):
                    with self.lock:
                        b = self.browsers.get(fid)
                    if b:
                        try:
                            if kind == "ws-msg":
                                b.text(frame.get("data", ""))
                            else:
                                b.send(8, struct.pack("!H", 1000))
                                b.close()
                        except OSError:
                            pass
        except (ConnectionError, OSError):
            pass
        finally:
            with self.lock:
                browsers = []
                if self.host is peer:
                    self.host = None
                    browsers = list(self.browsers.values())
            peer.close()
            # The browsers' sockets lived in that host connection: they hear it and open new ones.
            for b in browsers:
                try:
                    b.send(8, struct.pack("!H", 1001))
                except OSError:
                    pass
                b.close()

    def to_host(self, text=None, op=1, payload=b""):
        with self.lock:
            h = self.host
        if not h:
            return False
        if text is not None:
            h.text(text)
        else:
            h.send(op, payload)
        return True


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def make_handler(relay):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", ctype="application/json", extra=()):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def upgrade(self):
            key = self.headers.get("Sec-WebSocket-Key", "")
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept_key(key))
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return Peer(self.connection)

        def handle_any(self):
            a = relay.args
            url = urllib.parse.urlsplit(self.path)
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            is_ws = self.headers.get("Upgrade", "").lower() == "websocket"
            if url.path.endswith("/_host") and is_ws:
                share = urllib.parse.parse_qs(url.query).get("share", [""])[0]
                auth = self.headers.get("Authorization")
                if auth is not None:  # http.server reads header bytes as Latin-1
                    auth = auth.encode("latin-1").decode("utf-8", "replace")
                with relay.lock:
                    relay.handshakes.append({"path": self.path, "share": share, "authorization": auth,
                                             "host": self.headers.get("Host")})
                    conn = len(relay.handshakes)
                if a.refuse_status:
                    return self.reply(a.refuse_status, b'{"error":"refused"}')
                if a.secret is not None and auth != "Bearer " + a.secret:
                    return self.reply(401, b'{"error":"bad secret"}')
                peer = self.upgrade()
                relay.host_loop(peer, conn)
                return
            if url.path == "/_relay/log":
                with relay.lock:
                    data = json.dumps({"frames": relay.log, "handshakes": relay.handshakes})
                return self.reply(200, data.encode())
            if url.path == "/_relay/inject":
                ok = relay.to_host(body.decode("utf-8", "replace"))
                return self.reply(200 if ok else 409, b"{}")
            if url.path == "/_relay/raw":
                op = int(urllib.parse.parse_qs(url.query).get("op", ["2"])[0])
                ok = relay.to_host(op=op, payload=body)
                return self.reply(200 if ok else 409, b"{}")
            if url.path == "/_relay/drop":
                with relay.lock:
                    h = relay.host
                if h:
                    h.close()
                return self.reply(200, b"{}")
            if is_ws:
                return self.browser_socket()
            return self.relay_request(body)

        def relay_request(self, body):
            rid = relay.new_id("r")
            headers = {k.lower(): v for k, v in self.headers.items()
                       if k.lower() in ("accept", "content-type", "authorization", "if-none-match", "cookie")}
            frame = {"type": "req", "id": rid, "method": self.command, "path": self.path, "headers": headers}
            if body:
                frame["body"] = base64.b64encode(body).decode()
            slot = [threading.Event(), None]
            with relay.lock:
                relay.waiting[rid] = slot
            if not relay.to_host(json.dumps(frame)):
                return self.reply(502, b'{"error":"no host"}')
            got = slot[0].wait(60)
            with relay.lock:
                relay.waiting.pop(rid, None)
            if not got:
                return self.reply(504, b'{"error":"host did not answer"}')
            res = slot[1]
            extra = [(k, v) for k, v in res.get("headers", {}).items() if k != "content-type"]
            ctype = res.get("headers", {}).get("content-type", "application/octet-stream")
            self.reply(int(res.get("status", 502)), base64.b64decode(res.get("body", "")), ctype, extra)

        def browser_socket(self):
            # Nobody to open it with: refused like a request, so the browser tries again later.
            with relay.lock:
                no_host = relay.host is None
            if no_host:
                return self.reply(502, b'{"error":"no host"}')
            sid = relay.new_id("s")
            peer = self.upgrade()
            with relay.lock:
                relay.browsers[sid] = peer
            relay.to_host(json.dumps({"type": "ws-open", "id": sid, "path": self.path}))
            try:
                while True:
                    op, data = read_message(peer.sock)
                    if op == 8:
                        break
                    if op == 1:
                        relay.to_host(json.dumps({"type": "ws-msg", "id": sid, "data": data.decode("utf-8", "replace")}))
            except (ConnectionError, OSError):
                pass
            with relay.lock:
                relay.browsers.pop(sid, None)
            relay.to_host(json.dumps({"type": "ws-close", "id": sid}))

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

        def handle_one_request(self):
            try:
                super().handle_one_request()
            except (ConnectionError, OSError, ssl.SSLError):
                self.close_connection = True

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--secret", default=None, help="require Authorization: Bearer SECRET")
    p.add_argument("--refuse-status", type=int, default=0, help="answer the host's handshake with this status")
    p.add_argument("--error-frame", default=None, help='send {"type":"error","message":…} instead of ready')
    p.add_argument("--error-no-message", action="store_true")
    p.add_argument("--no-ready", action="store_true")
    p.add_argument("--ready-no-url", action="store_true")
    p.add_argument("--close-at-once", action="store_true", help="close the host connection right after the handshake")
    p.add_argument("--close-after", type=float, default=0, help="close the host connection after this many seconds")
    p.add_argument("--reset-after", type=float, default=0,
                   help="reset the host connection (RST) this many seconds after ready, as a relay that dies does")
    p.add_argument("--stall-reads", action="store_true", help="never read what the host sends")
    p.add_argument("--tls-cert", default=None)
    p.add_argument("--tls-key", default=None)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    relay = Relay(args)
    server = Server(("127.0.0.1", args.port), make_handler(relay))
    port = server.server_address[1]
    scheme = "https" if args.tls_cert else "http"
    relay.public_url = "%s://127.0.0.1:%d/" % (scheme, port)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": port}), flush=True)
    try:
        sys.stdin.read()
    finally:
        os._exit(0)


if __name__ == "__main__":
    main()
