"""The job "live": a trained detector watching a camera stream or a video file, for the live panel.

Job file (live.json): conf, max_fps, preview_width, source, weights. The source is read on a thread
of its own that keeps only the newest frame (video.FrameReader; a file plays at its own speed), so
when the model is slower than the source, frames are dropped, never queued: what the panel shows
is always the present. At most `max_fps` frames a second are looked at.

Messages: "open" {classes, width, height, device} once the first frame is in; "frame" {jpg (the
preview, base64 JPEG at most preview_width wide), w, h (its size, which the boxes refer to), fps,
ms (the model's time), dropped (frames skipped so far), boxes [[x, y, w, h, class, score]]};
"ended" when a file has played to its end; "error" {msg} when the source cannot be opened or a
stream is lost and does not come back; "snapshot" {path} (or {path, error}) for each snapshot
command. No "log": the panel reads only these. stdin: {"cmd":"conf","value":v},
{"cmd":"snapshot","path":p} (the frame on screen, in full size, saved as a JPEG at p) and
{"cmd":"stop"} (ends the job, without a message).
"""
import base64
import collections
import math
import os
import sys
import threading
import time

import numpy as np

from tloom_worker import messages, video
from tloom_worker.messages import emit, fail, tr

PREVIEW_QUALITY = 75
SNAPSHOT_QUALITY = 95


def _read_job(path):
    job = messages.read_job_file(path)
    for key in ("source", "weights"):
        if not isinstance(job.get(key), str) or not job[key].strip():
            fail("任务文件缺少 {key}", key=key)

    def number(key, default):
        v = job.get(key)
        ok = isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
        return float(v) if ok else default

    return {"source": job["source"].strip(), "weights": job["weights"], "conf": number("conf", 0.4),
            "max_fps": number("max_fps", 12.0), "preview_width": int(number("preview_width", 960)) or 960}


class Session:
    def __init__(self, job, model, secrets):
        self.job = job
        self.model = model
        self.secrets = secrets
        self.lock = threading.Lock()
        self.conf = job["conf"]
        self.shown = None  # the full-size BGR frame last sent, for snapshots
        self.stop = threading.Event()

    # --- stdin --------------------------------------------------------------------------------
    def command(self, cmd):
        if cmd.get("cmd") == "conf":
            v = cmd.get("value")
            if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v):
                with self.lock:
                    self.conf = float(v)
        elif cmd.get("cmd") == "snapshot":
            self.snapshot(cmd.get("path"))

    def snapshot(self, path):
        if not isinstance(path, str) or not path:
            emit({"type": "snapshot", "path": "", "error": tr("截图失败：没有给出保存位置")})
            return
        with self.lock:
            frame = self.shown
        if frame is None:
            emit({"type": "snapshot", "path": path, "error": tr("还没有画面，没法截图")})
            return
        import cv2
        try:
            ok, data = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, SNAPSHOT_QUALITY])
            if not ok:
                raise OSError("JPEG encoding failed")
            folder = os.path.dirname(path)
            if folder:
                os.makedirs(folder, exist_ok=True)
            from tloom_worker.job_fptest import write_bytes_atomic
            write_bytes_atomic(path, data.tobytes())
        except OSError as e:
            emit({"type": "snapshot", "path": path, "error": tr("截图失败：{e}", e=str(e))})
            return
        emit({"type": "snapshot", "path": path})

    # --- frames -------------------------------------------------------------------------------
    def detect(self, bgr):
        """(boxes xyxy, labels, scores) at the present confidence, and the model's milliseconds."""
        import cv2
        with self.lock:
            conf = self.conf
        rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
        t0 = time.perf_counter()
        with messages.quiet_stdout():
            r = self.model.predict([rgb], conf=max(conf, 1e-4))[0]
        ms = (time.perf_counter() - t0) * 1000.0
        scores = np.asarray(r.get("scores", []), dtype=np.float32).reshape(-1)
        keep = scores >= conf
        boxes = np.asarray(r.get("boxes", []), dtype=np.float32).reshape(-1, 4)[keep]
        labels = np.asarray(r.get("labels", []), dtype=np.int64).reshape(-1)[keep]
        return boxes, labels, scores[keep], ms

    def frame_message(self, bgr, boxes, labels, scores, ms, fps, dropped):
        import cv2
        h, w = bgr.shape[:2]
        width = self.job["preview_width"]
        f = min(1.0, width / w)
        # Linear is as good as area averaging above half size, and a tenth of its time.
        small = cv2.resize(bgr, (max(1, round(w * f)), max(1, round(h * f))),
                           interpolation=cv2.INTER_LINEAR if f >= 0.5 else cv2.INTER_AREA) if f < 1 else bgr
        ok, data = cv2.imencode(".jpg", small, [cv2.IMWRITE_JPEG_QUALITY, PREVIEW_QUALITY])
        if not ok:
            raise RuntimeError("JPEG encoding failed")
        out = [[round(float(b[0]) * f, 1), round(float(b[1]) * f, 1), round(float(b[2] - b[0]) * f, 1),
                round(float(b[3] - b[1]) * f, 1), int(c), round(float(s), 3)]
               for b, c, s in zip(boxes, labels, scores)]
        return {"type": "frame", "jpg": base64.b64encode(data.tobytes()).decode("ascii"),
                "w": small.shape[1], "h": small.shape[0], "fps": round(fps, 1), "ms": round(ms, 1),
                "dropped": dropped, "boxes": out}

    def play(self, reader, device):
        sender = Sender(self)
        try:
            self._play(reader, device, sender)
        finally:
            sender.close(flush=not self.stop.is_set())

    def _play(self, reader, device, sender):
        gap = 1.0 / self.job["max_fps"] if self.job["max_fps"] > 0 else 0.0
        seq, dropped, opened = 0, 0, False
        next_at = 0.0
        taken_at = collections.deque(maxlen=30)
        while not self.stop.is_set():
            now = time.monotonic()
            # Faster than the panel needs: wait, then take whatever is newest by then.
            if now < next_at and self.stop.wait(next_at - now):
                break
            got = reader.newest(seq, timeout=0.25)
            if got is None:
                if reader.done:
                    break
                continue
            new_seq, frame = got
            taken = time.monotonic()
            next_at = taken + gap
            dropped += new_seq - seq - 1
            seq = new_seq
            if not opened:
                opened = True
                emit({"type": "open", "classes": [str(c) for c in self.model.spec.classes],
                      "width": frame.shape[1], "height": frame.shape[0], "device": device})
            boxes, labels, scores, ms = self.detect(frame)
            with self.lock:
                self.shown = frame
            # The rate at which frames are taken: the panel's frame rate, steadier than the sending's.
            taken_at.append(taken)
            fps = (len(taken_at) - 1) / (taken_at[-1] - taken_at[0]) if taken_at[-1] > taken_at[0] else 0.0
            if self.stop.is_set():
                break
            sender.put((frame, boxes, labels, scores, ms, fps, dropped))


class Sender:
    """Scales, encodes and sends the previews on a thread of its own, so the model goes on with
    the next frame meanwhile. Should it fall behind, the newest preview replaces one not yet sent."""

    def __init__(self, session):
        self.session = session
        self.cond = threading.Condition()
        self.item = None
        self.closing = False
        self.failure = None
        self.thread = threading.Thread(target=self._run, name="previews", daemon=True)
        self.thread.start()

    def put(self, item):
        with self.cond:
            if self.failure is not None:
                raise self.failure
            self.item = item
            self.cond.notify_all()

    def close(self, flush):
        with self.cond:
            if not flush:
                self.item = None
            self.closing = True
            self.cond.notify_all()
        self.thread.join(5)
        if flush and self.failure is not None:
            raise self.failure

    def _run(self):
        while True:
            with self.cond:
                while self.item is None and not self.closing:
                    self.cond.wait()
                item, self.item = self.item, None
                if item is None:
                    return
            try:
                emit(self.session.frame_message(*item))
            except Exception as e:  # noqa: BLE001 - handed to the playing thread
                with self.cond:
                    self.failure = e
                return


def run(args):
    if len(args) != 1:
        fail("用法：{job} <任务文件>", code=2, job="live")
    job = _read_job(args[0])
    secrets = video.Secrets(job["source"])
    with video.masked_stderr(secrets):
        try:
            rc = _run(job, secrets)
        except messages.JobError as e:
            raise messages.JobError(secrets.hide(str(e)), e.code) from None
        except Exception as e:  # noqa: BLE001 - the address may be in any library's text
            import traceback
            traceback.print_exc()
            raise messages.JobError(tr("出错了：{e}", e=secrets.hide("%s: %s" % (type(e).__name__, e)))) from None
    # Stopped or played to the end: nothing is left to write, and the interpreter's own teardown
    # (torch, OpenCV) would take half a second of the stop's time.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(rc)


def _run(job, secrets):
    from tloom_worker.job_evaluate import load_model
    source = job["source"]
    if not video.is_stream(source) and not os.path.isfile(source):
        fail("视频文件不存在：{source}", source=source)
    with messages.quiet_stdout():
        model = load_model(job["weights"])
    if getattr(model.spec, "task", "detect") == "classify":
        fail("分类模型没有检测框，没法做实时验证")
    session = Session(job, model, secrets)
    video.Commands(session.command, session.stop).start()
    cap = video.open_capture(source)
    if cap is None:
        fail("打不开视频源：{source}", source=secrets.masked)
    reader = video.FrameReader(cap, source, pace=True).start()
    try:
        session.play(reader, "cuda" if str(getattr(model, "device", "cpu")).startswith("cuda") else "cpu")
    finally:
        reader.release(0.5)
    if session.stop.is_set():
        return 0
    if reader.lost:
        fail("视频流断开了：{source}", source=secrets.masked)
    emit({"type": "ended"})
    return 0
