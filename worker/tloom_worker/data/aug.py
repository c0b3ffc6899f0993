"""The training form's augmentation object, applied as the form describes each value.

hflip / vflip: flip left-right / up-down with probability one half (no up-down flip for pose,
whose points have no up/down partners). brightness, contrast, saturation: a random factor in
[1 - v, 1 + v]. hue: a shift of up to ± v of the hue circle. blur: the probability of a blur
(defocus or motion). noise: Gaussian noise of up to v x 255 grey levels. scale: the input size
varies by up to ± v during training (the model family applies it; see scale_range). rotate and
crop only for classification: a turn of up to ± v degrees, and a random crop that keeps at least
v of the picture's area (1: no crop). A form without `aug` means the task's "default" preset.
"""
import math

import cv2
import numpy as np

BASE = {"hflip": True, "vflip": False, "brightness": 0.0, "contrast": 0.0, "saturation": 0.0, "hue": 0.0,
        "blur": 0.0, "noise": 0.0, "scale": 0.0, "rotate": 0.0, "crop": 1.0}
DEFAULTS = {"classify": dict(BASE, brightness=0.2, contrast=0.2, crop=0.5)}
LIMITS = {"brightness": (0.0, 1.0), "contrast": (0.0, 1.0), "saturation": (0.0, 1.0), "hue": (0.0, 0.5),
          "blur": (0.0, 1.0), "noise": (0.0, 1.0), "scale": (0.0, 0.9), "rotate": (0.0, 180.0), "crop": (0.05, 1.0)}


def settings(aug, task):
    """The task's default preset overlaid by the form's values; values of the wrong type are
    ignored, numbers are held to what the transforms can do."""
    out = dict(DEFAULTS.get(task, BASE))
    if isinstance(aug, dict):
        for k, base in BASE.items():
            v = aug.get(k)
            if isinstance(base, bool):
                if isinstance(v, bool):
                    out[k] = v
            elif isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v):
                lo, hi = LIMITS[k]
                out[k] = float(min(max(v, lo), hi))
    if task == "pose":
        out["vflip"] = False
    if task != "classify":
        out["rotate"], out["crop"] = 0.0, 1.0
    else:
        out["scale"] = 0.0
    return out


def scale_range(s, size, step=32):
    """The input sizes multi-scale training picks from: multiples of `step` within ± scale."""
    if s["scale"] <= 0:
        return [size]
    lo = max(step, int(size * (1 - s["scale"]) // step * step))
    hi = max(lo, int(math.ceil(size * (1 + s["scale"]) / step) * step))
    return list(range(lo, hi + 1, step))


class Augmenter:
    def __init__(self, aug, task, flip_index=None):
        self.s = settings(aug, task)
        self.task = task
        self.flip_index = list(flip_index or [])

    # --- colour and texture (any task) ------------------------------------------------------
    def photometric(self, img, rng):
        s = self.s
        ops = [k for k in ("brightness", "contrast", "saturation", "hue") if s[k] > 0]
        if ops:
            out = img.astype(np.float32)
            for k in rng.permutation(ops):
                out = getattr(self, "_" + k)(out, s[k], rng)
            img = np.clip(out, 0, 255).astype(np.uint8)
        if s["blur"] > 0 and rng.random() < s["blur"]:
            img = _blur(img, rng)
        if s["noise"] > 0:
            sigma = rng.uniform(0, s["noise"]) * 255.0
            if sigma > 0.5:
                noisy = img.astype(np.float32) + rng.normal(0, sigma, img.shape).astype(np.float32)
                img = np.clip(noisy, 0, 255).astype(np.uint8)
        return img

    @staticmethod
    def _brightness(x, v, rng):
        return x * rng.uniform(1 - v, 1 + v)

    @staticmethod
    def _contrast(x, v, rng):
        m = float((x @ np.array([0.299, 0.587, 0.114], np.float32)).mean())
        return (x - m) * rng.uniform(1 - v, 1 + v) + m

    @staticmethod
    def _saturation(x, v, rng):
        g = (x @ np.array([0.299, 0.587, 0.114], np.float32))[..., None]
        return (x - g) * rng.uniform(1 - v, 1 + v) + g

    @staticmethod
    def _hue(x, v, rng):
        hsv = cv2.cvtColor(np.clip(x, 0, 255).astype(np.uint8), cv2.COLOR_RGB2HSV)
        shift = int(round(rng.uniform(-v, v) * 180))
        hsv[..., 0] = ((hsv[..., 0].astype(np.int16) + shift) % 180).astype(np.uint8)
        return cv2.cvtColor(hsv, cv2.COLOR_HSV2RGB).astype(np.float32)

    # --- detection, segmentation, pose ------------------------------------------------------
    def flips(self, img, boxes, polygons=None, keypoints=None, rng=None):
        """Random flips of the picture and its annotations (boxes xyxy, rings, [N,K,3] points)."""
        h, w = img.shape[:2]
        if self.s["hflip"] and rng.random() < 0.5:
            img = img[:, ::-1]
            boxes = boxes.copy()
            boxes[:, [0, 2]] = w - boxes[:, [2, 0]]
            if polygons is not None:
                polygons = [[[w - v if i % 2 == 0 else v for i, v in enumerate(r)] for r in rings] for rings in polygons]
            if keypoints is not None and len(keypoints):
                keypoints = keypoints.copy()
                keypoints[..., 0] = w - keypoints[..., 0]
                if len(self.flip_index) == keypoints.shape[1]:
                    keypoints = keypoints[:, self.flip_index]
        if self.s["vflip"] and rng.random() < 0.5:
            img = img[::-1]
            boxes = boxes.copy()
            boxes[:, [1, 3]] = h - boxes[:, [3, 1]]
            if polygons is not None:
                polygons = [[[h - v if i % 2 else v for i, v in enumerate(r)] for r in rings] for rings in polygons]
            if keypoints is not None and len(keypoints):
                keypoints = keypoints.copy()
                keypoints[..., 1] = h - keypoints[..., 1]
        return np.ascontiguousarray(img), boxes, polygons, keypoints

    # --- classification ---------------------------------------------------------------------
    def classify(self, img, size, rng, boxes=None):
        """Crop, turn and flip into a size x size picture, then colour; `boxes` (xyxy) follow."""
        h, w = img.shape[:2]
        x0, y0, cw, ch = _crop_window(w, h, self.s["crop"], rng)
        # source -> output: crop to the window, stretch to size x size, turn about the centre
        m = np.array([[size / cw, 0, -x0 * size / cw], [0, size / ch, -y0 * size / ch], [0, 0, 1]], np.float64)
        if self.s["rotate"] > 0:
            a = rng.uniform(-self.s["rotate"], self.s["rotate"])
            m = np.vstack([cv2.getRotationMatrix2D((size / 2, size / 2), a, 1.0), [0, 0, 1]]) @ m
        if self.s["hflip"] and rng.random() < 0.5:
            m = np.array([[-1, 0, size], [0, 1, 0], [0, 0, 1]], np.float64) @ m
        if self.s["vflip"] and rng.random() < 0.5:
            m = np.array([[1, 0, 0], [0, -1, size], [0, 0, 1]], np.float64) @ m
        box_m = m
        shrink = max(cw, ch) / size
        if shrink > 2:
            # A warp of a much larger picture aliases (warpAffine has no area filter): shrink
            # it first, then warp.
            k = 1.5 / shrink
            img = cv2.resize(img, (max(1, round(w * k)), max(1, round(h * k))), interpolation=cv2.INTER_AREA)
            m = m @ np.diag([w / img.shape[1], h / img.shape[0], 1.0])
        out = cv2.warpAffine(np.ascontiguousarray(img), m[:2], (size, size), flags=cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_REFLECT_101)
        out = self.photometric(out, rng)
        if boxes is None:
            return out
        return out, _warp_boxes(boxes, box_m, size)


def _crop_window(w, h, keep, rng):
    if keep >= 1:
        return 0.0, 0.0, float(w), float(h)
    area = w * h
    for _ in range(10):
        a = area * rng.uniform(keep, 1.0)
        r = math.exp(rng.uniform(math.log(3 / 4), math.log(4 / 3)))
        cw, ch = math.sqrt(a * r), math.sqrt(a / r)
        if 1 <= cw <= w and 1 <= ch <= h:
            return rng.uniform(0, w - cw), rng.uniform(0, h - ch), cw, ch
    return 0.0, 0.0, float(w), float(h)


def _warp_boxes(boxes, m, size):
    boxes = np.asarray(boxes, np.float64).reshape(-1, 4)
    if not len(boxes):
        return boxes.astype(np.float32)
    corners = np.stack([boxes[:, [0, 1]], boxes[:, [2, 1]], boxes[:, [2, 3]], boxes[:, [0, 3]]], axis=1)
    pts = corners @ m[:2, :2].T + m[:2, 2]
    out = np.concatenate([pts.min(axis=1), pts.max(axis=1)], axis=1)
    return np.clip(out, 0, size).astype(np.float32)


def _blur(img, rng):
    k = int(rng.choice([3, 5, 7]))
    if rng.random() < 0.5:
        return cv2.GaussianBlur(img, (k, k), 0)
    # motion: a line of k pixels at a random angle
    kernel = np.zeros((k, k), np.float32)
    kernel[k // 2, :] = 1.0 / k
    rot = cv2.getRotationMatrix2D(((k - 1) / 2, (k - 1) / 2), rng.uniform(0, 180), 1.0)
    kernel = cv2.warpAffine(kernel, rot, (k, k))
    kernel /= max(kernel.sum(), 1e-6)
    return cv2.filter2D(img, -1, kernel)
