import base64
import json
import os
import struct
import subprocess
import sys
import threading
import time

FFMPEG = "/usr/bin/ffmpeg"


def _emit(obj):
    data = (json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8")
    with _out_lock:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


_out_lock = threading.Lock()


def _jpeg_size(jpg):
    # Width and height from the first start-of-frame marker.
    i = 2
    while i + 9 < len(jpg):
        if jpg[i] != 0xFF:
            i += 1
            continue
        marker = jpg[i + 1]
        seg = struct.unpack(">H", jpg[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h, w = struct.unpack(">HH", jpg[i + 5:i + 9])
            return w, h
        i += 2 + seg
    return 0, 0


def _frames(pipe):
    # ffmpeg's mjpeg frames one after the other: each from FFD8 to its FFD9.
    buf = b""
    while True:
        chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
        if not chunk:
            return
        buf += chunk
        while True:
            start = buf.find(b"\xff\xd8")
            if start < 0:
                buf = b""
                break
            end = buf.find(b"\xff\xd9", start + 2)
            if end < 0:
                buf = buf[start:]
                break
            yield buf[start:end + 2]
            buf = buf[end + 2:]


class Session:
    def __init__(self, job, opts):
        self.job = job
        self.opts = opts
        self.conf = job.get("conf") or 0.0
        self.frame = None
        self.first = None
        self.stop = threading.Event()
        self.record = os.environ.get("TLOOM_FAKE_LIVE_STDIN")
        self.ffmpeg = None

    def read_stdin(self):
        # Every byte the program writes is kept, so a test can compare the lines exactly.
        for raw in sys.stdin.buffer:
            if self.record:
                with open(self.record, "ab") as f:
                    f.write(raw)
            try:
                cmd = json.loads(raw.decode("utf-8"))
            except ValueError:
                continue
            if cmd.get("cmd") == "conf":
                self.conf = cmd.get("value") or 0.0
            elif cmd.get("cmd") == "snapshot":
                self.snapshot(cmd.get("path", ""))
            elif cmd.get("cmd") == "stop" and not self.opts.get("ignore_stop"):
                self.stop.set()
                if self.ffmpeg:
                    self.ffmpeg.kill()
                return

    def snapshot(self, path):
        mode = self.opts.get("snapshot", "ok")
        if mode == "error":
            _emit({"type": "snapshot", "path": path, "error": self.opts.get("snapshot_error", "camera busy")})
            return
        target = path + ".other.jpg" if mode == "other" else path
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write((self.first if self.opts.get("snapshot_first") else self.frame) or b"")
        _emit({"type": "snapshot", "path": target})

    def boxes(self, w, h):
        found = [[w // 4, h // 4, w // 2, h // 2, 0, 0.9], [w // 8, h // 8, w // 8, h // 8, 1, 0.3]]
        return [b for b in found if b[5] >= self.conf]


def _bench(opts):
    n, size = opts["bench"]["frames"], opts["bench"]["bytes"]
    _emit({"type": "open", "classes": ["cat"], "width": 960, "height": 540, "device": "cpu"})
    line = (json.dumps({"type": "frame", "jpg": "A" * size, "w": 960, "h": 540,
                        "boxes": [[1, 2, 3, 4, 0, 0.9]], "fps": 12.0, "ms": 8}) + "\n").encode("ascii")
    t0 = time.monotonic()
    for _ in range(n):
        sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
    sys.stderr.write("bench %.3f\n" % (time.monotonic() - t0))
    _emit({"type": "ended"})
    return 0


def run(args):
    # The "live" job on a video file or a stream, its frames taken by Debian's ffmpeg (a helper
    # process in our group). TLOOM_FAKE_JOB_OPTS: {"loop": true} plays a file over and over,
    # {"ignore_stop": true}, {"snapshot": "ok" | "error" | "other"},
    # {"snapshot_first": true} (every snapshot is the first frame), {"crash_after": n} (a traceback,
    # exit 1; with {"linger": s} stdout closes s seconds before the exit), {"error_after": n} (an
    # "error" message, then death), {"classes": [...]}, {"bench": {"frames": n, "bytes": m}}. TLOOM_FAKE_LIVE_STDIN records stdin, TLOOM_FAKE_LIVE_PIDS
    # gets the worker's and ffmpeg's process ids.
    opts = json.loads(os.environ.get("TLOOM_FAKE_JOB_OPTS") or "{}")
    if "bench" in opts:
        return _bench(opts)
    with open(args[0], encoding="utf-8") as f:
        job = json.load(f)
    s = Session(job, opts)
    source = job["source"]
    cmd = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error"]
    if "://" not in source:
        cmd += ["-re"]
        if opts.get("loop"):
            cmd += ["-stream_loop", "-1"]
    cmd += ["-i", source, "-vf", "fps=%d,scale='min(%d,iw)':-2" % (job["max_fps"], job["preview_width"]),
            "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "-"]
    s.ffmpeg = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pids = {"worker": os.getpid(), "ffmpeg": s.ffmpeg.pid}
    if opts.get("crash_after"):
        # A helper that outlives us with our stderr open, as a library's child process may.
        pids["helper"] = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).pid
    if os.environ.get("TLOOM_FAKE_LIVE_PIDS"):
        with open(os.environ["TLOOM_FAKE_LIVE_PIDS"], "w") as f:
            json.dump(pids, f)
    threading.Thread(target=s.read_stdin, daemon=True).start()
    classes = opts.get("classes", ["cat", "dog"])
    n = 0
    last = time.monotonic()
    for jpg in _frames(s.ffmpeg.stdout):
        if s.stop.is_set():
            break
        w, h = _jpeg_size(jpg)
        if n == 0:
            _emit({"type": "open", "classes": classes, "width": w, "height": h, "device": "cpu"})
        s.frame = jpg
        s.first = s.first or jpg
        now = time.monotonic()
        fps = 1.0 / max(now - last, 1e-3)
        last = now
        _emit({"type": "frame", "jpg": base64.b64encode(jpg).decode("ascii"), "w": w, "h": h,
               "boxes": s.boxes(w, h), "fps": round(fps, 1), "ms": 5})
        n += 1
        if opts.get("crash_after") == n:
            sys.stderr.write("Traceback (most recent call last):\n  File \"live.py\", line 1, in <module>\n"
                             "RuntimeError: lost %s\n" % source)
            sys.stderr.flush()
            if opts.get("linger"):
                # Its output closed, then a while on its way out, as a dying interpreter may be.
                with _out_lock:
                    sys.stdout.flush()
                    os.close(1)
                time.sleep(opts["linger"])
            os._exit(1)
        if opts.get("error_after") == n:
            _emit({"type": "error", "msg": "cannot read " + source})
            sys.stderr.write("ValueError: after the error message\n")
            sys.stderr.flush()
            os._exit(1)
    if s.stop.is_set():
        return 0
    s.ffmpeg.wait()
    _emit({"type": "ended"})
    if opts.get("ignore_stop"):
        # Lives on after its video, as a worker that ignores its stop line would.
        while True:
            time.sleep(60)
    return 0
