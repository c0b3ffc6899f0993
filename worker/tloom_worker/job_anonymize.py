"""The job "anonymize": regions of exported pictures masked, in place.

Job file: {"auto": ["face", "license plate"] (what to look for in every picture), "files": [{"path",
"regions": [[x, y, w, h], ...]}], "mode": "mosaic" | "blur" | "black"}. The program hands over
copies it has just exported (never the project's own pictures); each is rewritten under its own
name, upright (its EXIF turn applied and dropped, so the exported annotations still fit), in its
own format. Faces and plates are found by the open-vocabulary detector of text prompts
(assist/textdet.py); anything it finds is masked with a margin, since a missed face is worse than
a masked patch of wall. Messages: "log" lines, "progress" {done, total} per picture, "done"
{count, regions}.
"""
import math
import os

import numpy as np

from tloom_worker import messages
from tloom_worker.messages import emit, fail, log, tr

MODES = ("mosaic", "blur", "black")
# The detector's words for each target the program names; several phrasings find more.
QUERIES = {"face": ["face", "human face"], "license plate": ["license plate", "vehicle registration plate"]}
AUTO_CONF = 0.1
AUTO_MARGIN = 0.1
MOSAIC_BLOCKS = 8  # blocks across the longer side of a region


def _read_job(path):
    job = messages.read_job_file(path)
    files, auto, mode = job.get("files"), job.get("auto", []), job.get("mode", "mosaic")
    if not isinstance(files, list) or not all(isinstance(f, dict) and isinstance(f.get("path"), str) for f in files):
        fail("任务文件缺少 {key}", key="files")
    if not isinstance(auto, list) or not all(isinstance(a, str) for a in auto):
        fail("任务文件缺少 {key}", key="auto")
    if mode not in MODES:
        fail("不认识的打码方式：{mode}", mode=str(mode))
    return files, [a for a in auto if a.strip()], mode


def pixel_box(region, width, height):
    """(x0, y0, x1, y1) in whole pixels covering the region [x, y, w, h], inside the picture; None
    for a region that is not four numbers or covers nothing."""
    if not isinstance(region, (list, tuple)) or len(region) != 4:
        return None
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in region):
        return None
    x, y, w, h = (float(v) for v in region)
    if w <= 0 or h <= 0:
        return None
    x0, y0 = max(0, int(math.floor(x))), max(0, int(math.floor(y)))
    x1, y1 = min(width, int(math.ceil(x + w))), min(height, int(math.ceil(y + h)))
    return (x0, y0, x1, y1) if x1 > x0 and y1 > y0 else None


def mask(arr, box, mode):
    """Masks arr[y0:y1, x0:x1] in place. arr: H x W or H x W x C (an alpha channel is left as it is)."""
    import cv2
    x0, y0, x1, y1 = box
    region = arr[y0:y1, x0:x1]
    # Grey and colour channels, without an alpha channel (grey + alpha has two, RGBA four).
    colour = region if region.ndim == 2 else region[..., :{1: 1, 2: 1, 3: 3}.get(region.shape[2], 3)]
    h, w = colour.shape[:2]
    if mode == "black":
        colour[...] = 0
        return
    if mode == "mosaic":
        block = max(4, int(math.ceil(max(w, h) / MOSAIC_BLOCKS)))
        small = cv2.resize(np.ascontiguousarray(colour), (max(1, math.ceil(w / block)), max(1, math.ceil(h / block))),
                           interpolation=cv2.INTER_AREA)
        out = cv2.resize(small, (w, h), interpolation=cv2.INTER_NEAREST)
    else:
        # Down to a few pixels and back: a blur as strong for a large region as for a small one.
        f = min(1.0, 12.0 / max(w, h))
        small = cv2.resize(np.ascontiguousarray(colour), (max(1, round(w * f)), max(1, round(h * f))),
                           interpolation=cv2.INTER_AREA)
        out = cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)
        k = max(3, (max(w, h) // 12) | 1)
        out = cv2.GaussianBlur(out, (k, k), 0)
    colour[...] = out.reshape(colour.shape)


def grow(box, width, height, margin=AUTO_MARGIN):
    x0, y0, x1, y1 = box
    mx, my = (x1 - x0) * margin, (y1 - y0) * margin
    return [x0 - mx, y0 - my, x1 - x0 + 2 * mx, y1 - y0 + 2 * my]


class Finder:
    """Faces, plates (any target word) in an RGB picture, through a text-prompt detector
    `backend` with detect(image, texts) -> (logits [P, Q], boxes [P, 4] cx cy w h relative to a
    frame, frame (w, h)), as assist/textdet.py's backend."""

    def __init__(self, backend):
        self.backend = backend

    def find(self, rgb, targets):
        from tloom_worker.assist import textdet
        texts, owner = [], []
        for i, t in enumerate(targets):
            for q in QUERIES.get(t.strip().lower(), [t.strip()]):
                texts.append(q)
                owner.append(i)
        h, w = rgb.shape[:2]
        with messages.quiet_stdout():
            logits, boxes, frame = self.backend.detect(rgb, texts)
        found = textdet.decode(logits, boxes, frame, owner, AUTO_CONF, w, h)
        return [grow(d[:4], w, h) for d in found]


def load_finder(device="cpu"):
    """The real detector, fetched and loaded on first use (what it needs is installed by the
    program before the job starts)."""
    from tloom_worker.assist import textdet
    return Finder(textdet.OwlBackend(device))


def _device():
    try:
        import torch
        return "cuda" if torch.cuda.is_available() else "cpu"
    except Exception:  # noqa: BLE001
        return "cpu"


def read_picture(path):
    """(array upright, PIL format, save options) of the picture at path; None if unreadable."""
    from PIL import Image, ImageOps
    try:
        with Image.open(path) as im:
            fmt = im.format
            icc = im.info.get("icc_profile")
            im = ImageOps.exif_transpose(im)
            if im.mode not in ("RGB", "RGBA", "L", "LA", "I;16"):
                im = im.convert("RGBA" if "A" in im.mode or "transparency" in im.info else "RGB")
            arr = np.array(im)
    except Exception:  # noqa: BLE001 - any decoder failure: the picture cannot be masked
        return None
    return arr, fmt, ({"icc_profile": icc} if icc else {})


def write_picture(path, arr, fmt, options):
    """The array saved over path in the picture's format, through a temporary file beside it."""
    from PIL import Image
    im = Image.fromarray(arr)
    opts = dict(options)
    if fmt == "JPEG":
        if im.mode not in ("RGB", "L"):
            im = im.convert("RGB")
        opts.update(quality=95)
    elif fmt == "WEBP":
        opts.update(quality=95)
    folder, name = os.path.split(path)
    tmp = os.path.join(folder, ".%s.tmp%d" % (name, os.getpid()))
    try:
        im.save(tmp, format=fmt or "PNG", **opts)
        try:
            os.chmod(tmp, os.stat(path).st_mode & 0o7777)
        except OSError:
            pass
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def run(args, finder=None):
    if len(args) != 1:
        fail("用法：{job} <任务文件>", code=2, job="anonymize")
    files, auto, mode = _read_job(args[0])
    if auto and finder is None:
        log(tr("正在准备人脸和车牌检测…"))
        finder = load_finder(_device())
    total, masked = len(files), 0
    for i, item in enumerate(files):
        path = item["path"]
        got = read_picture(path)
        if got is None:
            fail("打码失败，读不了图片：{path}", path=path)
        arr, fmt, options = got
        h, w = arr.shape[:2]
        regions = list(item.get("regions") or [])
        if auto:
            rgb = arr if arr.ndim == 3 and arr.shape[2] == 3 else _rgb(arr)
            regions += finder.find(rgb, auto)
        boxes = [b for b in (pixel_box(r, w, h) for r in regions) if b is not None]
        for b in boxes:
            mask(arr, b, mode)
        if not boxes:
            emit({"type": "progress", "done": i + 1, "total": total})
            continue
        try:
            write_picture(path, arr, fmt, options)
        except (OSError, ValueError) as e:
            fail("打码后的图片写不进去：{path}（{e}）", path=path, e=str(e))
        masked += len(boxes)
        emit({"type": "progress", "done": i + 1, "total": total})
    emit({"type": "done", "count": total, "regions": masked})
    return 0


def _rgb(arr):
    if arr.ndim == 2:
        a = arr if arr.dtype == np.uint8 else (arr / max(1, int(arr.max())) * 255).astype(np.uint8)
        return np.repeat(a[..., None], 3, axis=2)
    return np.ascontiguousarray(arr[..., :3]) if arr.shape[2] >= 3 else np.repeat(arr[..., :1], 3, axis=2)
