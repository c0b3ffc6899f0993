"""A detection model in an ONNX file, behind the same predict() as the catalogue's models.

Used for runs whose model is a model.onnx: imported models (model.json beside the file names their
kind, classes, input size and the classes to use) and models exported here (kind "tagloom", read
from the file's own metadata when model.json says nothing). ONNX Runtime runs the graph where it is
installed, else OpenCV's DNN module.

Output layouts by kind (input side: the picture scaled into imgSize x imgSize):
- yolov8   one output [1, 4+C, N] (or [1, N, 4+C]): cx, cy, w, h in input pixels, C class scores;
           letterboxed in the middle, grey 114, RGB / 255; NMS here.
- yolov5   one output [1, N, 5+C]: cx, cy, w, h, objectness, C class scores; as yolov8.
- yolo_e2e one output [1, N, 6]: x1, y1, x2, y2, score, class; NMS done inside the model.
- yolox    one output [1, N, 5+C]: per anchor point of strides 8, 16, 32 the raw offsets and log
           sizes (or, exported decoded, cx, cy, w, h: always so in ours, whose metadata says
           layout "yolox"), objectness, C class scores; letterboxed at the top left, grey 114,
           BGR 0..255; NMS here.
- rtdetr   one output [1, Q, 4+C]: cx, cy, w, h relative to the input, C class scores; stretched
           to the square, RGB / 255.
- detr     two outputs, boxes [1, Q, 4] (cx, cy, w, h relative) and class logits [1, Q, C(+1)]:
           softmax with a last "no object" column when there are C+1, else sigmoid; stretched,
           RGB normalised with ImageNet's mean and deviation.
- tagloom  exported here (models/tv_onnx.py): layout "boxes", outputs boxes [B, K, 4] xyxy in
           input pixels, scores [B, K], labels [B, K]; or layout "yolox", one [B, A, 5+C] output of
           cx, cy, w, h in input pixels, objectness, C class scores (NMS here); letterboxed at
           the top left, grey 114, RGB / 255.
"""
import json
import os

import numpy as np

from tloom_worker import messages
from tloom_worker.models.base import ModelSpec

KINDS = ("yolov8", "yolov5", "yolo_e2e", "yolox", "rtdetr", "detr", "tagloom")
NMS_IOU = 0.65
MAX_DETS = 300
IMAGENET_MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
IMAGENET_STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def read_metadata(path):
    """The ONNX file's metadata_props as a dict of texts, the graph's inputs and outputs as
    [{"name", "shape"}] (a dimension without a fixed size is its name or null)."""
    import onnx
    model = onnx.load(path, load_external_data=False)

    def shape(v):
        dims = []
        for d in v.type.tensor_type.shape.dim:
            if d.HasField("dim_value"):
                dims.append(int(d.dim_value))
            else:
                dims.append(d.dim_param or None)
        return dims

    inits = {i.name for i in model.graph.initializer}
    inputs = [{"name": v.name, "shape": shape(v)} for v in model.graph.input if v.name not in inits]
    outputs = [{"name": v.name, "shape": shape(v)} for v in model.graph.output]
    meta = {p.key: p.value for p in model.metadata_props}
    return meta, inputs, outputs


def _json_or(text, default):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return default


class _Session:
    """One picture at a time through ONNX Runtime or, without it, OpenCV."""

    def __init__(self, path, output_names):
        self.output_names = output_names
        try:
            import onnxruntime as ort
        except ImportError:
            ort = None
        if ort is not None:
            wanted = ["CUDAExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"]
            have = set(ort.get_available_providers())
            self.sess = ort.InferenceSession(path, providers=[p for p in wanted if p in have] or None)
            first = self.sess.get_inputs()[0]
            self.input_name = first.name
            # Models exported in half precision take their input in it too.
            self.dtype = np.float16 if first.type == "tensor(float16)" else np.float32
            self.net = None
        else:
            import cv2
            self.sess = None
            self.net = cv2.dnn.readNetFromONNX(path)

    def run(self, x):
        if self.sess is not None:
            outs = self.sess.run(self.output_names, {self.input_name: x.astype(self.dtype, copy=False)})
        else:
            self.net.setInput(x)
            outs = self.net.forward(self.output_names)
            if not isinstance(outs, (list, tuple)):
                outs = [outs]
        return [np.asarray(o, dtype=np.float32) if np.asarray(o).dtype == np.float16 else np.asarray(o)
                for o in outs]


def _letterbox(img, size, centre, bgr=False):
    import cv2
    h, w = img.shape[:2]
    r = min(size / h, size / w)
    nh, nw = max(1, int(round(h * r))), max(1, int(round(w * r)))
    canvas = np.full((size, size, 3), 114, dtype=np.uint8)
    dy, dx = ((size - nh) // 2, (size - nw) // 2) if centre else (0, 0)
    resized = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_LINEAR) if (nh, nw) != (h, w) else img
    canvas[dy:dy + nh, dx:dx + nw] = resized
    if bgr:
        canvas = canvas[:, :, ::-1]
    return canvas, (r, r, dx, dy)


def _stretch(img, size):
    import cv2
    h, w = img.shape[:2]
    return cv2.resize(img, (size, size), interpolation=cv2.INTER_LINEAR), (size / w, size / h, 0, 0)


def _cxcywh(b):
    return np.stack([b[:, 0] - b[:, 2] / 2, b[:, 1] - b[:, 3] / 2, b[:, 0] + b[:, 2] / 2, b[:, 1] + b[:, 3] / 2], 1)


def _sigmoid(x):
    return 1 / (1 + np.exp(-x))


def _nms(boxes, scores, labels, iou=NMS_IOU):
    if len(boxes) == 0:
        return np.zeros(0, dtype=np.int64)
    import torch
    from torchvision.ops import batched_nms
    keep = batched_nms(torch.from_numpy(boxes.astype(np.float32)), torch.from_numpy(scores.astype(np.float32)),
                       torch.from_numpy(labels.astype(np.int64)), iou)
    return keep.numpy()[:MAX_DETS]


def _rows(out, width):
    """[1, A, B] as rows of `width` values, whichever way round the file has them."""
    a = np.asarray(out, dtype=np.float32)
    a = a.reshape(a.shape[-2], a.shape[-1]) if a.ndim >= 2 else a.reshape(1, -1)
    if a.shape[1] != width and a.shape[0] == width:
        a = a.T
    elif a.shape[1] != width and a.shape[0] < a.shape[1]:
        a = a.T  # channels first with a class count that differs from the names given
    return a


class OnnxModel:
    """predict() like a catalogue model: labels are positions in spec.classes (the model's own
    class order); classes outside `use` are never reported."""

    def __init__(self, path, kind, classes, img_size, use=None, meta=None, inputs=None, outputs=None):
        if kind not in KINDS:
            messages.fail("不支持的模型格式：{kind}", kind=kind)
        self.name = "external"
        self.kind = kind
        self.path = path
        meta = meta or {}
        self.outputs = outputs or []
        shape = (inputs or [{}])[0].get("shape") or []
        fixed = [d for d in shape[2:4] if isinstance(d, int) and d > 0]
        self.img_size = fixed[0] if len(fixed) == 2 and fixed[0] == fixed[1] else int(img_size or 640)
        self.resize = meta.get("resize", "letterbox")
        self.layout = meta.get("layout") or ("boxes" if len(self.outputs) >= 3 else "yolox")
        # Our own YOLOX exports decode in the graph; an official one may or may not.
        self.decoded = meta.get("layout") == "yolox"
        self.spec = ModelSpec(classes=list(classes), img_size=self.img_size, task="detect")
        self.use = None if use is None else {int(i) for i in use}
        self._session = _Session(path, [o["name"] for o in self.outputs])

    def to(self, device):
        return self

    def _prepare(self, img):
        s = self.img_size
        if self.kind in ("rtdetr", "detr"):
            x, geo = _stretch(img, s)
        elif self.kind == "yolox":
            x, geo = _letterbox(img, s, centre=False, bgr=True)
        elif self.kind == "tagloom":
            x, geo = _stretch(img, s) if self.resize == "stretch" else _letterbox(img, s, centre=False)
        else:
            x, geo = _letterbox(img, s, centre=True)
        x = x.astype(np.float32)
        if self.kind == "detr":
            x = (x / 255.0 - IMAGENET_MEAN) / IMAGENET_STD
        elif self.kind != "yolox":
            x = x / 255.0
        return np.ascontiguousarray(x.transpose(2, 0, 1)[None], dtype=np.float32), geo

    def predict(self, images, conf=0.001):
        return [self._one(img, conf) for img in images]

    def _one(self, img, conf):
        x, (sx, sy, dx, dy) = self._prepare(img)
        outs = self._session.run(x)
        boxes, scores, labels = self._decode(outs, conf)
        keep = scores >= conf
        if self.use is not None:
            keep &= np.isin(labels, list(self.use))
        boxes, scores, labels = boxes[keep], scores[keep], labels[keep]
        if len(boxes):
            boxes = boxes.copy()
            boxes[:, [0, 2]] = (boxes[:, [0, 2]] - dx) / sx
            boxes[:, [1, 3]] = (boxes[:, [1, 3]] - dy) / sy
            h, w = img.shape[:2]
            boxes[:, [0, 2]] = boxes[:, [0, 2]].clip(0, w)
            boxes[:, [1, 3]] = boxes[:, [1, 3]].clip(0, h)
        return {"boxes": boxes.astype(np.float32), "scores": scores.astype(np.float32),
                "labels": labels.astype(np.int64)}

    def _decode(self, outs, conf):
        n_cls = len(self.spec.classes)
        s = float(self.img_size)
        if self.kind == "tagloom" and self.layout != "yolox":
            named = {o["name"]: a for o, a in zip(self.outputs, outs)}
            b = np.asarray(named.get("boxes", outs[0]), dtype=np.float32).reshape(-1, 4)
            sc = np.asarray(named.get("scores", outs[1]), dtype=np.float32).reshape(-1)
            lb = np.asarray(named.get("labels", outs[2])).reshape(-1).astype(np.int64)
            ok = lb >= 0
            return b[ok], sc[ok], lb[ok]
        if self.kind == "yolo_e2e":
            a = _rows(outs[0], 6)
            return a[:, :4], a[:, 4], a[:, 5].round().astype(np.int64)
        if self.kind == "detr":
            box_i = next((i for i, o in enumerate(outs) if o.shape[-1] == 4), 0)
            b = np.asarray(outs[box_i], dtype=np.float32).reshape(-1, 4)
            logits = np.asarray(outs[1 - box_i], dtype=np.float32)
            logits = logits.reshape(-1, logits.shape[-1])
            if logits.shape[1] == n_cls + 1:
                e = np.exp(logits - logits.max(1, keepdims=True))
                prob = (e / e.sum(1, keepdims=True))[:, :-1]
            else:
                prob = _sigmoid(logits)
            lb = prob.argmax(1)
            return _cxcywh(b) * s, prob[np.arange(len(lb)), lb], lb
        if self.kind == "rtdetr":
            a = _rows(outs[0], 4 + n_cls)
            cls = a[:, 4:]
            lb = cls.argmax(1) if cls.shape[1] else np.zeros(len(a), dtype=np.int64)
            sc = cls[np.arange(len(a)), lb] if cls.shape[1] else np.zeros(len(a))
            return _cxcywh(a[:, :4]) * s, sc, lb
        if self.kind == "yolov8":
            a = _rows(outs[0], 4 + n_cls)
            cls = a[:, 4:]
            xy = a[:, :4]
        elif self.kind in ("yolov5", "tagloom"):  # ours: YOLOX's layout, decoded in the graph
            a = _rows(outs[0], 5 + n_cls)
            cls = a[:, 5:] * a[:, 4:5]
            xy = a[:, :4]
        else:  # yolox
            a = _rows(outs[0], 5 + n_cls)
            cls = a[:, 5:] * a[:, 4:5]
            xy = self._yolox_boxes(a[:, :4])
        lb = cls.argmax(1) if cls.shape[1] else np.zeros(len(a), dtype=np.int64)
        sc = cls[np.arange(len(a)), lb] if cls.shape[1] else np.zeros(len(a))
        keep = sc >= conf
        boxes, sc, lb = _cxcywh(xy[keep]), sc[keep], lb[keep]
        k = _nms(boxes, sc, lb)
        return boxes[k], sc[k], lb[k]

    def _yolox_boxes(self, raw):
        s = self.img_size
        grids, strides = [], []
        for stride in (8, 16, 32):
            n = s // stride
            ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
            grids.append(np.stack([xs, ys], -1).reshape(-1, 2))
            strides.append(np.full((n * n, 1), stride))
        grid, stride = np.concatenate(grids), np.concatenate(strides)
        # Log sizes stay small; sizes in pixels (an export that decodes inside) do not.
        if self.decoded or len(grid) != len(raw) or np.abs(raw[:, 2:4]).max(initial=0) > 12:
            return raw
        return np.concatenate([(raw[:, :2] + grid) * stride, np.exp(raw[:, 2:4]) * stride], 1)


def load(path):
    """The model in `path` with the description beside it (model.json) or, for a model exported
    here, in its own metadata."""
    if not os.path.isfile(path):
        messages.fail("模型文件不存在：{path}", path=path)
    try:
        meta, inputs, outputs = read_metadata(path)
    except Exception as e:  # noqa: BLE001 - whatever the onnx package makes of a broken file
        messages.fail("读不出 ONNX 模型：{e}", e="%s: %s" % (type(e).__name__, e))
    desc = {}
    side = os.path.join(os.path.dirname(path), "model.json")
    if os.path.isfile(side):
        try:
            with open(side, encoding="utf-8") as f:
                desc = json.load(f)
        except (OSError, ValueError):
            desc = {}
        if not isinstance(desc, dict):
            desc = {}
    kind = desc.get("kind") or (meta.get("kind") if meta.get("kind") in KINDS else None)
    classes = desc.get("classes") or _json_or(meta.get("classes"), None)
    if not kind or not isinstance(classes, list) or not classes:
        messages.fail("模型旁边缺少 model.json（类别和输出格式）：{path}", path=path)
    img_size = desc.get("imgSize") or _json_or(meta.get("imgSize"), 0) or 640
    use = desc.get("use")
    return OnnxModel(path, kind, [str(c).strip() for c in classes], int(img_size),
                     use=use if isinstance(use, list) else None, meta=meta, inputs=inputs, outputs=outputs)
