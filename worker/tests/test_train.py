import io
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import torch

import synth
from tloom_worker import job_train, messages, models
from tloom_worker.models import checkpoint
from tloom_worker.models.base import ModelSpec

WORKER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def worker(args, stdin=subprocess.DEVNULL, **kw):
    env = dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG="en", PYTHONIOENCODING="utf-8", PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, "-m", "tloom_worker"] + args, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def train(cfg, timeout=900):
    p = worker(["train", cfg])
    out, err = p.communicate(timeout=timeout)
    lines = [json.loads(l) for l in out.splitlines()]  # stdout is JSON lines only
    return p.returncode, lines, err


def of(lines, kind):
    return [m for m in lines if m.get("type") == kind]


def metrics_of(out):
    with open(os.path.join(out, "metrics.jsonl"), encoding="utf-8") as f:
        return [json.loads(l) for l in f]


def in_process(cfg, monkeypatch):
    """The job run in this process; its messages as a list (a JobError propagates)."""
    buf = io.StringIO()
    monkeypatch.setattr(messages, "_out", buf)
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    try:
        job_train.run([cfg])
    finally:
        in_process.lines = [json.loads(l) for l in buf.getvalue().splitlines()]
    return in_process.lines


@pytest.fixture(scope="module")
def colours(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("colours"))
    classes = synth.make_classification(root, n_train=48, n_val=15, size=48)
    return root, classes


@pytest.fixture(scope="module")
def shapes(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("shapes"))
    return root, synth.make_detection(root, n_train=24, n_val=8, size=128)


def add_broken_picture(root):
    # One picture of the export that is no picture: skipped, counted, logged.
    with open(os.path.join(root, "train", "red", "broken.png"), "wb") as f:
        f.write(b"\x89PNG but not really")
    path = os.path.join(root, "annotations", "train.json")
    with open(path) as f:
        doc = json.load(f)
    doc["images"].append({"file": "train/red/broken.png", "id": 999, "label": 0})
    with open(path, "w") as f:
        json.dump(doc, f)


def test_cls_mobilenet_learns_colour_classes(colours, tmp_path):
    root, classes = colours
    add_broken_picture(root)
    out = str(tmp_path / "run")
    rc, lines, err = train(synth.train_config(root, out, "cls_mobilenet", classes, task="classify", epochs=4,
                                              img_size=48, batch=8, lr=0.05))
    assert rc == 0, err
    logs = [m["msg"] for m in of(lines, "log")]
    assert any(l.startswith("Skipped 1 unreadable pictures: broken.png") for l in logs)
    assert any("from scratch" in l for l in logs)
    assert lines[-1] == {"type": "done", "stopped": False}
    prog = of(lines, "progress")
    assert prog[0]["epoch"] == 1 and prog[-1]["epoch"] == 4 and prog[-1]["iter"] == prog[-1]["iters"] == 6
    assert all(set(p) == {"type", "epoch", "epochs", "iter", "iters", "loss", "eta"} and p["eta"] >= 0 for p in prog)
    metric = of(lines, "metric")
    assert [m["epoch"] for m in metric] == [1, 2, 3, 4]
    best = max(m["map50"] for m in metric)
    assert best >= 0.9, metric  # the page shows accuracy under map50 for a classification run
    rows = metrics_of(out)
    assert [r["epoch"] for r in rows] == [1, 2, 3, 4]
    assert all(r["map50"] == r["accuracy"] and r["map"] == r["f1"] and r["time"] > 0 for r in rows)
    ck = checkpoint.read(os.path.join(out, "best.pt"))
    first_best = next(m for m in metric if m["map50"] == best)
    assert ck["epoch"] == first_best["epoch"] and abs(ck["metric"] - best) < 1e-5
    assert [m["best"] for m in metric].count(True) >= 1 and metric[ck["epoch"] - 1]["best"]
    # the evaluation page's first result: the best weights on the validation split
    with open(os.path.join(out, "eval.json"), encoding="utf-8") as f:
        ev = json.load(f)
    assert ev["bestEpoch"] == ck["epoch"] and ev["task"] == "classify" and "reevaluated" not in ev
    assert abs(ev["splits"]["val"]["map50"] - best) < 1e-6 and ev["splits"]["val"]["images"] == 15
    assert sorted(os.listdir(out)) == ["best.pt", "config.json", "eval.json", "metrics.jsonl"]


@pytest.mark.parametrize("model, n, epochs, batch, lr", [
    ("ssdlite", 16, 3, 4, 0.02),
    ("frcnn_mobilenet", 16, 2, 2, 0.03),
])
def test_detectors_lower_their_loss_and_find_objects(shapes, tmp_path, model, n, epochs, batch, lr):
    root, classes = shapes
    out = str(tmp_path / "run")
    cfg = synth.train_config(root, out, model, classes, epochs=epochs, img_size=128, batch=batch, lr=lr)
    if n < 24:  # fewer pictures: the rest dropped from a copy of the split
        with open(os.path.join(root, "annotations", "instances_train.json")) as f:
            doc = json.load(f)
        keep = {im["id"] for im in doc["images"][:n]}
        doc["images"] = [im for im in doc["images"] if im["id"] in keep]
        doc["annotations"] = [a for a in doc["annotations"] if a["image_id"] in keep]
        small = str(tmp_path / "data")
        os.makedirs(os.path.join(small, "annotations"))
        os.symlink(os.path.join(root, "images"), os.path.join(small, "images"))
        for split in ("train", "val"):
            src = os.path.join(root, "annotations", "instances_%s.json" % split)
            with open(os.path.join(small, "annotations", "instances_%s.json" % split), "w") as f:
                json.dump(doc if split == "train" else json.load(open(src)), f)
        cfg = synth.train_config(small, out, model, classes, epochs=epochs, img_size=128, batch=batch, lr=lr)
    rc, lines, err = train(cfg)
    assert rc == 0, err
    rows = metrics_of(out)
    assert len(rows) == epochs and rows[-1]["loss"] < rows[0]["loss"]
    assert max(r["map50"] for r in rows) > 0 and all(0 <= r["map"] <= r["map50"] <= 1 for r in rows)
    assert of(lines, "done") == [{"type": "done", "stopped": False}]


@pytest.mark.parametrize("model, task", [("maskrcnn_r50", "segment"), ("keypointrcnn_r50", "pose")])
def test_segment_and_pose_models_run_an_epoch(tmp_path, model, task):
    root = str(tmp_path / "data")
    classes = synth.make_detection(root, n_train=2, n_val=2, size=128, task=task)
    out = str(tmp_path / "run")
    rc, lines, err = train(synth.train_config(root, out, model, classes, task=task, epochs=1, img_size=128, batch=2))
    assert rc == 0, err
    rows = metrics_of(out)
    assert len(rows) == 1 and np.isfinite(rows[0]["loss"]) and "map50" in rows[0]
    loss_names = set(rows[0]["losses"])
    assert ("loss_mask" if task == "segment" else "loss_keypoint") in loss_names
    m = checkpoint.load(os.path.join(out, "best.pt"))
    assert m.name == model and m.spec.task == task and m.spec.classes == classes
    if task == "pose":
        assert m.spec.num_keypoints == 4 and m.spec.flip_index == synth.FLIP_INDEX
    m.net.roi_heads.detections_per_img = 3  # enough to see the format; these heads are costly
    r = m.predict([np.zeros((128, 128, 3), np.uint8)], conf=0.0)[0]
    key = "masks" if task == "segment" else "keypoints"
    assert len(r[key]) == len(r["boxes"]) == 3
    with open(os.path.join(out, "eval.json"), encoding="utf-8") as f:
        ev = json.load(f)
    assert ev["bestEpoch"] == 1 and ev["splits"]["val"]["images"] == 2


def read_until(p, kind, deadline):
    lines = []
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(json.loads(line))
        if lines[-1].get("type") == kind:
            return lines
    raise AssertionError("no %s message: %s" % (kind, lines[-3:]))


@pytest.mark.parametrize("how", ["marker", "stdin"])
def test_stop_ends_the_run_and_keeps_the_best_weights(colours, tmp_path, how):
    root, classes = colours
    out = str(tmp_path / "run")
    cfg = synth.train_config(root, out, "cls_mobilenet", classes, task="classify", epochs=200, img_size=32, batch=16)
    p = worker(["train", cfg], stdin=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        read_until(p, "metric", deadline)
        if how == "marker":
            open(os.path.join(out, "STOP"), "w").close()
        else:
            p.stdin.write('{"cmd":"stop"}\n')
            p.stdin.flush()
        rest = read_until(p, "done", deadline)
        assert rest[-1] == {"type": "done", "stopped": True}
        assert p.wait(timeout=30) == 0
    finally:
        p.kill()
        p.wait()
    epochs = len(metrics_of(out))
    assert 1 <= epochs < 200 and not os.path.exists(os.path.join(out, "eval.json"))
    assert 1 <= checkpoint.read(os.path.join(out, "best.pt"))["epoch"] <= epochs


def test_a_continued_run_relearns_only_the_class_head(colours, tmp_path, monkeypatch):
    root, classes = colours
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    base = models.build("cls_mobilenet", ModelSpec(["red", "green"], 32, "classify"), pretrained=False)
    with torch.no_grad():
        for p in base.net.parameters():
            p.add_(0.5)  # weights no fresh model has
    weights = str(tmp_path / "base.pt")
    checkpoint.save(weights, base, epoch=7, metric=0.5)
    cfg = synth.train_config(root, str(tmp_path / "run"), "cls_mobilenet", classes, task="classify", epochs=1,
                             img_size=32, batch=16, init_weights=weights)
    logged = []
    monkeypatch.setattr(job_train, "log", logged.append)
    t = job_train.Training(job_train.read_config(cfg))
    m = t._model()
    old, new = base.state_dict(), m.state_dict()
    head = {k for k in new if k.startswith("body.classifier.3")}
    assert head == {"body.classifier.3.weight", "body.classifier.3.bias"}
    assert new["body.classifier.3.weight"].shape[0] == 3
    assert all(torch.equal(new[k], old[k]) for k in new if k not in head)
    assert any("red, green → red, green, blue" in l for l in logged) and any("epoch 7" in l for l in logged)
    # the same classes in another order are a change as well: the head starts afresh
    same_size = job_train.class_dependent("frcnn_mobilenet", ModelSpec(["a", "b"], 96), models.build(
        "frcnn_mobilenet", ModelSpec(["b", "a"], 96), pretrained=False))
    assert same_size == {"roi_heads.box_predictor.cls_score.weight", "roi_heads.box_predictor.cls_score.bias",
                         "roi_heads.box_predictor.bbox_pred.weight", "roi_heads.box_predictor.bbox_pred.bias"}
    # and the continued run trains
    lines = in_process(cfg, monkeypatch)
    assert lines[-1] == {"type": "done", "stopped": False}
    assert checkpoint.read(str(tmp_path / "run" / "best.pt"))["classes"] == classes


def fake_out_of_memory(monkeypatch, limit):
    from tloom_worker.models import tv_classify
    real = tv_classify.TvClassify.train_step

    def step(self, batch):
        if len(batch[0]) > limit:
            raise RuntimeError("CUDA out of memory. Tried to allocate 20.00 MiB")
        return real(self, batch)
    monkeypatch.setattr(tv_classify.TvClassify, "train_step", step)


def test_out_of_memory_halves_the_batch_and_restarts(colours, tmp_path, monkeypatch):
    root, classes = colours
    out = str(tmp_path / "run")
    cfg = synth.train_config(root, out, "cls_mobilenet", classes, task="classify", epochs=1, img_size=32, batch=16)
    fake_out_of_memory(monkeypatch, 4)
    lines = in_process(cfg, monkeypatch)
    assert of(lines, "batch") == [{"type": "batch", "was": 16, "batch": 8}, {"type": "batch", "was": 8, "batch": 4}]
    assert of(lines, "progress")[-1]["iters"] == 12 and lines[-1]["type"] == "done"
    assert len(metrics_of(out)) == 1
    fake_out_of_memory(monkeypatch, 0)
    with pytest.raises(messages.JobError, match="even at batch size 1"):
        in_process(cfg, monkeypatch)


@pytest.mark.parametrize("cuda, mps, choice, expect", [
    (True, True, "auto", "cuda"),
    (False, True, "auto", "mps"),
    (False, False, "auto", "cpu"),
    (True, True, "cpu", "cpu"),
    (False, True, "cuda", "cpu"),
])
def test_device_choice(monkeypatch, cuda, mps, choice, expect):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    if getattr(torch.backends, "mps", None) is not None:
        monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    elif expect == "mps":
        pytest.skip("this torch has no MPS backend")
    monkeypatch.setattr(job_train, "log", lambda text: None)
    assert job_train.pick_device(choice) == expect


def broken(kind, root, out, classes):
    """A job file (and dataset) with one fault; returns the job file's path."""
    cfg = dict(model="frcnn_mobilenet", classes=classes, task="detect", epochs=1, img_size=128, batch=2)
    if kind == "classes":
        cfg["classes"] = ["disc", "square"]
    elif kind == "model":
        cfg["model"] = "yolo_v99"
    elif kind == "task":
        cfg["model"] = "cls_mobilenet"
    elif kind == "init_weights":
        cfg["init_weights"] = os.path.join(out, "..", "earlier", "best.pt")
    elif kind == "epochs":
        cfg["epochs"] = 0
    elif kind in ("empty", "no labels", "unreadable"):
        path = os.path.join(root, "annotations", "instances_train.json")
        with open(path) as f:
            doc = json.load(f)
        if kind == "empty":
            doc["images"] = []
        elif kind == "no labels":
            doc["annotations"] = []
        else:
            for im in doc["images"]:
                with open(os.path.join(root, "images", "train", im["file_name"]), "wb") as f:
                    f.write(b"junk")
        with open(path, "w") as f:
            json.dump(doc, f)
    elif kind == "no data":
        root = root + "-missing"
    path = synth.train_config(root, out, cfg.pop("model"), cfg.pop("classes"), **cfg)
    if kind == "not json":
        with open(path, "w") as f:
            f.write("{ not json")
    return path


@pytest.mark.parametrize("kind, text", [
    ("classes", "The dataset's classes do not match the training configuration: instances_train.json has square, disc"),
    ("model", "Unknown model: yolo_v99"),
    ("task", "The model cls_mobilenet cannot do this project's task (detect)"),
    ("init_weights", "The model file to continue from is missing"),
    ("epochs", "The training configuration is not valid: epochs = 0"),
    ("empty", "The training set is empty"),
    ("no labels", "The training set has no annotations"),
    ("unreadable", "None of the training pictures can be read"),
    ("no data", "Training data not found"),
    ("not json", "Cannot read the training configuration"),
])
def test_bad_input_is_a_clear_error_and_writes_nothing(tmp_path, monkeypatch, kind, text):
    root = str(tmp_path / "data")
    classes = synth.make_detection(root, n_train=2, n_val=1, size=64)
    out = str(tmp_path / "run")
    cfg = broken(kind, root, out, classes)
    with pytest.raises(messages.JobError) as e:
        in_process(cfg, monkeypatch)
    assert str(e.value).startswith(text), str(e.value)
    assert sorted(os.listdir(out)) == ["config.json"]


def test_a_failed_job_reports_in_the_users_language_and_exits_1(tmp_path):
    root = str(tmp_path / "data")
    classes = synth.make_detection(root, n_train=1, n_val=1, size=64)
    rc, lines, err = train(broken("classes", root, str(tmp_path / "run"), classes))
    assert rc == 1 and len(lines) == 1 and lines[0]["type"] == "error"
    assert lines[0]["msg"].startswith("The dataset's classes do not match") and "Traceback" in err
