"""The job "track": the boxes of a start frame followed through the frames after it.

Job file: {"boxes": [[x, y, w, h] or null, ...], "frames": [start frame's path, next frames' paths
in order]}. Messages: one "frame" {"boxes": [[x, y, w, h] or null per start box]} for every frame
after the start, in order; then "done" {"lost": objects not followed to the last frame}. An object
once lost (out of view, covered) stays null. When every object is lost the frames left are
answered at once without being read. How a box is followed: tracking.py.
"""
import math
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from tloom_worker import tracking
from tloom_worker import messages
from tloom_worker.messages import emit, fail, log, tr


def _read_job(path):
    job = messages.read_job_file(path)
    frames, boxes = job.get("frames"), job.get("boxes")
    if not isinstance(frames, list) or not frames or not all(isinstance(p, str) for p in frames):
        fail("任务文件缺少 {key}", key="frames")
    if not isinstance(boxes, list):
        fail("任务文件缺少 {key}", key="boxes")
    return frames, [_box(b) for b in boxes]


def _box(b):
    # A box the program could not write as numbers (null, NaN), or one without area, is not followed.
    if not isinstance(b, list) or len(b) != 4:
        return None
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in b):
        return None
    return [float(v) for v in b] if b[2] > 0 and b[3] > 0 else None


def read_frame(path):
    """The frame as RGB, turned by its EXIF orientation as the editor shows it; None if unreadable."""
    import cv2
    try:
        data = np.fromfile(path, dtype=np.uint8)
    except OSError:
        return None
    img = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB) if img is not None else None


def _out(box):
    return None if box is None else [round(float(v), 2) for v in box]


def run(args):
    if len(args) != 1:
        fail("用法：{job} <任务文件>", code=2, job="track")
    frames, boxes = _read_job(args[0])
    first = read_frame(frames[0])
    if first is None:
        fail("读不了图片 {path}", path=frames[0])
    trackers = [tracking.ObjectTracker(first, b) if b is not None else None for b in boxes]
    log(tr("跟踪 {n} 个目标，往后 {k} 帧…", n=len(boxes), k=len(frames) - 1))
    with ThreadPoolExecutor(max_workers=1) as pool:
        ahead = pool.submit(read_frame, frames[1]) if len(frames) > 1 else None
        for i in range(1, len(frames)):
            following = [t for t in trackers if t is not None and t.alive]
            if not following:
                emit({"type": "frame", "boxes": [None] * len(boxes)})
                continue
            frame = ahead.result()
            ahead = pool.submit(read_frame, frames[i + 1]) if i + 1 < len(frames) else None
            if frame is None:
                # Nothing is followed through a frame that cannot be seen.
                log(tr("读不了图片 {path}，跟踪到此为止", path=os.path.basename(frames[i])))
                for t in following:
                    t.alive = False
                emit({"type": "frame", "boxes": [None] * len(boxes)})
                continue
            emit({"type": "frame", "boxes": [_out(t.step(frame)) if t is not None else None for t in trackers]})
        if ahead is not None:
            ahead.cancel()
    emit({"type": "done", "lost": sum(1 for t in trackers if t is None or not t.alive)})
    return 0
