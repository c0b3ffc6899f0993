"""The job "evaluate": a run's model on the project's current data, written to eval.json.

The job file names the classes of the export, the exported dataset (COCO layout, or class folders
for classification), the run folder and the model file (best.pt, or the model.onnx of an imported
model). Every split with pictures among "val" and "test" is measured; the figures are those of
metrics/. Messages: "progress" {done, total} per batch, "log" lines, and "done" {map50} with the
validation split's figure (the test split's without one).

measure() is the whole measuring without the job file; the training job uses it for the eval.json
it leaves at its end.
"""
import json
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tloom_worker import messages
from tloom_worker.messages import emit, fail, log, tr
from tloom_worker.models.base import Sample

SPLITS = ("val", "test")


def _read_job(path):
    cfg = messages.read_job_file(path)
    for key in ("dataset", "out", "weights"):
        if not isinstance(cfg.get(key), str) or not cfg[key]:
            fail("任务文件缺少 {key}", key=key)
    classes = cfg.get("classes")
    if not isinstance(classes, list) or not all(isinstance(c, str) for c in classes):
        fail("任务文件缺少 {key}", key="classes")
    return cfg


def _load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        fail("数据集的标注文件读不出来：{path}（{e}）", path=path, e=str(e))


def _class_index(names, classes, path):
    """Positions in the job's class list of the dataset's class names; a name the job does not
    know means the export and the job file disagree."""
    index = {c: i for i, c in enumerate(classes)}
    out = []
    for n in names:
        if n not in index:
            fail("数据集的类别和任务文件不一致：{name}（{path}）", name=n, path=path)
        out.append(index[n])
    return out


def coco_split(root, split, classes):
    """The Samples of one split of a COCO export, or None when the split was not exported."""
    path = os.path.join(root, "annotations", "instances_%s.json" % split)
    if not os.path.isfile(path):
        return None
    doc = _load_json(path)
    cats = doc.get("categories") or []
    cat_index = dict(zip([c.get("id") for c in cats], _class_index([c.get("name") for c in cats], classes, path)))
    boxes = {}
    for a in doc.get("annotations") or []:
        cls = cat_index.get(a.get("category_id"))
        bbox = a.get("bbox")
        if cls is None or not isinstance(bbox, list) or len(bbox) != 4 or a.get("iscrowd"):
            continue
        x, y, w, h = (float(v) for v in bbox)
        boxes.setdefault(a.get("image_id"), []).append((x, y, x + w, y + h, cls))
    out = []
    for im in doc.get("images") or []:
        rows = boxes.get(im.get("id"), [])
        out.append(Sample(path=os.path.join(root, "images", split, im.get("file_name", "")),
                          width=int(im.get("width") or 0), height=int(im.get("height") or 0),
                          boxes=np.array([r[:4] for r in rows], dtype=np.float32).reshape(-1, 4),
                          labels=np.array([r[4] for r in rows], dtype=np.int64), image_id=im.get("id")))
    return out


def class_split(root, split, classes):
    """The Samples of one split of a class-folder export, or None when it was not exported."""
    path = os.path.join(root, "annotations", split + ".json")
    if not os.path.isfile(path):
        return None
    doc = _load_json(path)
    names = doc.get("classes") or list(classes)
    index = _class_index(names, classes, path)
    out = []
    for im in doc.get("images") or []:
        label = im.get("label")
        if not isinstance(label, int) or not 0 <= label < len(index):
            continue
        out.append(Sample(path=os.path.join(root, im.get("file", "")), width=0, height=0, label=index[label],
                          image_id=im.get("id")))
    return out


def read_rgb(path):
    """The picture as RGB uint8 H x W x 3, turned as its EXIF orientation says; None if unreadable."""
    try:
        from PIL import Image, ImageOps
        with Image.open(path) as im:
            im = ImageOps.exif_transpose(im)
            return np.asarray(im.convert("RGB"))
    except Exception:  # noqa: BLE001 - any undecodable file is one skipped picture
        return None


def _device():
    import torch
    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def load_model(weights):
    if not os.path.isfile(weights):
        fail("模型文件不存在：{path}", path=weights)
    if weights.lower().endswith(".onnx"):
        from tloom_worker.models import onnx_run
        return onnx_run.load(weights)
    from tloom_worker import models
    return models.load(weights, _device())


def _name_map(model_classes, classes):
    """Model class index -> job class index (-1 where the data has no such class)."""
    index = {c: i for i, c in enumerate(classes)}
    return np.array([index.get(str(c).strip(), -1) for c in model_classes] + [-1], dtype=np.int64)


class _Progress:
    def __init__(self, total, send=True):
        self.done, self.total, self.send = 0, total, send

    def add(self, n):
        self.done += n
        if self.send:
            emit({"type": "progress", "done": self.done, "total": self.total})


def _batches(samples, size):
    for i in range(0, len(samples), size):
        yield samples[i:i + size]


def _predict_split(model, samples, batch, progress, on_result):
    """Runs the model over `samples`, reading the next batch's pictures while this one is predicted;
    returns the number of pictures that could not be read."""
    unreadable = []
    with ThreadPoolExecutor(max_workers=2) as pool:
        chunks = list(_batches(samples, batch))
        pending = pool.submit(lambda c: [read_rgb(s.path) for s in c], chunks[0]) if chunks else None
        for k, chunk in enumerate(chunks):
            images = pending.result()
            pending = pool.submit(lambda c: [read_rgb(s.path) for s in c], chunks[k + 1]) \
                if k + 1 < len(chunks) else None
            kept = [(s, im) for s, im in zip(chunk, images) if im is not None]
            unreadable += [s.path for s, im in zip(chunk, images) if im is None]
            if kept:
                with messages.quiet_stdout():
                    results = model.predict([im for _, im in kept], conf=0.001)
                for (s, _), r in zip(kept, results):
                    on_result(s, r)
            progress.add(len(chunk))
    return unreadable


def evaluate_detection(model, samples, classes, batch, progress):
    from tloom_worker.metrics import detection
    remap = _name_map(model.spec.classes, classes)
    preds, gts = [], []

    def keep(sample, r):
        labels = np.asarray(r.get("labels", []), dtype=np.int64).reshape(-1)
        labels = remap[np.clip(labels, -1, len(remap) - 1)]
        preds.append({"boxes": r.get("boxes"), "scores": r.get("scores"), "labels": labels})
        gts.append(sample)

    unreadable = _predict_split(model, samples, batch, progress, keep)
    return detection.evaluate(preds, gts, len(classes), classes=classes), unreadable


def evaluate_classification(model, samples, classes, batch, progress):
    from tloom_worker.metrics import classification
    remap = _name_map(model.spec.classes, classes)[:-1]
    probs, labels, ids = [], [], []

    def keep(sample, r):
        p = np.asarray(r.get("probs", []), dtype=np.float64).reshape(-1)
        out = np.zeros(len(classes), dtype=np.float64)
        n = min(len(p), len(remap))
        ok = remap[:n] >= 0
        out[remap[:n][ok]] = p[:n][ok]
        probs.append(out)
        labels.append(sample.label)
        ids.append(sample.image_id)

    unreadable = _predict_split(model, samples, batch, progress, keep)
    return classification.evaluate(probs, labels, len(classes), classes=classes, image_ids=ids), unreadable


def _earlier_best_epoch(out):
    # The model is the same best.pt the training evaluated: its best epoch still holds.
    try:
        with open(os.path.join(out, "eval.json"), encoding="utf-8") as f:
            v = json.load(f).get("bestEpoch")
        return v if isinstance(v, int) and not isinstance(v, bool) else None
    except (OSError, ValueError, AttributeError):
        return None


def write_json_atomic(path, obj):
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(obj, f, ensure_ascii=False, allow_nan=False)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def read_splits(root, classes):
    """(classify, {split: Samples}) of the exported dataset's "val" and "test" with pictures."""
    classify = not any(os.path.isfile(os.path.join(root, "annotations", "instances_%s.json" % s))
                       for s in ("train", "val", "test")) \
        and os.path.isfile(os.path.join(root, "classes.txt"))
    reader = class_split if classify else coco_split
    splits = {}
    for s in SPLITS:
        samples = reader(root, s, classes)
        if samples:
            splits[s] = samples
    return classify, splits


def measure(model, root, classes, progress=True):
    """eval.json's object for `model` on the dataset exported at `root` (without "evaluatedAt",
    "reevaluated" and "bestEpoch", which the caller knows). Also what the training job writes at
    its end. progress: send "progress" messages."""
    classify, splits = read_splits(root, classes)
    if not splits:
        fail("数据里没有验证集或测试集的图片，没法评估。到「数据」页给一些图片划分验证集")
    task = getattr(model.spec, "task", "detect")
    if (task == "classify") != classify:
        fail("模型是{model}模型，数据却是{data}数据，没法评估",
             model=_task_text(task), data=_task_text("classify" if classify else "detect"))
    known = {str(m).strip() for m in model.spec.classes}
    unknown = [str(c) for c in model.spec.classes if str(c).strip() not in set(classes)]
    if unknown:
        log(tr("模型的这些类别项目里没有，不参与评估：{names}", names="、".join(unknown[:20])))
    missing = [c for c in classes if c not in known]
    if missing:
        log(tr("项目的这些类别模型不认识，都会算作漏检：{names}", names="、".join(missing[:20])))

    batch = 16 if getattr(model, "device", "cpu") != "cpu" else 8
    counter = _Progress(sum(len(v) for v in splits.values()), progress)
    result = {"classes": list(classes), "splits": {}, "task": task}
    skipped = []
    for s, samples in splits.items():
        log(tr("评估{split}（{n} 张）…", split=tr("验证集") if s == "val" else tr("测试集"), n=len(samples)))
        fn = evaluate_classification if classify else evaluate_detection
        figures, unreadable = fn(model, samples, classes, batch, counter)
        skipped += unreadable
        result["splits"][s] = figures
    if skipped:
        log(tr("{n} 张图片读不出来，已跳过：{names}", n=len(skipped),
               names="、".join(os.path.basename(p) for p in skipped[:10])))
    return result


def headline(result):
    """The split whose mAP50 the run is known by: validation, else test."""
    return result["splits"].get("val") or result["splits"].get("test")


def run(args):
    if len(args) != 1:
        fail("用法：evaluate <任务文件>", code=2)
    cfg = _read_job(args[0])
    classes, root, out = list(cfg["classes"]), cfg["dataset"], cfg["out"]
    if not os.path.isdir(root):
        fail("找不到导出的数据：{path}", path=root)
    if not os.path.isdir(out):
        fail("找不到训练文件夹：{path}", path=out)
    if not read_splits(root, classes)[1]:
        fail("数据里没有验证集或测试集的图片，没法评估。到「数据」页给一些图片划分验证集")
    log(tr("加载模型…"))
    with messages.quiet_stdout():
        model = load_model(cfg["weights"])
    result = measure(model, root, classes)
    result["reevaluated"] = True
    result["evaluatedAt"] = int(time.time())
    best_epoch = _earlier_best_epoch(out)
    if best_epoch is not None:
        result["bestEpoch"] = best_epoch
    write_json_atomic(os.path.join(out, "eval.json"), result)
    shown = headline(result)
    emit({"type": "done", "map50": shown["map50"], "map": shown["map"]})
    return 0


def _task_text(task):
    return {"classify": tr("分类"), "segment": tr("分割"), "pose": tr("关键点")}.get(task, tr("检测"))
