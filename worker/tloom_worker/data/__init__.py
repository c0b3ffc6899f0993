"""Dataset readers of the program's export layouts, picture reading and the training form's
augmentation. Readers return models.base.Sample lists; pixels are read only when a batch needs
them."""
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tloom_worker import messages
from tloom_worker.data import coco, folders, images


def read_split(root, split, task, classes, num_keypoints=0):
    """The split's samples as exported (None when the split is absent), pictures not looked at."""
    if task == "classify":
        return folders.read(root, split, classes)
    return coco.read(root, split, task, classes, num_keypoints)


def drop_unreadable(samples, log=messages.log):
    """The samples whose picture opens, with their shown size; the others are counted and named
    in one log line."""
    if not samples:
        return [], []
    with ThreadPoolExecutor(max_workers=min(8, (os.cpu_count() or 2))) as pool:
        sizes = list(pool.map(lambda s: images.probe(s.path), samples))
    kept, bad = [], []
    for s, size in zip(samples, sizes):
        if size is None:
            bad.append(s)
            continue
        _fit(s, size)
        kept.append(s)
    if bad:
        names = ", ".join(os.path.basename(s.path) for s in bad[:5]) + ("…" if len(bad) > 5 else "")
        log(messages.tr("跳过了 {n} 张读不出来的图片：{names}", n=len(bad), names=names))
    return kept, bad


def _fit(s, size):
    # Annotations are in the size the program recorded; a file that reads at another size gets
    # them scaled, so they still lie on the objects.
    w, h = size
    if s.width and s.height and (s.width, s.height) != (w, h) and s.boxes is not None:
        fx, fy = w / s.width, h / s.height
        s.boxes = (s.boxes * np.array([fx, fy, fx, fy], dtype=np.float32)).astype(np.float32)
        if s.polygons:
            s.polygons = [[[v * (fx if i % 2 == 0 else fy) for i, v in enumerate(r)] for r in rings]
                          for rings in s.polygons]
        if s.keypoints is not None and len(s.keypoints):
            s.keypoints = s.keypoints.copy()
            s.keypoints[..., 0] *= fx
            s.keypoints[..., 1] *= fy
    s.width, s.height = w, h
