"""Video sources for the jobs that watch one (live validation, the false-positive test).

A source is a video file or a stream address (any text with "://": rtsp, http(s)). An address may
carry a camera's user name and password; `Secrets` hides them in every text we send or print, and
`masked_stderr` does the same for what OpenCV and FFmpeg print on the process's own stderr.
`FrameReader` reads a source on a thread of its own and keeps only the newest frame, so a slow
consumer drops frames instead of falling behind its source.
"""
import contextlib
import json
import os
import stat
import sys
import threading
import time
from urllib.parse import unquote

OPEN_TIMEOUT_MS = 10000
READ_TIMEOUT_MS = 10000
RECONNECTS = 3
RECONNECT_PAUSE = 1.0
DEFAULT_FPS = 25.0


def is_stream(source):
    return "://" in source


class Secrets:
    """The user part of a stream address (user:password@), and how to hide it in a text."""

    def __init__(self, source):
        self.source = source
        self.masked = source
        self.parts = []
        at = source.find("://")
        if at < 0:
            return
        rest = source[at + 3:]
        end = len(rest)
        for sep in "/?#":
            i = rest.find(sep)
            if i >= 0:
                end = min(end, i)
        user = rest[:end].rfind("@")
        if user < 0:
            return
        info = rest[:user]
        self.masked = source[:at + 3] + "***@" + rest[user + 1:]
        password = info.split(":", 1)[1] if ":" in info else ""
        parts = {info, unquote(info)}
        # A very short password would hide every such letter in a trace; the address and the
        # user part around it are always hidden.
        parts |= {p for p in (password, unquote(password)) if len(p) >= 4}
        self.parts = sorted((p for p in parts if p), key=len, reverse=True)

    def hide(self, text):
        if not self.parts or not isinstance(text, str):
            return text
        text = text.replace(self.source, self.masked)
        for p in self.parts:
            text = text.replace(p, "***")
        return text

    def hide_bytes(self, data):
        if not self.parts:
            return data
        return self.hide(data.decode("utf-8", "replace")).encode("utf-8")


@contextlib.contextmanager
def masked_stderr(secrets):
    """While the block runs, the process's stderr (file descriptor 2, where native libraries
    print) passes through a filter that hides the address's user part."""
    if not secrets.parts:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    r, w = os.pipe()
    os.dup2(w, 2)
    os.close(w)

    def pump():
        buf = b""
        while True:
            try:
                chunk = os.read(r, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            # Whole lines only, so a secret is never split between two writes.
            cut = buf.rfind(b"\n") + 1
            if cut == 0 and len(buf) < 65536:
                continue
            cut = cut or len(buf)
            _write_all(saved, secrets.hide_bytes(buf[:cut]))
            buf = buf[cut:]
        if buf:
            _write_all(saved, secrets.hide_bytes(buf))
        os.close(r)

    t = threading.Thread(target=pump, name="stderr-mask", daemon=True)
    t.start()
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)  # closes the pipe's write end: the pump sees its end
        t.join(2.0)
        os.close(saved)


def _write_all(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except OSError:
            return
        data = data[n:]


def open_capture(source):
    """cv2.VideoCapture of the source, or None when it does not open. Streams only through FFmpeg
    (the other back ends print the address they were given) with bounded waits."""
    import cv2
    ffmpeg = getattr(cv2, "CAP_FFMPEG", 1900)
    if is_stream(source):
        params = []
        for name, ms in (("CAP_PROP_OPEN_TIMEOUT_MSEC", OPEN_TIMEOUT_MS), ("CAP_PROP_READ_TIMEOUT_MSEC", READ_TIMEOUT_MS)):
            if hasattr(cv2, name):
                params += [getattr(cv2, name), ms]
        try:
            cap = cv2.VideoCapture(source, ffmpeg, params)
        except TypeError:  # an OpenCV without the parameter list
            cap = cv2.VideoCapture(source, ffmpeg)
        return cap if cap.isOpened() else None
    cap = cv2.VideoCapture(source, ffmpeg)
    if not cap.isOpened():
        cap = cv2.VideoCapture(source)
    return cap if cap.isOpened() else None


def capture_fps(cap):
    import cv2
    fps = cap.get(cv2.CAP_PROP_FPS)
    return fps if fps and 0.5 <= fps <= 1000 else DEFAULT_FPS


def frame_count(cap):
    import cv2
    n = cap.get(cv2.CAP_PROP_FRAME_COUNT)
    return int(n) if n and n > 0 else 0


class FrameReader:
    """Reads `cap` on its own thread and keeps the newest frame only. A file (or any source of a
    known length) plays at its own frame rate when `pace` is set, as a camera would deliver it;
    a stream that breaks off is opened again a few times before it counts as lost.

    State after the thread ends: `ended` (the source came to its end) or `lost` (a stream that
    could not be opened again)."""

    def __init__(self, cap, source, pace=True, reopen=open_capture):
        self.cap = cap
        self.source = source
        self.reopen = reopen
        self.fps = capture_fps(cap)
        self.finite = not is_stream(source) or frame_count(cap) > 0
        self.pace = pace and self.finite
        self.cond = threading.Condition()
        self.frame = None
        self.seq = 0          # the number of the newest frame taken (1 for the source's first)
        self.want = False     # a consumer waits for a frame
        self.done = False     # no frame will come any more
        self.ended = False
        self.lost = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="frames", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self.stop.set()
        with self.cond:
            self.cond.notify_all()

    def release(self, wait=1.0):
        """Ends the reading and lets the capture go. A read that hangs in the library (a stream
        that went silent) keeps its capture: releasing it under that read is not safe, and the
        process ends soon anyway."""
        self.close()
        if self.thread.is_alive():
            self.thread.join(wait)
        if not self.thread.is_alive():
            try:
                self.cap.release()
            except Exception:  # noqa: BLE001
                pass

    def _publish(self, frame, n):
        with self.cond:
            self.frame = frame
            self.seq = n
            self.cond.notify_all()

    def _finish(self, lost):
        with self.cond:
            self.done = True
            self.lost = lost
            self.ended = not lost
            self.cond.notify_all()

    def _take(self, n):
        ok, frame = self.cap.retrieve()
        if ok and frame is not None:
            self._publish(frame, n)

    def _run(self):
        # Every frame is decoded (grab), but a paced source's frame is turned into a picture
        # (retrieve) only when the consumer asks for one: the frames it has no time for cost no
        # colour conversion. A stream's frames are all retrieved: its next grab may wait a whole
        # frame, and the consumer should not.
        start = time.monotonic()
        n = 0
        failures = 0
        while not self.stop.is_set():
            if not self.cap.grab():
                if self.finite or self.stop.is_set():
                    break
                # A stream that broke off: open it again, a few times.
                if failures >= RECONNECTS or self.stop.wait(RECONNECT_PAUSE):
                    self._finish(lost=not self.stop.is_set())
                    return
                failures += 1
                cap = self.reopen(self.source)
                if cap is not None:
                    try:
                        self.cap.release()
                    except Exception:  # noqa: BLE001 - the old capture is gone either way
                        pass
                    self.cap = cap
                continue
            failures = 0
            n += 1
            if not self.pace:
                self._take(n)
                continue
            held = True
            due = start + n / self.fps
            while not self.stop.is_set():
                with self.cond:
                    wanted = held and self.want
                    if not wanted:
                        left = due - time.monotonic()
                        if left <= 0:
                            break
                        self.cond.wait(left)
                        continue
                self._take(n)
                held = False
            if time.monotonic() - due > 1.0:
                start = time.monotonic() - n / self.fps  # far behind (a slow decoder): play on from here
        self._finish(lost=False)

    def newest(self, after, timeout):
        """(seq, frame) of a frame newer than `after` (seq: the frame's number in the source),
        waiting up to `timeout` seconds; None when none came (look at `done`)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            self.want = True
            self.cond.notify_all()
            try:
                while self.seq <= after and not self.done and not self.stop.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self.cond.wait(left)
                if self.seq > after:
                    return self.seq, self.frame
                return None
            finally:
                self.want = False


class Commands:
    """The job's stdin commands, one JSON object a line, read on a thread of their own.
    `handle(cmd)` is called for each command object. The end of a pipe (the program that started
    us is gone) counts as a stop; /dev/null or a terminal at its end does not."""

    def __init__(self, handle, stop_event):
        self.handle = handle
        self.stop = stop_event
        self.thread = threading.Thread(target=self._run, name="stdin", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        # The descriptor itself, not sys.stdin: a thread blocked in the buffered reader would
        # hold its lock while the interpreter shuts down, and that aborts the process.
        buf = b""
        while True:
            try:
                chunk = os.read(0, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for raw in lines:
                if self._line(raw):
                    return
        if buf.strip() and self._line(buf):
            return
        if _stdin_is_pipe():
            self.stop.set()

    def _line(self, raw):
        """Handles one line; True when it was the stop."""
        try:
            cmd = json.loads(raw.decode("utf-8", "replace"))
        except ValueError:
            return False
        if not isinstance(cmd, dict):
            return False
        if cmd.get("cmd") == "stop":
            self.stop.set()
            return True
        try:
            self.handle(cmd)
        except Exception:  # noqa: BLE001 - one bad command must not end the job
            import traceback
            traceback.print_exc()
        return False


def _stdin_is_pipe():
    try:
        return stat.S_ISFIFO(os.fstat(0).st_mode)
    except (OSError, ValueError):
        return False
