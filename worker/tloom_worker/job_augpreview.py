"""The job "augpreview": what the training form's augmentation does to a few of the project's
pictures, with their boxes carried along and drawn on the result.

Job file: {"aug": the form's object, "images": [{"boxes": [[x, y, w, h], ...], "path"}], "img_size",
"n": variants per picture, "task"}; an optional "seed" repeats a preview exactly (the program sends
none: each preview is a new draw). The transforms are training's own (data/aug.py), applied as the
training datasets apply them: for detection, segmentation and pose the picture at one of the sizes
multi-scale training picks (its longer side), then the flips, then colour and texture; for
classification the crop, turn and flips into the square input, then colour. Messages: one
"preview" {img: base64 JPEG} per picture and variant, pictures in order; "log" for a picture that
cannot be read (it is left out).
"""
import base64
import math
import os

import numpy as np

from tloom_worker import messages
from tloom_worker.messages import emit, fail, log, tr

BOX_COLOUR = (0, 255, 0)
MAX_VARIANTS = 8


def _read_job(path):
    job = messages.read_job_file(path)
    images = job.get("images")
    if not isinstance(images, list) or not all(isinstance(i, dict) and isinstance(i.get("path"), str) for i in images):
        fail("任务文件缺少 {key}", key="images")
    size = job.get("img_size")
    if isinstance(size, bool) or not isinstance(size, int) or size < 32:
        size = 640
    n = job.get("n")
    n = min(MAX_VARIANTS, n) if isinstance(n, int) and not isinstance(n, bool) and n > 0 else 2
    task = job.get("task") if job.get("task") in ("detect", "segment", "classify", "pose") else "detect"
    seed = job.get("seed") if isinstance(job.get("seed"), int) and not isinstance(job.get("seed"), bool) else None
    return job.get("aug") if isinstance(job.get("aug"), dict) else {}, images, size, n, task, seed


def xyxy(regions):
    """The job's [x, y, w, h] boxes as float32 [N, 4] x0, y0, x1, y1; unreadable ones left out."""
    out = []
    for r in regions if isinstance(regions, list) else []:
        if (isinstance(r, list) and len(r) == 4 and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                                                         and math.isfinite(v) for v in r)):
            x, y, w, h = (float(v) for v in r)
            out.append([x, y, x + w, y + h])
    return np.array(out, dtype=np.float32).reshape(-1, 4)


def augment(img, boxes, augmenter, size, task, rng):
    """One variant of the picture and its boxes, as one training step would see it."""
    import cv2
    from tloom_worker.data import aug as augmentation
    if task == "classify":
        return augmenter.classify(img, size, rng, boxes)
    side = int(rng.choice(augmentation.scale_range(augmenter.s, size)))
    h, w = img.shape[:2]
    f = side / max(h, w)
    img = cv2.resize(img, (max(1, round(w * f)), max(1, round(h * f))),
                     interpolation=cv2.INTER_AREA if f < 1 else cv2.INTER_LINEAR)
    boxes = boxes * np.float32(f)
    img, boxes, _, _ = augmenter.flips(img, boxes, None, None, rng)
    img = augmenter.photometric(img, rng)
    h, w = img.shape[:2]
    return img, np.clip(boxes, 0, [w, h, w, h]).astype(np.float32)


def draw(img, boxes):
    import cv2
    out = np.ascontiguousarray(img).copy()
    thick = max(2, round(max(out.shape[:2]) / 320))
    for x0, y0, x1, y1 in boxes:
        if x1 - x0 >= 1 and y1 - y0 >= 1:
            cv2.rectangle(out, (int(round(x0)), int(round(y0))), (int(round(x1)) - 1, int(round(y1)) - 1),
                          BOX_COLOUR, thick)
    return out


def run(args):
    if len(args) != 1:
        fail("用法：{job} <任务文件>", code=2, job="augpreview")
    import cv2
    from tloom_worker.data import aug as augmentation
    from tloom_worker.data.images import UnreadableImage, read_rgb
    aug, images, size, n, task, seed = _read_job(args[0])
    augmenter = augmentation.Augmenter(aug, task)
    rng = np.random.default_rng(seed)
    sent = 0
    for item in images:
        try:
            img = read_rgb(item["path"])
        except UnreadableImage as e:
            log(tr("图片读不出来，已跳过：{name}（{e}）", name=os.path.basename(item["path"]), e=str(e)))
            continue
        boxes = xyxy(item.get("boxes"))
        for _ in range(n):
            out, moved = augment(img, boxes, augmenter, size, task, rng)
            ok, data = cv2.imencode(".jpg", cv2.cvtColor(draw(out, moved), cv2.COLOR_RGB2BGR),
                                    [cv2.IMWRITE_JPEG_QUALITY, 85])
            if not ok:
                fail("预览图生成失败")
            emit({"type": "preview", "img": base64.b64encode(data.tobytes()).decode("ascii")})
            sent += 1
    if images and not sent:
        fail("预览的图片都读不出来")
    return 0
