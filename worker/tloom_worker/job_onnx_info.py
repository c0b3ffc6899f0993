"""The job "onnx-info": what an ONNX file is, for the import form.

`python -m tloom_worker onnx-info <file.onnx>` answers with one message
{"type": "onnx", "kind", "imgSize", "classes", "numClasses", "outputs": [{"name", "shape"}],
"inputs", "note"?}. The kind is a guess from the file's metadata (ours, or what the common
exporters write) and else from the output shapes; see models/onnx_run.py for the layouts.
"""
import ast
import json
import os

from tloom_worker.messages import emit, fail, tr

STRIDES = (8, 16, 32)


def _points(size):
    # Anchor points of a three-level head over strides 8, 16, 32.
    return sum((size // s) ** 2 for s in STRIDES)


def _names(meta):
    """Class names from the metadata: ours ("classes", a JSON list) or a "names" entry (a list, or
    a dict of index -> name written as Python or JSON)."""
    for key in ("classes", "names", "labels"):
        text = meta.get(key)
        if not text:
            continue
        value = None
        for parse in (json.loads, ast.literal_eval):
            try:
                value = parse(text)
                break
            except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
                continue
        if isinstance(value, dict):
            try:
                items = sorted(((int(k), v) for k, v in value.items()), key=lambda kv: kv[0])
            except (TypeError, ValueError):
                continue
            return [str(v) for _, v in items]
        if isinstance(value, (list, tuple)):
            return [str(v) for v in value]
        if isinstance(text, str) and "," in text and key != "classes":
            return [s.strip() for s in text.split(",") if s.strip()]
    return []


def _meta_size(meta):
    for key in ("imgSize", "imgsz", "img_size", "input_size"):
        text = meta.get(key)
        if not text:
            continue
        try:
            v = ast.literal_eval(text)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            continue
        if isinstance(v, (list, tuple)) and v and isinstance(v[0], int):
            return int(max(v))
        if isinstance(v, int):
            return v
    return 0


def _int(d):
    return d if isinstance(d, int) and d > 0 else None


def guess(meta, inputs, outputs, names):
    """(kind, numClasses or None, input size, note or None)."""
    shape = inputs[0]["shape"] if inputs else []
    hw = [_int(d) for d in shape[2:4]] if len(shape) >= 4 else []
    size = hw[0] if len(hw) == 2 and hw[0] and hw[0] == hw[1] else _meta_size(meta)
    out_names = [o["name"] for o in outputs]
    if meta.get("kind") == "tagloom":
        k = len(names) or None
        return "tagloom", k, size or _meta_size(meta), None
    if {"boxes", "scores", "labels"} <= set(out_names):
        return "tagloom", len(names) or None, size, None

    text = " ".join(str(meta.get(k, "")) for k in ("description", "model", "author", "producer", "task")).lower()
    kind_by_meta = None
    if "rt-detr" in text or "rtdetr" in text:
        kind_by_meta = "rtdetr"
    elif "yolov10" in text or "yolo26" in text or "end2end" in text:
        kind_by_meta = "yolo_e2e"
    elif "yolox" in text:
        kind_by_meta = "yolox"
    elif "yolov5" in text or "yolov7" in text:
        kind_by_meta = "yolov5"
    elif "ultralytics" in text or "yolov8" in text or "yolo11" in text:
        kind_by_meta = "yolov8"
    elif "detr" in text:
        kind_by_meta = "detr"

    if len(outputs) >= 2:
        last = [o["shape"][-1] if o["shape"] else None for o in outputs]
        if 4 in last:
            other = next((d for d in last if d != 4), None)
            n = _int(other)
            if n and names and n == len(names) + 1:
                n -= 1
            return kind_by_meta if kind_by_meta == "detr" else "detr", n, size, None
    if not outputs:
        return kind_by_meta or "yolov8", None, size, tr("模型没有输出，读不出格式")
    dims = [_int(d) for d in outputs[0]["shape"]]
    if len(dims) < 2 or dims[-1] is None or dims[-2] is None:
        return kind_by_meta or "yolov8", None, size, tr("输出尺寸不固定，没法自动认出格式，请手动选择")
    a, b = dims[-2], dims[-1]
    if kind_by_meta:
        n = {"yolov8": min(a, b) - 4, "rtdetr": b - 4, "yolov5": b - 5, "yolox": b - 5, "yolo_e2e": None,
             "detr": None}.get(kind_by_meta)
        return kind_by_meta, n if n and n > 0 else None, size, None
    if b == 6 and a <= 1000:
        return "yolo_e2e", None, size, None
    if a < b:
        return "yolov8", a - 4 if a > 4 else None, size, None
    if size and a == _points(size):
        return "yolox", b - 5 if b > 5 else None, size, None
    if size and a == 3 * _points(size):
        return "yolov5", b - 5 if b > 5 else None, size, None
    if a <= 1000:
        return "rtdetr", b - 4 if b > 4 else None, size, None
    return "yolov5", b - 5 if b > 5 else None, size, tr("没能确定输出格式，按 YOLOv5 猜的，请核对")


def run(args):
    if len(args) != 1:
        fail("用法：onnx-info <模型文件>", code=2)
    path = args[0]
    if not os.path.isfile(path):
        fail("模型文件不存在：{path}", path=path)
    from tloom_worker.models.onnx_run import read_metadata
    try:
        meta, inputs, outputs = read_metadata(path)
    except ImportError:
        raise
    except Exception as e:  # noqa: BLE001 - a file that is no ONNX model
        fail("读不出 ONNX 模型：{e}", e="%s: %s" % (type(e).__name__, e))
    names = _names(meta)
    kind, num, size, note = guess(meta, inputs, outputs, names)
    msg = {"type": "onnx", "kind": kind, "imgSize": int(size or 0), "classes": names,
           "outputs": outputs, "inputs": inputs}
    if num is not None:
        msg["numClasses"] = int(num)
    elif names:
        msg["numClasses"] = len(names)
    if meta.get("task"):
        msg["task"] = meta["task"]
    if note:
        msg["note"] = note
    emit(msg)
    return 0
