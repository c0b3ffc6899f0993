"""The program's COCO export: images/<split>/, annotations/instances_<split>.json, category ids
1..N in class order. Boxes, outlines and keypoint objects are separate annotations, each with its
own bbox."""
import json
import os

import numpy as np

from tloom_worker import messages
from tloom_worker.models.base import Sample


def annotation_file(root, split):
    return os.path.join(root, "annotations", "instances_%s.json" % split)


def _load(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        messages.fail("读不了数据集的标注文件 {path}：{e}", path=path, e=str(e))
    if not isinstance(doc, dict):
        messages.fail("读不了数据集的标注文件 {path}：{e}", path=path, e="not an object")
    return doc


def check_classes(names, classes, where):
    if list(names) != list(classes):
        messages.fail("数据集的类别和训练配置不一致：{where} 里是 {got}，配置里是 {want}", where=where,
                      got=", ".join(map(str, names)) or "—", want=", ".join(classes) or "—")


def _rings(seg):
    # The program writes one flat ring; standard COCO has a list of rings. Masks as RLE are not
    # outlines and leave the object to its box.
    if not isinstance(seg, list) or not seg:
        return []
    if all(isinstance(v, (int, float)) for v in seg):
        seg = [seg]
    rings = []
    for r in seg:
        if isinstance(r, list) and len(r) >= 6 and all(isinstance(v, (int, float)) for v in r):
            rings.append([float(v) for v in r[: len(r) // 2 * 2]])
    return rings


def read(root, split, task, classes, num_keypoints=0):
    """Samples of one split in file order, or None when the split was not exported."""
    path = annotation_file(root, split)
    if not os.path.exists(path):
        return None
    doc = _load(path)
    cats = sorted((c for c in doc.get("categories") or [] if isinstance(c, dict)), key=lambda c: c.get("id", 0))
    if [c.get("id") for c in cats] != list(range(1, len(cats) + 1)):
        messages.fail("数据集的类别和训练配置不一致：{where} 里是 {got}，配置里是 {want}", where=os.path.basename(path),
                      got=", ".join(str(c.get("id")) + ":" + str(c.get("name")) for c in cats),
                      want=", ".join(classes))
    check_classes([c.get("name") for c in cats], classes, os.path.basename(path))
    ncls = len(classes)

    by_image = {}
    for a in doc.get("annotations") or []:
        if isinstance(a, dict):
            by_image.setdefault(a.get("image_id"), []).append(a)

    folder = os.path.join(root, "images", split)
    samples = []
    for im in doc.get("images") or []:
        if not isinstance(im, dict) or not isinstance(im.get("file_name"), str):
            continue
        w, h = int(im.get("width") or 0), int(im.get("height") or 0)
        boxes, labels, polys, kpts = [], [], [], []
        for a in by_image.get(im.get("id"), []):
            if a.get("iscrowd"):
                continue
            cid = a.get("category_id")
            if not isinstance(cid, int) or not 1 <= cid <= ncls:
                messages.fail("标注里的类别编号 {id} 不在类别表里（{path}）", id=cid, path=os.path.basename(path))
            bbox = a.get("bbox")
            if not isinstance(bbox, list) or len(bbox) != 4:
                continue
            x, y, bw, bh = (float(v) for v in bbox)
            if not (bw > 0 and bh > 0 and np.isfinite([x, y, bw, bh]).all()):
                continue
            boxes.append([x, y, x + bw, y + bh])
            labels.append(cid - 1)
            if task == "segment":
                polys.append(_rings(a.get("segmentation")))
            if task == "pose":
                k = np.zeros((num_keypoints, 3), dtype=np.float32)
                raw = a.get("keypoints")
                if isinstance(raw, list):
                    vals = [float(v) if isinstance(v, (int, float)) else 0.0 for v in raw][: num_keypoints * 3]
                    n = len(vals) // 3
                    if n:
                        k[:n] = np.asarray(vals[: n * 3], dtype=np.float32).reshape(n, 3)
                kpts.append(k)
        samples.append(Sample(
            path=os.path.join(folder, im["file_name"]), width=w, height=h,
            boxes=np.asarray(boxes, dtype=np.float32).reshape(-1, 4),
            labels=np.asarray(labels, dtype=np.int64),
            polygons=polys if task == "segment" else None,
            keypoints=np.stack(kpts).astype(np.float32) if task == "pose" and kpts
            else (np.zeros((0, num_keypoints, 3), dtype=np.float32) if task == "pose" else None),
            image_id=int(im.get("id") or 0)))
    return samples
