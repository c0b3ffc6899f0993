"""Driving the predictor: in this process (a Server with stand-in models) or as the program does
(python -m tloom_worker serve, one request line in, message lines out until "done" or "error")."""
import io
import json
import os
import subprocess
import sys

from tloom_worker import messages

WORKER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ask(server, req):
    """The messages one request line gives, in order; the last is "done" or "error"."""
    out = io.StringIO()
    saved = messages._out
    messages._out = out
    try:
        server.handle_line(req if isinstance(req, str) else json.dumps(req))
    finally:
        messages._out = saved
    return [json.loads(l) for l in out.getvalue().splitlines()]


class Process:
    """The worker's "serve" job as a child with pipes, as the program runs it."""

    def __init__(self, lang="en", env=None, cmd=None):
        e = dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG=lang, PYTHONIOENCODING="utf-8",
                 PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2")
        e.update(env or {})
        self.p = subprocess.Popen(cmd or [sys.executable, "-m", "tloom_worker", "serve"], env=e,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, encoding="utf-8")

    def ask(self, req):
        self.p.stdin.write((req if isinstance(req, str) else json.dumps(req)) + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            line = self.p.stdout.readline()
            assert line, "the predictor ended: %s" % self.p.stderr.read()[-2000:]
            msg = json.loads(line)
            out.append(msg)
            if msg.get("type") in ("done", "error"):
                return out

    def quit(self, timeout=10):
        self.p.stdin.write('{"cmd":"quit"}\n')
        self.p.stdin.flush()
        rc = self.p.wait(timeout=timeout)
        rest = self.p.stdout.read()
        self.p.stdout.close()
        self.p.stdin.close()
        self.p.stderr.close()
        return rc, rest

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        for s in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                s.close()
            except OSError:
                pass


def preds(msgs):
    return [m for m in msgs if m.get("type") == "pred"]


def iou_xywh(a, b):
    ax2, ay2, bx2, by2 = a[0] + a[2], a[1] + a[3], b[0] + b[2], b[1] + b[3]
    iw = max(0.0, min(ax2, bx2) - max(a[0], b[0]))
    ih = max(0.0, min(ay2, by2) - max(a[1], b[1]))
    inter = iw * ih
    return inter / max(a[2] * a[3] + b[2] * b[3] - inter, 1e-9)
