"""YOLOX's training augmentation and the dataset that applies it.

Strong (all epochs but the last ~10 %): Mosaic of four pictures on a 2S x 2S canvas, a random
affine (rotation, scale, shear, translation) down to S x S, MixUp with a fifth picture (the larger
sizes only: the small models learn better without it and with a milder scale range). Always: HSV
jitter and a horizontal flip. Without strong augmentation a picture is only letterboxed, jittered
and flipped. Boxes are xyxy in pixels throughout; the dataset yields (uint8 [3, S, S] RGB,
float32 [M, 5] rows of class, cx, cy, w, h).
"""
import math
import multiprocessing
import sys

import cv2
import numpy as np
import torch
from PIL import Image, ImageOps

from tloom_worker.models.yolox.postprocess import PAD, letterbox

DEGREES = 10.0
TRANSLATE = 0.1
SHEAR = 2.0
HSV_GAINS = (5, 30, 30)        # hue in OpenCV's 0..180, saturation and value in 0..255
FLIP_PROB = 0.5
MIXUP_PROB = 1.0
MIXUP_SCALE = (0.5, 1.5)
MIN_SIDE = 2.0                 # px: a box thinner than this after a warp is dropped
MIN_AREA_KEPT = 0.1            # of its area before the warp (scaled), else it was cut off
MAX_ASPECT = 20.0


def read_rgb(path):
    """The picture upright (EXIF orientation applied, as the program stores width and height) as
    uint8 H x W x 3 RGB."""
    with Image.open(path) as im:
        im = ImageOps.exif_transpose(im)
        return np.asarray(im.convert("RGB"))


def fit(img, boxes, size):
    """Scale so the picture fits in size x size, keeping its aspect (no padding)."""
    h, w = img.shape[:2]
    r = min(size / h, size / w)
    if r != 1:
        nw, nh = max(1, int(round(w * r))), max(1, int(round(h * r)))
        img = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_LINEAR)
    return img, boxes * r


def hsv_jitter(img, rng, gains=HSV_GAINS):
    dh, ds, dv = (rng.uniform(-1, 1, 3) * np.array(gains)).astype(np.int16)
    hsv = cv2.cvtColor(img, cv2.COLOR_RGB2HSV).astype(np.int16)
    hsv[..., 0] = (hsv[..., 0] + dh) % 180
    hsv[..., 1] = np.clip(hsv[..., 1] + ds, 0, 255)
    hsv[..., 2] = np.clip(hsv[..., 2] + dv, 0, 255)
    return cv2.cvtColor(hsv.astype(np.uint8), cv2.COLOR_HSV2RGB)


def hflip(img, boxes):
    w = img.shape[1]
    out = boxes.copy()
    out[:, 0], out[:, 2] = w - boxes[:, 2], w - boxes[:, 0]
    return np.ascontiguousarray(img[:, ::-1]), out


def mosaic(pieces, size, rng):
    """Four (img, boxes, labels) fitted to size -> one 2S x 2S canvas around a random centre."""
    s2 = 2 * size
    canvas = np.full((s2, s2, 3), PAD, dtype=np.uint8)
    xc, yc = (int(v) for v in rng.uniform(0.5 * size, 1.5 * size, 2))
    all_boxes, all_labels = [], []
    for k, (img, boxes, labels) in enumerate(pieces):
        h, w = img.shape[:2]
        if k == 0:    # top left: its bottom-right corner at the centre
            xa, ya, xb, yb = max(xc - w, 0), max(yc - h, 0), xc, yc
            sx, sy = w - (xb - xa), h - (yb - ya)
        elif k == 1:  # top right
            xa, ya, xb, yb = xc, max(yc - h, 0), min(xc + w, s2), yc
            sx, sy = 0, h - (yb - ya)
        elif k == 2:  # bottom left
            xa, ya, xb, yb = max(xc - w, 0), yc, xc, min(yc + h, s2)
            sx, sy = w - (xb - xa), 0
        else:         # bottom right
            xa, ya, xb, yb = xc, yc, min(xc + w, s2), min(yc + h, s2)
            sx, sy = 0, 0
        canvas[ya:yb, xa:xb] = img[sy:sy + (yb - ya), sx:sx + (xb - xa)]
        if len(boxes):
            b = boxes + np.array([xa - sx, ya - sy, xa - sx, ya - sy], dtype=np.float32)
            all_boxes.append(b)
            all_labels.append(labels)
    if not all_boxes:
        return canvas, np.zeros((0, 4), np.float32), np.zeros(0, np.int64)
    boxes = np.concatenate(all_boxes)
    np.clip(boxes, 0, s2, out=boxes)
    return canvas, boxes, np.concatenate(all_labels)


def keep_boxes(before, after, scale=1.0):
    """Which warped boxes are still objects: not slivers, not mostly cut off, not needles."""
    w, h = after[:, 2] - after[:, 0], after[:, 3] - after[:, 1]
    w0, h0 = before[:, 2] - before[:, 0], before[:, 3] - before[:, 1]
    aspect = np.maximum(w / (h + 1e-9), h / (w + 1e-9))
    return ((w > MIN_SIDE) & (h > MIN_SIDE) & (w * h / (w0 * h0 * scale * scale + 1e-9) > MIN_AREA_KEPT)
            & (aspect < MAX_ASPECT))


def affine_matrix(src_size, size, rng, degrees=DEGREES, translate=TRANSLATE, scale=(0.5, 1.5), shear=SHEAR):
    """3 x 3: the source centre to the origin, rotate and scale, shear, then to a point near the
    output's centre. Returns (matrix, the scale drawn)."""
    c = np.eye(3)
    c[0, 2], c[1, 2] = -src_size[0] / 2, -src_size[1] / 2
    s = rng.uniform(*scale)
    r = np.eye(3)
    r[:2] = cv2.getRotationMatrix2D((0, 0), rng.uniform(-degrees, degrees), s)
    sh = np.eye(3)
    sh[0, 1] = math.tan(math.radians(rng.uniform(-shear, shear)))
    sh[1, 0] = math.tan(math.radians(rng.uniform(-shear, shear)))
    t = np.eye(3)
    t[0, 2] = rng.uniform(0.5 - translate, 0.5 + translate) * size
    t[1, 2] = rng.uniform(0.5 - translate, 0.5 + translate) * size
    return t @ sh @ r @ c, s


def warp_boxes(boxes, m, size):
    """xyxy boxes through the 3 x 3 affine m: the box around the four warped corners, clipped."""
    if not len(boxes):
        return boxes.copy()
    x1, y1, x2, y2 = boxes.T
    corners = np.stack([np.stack([x1, y1], 1), np.stack([x2, y1], 1),
                        np.stack([x2, y2], 1), np.stack([x1, y2], 1)], 1)  # [N, 4, 2]
    pts = corners @ m[:2, :2].T + m[:2, 2]
    out = np.concatenate([pts.min(1), pts.max(1)], 1).astype(np.float32)
    return np.clip(out, 0, size)


def random_affine(img, boxes, labels, size, rng, scale):
    m, s = affine_matrix((img.shape[1], img.shape[0]), size, rng, scale=scale)
    out = cv2.warpAffine(img, m[:2], (size, size), flags=cv2.INTER_LINEAR, borderValue=(PAD, PAD, PAD))
    warped = warp_boxes(boxes, m, size)
    keep = keep_boxes(boxes, warped, s) if len(boxes) else np.zeros(0, bool)
    return out, warped[keep], labels[keep]


def mixup(img, boxes, labels, other, size, rng):
    """Blend half and half with `other` (img, boxes, labels), itself letterboxed, scaled by a
    random jitter, maybe flipped and cropped at a random place to size x size."""
    oimg, oboxes, olabels = other
    canvas, r = letterbox(oimg, size)
    jit = rng.uniform(*MIXUP_SCALE)
    js = max(1, int(round(size * jit)))
    canvas = cv2.resize(canvas, (js, js), interpolation=cv2.INTER_LINEAR)
    ob = oboxes * r * (js / size)
    if rng.random() < 0.5:
        canvas, ob = hflip(canvas, ob)
    side = max(js, size)
    padded = np.full((side, side, 3), PAD, dtype=np.uint8)
    padded[:js, :js] = canvas
    ox = int(rng.integers(0, side - size + 1))
    oy = int(rng.integers(0, side - size + 1))
    crop = padded[oy:oy + size, ox:ox + size]
    moved = ob - np.array([ox, oy, ox, oy], dtype=np.float32)
    clipped = np.clip(moved, 0, size)
    keep = keep_boxes(moved, clipped) if len(ob) else np.zeros(0, bool)
    blended = (img.astype(np.float32) * 0.5 + crop.astype(np.float32) * 0.5).astype(np.uint8)
    return (blended, np.concatenate([boxes, clipped[keep]]).astype(np.float32),
            np.concatenate([labels, olabels[keep]]))


def to_targets(boxes, labels):
    """xyxy + labels -> [M, 5] class, cx, cy, w, h, dropping boxes under a pixel."""
    w, h = boxes[:, 2] - boxes[:, 0], boxes[:, 3] - boxes[:, 1]
    keep = (w > 1) & (h > 1)
    b, lab = boxes[keep], labels[keep]
    out = np.zeros((len(b), 5), np.float32)
    out[:, 0] = lab
    out[:, 1] = (b[:, 0] + b[:, 2]) / 2
    out[:, 2] = (b[:, 1] + b[:, 3]) / 2
    out[:, 3] = b[:, 2] - b[:, 0]
    out[:, 4] = b[:, 3] - b[:, 1]
    return out


class YoloxDataset(torch.utils.data.Dataset):
    """Training pictures read as they are needed. `strong` lives in shared memory, so switching
    it off reaches data-loader workers that were started before the switch."""

    def __init__(self, samples, size, mosaic_scale=(0.1, 2.0), use_mixup=True):
        self.samples = list(samples)
        self.size = size
        self.mosaic_scale = tuple(mosaic_scale)
        self.use_mixup = use_mixup
        self._strong = multiprocessing.RawValue("b", 1)
        self._with_boxes = [i for i, s in enumerate(self.samples) if s.boxes is not None and len(s.boxes)]
        self._bad = set()

    @property
    def strong(self):
        return bool(self._strong.value)

    @strong.setter
    def strong(self, on):
        self._strong.value = 1 if on else 0

    def __len__(self):
        return len(self.samples)

    def load(self, i):
        """(img fitted to size, boxes xyxy float32, labels int64) of sample i; a picture that
        cannot be read is replaced by the next readable one."""
        n = len(self.samples)
        for step in range(n):
            s = self.samples[(i + step) % n]
            try:
                img = read_rgb(s.path)
            except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as e:
                if s.path not in self._bad:
                    self._bad.add(s.path)
                    sys.stderr.write("unreadable training picture %s: %s\n" % (s.path, e))
                continue
            boxes = np.zeros((0, 4), np.float32) if s.boxes is None else np.asarray(s.boxes, np.float32).reshape(-1, 4)
            labels = np.zeros(0, np.int64) if s.labels is None else np.asarray(s.labels, np.int64).reshape(-1)
            img, boxes = fit(img, boxes, self.size)
            return img, boxes.astype(np.float32), labels
        raise OSError("no readable training picture")

    def _rng(self):
        # torch's generator is seeded per data-loader worker (numpy's is not).
        return np.random.default_rng(int(torch.randint(0, 2 ** 62, (1,)).item()))

    def __getitem__(self, i):
        rng = self._rng()
        size = self.size
        if self.strong:
            n = len(self.samples)
            pieces = [self.load(i)] + [self.load(int(j)) for j in rng.integers(0, n, 3)]
            img, boxes, labels = mosaic(pieces, size, rng)
            img, boxes, labels = random_affine(img, boxes, labels, size, rng, self.mosaic_scale)
            if self.use_mixup and self._with_boxes and rng.random() < MIXUP_PROB:
                j = self._with_boxes[int(rng.integers(0, len(self._with_boxes)))]
                img, boxes, labels = mixup(img, boxes, labels, self.load(j), size, rng)
        else:
            img, boxes, labels = self.load(i)
            canvas = np.full((size, size, 3), PAD, dtype=np.uint8)
            canvas[:img.shape[0], :img.shape[1]] = img
            img = canvas
        img = hsv_jitter(img, rng)
        if rng.random() < FLIP_PROB:
            img, boxes = hflip(img, boxes)
        return (torch.from_numpy(np.ascontiguousarray(img.transpose(2, 0, 1))),
                torch.from_numpy(to_targets(boxes, labels)))


def collate(items):
    """-> {"images": uint8 [B, 3, S, S], "targets": float32 [B, M, 5] zero-padded, "counts": [B]}."""
    images = torch.stack([it[0] for it in items])
    counts = torch.tensor([len(it[1]) for it in items], dtype=torch.long)
    m = max(1, int(counts.max())) if len(items) else 1
    targets = torch.zeros((len(items), m, 5), dtype=torch.float32)
    for b, it in enumerate(items):
        targets[b, :len(it[1])] = it[1]
    return {"images": images, "targets": targets, "counts": counts}
