"""The persistent predictor: one JSON request per stdin line, answered with message lines.

Every request line but {"cmd":"quit"} is appended raw, with this process's pid and the request's
number (counted over all processes that share the record), to the file named by
TLOOM_FAKE_SERVE_LOG.

The reply is made from the request unless TLOOM_FAKE_SCENARIO's "serve" object scripts it:
  {"serve": {"classes": [...], "pred": {...}, "start": [steps],
             "requests": {"<n>": [steps]}, "cmds": {"<cmd>": [steps]}}}
"requests" (by number) wins over "cmds". The scenario is read again for every request, so a
test may change it between requests. Steps are the objects handled by _step below.
"""
import fcntl
import json
import os
import sys
import time

_out = sys.stdout.buffer


def _write(data):
    _out.write(data)
    _out.flush()


def _emit(obj, end=b"\n"):
    _write(json.dumps(obj, ensure_ascii=False).encode("utf-8") + end)


def _scenario():
    path = os.environ.get("TLOOM_FAKE_SCENARIO")
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            spec = json.load(f)
    except (OSError, ValueError):
        return {}
    serve = spec.get("serve")
    return serve if isinstance(serve, dict) else {}


def _record(raw):
    """Appends the request and returns its number (1 for the first ever recorded)."""
    path = os.environ.get("TLOOM_FAKE_SERVE_LOG")
    if not path:
        _record.local += 1
        return _record.local
    with open(path, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = sum(1 for line in f if line.strip()) + 1
        f.write(json.dumps({"pid": os.getpid(), "n": n, "raw": raw}) + "\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
    return n


_record.local = 0


def _images(req):
    images = req.get("images")
    return images if isinstance(images, list) else []


def _corners(x1, y1, x2, y2):
    return [x1, y1, x2, y1, x2, y2, x1, y2]


def _preds(req, sc):
    cmd = req.get("cmd")
    out = []
    for img in _images(req):
        img_id = img.get("id") if isinstance(img, dict) else None
        if cmd == "predict":
            body = sc.get("pred", {"boxes": [[10, 20, 30, 40, 0, 0.9]]})
        elif cmd == "sam_boxes":
            body = {"polys": [[b[4], b[5]] + _corners(b[0], b[1], b[2], b[3]) for b in img.get("boxes", [])]}
        elif cmd == "text":
            queries = req.get("queries") or []
            if req.get("seg"):
                body = {"polys": [[q[0], 0.8] + _corners(10 + 5 * i, 20, 40 + 5 * i, 60) for i, q in enumerate(queries)]}
            else:
                body = {"boxes": [[10 + 5 * i, 20, 30, 40, q[0], 0.8] for i, q in enumerate(queries)]}
        else:
            body = {}
        msg = {"type": "pred", "id": img_id}
        msg.update(body)
        out.append(msg)
    return out


def _sam(req):
    box = req.get("box")
    points = req.get("points") or []
    if isinstance(box, list) and len(box) == 4 and all(isinstance(v, (int, float)) for v in box):
        x1, y1, x2, y2 = box
    elif points:
        x, y = points[0][0], points[0][1]
        x1, y1, x2, y2 = x - 5, y - 5, x + 5, y + 5
    else:
        x1, y1, x2, y2 = 0, 0, 10, 10
    return {"type": "sam", "points": _corners(x1, y1, x2, y2), "box": [x1, y1, x2 - x1, y2 - y1], "score": 0.9}


def _done(req, sc):
    msg = {"type": "done"}
    if req.get("cmd") == "predict":
        msg["classes"] = sc.get("classes", ["object"])
    return msg


def _default(req, sc):
    cmd = req.get("cmd")
    if cmd in ("predict", "sam_boxes", "text"):
        for m in _preds(req, sc):
            _emit(m)
    elif cmd == "sam":
        _emit(_sam(req))
    else:
        _emit({"type": "error", "msg": "unknown cmd: %s" % (cmd,)})
        return
    _emit(_done(req, sc))


def _step(step, req, sc):
    if step.get("close_stdin"):
        # Lives on but reads no more requests: the next write to us fails.
        os.close(0)
    if "line" in step:
        _write(step["line"].encode("utf-8") + b"\n")
    if "raw" in step:
        _write(step["raw"].encode("utf-8"))
    if "bytes" in step:
        _write(bytes.fromhex(step["bytes"]))
    if "blank" in step:
        _write(b"\n" * step["blank"])
    if "json" in step:
        _emit(step["json"])
    if "crlf" in step:
        _emit(step["crlf"], b"\r\n")
    if "log" in step:
        _emit({"type": "log", "msg": step["log"]})
    if "pred" in step:
        msg = {"type": "pred"}
        msg.update(step["pred"])
        _emit(msg)
    if step.get("preds"):
        for m in _preds(req, sc):
            _emit(m)
    if "error" in step:
        msg = {"type": "error"}
        if step["error"] is not None:
            msg["msg"] = step["error"]
        _emit(msg)
    if "done" in step:
        msg = _done(req, sc)
        if isinstance(step["done"], dict):
            msg.update(step["done"])
        _emit(msg)
    if step.get("default"):
        _default(req, sc)
    if "sleep" in step:
        time.sleep(step["sleep"])
    if step.get("close_stdout"):
        os.close(1)
    if step.get("hang"):
        while True:
            time.sleep(60)
    if "exit" in step:
        os._exit(step["exit"])


def run(args):
    sc = _scenario()
    for step in sc.get("start", []):
        _step(step, {}, sc)
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        try:
            req = json.loads(line)
        except ValueError:
            req = None
        # "quit" is no request: whether it is read before the kill must not shift the numbers.
        if isinstance(req, dict) and req.get("cmd") == "quit":
            return 0
        n = _record(line)
        if not isinstance(req, dict):
            _emit({"type": "error", "msg": "bad request"})
            continue
        sc = _scenario()
        steps = sc.get("requests", {}).get(str(n))
        if steps is None:
            steps = sc.get("cmds", {}).get(req.get("cmd"))
        if steps is None:
            _default(req, sc)
        else:
            for step in steps:
                _step(step, req, sc)
    return 0
