"""Models trained here by the job "train", on synth's pictures, for the jobs that use a run's model.

Small and seeded: yolox_nano at 128 px on 48 pictures of shapes for 30 epochs (about half a
minute on two threads); cls_mobilenet at 48 px on colour classes for 6 epochs. No weights are
fetched (TAGLOOM_OFFLINE): both train from scratch.
"""
import json
import os
import subprocess
import sys

import numpy as np

import synth
from tloom_worker.models.base import Sample

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)


def worker_env(lang="en", **extra):
    env = dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG=lang, PYTHONIOENCODING="utf-8",
               PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2", TAGLOOM_OFFLINE="1")
    env.update(extra)
    return env


def train(cfg_path, timeout=600):
    """Runs the job "train" on a job file; the run folder's best.pt."""
    with open(cfg_path, encoding="utf-8") as f:
        out = json.load(f)["out"]
    r = subprocess.run([sys.executable, "-m", "tloom_worker", "train", cfg_path], env=worker_env(TORCH_HOME=out),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    return os.path.join(out, "best.pt")


def train_detector(root, epochs=30):
    """(best.pt, data folder) of a yolox_nano trained on shapes."""
    data = os.path.join(root, "data")
    classes = synth.make_detection(data, n_train=48, n_val=8, size=128, seed=0)
    cfg = synth.train_config(data, os.path.join(root, "runs", "nano"), "yolox_nano", classes, epochs=epochs,
                             img_size=128, batch=8, lr=0.3, device="cpu")
    return train(cfg), data


def train_classifier(root, epochs=6):
    """(best.pt, data folder, classes) of a cls_mobilenet trained on colours."""
    data = os.path.join(root, "colours")
    classes = synth.make_classification(data, n_train=48, n_val=15, size=48)
    cfg = synth.train_config(data, os.path.join(root, "runs", "cls"), "cls_mobilenet", classes, task="classify",
                             epochs=epochs, img_size=48, batch=8, lr=0.05, device="cpu")
    return train(cfg), data, classes


def coco_samples(root, split):
    with open(os.path.join(root, "annotations", "instances_%s.json" % split), encoding="utf-8") as f:
        d = json.load(f)
    by_image = {}
    for a in d["annotations"]:
        by_image.setdefault(a["image_id"], []).append(a)
    out = []
    for im in d["images"]:
        anns = by_image.get(im["id"], [])
        boxes = np.array([[a["bbox"][0], a["bbox"][1], a["bbox"][0] + a["bbox"][2], a["bbox"][1] + a["bbox"][3]]
                          for a in anns], np.float32).reshape(-1, 4)
        labels = np.array([a["category_id"] - 1 for a in anns], np.int64)
        out.append(Sample(path=os.path.join(root, "images", split, im["file_name"]), width=im["width"],
                          height=im["height"], boxes=boxes, labels=labels, image_id=im["id"]))
    return out
