"""The job "fptest": how often a run's model would raise an alarm on a video that should raise none.

Job file (config.json): conf, consecutive, cooldown, fps, max_seconds, out, source, weights. The
model looks at `fps` frames a second of video: every frame of a file in turn (as fast as it can),
the newest frame of a stream as time passes. Alarm rule, per class as a deployment applies it
(AlarmRule): the class seen in `consecutive` looked-at frames in a row raises an alarm, and
raises none again until `cooldown` seconds of video have passed since its last one. An alarm's
frame is saved in `out` as it was (a negative sample to import) and sent as a small preview with
its boxes drawn.

Messages: "progress" {seconds, total, alarms}, "alarm" {path, t, labels, preview}, "log", and
"done" {seconds, alarms, perHour, perClass, frames, stopped}. {"cmd":"stop"} on stdin ends the
test early; it still ends with "done". A file ends at its end or at max_seconds (when above 0), a
stream at max_seconds (0: only a stop ends it).
"""
import base64
import math
import os
import threading
import time

import numpy as np

from tloom_worker import messages, video
from tloom_worker.messages import emit, fail, log, tr

PREVIEW_WIDTH = 480
PROGRESS_EVERY = 0.25  # seconds of wall time between two progress messages


class AlarmRule:
    """Alarms from the classes seen in each looked-at frame, in the order of the frames."""

    def __init__(self, consecutive, cooldown):
        self.need = max(1, int(consecutive))
        self.cooldown = max(0.0, float(cooldown)) if math.isfinite(cooldown) else 0.0
        self.streak = {}
        self.last = {}

    def feed(self, t, seen):
        """The classes (sorted) that raise an alarm at video time t, given the set seen there."""
        for c in list(self.streak):
            if c not in seen:
                del self.streak[c]
        fired = []
        for c in sorted(seen):
            self.streak[c] = self.streak.get(c, 0) + 1
            if self.streak[c] < self.need:
                continue
            # A hair of tolerance: frame times are sums of fractions.
            if c in self.last and t - self.last[c] < self.cooldown - 1e-6:
                continue
            self.last[c] = t
            fired.append(c)
        return fired


def _number(cfg, key, default):
    v = cfg.get(key, default)
    if v is None:
        return default
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        fail("任务文件缺少 {key}", key=key)
    return float(v)


def _read_job(path):
    cfg = messages.read_job_file(path)
    for key in ("out", "source", "weights"):
        if not isinstance(cfg.get(key), str) or not cfg[key].strip():
            fail("任务文件缺少 {key}", key=key)
    return {
        "source": cfg["source"].strip(), "out": cfg["out"], "weights": cfg["weights"],
        "conf": _number(cfg, "conf", 0.5), "fps": _number(cfg, "fps", 2.0),
        "max_seconds": _number(cfg, "max_seconds", 0.0), "consecutive": _number(cfg, "consecutive", 1.0),
        "cooldown": _number(cfg, "cooldown", 10.0),
    }


def draw_boxes(img, boxes, labels, classes, scores=None):
    """A copy of the RGB picture with the boxes (xyxy) and their class names drawn."""
    import cv2
    out = np.ascontiguousarray(img).copy()
    thick = max(1, round(max(out.shape[:2]) / 400))
    for i, (b, c) in enumerate(zip(boxes, labels)):
        x0, y0, x1, y1 = (int(round(float(v))) for v in b)
        cv2.rectangle(out, (x0, y0), (x1, y1), (255, 64, 32), thick)
        name = classes[c] if 0 <= c < len(classes) else str(c)
        text = name if scores is None else "%s %.2f" % (name, scores[i])
        # OpenCV's font has no Chinese letters: a name it cannot draw keeps the box without it.
        if text.isascii():
            cv2.putText(out, text, (x0 + 2, max(12, y0 - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.4 * thick,
                        (255, 64, 32), thick, cv2.LINE_AA)
    return out


def jpeg(rgb, quality=85):
    import cv2
    ok, data = cv2.imencode(".jpg", cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR), [cv2.IMWRITE_JPEG_QUALITY, quality])
    if not ok:
        raise RuntimeError("JPEG encoding failed")
    return data.tobytes()


def shrink(img, width):
    import cv2
    h, w = img.shape[:2]
    if w <= width:
        return img, 1.0
    f = width / w
    return cv2.resize(img, (width, max(1, round(h * f))), interpolation=cv2.INTER_AREA), f


def write_bytes_atomic(path, data):
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


class _Test:
    def __init__(self, cfg, model, secrets):
        self.cfg = cfg
        self.model = model
        self.secrets = secrets
        self.classes = [str(c) for c in model.spec.classes]
        self.rule = AlarmRule(cfg["consecutive"], cfg["cooldown"])
        self.alarms = 0
        self.per_class = {}
        self.frames = 0
        self.seconds = 0.0
        self.total = 0.0
        self.last_progress = 0.0
        self.stop = threading.Event()

    def look(self, bgr, t):
        import cv2
        rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
        with messages.quiet_stdout():
            r = self.model.predict([rgb], conf=self.cfg["conf"])[0]
        scores = np.asarray(r.get("scores", []), dtype=np.float32).reshape(-1)
        keep = scores >= self.cfg["conf"]
        boxes = np.asarray(r.get("boxes", []), dtype=np.float32).reshape(-1, 4)[keep]
        labels = np.asarray(r.get("labels", []), dtype=np.int64).reshape(-1)[keep]
        scores = scores[keep]
        self.frames += 1
        self.seconds = max(self.seconds, t)
        fired = self.rule.feed(t, {int(c) for c in labels})
        if fired:
            self.alarm(rgb, t, fired, boxes, labels, scores)
        self.progress()

    def alarm(self, rgb, t, fired, boxes, labels, scores):
        names = [self.classes[c] if 0 <= c < len(self.classes) else str(c) for c in fired]
        for n in names:
            self.per_class[n] = self.per_class.get(n, 0) + 1
        self.alarms += len(fired)
        path = os.path.join(self.cfg["out"], "alarm_%04d_%s.jpg" % (self.alarms, ("%.1fs" % t).replace(".", "_")))
        write_bytes_atomic(path, jpeg(rgb, 95))
        small, f = shrink(rgb, PREVIEW_WIDTH)
        drawn = draw_boxes(small, boxes * f, labels, self.classes, scores)
        emit({"type": "alarm", "path": path, "t": round(t, 3), "labels": names,
              "preview": base64.b64encode(jpeg(drawn, 80)).decode("ascii")})

    def progress(self, final=False):
        now = time.monotonic()
        if final or now - self.last_progress >= PROGRESS_EVERY:
            self.last_progress = now
            emit({"type": "progress", "seconds": round(self.seconds, 3), "total": round(self.total, 3),
                  "alarms": self.alarms})

    def run_file(self, cap):
        import cv2
        vfps = video.capture_fps(cap)
        length = video.frame_count(cap) / vfps
        limit = self.cfg["max_seconds"]
        self.total = min(length, limit) if limit > 0 and length > 0 else (limit if limit > 0 else length)
        step = 1.0 / self.cfg["fps"] if self.cfg["fps"] > 0 else 1.0
        due, i = 0.0, 0
        while not self.stop.is_set():
            if not cap.grab():
                break
            t = i / vfps
            i += 1
            if limit > 0 and t >= limit - 1e-9:
                break
            self.seconds = t
            if t + 1e-6 < due:
                continue
            due += step
            while due <= t:  # a source slower than `fps`: every frame is looked at
                due += step
            ok, frame = cap.retrieve()
            if ok and frame is not None:
                self.look(frame, t)
        # The time tested is the video's up to its last frame, the frame's own duration included.
        if not self.stop.is_set():
            self.seconds = min(i / vfps, limit) if limit > 0 else i / vfps

    def run_stream(self, cap):
        limit = self.cfg["max_seconds"]
        self.total = limit
        step = 1.0 / self.cfg["fps"] if self.cfg["fps"] > 0 else 1.0
        reader = video.FrameReader(cap, self.cfg["source"], pace=False).start()
        start = time.monotonic()
        seq = 0
        try:
            while not self.stop.is_set():
                t = time.monotonic() - start
                if limit > 0 and t >= limit:
                    break
                got = reader.newest(seq, timeout=0.5)
                if got is None:
                    if reader.done:
                        break
                    self.seconds = time.monotonic() - start
                    self.progress()
                    continue
                seq, frame = got
                self.look(frame, time.monotonic() - start)
                wait = step - (time.monotonic() - start - t)
                if wait > 0 and self.stop.wait(wait):
                    break
            self.seconds = min(time.monotonic() - start, limit) if limit > 0 else time.monotonic() - start
        finally:
            reader.release()
        if reader.lost:
            log(tr("视频流断开了，测试到此为止：{source}", source=self.secrets.masked))


def run(args):
    if len(args) != 1:
        fail("用法：{job} <任务文件>", code=2, job="fptest")
    cfg = _read_job(args[0])
    secrets = video.Secrets(cfg["source"])
    with video.masked_stderr(secrets):
        try:
            return _run(cfg, secrets)
        except messages.JobError:
            raise
        except Exception as e:  # noqa: BLE001 - the address may be in any library's text
            import traceback
            traceback.print_exc()
            raise messages.JobError(tr("出错了：{e}", e=secrets.hide("%s: %s" % (type(e).__name__, e)))) from None


def _run(cfg, secrets):
    from tloom_worker.job_evaluate import load_model
    os.makedirs(cfg["out"], exist_ok=True)
    stream = video.is_stream(cfg["source"])
    if not stream and not os.path.isfile(cfg["source"]):
        fail("视频文件不存在：{source}", source=cfg["source"])
    log(tr("加载模型…"))
    with messages.quiet_stdout():
        model = load_model(cfg["weights"])
    if getattr(model.spec, "task", "detect") == "classify":
        fail("分类模型没有检测框，没法做误报测试")
    cap = video.open_capture(cfg["source"])
    if cap is None:
        fail("打不开视频源：{source}", source=secrets.masked)
    test = _Test(cfg, model, secrets)
    video.Commands(lambda cmd: None, test.stop).start()
    if stream:
        test.run_stream(cap)
    else:
        try:
            test.run_file(cap)
        finally:
            cap.release()
    test.progress(final=True)
    hours = test.seconds / 3600.0
    emit({"type": "done", "seconds": round(test.seconds, 3), "alarms": test.alarms,
          "perHour": test.alarms / hours if hours > 0 else 0.0, "perClass": test.per_class,
          "frames": test.frames, "stopped": test.stop.is_set()})
    return 0
