"""A detector trained here, on synth's shapes, for the tests of the jobs that use a trained model.

Training drives the family through the model interface as the training job does (dataset,
optimiser, epoch hooks, steps), small and seeded: yolox_nano at 128 px, 48 pictures, 30 epochs,
about half a minute on two threads.
"""
import json
import os
import subprocess
import sys

import numpy as np
import torch

import synth
from tloom_worker import models
from tloom_worker.models.base import ModelSpec, Sample

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)
SIZE = 128
EPOCHS = 30
LR = 0.3  # the form's rate, meant for a batch of 64: 0.0375 at batch 8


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


def train_detector(root, epochs=EPOCHS, size=SIZE, batch=8, seed=0):
    torch.manual_seed(seed)
    classes = synth.make_detection(root, n_train=48, n_val=8, size=size, seed=seed)
    model = models.build("yolox_nano", ModelSpec(classes=classes, img_size=size), pretrained=False,
                         log=_quiet)
    data = model.train_dataset(coco_samples(root, "train"), None, epochs)
    loader = torch.utils.data.DataLoader(data, batch_size=batch, shuffle=True, collate_fn=model.collate,
                                         drop_last=True, generator=torch.Generator().manual_seed(seed))
    opt, sched = model.optimizer(LR, batch, epochs, len(loader))
    for epoch in range(epochs):
        model.begin_epoch(epoch, epochs, data)
        for b in loader:
            loss = sum(model.train_step(b).values())
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            model.after_step()
    return model


def _quiet(line):
    pass


def save(model, path):
    """A best.pt that `use_saved` below makes tloom_worker.models.load read back."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(model, path)


def use_saved():
    models.load = lambda path, device="cpu": torch.load(path).to(device)


SHIM = ("import sys; sys.path[:0] = [%r, %r]; import trained; trained.use_saved(); "
        "from tloom_worker.main import main; sys.exit(main(sys.argv[1:]))")


def worker_command(job):
    """The worker's job as a subprocess whose models.load reads what save() wrote."""
    return [sys.executable, "-c", SHIM % (WORKER, HERE), job]


def worker_env(lang="en"):
    return dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG=lang, PYTHONIOENCODING="utf-8",
                PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2")


def run(cmd, **kw):
    return subprocess.run(cmd, env=worker_env(), capture_output=True, text=True, **kw)
