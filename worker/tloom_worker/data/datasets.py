"""torch Datasets over Samples: each item is read, fitted and augmented when a batch asks for it."""
import os

import cv2
import numpy as np
import torch

from tloom_worker import messages
from tloom_worker.data.images import UnreadableImage, read_rgb

_reported = set()


def read_or_skip(samples, i):
    """The picture of samples[i], or of the next readable one: a picture that fails only when
    decoded in full is reported once and another one takes its place."""
    n = len(samples)
    for k in range(min(n, 20)):
        s = samples[(i + k) % n]
        try:
            return s, read_rgb(s.path)
        except UnreadableImage as e:
            if s.path not in _reported:
                _reported.add(s.path)
                messages.log(messages.tr("图片读不出来，已跳过：{name}（{e}）", name=os.path.basename(s.path), e=str(e)))
    messages.fail("训练集里的图片都读不出来")


def fit_long_side(img, limit):
    """The picture shrunk so its long side is at most `limit`, and the factor used."""
    h, w = img.shape[:2]
    f = limit / max(h, w)
    if f >= 1:
        return img, 1.0
    img = cv2.resize(img, (max(1, round(w * f)), max(1, round(h * f))), interpolation=cv2.INTER_AREA)
    return img, f


def rasterize(rings, box, h, w):
    """One instance mask: the outline's rings filled, or the box when the object has no outline."""
    m = np.zeros((h, w), np.uint8)
    if rings:
        pts = [np.round(np.asarray(r, np.float64).reshape(-1, 2)).astype(np.int32) for r in rings]
        cv2.fillPoly(m, pts, 1)
    if not m.any():
        x0, y0, x1, y1 = (int(round(v)) for v in box)
        m[max(0, y0):max(0, y1), max(0, x0):max(0, x1)] = 1
    return m


class DetectionDataset(torch.utils.data.Dataset):
    """Items (image uint8 HxWx3, target of numpy arrays: boxes, labels, [masks], [keypoints])."""

    def __init__(self, samples, augmenter, max_side, task, num_keypoints=0, seed=0, train=True):
        self.samples = list(samples)
        self.aug = augmenter
        self.max_side = int(max_side)
        self.task = task
        self.k = num_keypoints
        self.seed = seed
        self.epoch = 0
        self.train = train

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, i):
        rng = np.random.default_rng((self.seed, self.epoch, i))
        s, img = read_or_skip(self.samples, i)
        img, f = fit_long_side(img, self.max_side)
        h, w = img.shape[:2]
        boxes = s.boxes * np.float32(f) if s.boxes is not None else np.zeros((0, 4), np.float32)
        labels = s.labels if s.labels is not None else np.zeros((0,), np.int64)
        polys = [[[v * f for v in r] for r in rings] for rings in s.polygons] if s.polygons is not None else None
        kpts = None
        if self.task == "pose":
            kpts = s.keypoints.copy() if s.keypoints is not None else np.zeros((len(boxes), self.k, 3), np.float32)
            kpts[..., :2] *= f
        if self.train and self.aug is not None:
            img, boxes, polys, kpts = self.aug.flips(img, boxes, polys, kpts, rng)
            img = self.aug.photometric(img, rng)
        boxes = np.clip(boxes, 0, [w, h, w, h]).astype(np.float32)
        keep = ((boxes[:, 2] - boxes[:, 0]) >= 1) & ((boxes[:, 3] - boxes[:, 1]) >= 1)
        target = {"boxes": boxes[keep], "labels": labels[keep].astype(np.int64)}
        if self.task == "segment":
            kept = [p for p, k in zip(polys or [[]] * len(keep), keep) if k]
            target["masks"] = (np.stack([rasterize(r, b, h, w) for r, b in zip(kept, target["boxes"])])
                               if len(kept) else np.zeros((0, h, w), np.uint8))
        if self.task == "pose":
            kp = kpts[keep].astype(np.float32)
            if len(kp):
                # Points that fell off the picture are not seen any more.
                out = (kp[..., 0] < 0) | (kp[..., 0] >= w) | (kp[..., 1] < 0) | (kp[..., 1] >= h)
                kp[out, 2] = 0
            target["keypoints"] = kp.reshape(-1, self.k, 3)
        return np.ascontiguousarray(img), target


def to_tensor(img):
    """uint8 HxWx3 -> float32 3xHxW in 0..1."""
    img = np.ascontiguousarray(img)
    if not img.flags.writeable:
        img = img.copy()
    return torch.from_numpy(img).permute(2, 0, 1).float().div_(255.0)


def squash(img, size):
    h, w = img.shape[:2]
    interp = cv2.INTER_AREA if max(h, w) > size else cv2.INTER_LINEAR
    return cv2.resize(img, (size, size), interpolation=interp)


class ClassificationDataset(torch.utils.data.Dataset):
    """Items (float32 3 x size x size in 0..1, label)."""

    def __init__(self, samples, augmenter, size, seed=0, train=True):
        self.samples = list(samples)
        self.aug = augmenter
        self.size = int(size)
        self.seed = seed
        self.epoch = 0
        self.train = train

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, i):
        rng = np.random.default_rng((self.seed, self.epoch, i))
        s, img = read_or_skip(self.samples, i)
        if self.train and self.aug is not None:
            img = self.aug.classify(img, self.size, rng)
        else:
            img = squash(img, self.size)
        return to_tensor(img), int(s.label)
