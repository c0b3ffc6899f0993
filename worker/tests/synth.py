"""Tiny generated datasets in the layouts the program exports for training.

Detection, segmentation and pose: COCO layout (images/<split>/, annotations/instances_<split>.json,
category ids 1..N), the shapes of two classes on noise: class 0 red squares, class 1 blue discs.
Pose objects carry four points (top, right, bottom, left of the shape). Classification: the
program's class-folder layout (<split>/<class>/, annotations/<split>.json, classes.txt), one colour
per class.
"""
import json
import math
import os

import numpy as np
from PIL import Image, ImageDraw

CLASSES = ["square", "disc"]
COLOURS = [(220, 40, 40), (40, 70, 220)]
KEYPOINTS = ["top", "right", "bottom", "left"]
FLIP_INDEX = [0, 3, 2, 1]


def _noise(rng, size):
    return rng.integers(60, 180, size=(size, size, 3), dtype=np.uint8)


def _shape(rng, size, taken):
    for _ in range(50):
        s = int(rng.integers(size // 5, size // 2.6))
        x = int(rng.integers(2, size - s - 2))
        y = int(rng.integers(2, size - s - 2))
        box = (x, y, x + s, y + s)
        if all(box[2] <= t[0] or box[0] >= t[2] or box[3] <= t[1] or box[1] >= t[3] for t in taken):
            return box
    return None


def _polygon(cls, box):
    x0, y0, x1, y1 = box
    if cls == 0:
        return [x0, y0, x1, y0, x1, y1, x0, y1]
    cx, cy, r = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2
    pts = []
    for i in range(16):
        a = 2 * math.pi * i / 16
        pts += [cx + r * math.cos(a), cy + r * math.sin(a)]
    return pts


def _keypoints(box):
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    return [cx, y0, 2, x1, cy, 2, cx, y1, 2, x0, cy, 2]


def make_detection(root, n_train=40, n_val=8, size=160, task="detect", seed=0, max_objects=2,
                   splits=None):
    """Writes the dataset under root and returns its class list. task "segment" gives polygon
    annotations, "pose" keypoint objects, "detect" plain boxes."""
    rng = np.random.default_rng(seed)
    splits = splits or {"train": n_train, "val": n_val}
    image_id, ann_id = 1, 1
    for split, count in splits.items():
        os.makedirs(os.path.join(root, "images", split), exist_ok=True)
        images, anns = [], []
        for i in range(count):
            img = Image.fromarray(_noise(rng, size))
            draw = ImageDraw.Draw(img)
            taken = []
            for _ in range(int(rng.integers(1, max_objects + 1))):
                box = _shape(rng, size, taken)
                if box is None:
                    continue
                taken.append(box)
                cls = int(rng.integers(0, 2))
                if cls == 0:
                    draw.rectangle([box[0], box[1], box[2] - 1, box[3] - 1], fill=COLOURS[0])
                else:
                    draw.ellipse([box[0], box[1], box[2] - 1, box[3] - 1], fill=COLOURS[1])
                w, h = box[2] - box[0], box[3] - box[1]
                ann = {"area": float(w * h), "bbox": [float(box[0]), float(box[1]), float(w), float(h)],
                       "category_id": cls + 1, "id": ann_id, "image_id": image_id, "iscrowd": 0}
                if task == "segment":
                    ann["segmentation"] = [[float(v) for v in _polygon(cls, box)]]
                if task == "pose":
                    ann["keypoints"] = [float(v) for v in _keypoints(box)]
                    ann["num_keypoints"] = 4
                anns.append(ann)
                ann_id += 1
            name = "%s_%03d.png" % (split, i)
            img.save(os.path.join(root, "images", split, name))
            images.append({"file_name": name, "height": size, "id": image_id, "width": size})
            image_id += 1
        cats = []
        for c, n in enumerate(CLASSES):
            cat = {"id": c + 1, "name": n, "supercategory": "none"}
            if task == "pose":
                cat["keypoints"] = list(KEYPOINTS)
                cat["skeleton"] = [[1, 2], [2, 3], [3, 4], [4, 1]]
            cats.append(cat)
        os.makedirs(os.path.join(root, "annotations"), exist_ok=True)
        with open(os.path.join(root, "annotations", "instances_%s.json" % split), "w", encoding="utf-8") as f:
            json.dump({"annotations": anns, "categories": cats, "images": images}, f)
    return list(CLASSES)


def make_classification(root, n_train=40, n_val=10, size=64, seed=0, classes=("red", "green", "blue")):
    """Pictures whose class is their dominant colour, with noise and a random patch."""
    rng = np.random.default_rng(seed)
    colours = {"red": (200, 40, 40), "green": (40, 180, 60), "blue": (40, 60, 200)}
    classes = list(classes)
    image_id = 1
    os.makedirs(os.path.join(root, "annotations"), exist_ok=True)
    for split, count in (("train", n_train), ("val", n_val)):
        entries = []
        for i in range(count):
            label = i % len(classes)
            base = np.array(colours.get(classes[label], (128, 128, 128)), dtype=np.int16)
            arr = base + rng.integers(-40, 40, size=(size, size, 3))
            x, y = rng.integers(0, size // 2, size=2)
            arr[y:y + size // 4, x:x + size // 4] = rng.integers(0, 255, size=3)
            folder = os.path.join(root, split, classes[label])
            os.makedirs(folder, exist_ok=True)
            name = "%s_%03d.png" % (split, i)
            Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8)).save(os.path.join(folder, name))
            entries.append({"file": "%s/%s/%s" % (split, classes[label], name), "id": image_id, "label": label})
            image_id += 1
        with open(os.path.join(root, "annotations", split + ".json"), "w", encoding="utf-8") as f:
            json.dump({"classes": classes, "images": entries}, f)
    with open(os.path.join(root, "classes.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(classes))
    return classes


def train_config(root, out, model, classes, task="detect", epochs=3, img_size=160, batch=8, lr=0.01, **extra):
    """The job file the program writes for the job "train" (keys in byte order)."""
    cfg = {"batch": batch, "classes": classes, "data": root, "device": "cpu", "epochs": epochs,
           "img_size": img_size, "lr": lr, "model": model, "out": out, "task": task}
    if task == "pose":
        cfg.update(num_keypoints=len(KEYPOINTS), keypoints=list(KEYPOINTS), flip_index=list(FLIP_INDEX))
    cfg.update(extra)
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "config.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(dict(sorted(cfg.items())), f, indent=2, ensure_ascii=False)
    return path
