#!/usr/bin/python3
"""A loopback stand-in for the 澄眺 (Vistary) platform, for the tests.

    fake_platform.py STATE_DIR [--tls CERT KEY]

Listens on 127.0.0.1, a free port, and prints {"port": N} once it does. STATE_DIR holds:

  config.json  read on every request; the default flows' settings (all optional):
      {"key": "vy-test-key",            # the key the routes accept
       "issuedKey": key,                # the key the login hands out (spaces and all)
       "pending": 2,                    # polls answered "authorization_pending" before the end
       "slowDown": false,               # the first poll answers "slow_down"
       "login": "ok",                   # how the login ends: "ok", "denied" or "expired"
       "interval": 1, "expiresIn": 600,
       "account": {...},                # the GET /v1/account document
       "modelChecks": 1,                # lists of an uploaded model before it turns "ready"
       "modelResult": "ready",          # or "failed"
       "alarms": 0,                     # alarm records made up for GET /v1/alarms
       "openFiles": false,              # pictures under /files/ without a key (another origin)
       "models": [...]}                 # the GET /v1/models list
  script.json  read on every request; scripted replies that win over the default flows:
      {"METHOD /path": reply | [reply, ...]}   the path without its query; a list is used one
      reply per request, its last reply repeating, counted anew whenever the file changes. A reply is
      {"status": 200, "json": value | "body": text | "file": path | "bytes": N (N bytes of "x"),
       "headers": {name: value}, "delay": seconds before the answer, "hang": true (never answer),
       "redirect": url (a 302 to it)}
  log.jsonl    every request as {"method", "path" (raw, query included), "headers": [[k, v]...],
               "body": latin-1 text}

The default flows: device login (POST /v1/device/code, POST and DELETE /v1/device/token),
GET /v1/account, custom models (GET, POST multipart, DELETE /v1/custom-models[/id]),
GET /v1/alarms (pages by "limit" and "cursor") with pictures under /files/, GET /v1/models;
rule sets (POST /v1/rule-sets gives "rs-N"; GET and PUT /v1/rule-sets/CODE, 404 for an unknown
code), POST /v1/chat/rules, /v1/detect-classes, /v1/analyze, /v1/detect and /v1/detect/batch
(config "chat", "detections", "hazards", "confidence", "delay": seconds before those answers).
inflight.json holds the most requests answered at once per "METHOD /path".
Every route but the two login ones wants "Authorization: Bearer <key>" and answers 401 otherwise.
"""
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

STATE = sys.argv[1]
lock = threading.Lock()
counters = {}        # scripted route -> replies used
last_script = [None]
polls = {}           # device code -> polls answered
models = []          # uploaded custom models
next_model = [1]
rule_sets = {}       # rule-set code -> its body
inflight = {}        # "METHOD /path" -> requests being answered
most = {}            # "METHOD /path" -> the most answered at once, also in inflight.json


def write_most():
    with open(os.path.join(STATE, "inflight.json"), "w", encoding="utf-8") as f:
        json.dump(most, f)


def read(name, default):
    try:
        with open(os.path.join(STATE, name), encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return default


def png(width, height, seed):
    """A small PNG whose colour depends on the seed (so each picture has its own content)."""
    r, g, b = (seed * 53) % 256, (seed * 97) % 256, (seed * 31) % 256
    raw = b"".join(b"\0" + bytes((r, g, b)) * width for _ in range(height))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def alarm(i):
    return {"id": "a%d" % i, "imageUrl": "/files/a%d.png" % i, "width": 64, "height": 48,
            "detections": [{"box": [100, 100, 600, 700], "name": "person", "confidence": 0.9}]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.sent = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": self.sent.decode("latin-1")}
        with lock, open(os.path.join(STATE, "log.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        url = urllib.parse.urlsplit(self.path)
        self.route = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.config = read("config.json", {})
        table = read("script.json", {})
        with lock:
            if table != last_script[0]:
                last_script[0] = table
                counters.clear()
        script = table.get(self.command + " " + url.path)
        with lock:
            k = self.command + " " + url.path
            inflight[k] = inflight.get(k, 0) + 1
            most[k] = max(most.get(k, 0), inflight[k])
            write_most()
        try:
            if script is not None:
                with lock:
                    k = self.command + " " + url.path
                    used = counters.get(k, 0)
                    counters[k] = used + 1
                if isinstance(script, list):
                    script = script[min(used, len(script) - 1)] if script else {}
                self.reply(script)
            else:
                self.default_flow()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            with lock:
                inflight[self.command + " " + url.path] -= 1

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def reply(self, r):
        if r.get("hang"):
            time.sleep(3600)
        time.sleep(r.get("delay", 0))
        status = r.get("status", 200)
        headers = dict(r.get("headers", {}))
        if "redirect" in r:
            status = r.get("status", 302)
            headers["Location"] = r["redirect"]
            body = b""
        elif "json" in r:
            body = json.dumps(r["json"], ensure_ascii=False).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        elif "file" in r:
            with open(r["file"], "rb") as f:
                body = f.read()
        elif "bytes" in r:
            body = b"x" * r["bytes"]
        else:
            body = r.get("body", "").encode("utf-8")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def json(self, value, status=200):
        self.reply({"status": status, "json": value})

    def keyed(self):
        key = self.config.get("key", "vy-test-key")
        if self.headers.get("Authorization") == "Bearer " + key:
            return True
        self.json({"message": "invalid api key"}, 401)
        return False

    def base(self):
        host = self.headers.get("Host", "127.0.0.1")
        return ("https://" if TLS else "http://") + host

    def default_flow(self):
        c, route, m = self.config, self.route, self.command
        if m == "POST" and route == "/v1/device/code":
            with lock:
                code = "dev-%d" % (len(polls) + 1)
                polls[code] = 0
            return self.json({"deviceCode": code, "userCode": "WXYZ-1234", "verifyUrl": self.base() + "/verify",
                              "expiresIn": c.get("expiresIn", 600), "interval": c.get("interval", 1)})
        if m == "POST" and route == "/v1/device/token":
            try:
                code = json.loads(self.sent or b"{}").get("deviceCode")
            except (ValueError, AttributeError):
                code = None
            with lock:
                if code not in polls:
                    return self.json({"code": "expired_token", "message": "unknown device code"}, 400)
                n = polls[code]
                polls[code] = n + 1
            if n == 0 and c.get("slowDown"):
                return self.json({"code": "slow_down"}, 400)
            if n < c.get("pending", 2) + (1 if c.get("slowDown") else 0):
                return self.json({"code": "authorization_pending"}, 400)
            end = c.get("login", "ok")
            if end == "denied":
                return self.json({"code": "access_denied"}, 400)
            if end == "expired":
                return self.json({"code": "expired_token"}, 400)
            return self.json({"apiKey": c.get("issuedKey", c.get("key", "vy-test-key")), "keyName": "Tagloom 设备",
                              "account": {"name": "测试账号"}})
        if m == "GET" and route.startswith("/files/a") and route.endswith(".png"):
            if not c.get("openFiles") and not self.keyed():
                return
            i = int(route[len("/files/a"):-len(".png")])
            body = png(64, 48, i + 1)
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if not self.keyed():
            return
        if m == "DELETE" and route == "/v1/device/token":
            return self.json({})
        if m == "GET" and route == "/v1/account":
            return self.json(c.get("account", {
                "name": "测试账号", "plan": "专业版",
                "quota": [{"name": "识别次数", "used": 120, "total": 1000, "unit": "次"}]}))
        if m == "GET" and route == "/v1/custom-models":
            with lock:
                for model in models:
                    if model["status"] == "pending":
                        model["lists"] += 1
                        if model["lists"] >= c.get("modelChecks", 1):
                            model["status"] = c.get("modelResult", "ready")
                            if model["status"] == "failed":
                                model["message"] = "输入尺寸不对"
                return self.json({"items": [{k: v for k, v in x.items() if k != "lists"} for x in models]})
        if m == "POST" and route == "/v1/custom-models":
            ctype = self.headers.get("Content-Type", "")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + self.sent)
            parts = {p.get_param("name", header="content-disposition"): p for p in msg.iter_parts()}
            if "meta" not in parts or "file" not in parts:
                return self.json({"message": "meta and file wanted"}, 400)
            meta = json.loads(parts["meta"].get_content())
            with lock:
                n = next_model[0]
                next_model[0] += 1
                model = {"id": "m%d" % n, "code": "cm-%d" % n, "name": meta.get("name", ""), "status": "pending",
                         "enabled": False, "message": "", "createdAt": 1700000000000 + n, "lists": 0}
                models.append(model)
            return self.json({"id": model["id"], "code": model["code"], "status": "pending", "enabled": False,
                              "message": ""})
        if m == "DELETE" and route.startswith("/v1/custom-models/"):
            with lock:
                models[:] = [x for x in models if x["id"] != route.rsplit("/", 1)[1]]
            return self.json({})
        if m == "GET" and route == "/v1/alarms":
            total = c.get("alarms", 0)
            start = int((self.query.get("cursor") or ["0"])[0] or 0)
            limit = int((self.query.get("limit") or ["50"])[0])
            items = [alarm(i) for i in range(start, min(total, start + limit))]
            end = start + len(items)
            return self.json({"items": items, "nextCursor": str(end) if end < total else None})
        if m == "GET" and route == "/v1/models":
            return self.json({"models": c.get("models", [{"code": "helmet", "name": "安全帽", "description": ""}])})
        if route.startswith("/v1/rule-sets") or route.startswith("/v1/detect") or route in ("/v1/analyze", "/v1/chat/rules"):
            return self.rules_and_detection(c, route, m)
        self.json({"message": "no such route"}, 404)

    # ---- recognition rules and cloud detection ----
    # config.json: "detections": the detections of every image on the detect routes (default: three
    # boxes), "hazards" and "confidence" of /v1/analyze, "chat": the /v1/chat/rules answer.
    # Requests in flight per route are counted; the most at once are in STATE/inflight.json.
    def rules_and_detection(self, c, route, m):
        if route == "/v1/rule-sets" and m == "POST":
            body = json.loads(self.sent or b"{}")
            with lock:
                code = "rs-%d" % (len(rule_sets) + 1)
                rule_sets[code] = body
            return self.json({"code": code})
        if route.startswith("/v1/rule-sets/") and m in ("GET", "PUT"):
            code = route[len("/v1/rule-sets/"):]
            with lock:
                known = rule_sets.get(code)
                if known is not None and m == "PUT":
                    known.update(json.loads(self.sent or b"{}"))
                known = dict(known) if known is not None else None
            if known is None:
                return self.json({"message": "rule set not found"}, 404)
            return self.json(dict(known, code=code))
        if m != "POST":
            return self.json({"message": "no such route"}, 404)
        time.sleep(c.get("delay", 0))
        if route == "/v1/chat/rules":
            return self.json(c.get("chat", {"reply": "好的"}))
        boxes = c.get("detections", [
            {"box": [100, 100, 300, 400], "name": "helmet", "confidence": 0.9},
            {"box": [500, 500, 700, 800], "name": "helmet", "confidence": 0.6},
            {"box": [10, 20, 110, 220], "name": "vest", "confidence": 0.8}])
        if route == "/v1/analyze":
            return self.json({"confidence": c.get("confidence", "high"), "hazards": c.get("hazards", [])})
        if route in ("/v1/detect", "/v1/detect-classes"):
            return self.json({"detections": boxes})
        if route == "/v1/detect/batch":
            images = json.loads(self.sent or b"[]")
            return self.json([{"detections": boxes} for _ in images])
        return self.json({"message": "no such route"}, 404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up mid-reply (a cap, a time-out) is no fault of ours


TLS = "--tls" in sys.argv
srv = Server(("127.0.0.1", 0), Handler)
if TLS:
    at = sys.argv.index("--tls")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(json.dumps({"port": srv.server_address[1]}), flush=True)
# The test closes our stdin (or ends) to stop us.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
srv.serve_forever()
