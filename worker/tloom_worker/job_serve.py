"""The predictor: a long-lived process that answers one JSON request per stdin line.

Requests: "predict" (a run's model on pictures), "sam" and "sam_boxes" (outlines, assist/sam.py),
"text" (text-prompt detection, assist/textdet.py) and "quit". Every request is answered by its
messages and then exactly one "done" or "error" line; after an "error" the process reads the next
request as before. The loaded model stays between requests and is loaded again only when another
weights file is asked for or the file has changed.

"pred" layouts, one message per picture, {"type": "pred", "id": <the request's id>, ...}:
  boxes [x, y, w, h, class, score]                    (every detection family)
  polys [class, score, x1, y1, x2, y2, ...]           (segmentation; at most outline.MAX_VERTICES)
  poses [class, score, x, y, w, h, kx, ky, kv, ...]   (pose; kv 2 seen, 0 not placed)
  tags  [class, score]                                (classification, best first)
"""
import gc
import json
import math
import os
import sys
import traceback

import numpy as np

from tloom_worker import messages, outline, pictures
from tloom_worker.messages import emit, tr

DEFAULT_CONF = 0.25
BATCH = 8          # pictures decoded and predicted together
TOP_TAGS = 5       # classes a classification answer names, best first
KEYPOINT_SEEN = 0.5  # least point confidence for a predicted keypoint to count as seen
MAX_DETECTIONS = 300


def run(args):
    server = Server()
    with _private_stdout():
        return server.serve(sys.stdin.buffer)


class _private_stdout:
    """Messages keep the real stdout; file descriptor 1 goes to stderr while the job runs, so a
    native library that prints cannot break a reply line."""

    def __enter__(self):
        sys.stdout.flush()
        try:
            fd = os.dup(1)
            os.dup2(2, 1)
        except OSError:
            self.fd = None
            return self
        self.fd = fd
        self.saved = messages._out
        # A path that is not UTF-8 comes back with "?" in its place rather than breaking the line.
        messages._out = os.fdopen(fd, "w", encoding="utf-8", errors="replace", buffering=1)
        sys.stdout = sys.stderr
        return self

    def __exit__(self, *exc):
        if self.fd is None:
            return False
        messages._out.flush()
        os.dup2(self.fd, 1)
        messages._out.close()
        messages._out = self.saved
        sys.stdout = sys.__stdout__
        return False


class Server:
    """The predictor's state between requests. `loader(weights, device)` gives a run's model and
    `assist` answers sam, sam_boxes and text; tests hand in ones whose models are stand-ins."""

    def __init__(self, assist=None, device=None, loader=None):
        self._load = loader or load_model
        self._model = None
        self._model_key = None
        self._device = device
        self._assist = assist

    # --- the protocol ---------------------------------------------------------------------------
    def serve(self, stream):
        """Reads request lines until "quit" or the end of `stream` (bytes or text)."""
        for raw in stream:
            if isinstance(raw, bytes):
                # Paths are bytes on Linux: one that is not UTF-8 still names its file.
                raw = raw.decode("utf-8", "surrogateescape")
            line = raw.strip()
            if not line:
                continue
            if not self.handle_line(line):
                return 0
        return 0

    def handle_line(self, line):
        """Answers one request line; False once it was "quit"."""
        try:
            req = json.loads(line)
        except ValueError:
            messages.emit_error(tr("请求不是 JSON：{line}", line=line[:200]))
            return True
        if not isinstance(req, dict) or not isinstance(req.get("cmd"), str):
            messages.emit_error(tr("请求里没有 cmd"))
            return True
        cmd = req["cmd"]
        if cmd == "quit":
            return False
        handler = {"predict": self.predict, "sam": self._assisted, "sam_boxes": self._assisted,
                   "text": self._assisted}.get(cmd)
        if handler is None:
            messages.emit_error(tr("未知的请求：{cmd}", cmd=cmd))
            return True
        try:
            with messages.quiet_stdout():
                done = handler(req)
            emit(done if done is not None else {"type": "done"})
        except messages.JobError as e:
            traceback.print_exc()
            messages.emit_error(str(e))
        except MemoryError:
            traceback.print_exc()
            messages.emit_error(tr("内存不够，这次没有算完"))
        except Exception as e:  # noqa: BLE001 - one failed request must not end the predictor
            traceback.print_exc()
            messages.emit_error(tr("出错了：{e}", e="%s: %s" % (type(e).__name__, e)))
        finally:
            sys.stderr.flush()
        return True

    # --- "predict" ------------------------------------------------------------------------------
    def predict(self, req):
        weights = req.get("weights")
        if not isinstance(weights, str) or not weights:
            messages.fail("请求里没有模型文件")
        conf = read_conf(req.get("conf"))
        images = read_images(req.get("images"))
        model = self.model(weights)
        spec = model.spec
        skipped = []
        answered = 0
        for start in range(0, len(images), BATCH):
            batch, pics = [], []
            for img_id, path in images[start:start + BATCH]:
                try:
                    pics.append(pictures.read_rgb(path))
                    batch.append(img_id)
                except messages.JobError as e:
                    # One bad file among many is skipped and named; the rest are answered.
                    skipped.append(str(e))
            if not pics:
                continue
            results = model.predict(pics, conf=conf)
            for img_id, pic, result in zip(batch, pics, results):
                msg = {"type": "pred", "id": img_id}
                msg.update(prediction_message(result, pic.shape[1], pic.shape[0], conf, spec.task))
                emit(msg)
                answered += 1
        _report_skipped(skipped, answered)
        return {"type": "done", "classes": list(spec.classes)}

    def model(self, weights):
        """The model in `weights`, loaded once and kept while the file stays the same."""
        if not os.path.isfile(weights):
            messages.fail("模型文件不存在：{path}", path=weights)
        key = pictures.file_key(weights)
        if self._model is not None and self._model_key == key:
            return self._model
        self._drop_model()
        messages.log(tr("正在加载模型：{name}", name=_short(weights)))
        model = self._load(weights, self.device())
        self._model, self._model_key = model, key
        return model

    def _drop_model(self):
        if self._model is None:
            return
        self._model, self._model_key = None, None
        gc.collect()
        try:
            import torch
            if torch.cuda.is_available():
                torch.cuda.empty_cache()
        except Exception:  # noqa: BLE001 - freeing memory is best effort
            pass

    def device(self):
        if self._device is None:
            self._device = pick_device()
        return self._device

    # --- SAM and text prompts -------------------------------------------------------------------
    def _assisted(self, req):
        if self._assist is None:
            from tloom_worker.assist import Assist
            self._assist = Assist(device=self.device())
        return self._assist.handle(req)


def _report_skipped(skipped, answered):
    """Pictures that could not be read: named in log lines beside the others' answers, or the
    request's error when none could be read."""
    if skipped and not answered:
        raise messages.JobError(skipped[0])
    for text in skipped:
        messages.log(text)


def pick_device():
    import torch
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def load_model(weights, device):
    """A run's model: an ONNX file (an imported or exported model) or a trained best.pt."""
    try:
        if weights.lower().endswith(".onnx"):
            from tloom_worker.models import onnx_run
            return onnx_run.load(weights)
        from tloom_worker import models
        return models.load(weights, device)
    except messages.JobError:
        raise
    except Exception as e:  # noqa: BLE001 - a broken or foreign file: say which, keep serving
        traceback.print_exc()
        messages.fail("模型读不出来 {path}：{e}", path=weights, e="%s: %s" % (type(e).__name__, e))


def _short(path):
    parent = os.path.basename(os.path.dirname(path))
    return os.path.join(parent, os.path.basename(path)) if parent else os.path.basename(path)


def read_conf(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        return DEFAULT_CONF
    return min(1.0, max(0.0, float(v)))


def read_images(v):
    """[(id, path)] of a request's "images"; an entry without a path text is a request error."""
    if not isinstance(v, list) or not v:
        messages.fail("请求里没有图片")
    out = []
    for item in v:
        path = item.get("path") if isinstance(item, dict) else None
        if not isinstance(path, str) or not path:
            messages.fail("没有给出图片路径")
        out.append((item.get("id"), path))
    return out


def _finite(*vals):
    return all(math.isfinite(float(v)) for v in vals)


def _r(v, digits=2):
    return round(float(v), digits)


def prediction_message(result, width, height, conf, task):
    """The boxes / polys / poses / tags of one picture's model result (models/base.py's form)."""
    if "probs" in result:
        return {"tags": top_tags(result["probs"])}
    boxes = np.asarray(result.get("boxes", np.zeros((0, 4))), dtype=np.float64).reshape(-1, 4)
    scores = np.asarray(result.get("scores", np.zeros(len(boxes))), dtype=np.float64).reshape(-1)
    labels = np.asarray(result.get("labels", np.zeros(len(boxes))), dtype=np.int64).reshape(-1)
    masks = result.get("masks")
    kpts = result.get("keypoints")
    order = [i for i in np.argsort(-scores, kind="stable") if scores[i] >= conf][:MAX_DETECTIONS]
    out = {"boxes": []}
    if masks is not None:
        out["polys"] = []
    if kpts is not None:
        out["poses"] = []
        kpts = np.asarray(kpts, dtype=np.float64)
    for i in order:
        x1, y1, x2, y2 = boxes[i]
        s, c = float(scores[i]), int(labels[i])
        if not _finite(x1, y1, x2, y2, s) or c < 0:
            continue
        x1, x2 = min(max(x1, 0.0), width), min(max(x2, 0.0), width)
        y1, y2 = min(max(y1, 0.0), height), min(max(y2, 0.0), height)
        if x2 <= x1 or y2 <= y1:
            continue
        box = [_r(x1), _r(y1), _r(x2 - x1), _r(y2 - y1)]
        score = _r(s, 4)
        out["boxes"].append(box + [c, score])
        if masks is not None:
            poly = outline.mask_to_polygon(masks[i]) if i < len(masks) else None
            # An instance whose mask gave no outline keeps its box as four corners, so it is
            # not lost where the program stores outlines only.
            pts = poly if poly is not None else outline.box_corners(x1, y1, x2, y2)
            out["polys"].append([c, score] + [_r(p) for p in pts])
        if kpts is not None:
            out["poses"].append([c, score] + box + keypoint_triples(kpts[i] if i < len(kpts) else []))
    return out


def keypoint_triples(points):
    """Flat x, y, v of one object's [K, 3] (x, y, confidence): v 2 for a point the model is sure
    it sees, else 0 (not placed, at 0, 0) so the user places it."""
    out = []
    for x, y, s in np.asarray(points, dtype=np.float64).reshape(-1, 3):
        if _finite(x, y, s) and s >= KEYPOINT_SEEN:
            out += [_r(x), _r(y), 2]
        else:
            out += [0, 0, 0]
    return out


def top_tags(probs):
    p = np.asarray(probs, dtype=np.float64).reshape(-1)
    p = np.where(np.isfinite(p), p, 0.0)
    order = np.argsort(-p, kind="stable")[:TOP_TAGS]
    return [[int(i), _r(p[i], 4)] for i in order]
