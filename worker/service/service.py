#!/usr/bin/env python3
"""Tagloom inference service: watches video streams with the exported model and raises alarms.

Runs from the package folder that Tagloom builds (model.onnx, model.json, config.json and, for
languages other than Simplified Chinese, locale.json beside this file) with Python 3.8 or newer,
onnxruntime (or, without it, OpenCV's DNN module), OpenCV and numpy; paho-mqtt only for MQTT.
`python3 service.py [config.json]`; README.md describes the settings.

Per stream a reader keeps the newest frame (a video file is read frame by frame instead, timed by
its own clock, and ends the stream at its end); every `interval` seconds the frame is detected.
A class raises an alarm when it is seen in `alert.consecutive` detections in a row, at or above
`alert.min_score`, inside the stream's region, within `alert.hours`, and not within `cooldown`
seconds of its last alarm on that stream. An alarm is appended to alarms.jsonl, its snapshot
(boxes drawn) saved under alarms/, and it is posted to the webhook and published over MQTT, each
from a queue of its own with a bounded number of retries, so a receiver that is down never holds
up detection. Frames whose best score lies in [reflux.low, reflux.high) are saved to reflux/ for
labelling. A stream that drops is opened again, with a growing pause. The HTTP interface answers
GET /health, GET /alarms and POST /detect.

The model's input and output follow the exporter's layouts (model.json "kind"): "yolox" takes BGR
0..255 letterboxed at the top left on grey 114 and gives [1, A, 5 + C] (cx, cy, w, h, objectness,
class scores) to which class-aware NMS is applied here; "tagloom" takes RGB / 255, letterboxed the
same way (or stretched, "resize": "stretch") and gives boxes, scores and labels after NMS. Both
are decoded as the Tagloom worker decodes them, so the service finds the same boxes.
"""
import base64
import datetime
import json
import os
import re
import signal
import sys
import threading
import time
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))

# OpenCV and FFmpeg keep quiet about streams: their messages may name the address.
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")
os.environ.setdefault("OPENCV_FFMPEG_LOGLEVEL", "-8")
os.environ.setdefault("OPENCV_FFMPEG_CAPTURE_OPTIONS", "rtsp_transport;tcp")

NMS_IOU = 0.65
MAX_DETS = 300
RETRIES = 5                 # deliveries of one alarm to one receiver
RETRY_PAUSES = (1, 2, 4, 8, 15)
QUEUE_LIMIT = 1000          # alarms waiting for one receiver
RECONNECT_PAUSES = (1, 2, 4, 8, 15, 30)
READ_TIMEOUT_MS = 10000
KEEP_ALARMS = 100           # the newest alarms GET /alarms answers with
DETECT_BODY_LIMIT = 32 << 20


# --- texts ------------------------------------------------------------------------------------

_texts = {}


def load_texts(folder=HERE):
    """locale.json beside the service: translations keyed by the Chinese source text."""
    global _texts
    try:
        with open(os.path.join(folder, "locale.json"), encoding="utf-8") as f:
            table = json.load(f)
        _texts = {k: v for k, v in table.items() if isinstance(v, str)} if isinstance(table, dict) else {}
    except (OSError, ValueError):
        _texts = {}


def tr(zh, **values):
    text = _texts.get(zh) or zh
    out, i = [], 0
    while i < len(text):  # one pass: a value holding "{x}" is not filled again
        if text[i] == "{":
            j = text.find("}", i)
            if j > i and text[i + 1:j] in values:
                out.append(str(values[text[i + 1:j]]))
                i = j + 1
                continue
        out.append(text[i])
        i += 1
    return "".join(out)


_say_lock = threading.Lock()


def say(text):
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    with _say_lock:
        sys.stdout.write("%s %s\n" % (stamp, text))
        sys.stdout.flush()


class Refused(Exception):
    """A setting or file the service cannot start with; its text is for the user."""


# --- addresses --------------------------------------------------------------------------------

_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://)([^/?#@\s]*)@")
_SECRET_QUERY = re.compile(r"([?&;](?:password|passwd|pwd|pass|token|secret|key|auth|signature)=)[^&;#]*", re.I)


def mask(text):
    """An address (or a name that is one) with its password and secret query values hidden."""
    text = str(text)

    def userinfo(m):
        user = m.group(2)
        if ":" in user:
            user = user.split(":", 1)[0] + ":***"
        return m.group(1) + user + "@"

    return _SECRET_QUERY.sub(lambda m: m.group(1) + "***", _USERINFO.sub(userinfo, text))


def is_file_source(url):
    return "://" not in url or url.lower().startswith("file://")


def file_path(url):
    return url[7:] if url.lower().startswith("file://") else url


def safe_name(text):
    """A stream or class name as a piece of a file name."""
    out = re.sub(r"[^\w.-]+", "_", mask(text), flags=re.UNICODE).strip("._")
    return out[:40] or "stream"


# --- settings ---------------------------------------------------------------------------------

_HOURS = re.compile(r"^\s*(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})\s*$")


def parse_hours(text):
    """"07:00-19:00" -> (start, end) in minutes of the day; None for all day."""
    text = (text or "").strip()
    if not text:
        return None
    m = _HOURS.match(text)
    if not m:
        raise Refused(tr("生效时段格式不对：{text}（应该像 07:00-19:00）", text=text))
    h1, m1, h2, m2 = (int(g) for g in m.groups())
    if h1 > 24 or h2 > 24 or m1 > 59 or m2 > 59:
        raise Refused(tr("生效时段格式不对：{text}（应该像 07:00-19:00）", text=text))
    start, end = h1 * 60 + m1, h2 * 60 + m2
    return None if start % 1440 == end % 1440 else (start, end)


def in_hours(hours, when):
    if hours is None:
        return True
    start, end = hours
    minute = when.hour * 60 + when.minute
    if start < end:
        return start <= minute < end
    return minute >= start or minute < end  # over midnight


def _number(value, default, low=None, high=None):
    try:
        v = float(value)
    except (TypeError, ValueError):
        return default
    if v != v:  # NaN
        return default
    if low is not None:
        v = max(low, v)
    if high is not None:
        v = min(high, v)
    return v


def _object(value):
    return value if isinstance(value, dict) else {}


def parse_region(value, name):
    """A stream's region: a polygon [[x, y], ...] (at least three points) or a rectangle
    [x1, y1, x2, y2]; numbers up to 1 are fractions of the frame, larger ones pixels."""
    if value in (None, [], ""):
        return None
    points = None
    if isinstance(value, list) and len(value) == 4 and all(isinstance(v, (int, float)) for v in value):
        x1, y1, x2, y2 = (float(v) for v in value)
        points = [(x1, y1), (x2, y1), (x2, y2), (x1, y2)]
    elif isinstance(value, list) and len(value) >= 3 and all(
            isinstance(p, (list, tuple)) and len(p) == 2 and all(isinstance(v, (int, float)) for v in p) for p in value):
        points = [(float(p[0]), float(p[1])) for p in value]
    if points is None:
        raise Refused(tr("视频流 {name} 的 region 格式不对，见 README", name=name))
    return points


def load_config(path):
    """config.json with every setting the service reads filled in with its default."""
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    except OSError as e:
        raise Refused(tr("读不了配置文件 {path}：{e}", path=path, e=e.strerror or e))
    except ValueError as e:
        raise Refused(tr("配置文件不是合法的 JSON：{path}（{e}）", path=path, e=e))
    if not isinstance(raw, dict):
        raise Refused(tr("配置文件不是合法的 JSON：{path}（{e}）", path=path, e="not an object"))
    alert, reflux = _object(raw.get("alert")), _object(raw.get("reflux"))
    webhook, mqtt = _object(raw.get("webhook")), _object(raw.get("mqtt"))
    streams = []
    for i, s in enumerate(raw.get("streams") or []):
        if isinstance(s, str):
            s = {"url": s}
        if not isinstance(s, dict):
            continue
        url = str(s.get("url") or "").strip()
        if not url:
            continue
        name = mask(str(s.get("name") or "").strip() or url)
        streams.append({"name": name, "url": url, "region": parse_region(s.get("region"), name)})
    labels = alert.get("labels") or []
    return {
        "model": str(raw.get("model") or "model.onnx"),
        "gpu": raw.get("gpu", True) is not False,
        "host": str(raw.get("host") or "0.0.0.0"),
        "port": int(_number(raw.get("port"), 8090, 0, 65535)),
        "interval": _number(raw.get("interval"), 1.0, 0.05, 3600),
        "max_side": int(_number(raw.get("max_side"), 1280, 64, 16384)),
        "streams": streams,
        "alert": {
            "labels": [str(x) for x in labels] if isinstance(labels, list) else [],
            "min_score": _number(alert.get("min_score"), 0.5, 0.0, 1.0),
            "cooldown": _number(alert.get("cooldown"), 60.0, 0.0),
            "consecutive": int(_number(alert.get("consecutive"), 1, 1, 1000)),
            "hours": parse_hours(alert.get("hours")),
            "save_image": alert.get("save_image", True) is not False,
        },
        "reflux": {
            "enabled": reflux.get("enabled", True) is not False,
            "low": _number(reflux.get("low"), 0.3, 0.0, 1.0),
            "high": _number(reflux.get("high"), 0.5, 0.0, 1.0),
            "interval": _number(reflux.get("interval"), 60.0, 0.0),
        },
        "webhook": {
            "url": str(webhook.get("url") or "").strip(),
            "headers": {str(k): str(v) for k, v in _object(webhook.get("headers")).items()},
            "with_image": webhook.get("with_image") is True,
        },
        "mqtt": {
            "host": str(mqtt.get("host") or "").strip(),
            "port": int(_number(mqtt.get("port"), 1883, 1, 65535)),
            "topic": str(mqtt.get("topic") or "").strip() or "tloom/alarm",
            "username": str(mqtt.get("username") or ""),
            "password": str(mqtt.get("password") or ""),
        },
    }


def read_model_description(model_path):
    """model.json beside the model: classes, kind, imgSize, resize, the output names."""
    side = os.path.join(os.path.dirname(model_path), "model.json")
    try:
        with open(side, encoding="utf-8") as f:
            desc = json.load(f)
    except OSError:
        raise Refused(tr("模型旁边缺少 model.json：{path}", path=side))
    except ValueError as e:
        raise Refused(tr("model.json 不是合法的 JSON：{e}", e=e))
    if not isinstance(desc, dict) or not isinstance(desc.get("classes"), list) or not desc["classes"]:
        raise Refused(tr("model.json 里没有类别：{path}", path=side))
    kind = desc.get("kind") or "tagloom"
    if kind not in ("yolox", "tagloom"):
        raise Refused(tr("服务不支持这种模型输出：{kind}", kind=kind))
    if desc.get("task") not in (None, "detect"):
        raise Refused(tr("服务只支持目标检测模型"))
    return desc


# --- the model --------------------------------------------------------------------------------

class Runner:
    """The ONNX file in ONNX Runtime (on the graphics card when asked and it has one), else in
    OpenCV's DNN module. run(x) -> the outputs named in `output_names`, in that order."""

    def __init__(self, path, output_names, gpu=True):
        import numpy as np
        self.np = np
        self.output_names = list(output_names)
        self.device = "CPU"
        self.lock = None
        try:
            import onnxruntime as ort
        except ImportError:
            ort = None
        if ort is not None:
            have = set(ort.get_available_providers())
            wanted = (["CUDAExecutionProvider"] if gpu else []) + ["CPUExecutionProvider"]
            providers = [p for p in wanted if p in have] or None
            self.sess = ort.InferenceSession(path, providers=providers)
            used = self.sess.get_providers() if hasattr(self.sess, "get_providers") else []
            self.device = "GPU" if "CUDAExecutionProvider" in used else "CPU"
            first = self.sess.get_inputs()[0]
            self.input_name = first.name
            self.dtype = np.float16 if first.type == "tensor(float16)" else np.float32
            self.names = self.output_names or [o.name for o in self.sess.get_outputs()]
            self.runtime = "onnxruntime"
            return
        import cv2
        self.sess = None
        try:
            self.net = cv2.dnn.readNetFromONNX(path)
        except cv2.error as e:
            raise Refused(tr("OpenCV 读不了这个模型，请安装 onnxruntime：pip install onnxruntime（{e}）",
                             e=str(e).strip().splitlines()[-1] if str(e).strip() else e))
        self.lock = threading.Lock()  # one OpenCV network is not for two threads at once
        self.runtime = "opencv"

    def run(self, x):
        np = self.np
        if self.sess is not None:
            outs = self.sess.run(self.names, {self.input_name: x.astype(self.dtype, copy=False)})
        else:
            with self.lock:
                self.net.setInput(x)
                outs = self.net.forward(self.output_names) if self.output_names else [self.net.forward()]
        return [np.asarray(o, dtype=np.float32) if np.asarray(o).dtype == np.float16 else np.asarray(o) for o in outs]


def letterbox(img, size):
    """The picture scaled by min(size / h, size / w) into the top-left corner of a size x size
    canvas of grey 114, linear interpolation; (canvas, (sx, sy, dx, dy))."""
    import cv2
    import numpy as np
    h, w = img.shape[:2]
    r = min(size / h, size / w)
    nh, nw = max(1, int(round(h * r))), max(1, int(round(w * r)))
    canvas = np.full((size, size, 3), 114, dtype=np.uint8)
    resized = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_LINEAR) if (nh, nw) != (h, w) else img
    canvas[:nh, :nw] = resized
    return canvas, (r, r, 0, 0)


def stretch(img, size):
    import cv2
    h, w = img.shape[:2]
    return cv2.resize(img, (size, size), interpolation=cv2.INTER_LINEAR), (size / w, size / h, 0, 0)


def nms(boxes, scores, labels, iou=NMS_IOU):
    """Class-aware non-maximum suppression: indexes kept, best first. A box is dropped when its
    overlap (IoU) with a better box of its class exceeds `iou`."""
    import numpy as np
    order = np.argsort(-scores, kind="stable")
    keep = []
    x1, y1, x2, y2 = boxes[:, 0], boxes[:, 1], boxes[:, 2], boxes[:, 3]
    area = (x2 - x1) * (y2 - y1)
    alive = np.ones(len(boxes), dtype=bool)
    for pos, i in enumerate(order):
        if not alive[i]:
            continue
        keep.append(i)
        if len(keep) >= MAX_DETS:
            break
        rest = order[pos + 1:]
        rest = rest[alive[rest] & (labels[rest] == labels[i])]
        if not len(rest):
            continue
        w = np.clip(np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]), 0, None)
        h = np.clip(np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]), 0, None)
        inter = w * h
        overlap = inter / (area[i] + area[rest] - inter)
        alive[rest[overlap > iou]] = False
    return np.array(keep, dtype=np.int64)


class Detector:
    """Pictures (BGR, as OpenCV reads them) -> detections in the picture's pixels."""

    def __init__(self, runner, desc, input_shape=None):
        self.runner = runner
        self.kind = desc.get("kind") or "tagloom"
        self.classes = [str(c).strip() for c in desc["classes"]]
        self.resize = desc.get("resize") or "letterbox"
        self.outputs = [o.get("name") for o in desc.get("outputs") or [] if isinstance(o, dict)]
        shape = input_shape
        if shape is None:
            inputs = desc.get("inputs") or [{}]
            shape = inputs[0].get("shape") if isinstance(inputs[0], dict) else None
        fixed = [d for d in (shape or [])[2:4] if isinstance(d, int) and d > 0]
        self.size = fixed[0] if len(fixed) == 2 and fixed[0] == fixed[1] else int(desc.get("imgSize") or 640)

    def prepare(self, bgr):
        import numpy as np
        if self.kind == "yolox":
            x, geo = letterbox(bgr, self.size)
            x = x.astype(np.float32)
        else:
            import cv2
            rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
            x, geo = stretch(rgb, self.size) if self.resize == "stretch" else letterbox(rgb, self.size)
            x = x.astype(np.float32) / 255.0
        return np.ascontiguousarray(x.transpose(2, 0, 1)[None], dtype=np.float32), geo

    def detect(self, bgr, conf):
        """(boxes float32 [N, 4] xyxy, scores [N], labels int64 [N]) with score >= conf."""
        import numpy as np
        x, (sx, sy, dx, dy) = self.prepare(bgr)
        outs = self.runner.run(x)
        boxes, scores, labels = self.decode(outs, conf)
        keep = scores >= conf
        boxes, scores, labels = boxes[keep], scores[keep], labels[keep]
        if len(boxes):
            boxes = boxes.copy()
            boxes[:, [0, 2]] = (boxes[:, [0, 2]] - dx) / sx
            boxes[:, [1, 3]] = (boxes[:, [1, 3]] - dy) / sy
            h, w = bgr.shape[:2]
            boxes[:, [0, 2]] = boxes[:, [0, 2]].clip(0, w)
            boxes[:, [1, 3]] = boxes[:, [1, 3]].clip(0, h)
        return boxes.astype(np.float32), scores.astype(np.float32), labels.astype(np.int64)

    def decode(self, outs, conf):
        import numpy as np
        if self.kind == "tagloom":
            named = dict(zip(self.outputs, outs)) if len(self.outputs) == len(outs) else {}
            b = np.asarray(named.get("boxes", outs[0]), dtype=np.float32).reshape(-1, 4)
            sc = np.asarray(named.get("scores", outs[1]), dtype=np.float32).reshape(-1)
            lb = np.asarray(named.get("labels", outs[2])).reshape(-1).astype(np.int64)
            ok = lb >= 0
            return b[ok], sc[ok], lb[ok]
        a = np.asarray(outs[0], dtype=np.float32)
        width = 5 + len(self.classes)
        a = a.reshape(a.shape[-2], a.shape[-1]) if a.ndim >= 2 else a.reshape(1, -1)
        if a.shape[1] != width and (a.shape[0] == width or a.shape[0] < a.shape[1]):
            a = a.T
        cls = a[:, 5:] * a[:, 4:5]
        xy = self._yolox_boxes(a[:, :4])
        lb = cls.argmax(1) if cls.shape[1] else np.zeros(len(a), dtype=np.int64)
        sc = cls[np.arange(len(a)), lb] if cls.shape[1] else np.zeros(len(a))
        keep = sc >= conf
        xy, sc, lb = xy[keep], sc[keep], lb[keep]
        boxes = np.stack([xy[:, 0] - xy[:, 2] / 2, xy[:, 1] - xy[:, 3] / 2,
                          xy[:, 0] + xy[:, 2] / 2, xy[:, 1] + xy[:, 3] / 2], 1) if len(xy) else np.zeros((0, 4))
        k = nms(boxes, sc, lb) if len(boxes) else np.zeros(0, dtype=np.int64)
        return boxes[k], sc[k], lb[k]

    def _yolox_boxes(self, raw):
        import numpy as np
        grids, strides = [], []
        for stride in (8, 16, 32):
            n = self.size // stride
            ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
            grids.append(np.stack([xs, ys], -1).reshape(-1, 2))
            strides.append(np.full((n * n, 1), stride))
        grid, stride = np.concatenate(grids), np.concatenate(strides)
        # A graph that decodes inside gives sizes in pixels; raw log sizes stay small.
        if len(grid) != len(raw) or np.abs(raw[:, 2:4]).max(initial=0) > 12:
            return raw
        return np.concatenate([(raw[:, :2] + grid) * stride, np.exp(raw[:, 2:4]) * stride], 1)


def inside(region, box, width, height):
    """Whether the box's centre lies in the region (a polygon; fractions scaled to the frame)."""
    if region is None:
        return True
    fractions = all(abs(x) <= 1 and abs(y) <= 1 for x, y in region)
    pts = [(x * width, y * height) for x, y in region] if fractions else region
    cx, cy = (box[0] + box[2]) / 2.0, (box[1] + box[3]) / 2.0
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > cy) != (yj > cy) and cx < (xj - xi) * (cy - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


# --- alarms -----------------------------------------------------------------------------------

class Rules:
    """The alarm rules of one stream: consecutive detections, cool-down and active hours."""

    def __init__(self, alert):
        self.alert = alert
        self.hits = {}
        self.last = {}

    def step(self, present, clock, now):
        """`present`: the classes seen in this detection; returns those that raise an alarm."""
        raised = []
        for cls in list(self.hits):
            if cls not in present:
                self.hits[cls] = 0
        for cls in sorted(present):
            self.hits[cls] = self.hits.get(cls, 0) + 1
            if self.hits[cls] < self.alert["consecutive"]:
                continue
            if not in_hours(self.alert["hours"], now):
                continue
            last = self.last.get(cls)
            if last is not None and clock - last < self.alert["cooldown"]:
                continue
            self.last[cls] = clock
            self.hits[cls] = 0
            raised.append(cls)
        return raised


def draw(frame, dets, classes):
    import cv2
    img = frame.copy()
    for box, score, label in dets:
        x1, y1, x2, y2 = (int(round(float(v))) for v in box)
        colour = (60, 60, 230) if label % 2 == 0 else (230, 140, 40)
        cv2.rectangle(img, (x1, y1), (x2, y2), colour, 2)
        name = classes[label] if 0 <= label < len(classes) else str(label)
        # OpenCV's fonts have ASCII only: a class name in another script is shown by its number.
        text = ("%s %.2f" % (name, score)) if name.isascii() else ("#%d %.2f" % (label, score))
        cv2.putText(img, text, (x1 + 2, max(12, y1 - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.45, colour, 1, cv2.LINE_AA)
    return img


def encode_jpeg(img, quality=90):
    import cv2
    ok, buf = cv2.imencode(".jpg", img, [int(cv2.IMWRITE_JPEG_QUALITY), quality])
    return buf.tobytes() if ok else None


def write_new(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Sink(threading.Thread):
    """One receiver: alarms wait in order; each is tried up to RETRIES times, pausing between
    tries, before it is given up (it stays in alarms.jsonl)."""

    def __init__(self, name, send):
        super().__init__(daemon=True, name="sink-" + name)
        self.label = name
        self.send = send
        self.queue = deque()
        self.cond = threading.Condition()
        self.closing = False
        self.delivered = 0
        self.given_up = 0
        self.busy = False

    def put(self, alarm):
        with self.cond:
            if len(self.queue) >= QUEUE_LIMIT:
                self.queue.popleft()
                self.given_up += 1
                say(tr("{sink} 积压的告警太多，最早的一条没有推送（仍记在 alarms.jsonl）", sink=self.label))
            self.queue.append(alarm)
            self.cond.notify()

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()

    def pending(self):
        with self.cond:
            return len(self.queue) + (1 if self.busy else 0)

    def run(self):
        while True:
            with self.cond:
                while not self.queue and not self.closing:
                    self.cond.wait()
                if not self.queue:
                    return
                alarm = self.queue.popleft()
                self.busy = True
            self._deliver(alarm)
            with self.cond:
                self.busy = False

    def _deliver(self, alarm):
        for attempt in range(RETRIES):
            try:
                outcome = self.send(alarm)
            except Exception as e:  # noqa: BLE001 - whatever the receiver did, try again
                outcome = "%s: %s" % (type(e).__name__, e)
            if outcome is True:
                self.delivered += 1
                return
            if outcome is False:  # the receiver refuses it: trying again would not help
                break
            if attempt + 1 < RETRIES:
                pause = RETRY_PAUSES[min(attempt, len(RETRY_PAUSES) - 1)]
                say(tr("{sink} 推送失败（{e}），{s} 秒后重试", sink=self.label, e=mask(outcome), s=pause))
                time.sleep(pause)
        self.given_up += 1
        say(tr("{sink} 推送告警 {id} 失败，已放弃（仍记在 alarms.jsonl）", sink=self.label, id=alarm["id"]))


class Webhook:
    def __init__(self, url, headers, with_image):
        self.url, self.headers, self.with_image = url, headers, with_image

    def __call__(self, alarm):
        import urllib.error
        import urllib.request
        body = dict(alarm)
        image = body.pop("_jpeg", None)
        if self.with_image and image:
            body["image_base64"] = base64.b64encode(image).decode("ascii")
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        headers = {"Content-Type": "application/json; charset=utf-8"}
        headers.update(self.headers)
        req = urllib.request.Request(self.url, data=data, headers=headers, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                resp.read()
                return True if 200 <= resp.status < 300 else "HTTP %d" % resp.status
        except urllib.error.HTTPError as e:
            # Busy or broken for now: again later. Any other refusal stays a refusal.
            if e.code in (408, 429) or e.code >= 500:
                return "HTTP %d" % e.code
            say(tr("Webhook 拒绝了告警（HTTP {code}）", code=e.code))
            return False
        except (urllib.error.URLError, OSError) as e:
            return str(getattr(e, "reason", e))


class Mqtt:
    """Publishes alarms with paho-mqtt (QoS 1), connecting and reconnecting in the background."""

    def __init__(self, conf, client_id):
        import paho.mqtt.client as mqtt
        self.topic = conf["topic"]
        self.connected = threading.Event()
        try:  # paho-mqtt 2 asks which callback signatures to use
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=client_id)
        except AttributeError:
            self.client = mqtt.Client(client_id=client_id)
        if conf["username"]:
            self.client.username_pw_set(conf["username"], conf["password"] or None)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = lambda *args: self.connected.clear()
        self.client.reconnect_delay_set(1, 15)
        self.client.connect_async(conf["host"], conf["port"], keepalive=30)
        self.client.loop_start()

    def _on_connect(self, client, userdata, flags, rc, *rest):
        code = getattr(rc, "value", rc)
        if code == 0:
            self.connected.set()

    def __call__(self, alarm):
        body = {k: v for k, v in alarm.items() if k != "_jpeg"}
        if not self.connected.wait(5):
            return tr("连不上 MQTT 服务器")
        info = self.client.publish(self.topic, json.dumps(body, ensure_ascii=False), qos=1)
        info.wait_for_publish(10) if _takes_timeout(info.wait_for_publish) else info.wait_for_publish()
        return True if info.is_published() else tr("MQTT 服务器没有确认")

    def close(self):
        try:
            self.client.loop_stop()
            self.client.disconnect()
        except Exception:  # noqa: BLE001 - going anyway
            pass


def _takes_timeout(fn):
    import inspect
    try:
        return "timeout" in inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return False


class Alarms:
    """What happens to an alarm: alarms.jsonl, the snapshot, the receivers, GET /alarms."""

    def __init__(self, conf, folder, classes):
        self.conf = conf
        self.folder = folder
        self.classes = classes
        self.lock = threading.Lock()
        self.recent = deque(maxlen=KEEP_ALARMS)
        self.count = 0
        self.sinks = []
        self.mqtt = None
        hook = conf["webhook"]
        if hook["url"]:
            self.sinks.append(Sink("Webhook", Webhook(hook["url"], hook["headers"], hook["with_image"])))
        m = conf["mqtt"]
        if m["host"]:
            try:
                self.mqtt = Mqtt(m, "tloom-%d-%d" % (os.getpid(), int(time.time())))
                self.sinks.append(Sink("MQTT", self.mqtt))
            except ImportError:
                say(tr("没有安装 paho-mqtt，MQTT 推送关闭：pip install paho-mqtt"))
        for s in self.sinks:
            s.start()

    def raise_alarm(self, stream, cls, dets, frame, when):
        score = max(float(s) for _, s, lb in dets if lb == cls)
        name = self.classes[cls] if cls < len(self.classes) else str(cls)
        stamp = when.strftime("%Y%m%d_%H%M%S_") + "%03d" % (when.microsecond // 1000)
        with self.lock:
            self.count += 1
            alarm_id = "%s_%s_%s_%d" % (stamp, safe_name(stream), safe_name(name), self.count)
        alarm = {
            "id": alarm_id,
            "stream": stream,
            "class": name,
            "score": round(score, 4),
            "time": when.astimezone().isoformat(timespec="milliseconds"),
            "timestamp": round(when.timestamp(), 3),
            "width": int(frame.shape[1]),
            "height": int(frame.shape[0]),
            "boxes": [{"class": self.classes[lb] if lb < len(self.classes) else str(lb), "score": round(float(s), 4),
                       "box": [round(float(v), 1) for v in b]} for b, s, lb in dets if lb == cls],
        }
        jpeg = None
        if self.conf["alert"]["save_image"] or self.conf["webhook"]["with_image"]:
            jpeg = encode_jpeg(draw(frame, dets, self.classes))
        if self.conf["alert"]["save_image"] and jpeg:
            os.makedirs(os.path.join(self.folder, "alarms"), exist_ok=True)
            rel = "alarms/%s.jpg" % alarm_id
            write_new(os.path.join(self.folder, rel), jpeg)
            alarm["image"] = rel
        with self.lock:
            with open(os.path.join(self.folder, "alarms.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(alarm, ensure_ascii=False) + "\n")
            self.recent.append(alarm)
        say(tr("告警：{stream} · {cls}（{score}）", stream=stream, cls=name, score="%.2f" % score))
        for s in self.sinks:
            s.put(dict(alarm, _jpeg=jpeg))

    def close(self, wait):
        """Lets the receivers finish what is queued, for at most `wait` seconds."""
        for s in self.sinks:
            s.close()
        deadline = time.monotonic() + wait
        for s in self.sinks:
            s.join(max(0.0, deadline - time.monotonic()))
        left = sum(s.pending() for s in self.sinks)
        if left:
            say(tr("还有 {n} 条告警没有推送出去，都记在 alarms.jsonl", n=left))
        if self.mqtt:
            self.mqtt.close()


# --- streams ----------------------------------------------------------------------------------

def open_capture(url, is_file):
    import cv2
    if is_file:
        return cv2.VideoCapture(file_path(url))
    params = []
    for name, value in (("CAP_PROP_OPEN_TIMEOUT_MSEC", READ_TIMEOUT_MS), ("CAP_PROP_READ_TIMEOUT_MSEC", READ_TIMEOUT_MS)):
        if hasattr(cv2, name):
            params += [getattr(cv2, name), value]
    try:
        return cv2.VideoCapture(url, cv2.CAP_FFMPEG, params)
    except (TypeError, cv2.error):
        return cv2.VideoCapture(url)


def shrink(frame, max_side):
    import cv2
    h, w = frame.shape[:2]
    if max(h, w) <= max_side:
        return frame
    r = max_side / float(max(h, w))
    return cv2.resize(frame, (max(1, int(round(w * r))), max(1, int(round(h * r)))), interpolation=cv2.INTER_AREA)


class Stream:
    """One video source, its reader and its detection loop."""

    def __init__(self, service, conf):
        self.service = service
        self.name = conf["name"]
        self.url = conf["url"]
        self.region = conf["region"]
        self.is_file = is_file_source(self.url)
        self.rules = Rules(service.conf["alert"])
        self.connected = False
        self.finished = False
        self.frames = 0
        self.detections = 0
        self.alarms = 0
        self.reconnects = 0
        self.last_reflux = None
        self.latest = None  # (frame, clock) from the reader of a live stream
        self.latest_lock = threading.Lock()
        self.fresh = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True, name="stream-" + self.name)

    def start(self):
        self.thread.start()

    def status(self):
        return {"name": self.name, "connected": self.connected, "finished": self.finished, "frames": self.frames,
                "detections": self.detections, "alarms": self.alarms, "reconnects": self.reconnects}

    def _run(self):
        try:
            if self.is_file:
                self._run_file()
            else:
                self._run_live()
        except Exception as e:  # noqa: BLE001 - one stream's fault must not end the others
            say(tr("视频流 {name} 出错：{e}", name=self.name, e=mask("%s: %s" % (type(e).__name__, e))))
        finally:
            self.connected = False
            self.finished = True
            self.service.stream_ended()

    def _run_file(self):
        path = file_path(self.url)
        if not os.path.isfile(path):
            say(tr("找不到视频文件：{path}", path=path))
            return
        cap = open_capture(self.url, True)
        if not cap.isOpened():
            say(tr("打不开视频文件：{path}", path=path))
            return
        self.connected = True
        say(tr("开始读取视频 {name}", name=self.name))
        fps = cap.get(5) or 0.0  # CAP_PROP_FPS
        index, due = 0, 0.0
        interval = self.service.conf["interval"]
        while not self.service.stopping.is_set():
            ok, frame = cap.read()
            if not ok or frame is None:
                break
            clock = index / fps if fps > 0 else (cap.get(0) or 0.0) / 1000.0  # CAP_PROP_POS_MSEC
            index += 1
            self.frames += 1
            if clock + 1e-6 >= due:
                due = clock + interval
                self.service.handle(self, shrink(frame, self.service.conf["max_side"]), clock)
        cap.release()
        say(tr("视频 {name} 播放完毕", name=self.name))

    def _run_live(self):
        threading.Thread(target=self._read_live, daemon=True, name="reader-" + self.name).start()
        interval = self.service.conf["interval"]
        next_at = 0.0
        while not self.service.stopping.is_set():
            if not self.fresh.wait(0.5):
                continue
            now = time.monotonic()
            if now < next_at:
                self.service.stopping.wait(next_at - now)
                continue
            with self.latest_lock:
                item, self.latest = self.latest, None
                self.fresh.clear()
            if item is None:
                continue
            frame, clock = item
            next_at = clock + interval
            self.service.handle(self, shrink(frame, self.service.conf["max_side"]), clock)

    def _read_live(self):
        stopping = self.service.stopping
        failures = 0
        ever = False
        while not stopping.is_set():
            cap = open_capture(self.url, False)
            if not cap.isOpened():
                cap.release()
                pause = RECONNECT_PAUSES[min(failures, len(RECONNECT_PAUSES) - 1)]
                failures += 1
                say(tr("连不上视频流 {name}，{s} 秒后重试", name=self.name, s=pause))
                stopping.wait(pause)
                continue
            self.connected = True
            if ever:
                self.reconnects += 1
                say(tr("视频流 {name} 已重新连接", name=self.name))
            else:
                say(tr("已连接视频流 {name}", name=self.name))
            ever = True
            got = False
            while not stopping.is_set():
                ok, frame = cap.read()
                if not ok or frame is None:
                    break
                if not got:
                    got, failures = True, 0
                self.frames += 1
                with self.latest_lock:
                    self.latest = (frame, time.monotonic())
                    self.fresh.set()
            cap.release()
            self.connected = False
            if stopping.is_set():
                break
            pause = RECONNECT_PAUSES[min(failures, len(RECONNECT_PAUSES) - 1)]
            failures += 1
            say(tr("视频流 {name} 断开了，{s} 秒后重连", name=self.name, s=pause))
            stopping.wait(pause)


# --- the service ------------------------------------------------------------------------------

class Service:
    def __init__(self, conf, folder, detector):
        self.conf = conf
        self.folder = folder
        self.detector = detector
        self.stopping = threading.Event()
        self.alarms = Alarms(conf, folder, detector.classes)
        self.streams = [Stream(self, s) for s in conf["streams"]]
        self.ended = threading.Event()
        self._ended_lock = threading.Lock()
        self.httpd = None
        labels = set(conf["alert"]["labels"])
        self.alarm_classes = {i for i, c in enumerate(detector.classes) if not labels or c in labels}
        unknown = sorted(labels - set(detector.classes))
        if unknown:
            say(tr("告警类别里有模型没有的类别，不会告警：{names}", names="、".join(unknown)))
        r = conf["reflux"]
        self.reflux = r["enabled"] and r["high"] > r["low"]
        if r["enabled"] and not self.reflux:
            say(tr("回流区间是空的（low {low} 不小于 high {high}），不保存回流画面", low=r["low"], high=r["high"]))
        self.conf_floor = min(conf["alert"]["min_score"], r["low"]) if self.reflux else conf["alert"]["min_score"]
        self.conf_floor = max(self.conf_floor, 0.001)

    def stream_ended(self):
        with self._ended_lock:
            if all(s.finished for s in self.streams):
                self.ended.set()

    def handle(self, stream, frame, clock):
        """One detection on one stream's frame."""
        boxes, scores, labels = self.detector.detect(frame, self.conf_floor)
        stream.detections += 1
        now = datetime.datetime.now()
        alert = self.conf["alert"]
        h, w = frame.shape[:2]
        dets = [(b, float(s), int(lb)) for b, s, lb in zip(boxes, scores, labels)
                if s >= alert["min_score"] and int(lb) in self.alarm_classes and inside(stream.region, b, w, h)]
        for cls in stream.rules.step({lb for _, _, lb in dets}, clock, now):
            stream.alarms += 1
            self.alarms.raise_alarm(stream.name, cls, dets, frame, now)
        if self.reflux and len(scores):
            r = self.conf["reflux"]
            best = float(scores.max())
            if r["low"] <= best < r["high"] and (stream.last_reflux is None or clock - stream.last_reflux >= r["interval"]):
                stream.last_reflux = clock
                self._save_reflux(stream, frame, now)

    def _save_reflux(self, stream, frame, now):
        data = encode_jpeg(frame, 95)
        if not data:
            return
        folder = os.path.join(self.folder, "reflux")
        os.makedirs(folder, exist_ok=True)
        name = "%s_%s_%03d_%d.jpg" % (safe_name(stream.name), now.strftime("%Y%m%d_%H%M%S"), now.microsecond // 1000,
                                      stream.detections)
        write_new(os.path.join(folder, name), data)

    # --- HTTP -----------------------------------------------------------------------------------
    def serve_http(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _json(self, code, obj):
                data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
                self.send_response(code)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path in ("/", "/health"):
                    self._json(200, service.health())
                elif path == "/alarms":
                    with service.alarms.lock:
                        recent = list(service.alarms.recent)
                    self._json(200, {"alarms": recent})
                else:
                    self._json(404, {"error": "not found"})

            def do_POST(self):
                if self.path.split("?", 1)[0] != "/detect":
                    self._json(404, {"error": "not found"})
                    return
                try:
                    length = int(self.headers.get("Content-Length") or 0)
                except ValueError:
                    length = 0
                if length <= 0 or length > DETECT_BODY_LIMIT:
                    self._json(400, {"error": tr("请求里要有一张图片（JPEG 或 PNG）")})
                    return
                self._json(*service.detect_upload(self.rfile.read(length)))

        try:
            self.httpd = ThreadingHTTPServer((self.conf["host"], self.conf["port"]), Handler)
        except OSError as e:
            say(tr("HTTP 接口没有启动：端口 {port} 用不了（{e}）", port=self.conf["port"], e=e.strerror or e))
            return
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True, name="http").start()
        say(tr("HTTP 接口：http://{host}:{port}/health", host=self.conf["host"], port=self.httpd.server_address[1]))

    def health(self):
        return {"ok": True, "model": os.path.basename(self.conf["model"]), "runtime": self.detector.runner.runtime,
                "device": self.detector.runner.device, "classes": self.detector.classes, "alarms": self.alarms.count,
                "streams": [s.status() for s in self.streams]}

    def detect_upload(self, data):
        import cv2
        import numpy as np
        img = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
        if img is None:
            return 400, {"error": tr("请求里要有一张图片（JPEG 或 PNG）")}
        boxes, scores, labels = self.detector.detect(img, self.conf["alert"]["min_score"])
        cls = self.detector.classes
        return 200, {"width": int(img.shape[1]), "height": int(img.shape[0]),
                     "detections": [{"class": cls[int(lb)] if int(lb) < len(cls) else str(int(lb)),
                                     "score": round(float(s), 4), "box": [round(float(v), 1) for v in b]}
                                    for b, s, lb in zip(boxes, scores, labels)]}

    # --- life -----------------------------------------------------------------------------------
    def run(self):
        if self.conf["port"]:
            self.serve_http()
        for s in self.streams:
            s.start()
        try:
            while not self.stopping.is_set() and not self.ended.wait(0.5):
                pass
        except KeyboardInterrupt:
            pass
        self.stopping.set()
        for s in self.streams:
            s.thread.join(5)
        if self.httpd:
            self.httpd.shutdown()
        self.alarms.close(wait=60)
        say(tr("服务已停止"))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    load_texts(HERE)
    config_path = os.path.abspath(argv[0]) if argv else os.path.join(HERE, "config.json")
    folder = os.path.dirname(config_path)
    try:
        try:
            import cv2  # noqa: F401
            import numpy  # noqa: F401
        except ImportError as e:
            raise Refused(tr("缺少 {name}，请先运行：pip install -r requirements.txt", name=e.name or e))
        conf = load_config(config_path)
        if not conf["streams"]:
            raise Refused(tr("config.json 里没有视频流：在 streams 里至少填一个地址"))
        model_path = conf["model"] if os.path.isabs(conf["model"]) else os.path.join(folder, conf["model"])
        if not os.path.isfile(model_path):
            raise Refused(tr("找不到模型文件：{path}", path=model_path))
        desc = read_model_description(model_path)
        outputs = [o.get("name") for o in desc.get("outputs") or [] if isinstance(o, dict) and o.get("name")]
        runner = Runner(model_path, outputs, gpu=conf["gpu"])
        detector = Detector(runner, desc)
    except Refused as e:
        say(str(e))
        return 2
    say(tr("模型 {model}：{n} 个类别，输入 {size}×{size}，{runtime}（{device}）", model=os.path.basename(model_path),
           n=len(detector.classes), size=detector.size, runtime=runner.runtime, device=runner.device))
    service = Service(conf, folder, detector)

    def stop(*_):
        service.stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    say(tr("开始检测 {n} 路视频，按 Ctrl+C 停止", n=len(service.streams)))
    service.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
