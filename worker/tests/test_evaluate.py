"""The job "evaluate" as the program runs it: job file in, progress/log/done out, eval.json written."""
import json
import os

import numpy as np
import pytest

import synth
import tiny


def job_file(tmp_path, root, weights, classes, name="eval_config.json"):
    out = tmp_path / "run"
    out.mkdir(exist_ok=True)
    path = out / name
    path.write_text(json.dumps({"classes": classes, "dataset": str(root), "out": str(out),
                                "weights": str(weights)}, indent=2), encoding="utf-8")
    return path, out


@pytest.fixture(scope="module")
def coco(tmp_path_factory):
    root = tmp_path_factory.mktemp("coco")
    classes = synth.make_detection(str(root), size=96, seed=1, splits={"train": 2, "val": 6, "test": 3})
    return root, classes


def test_detection_run_writes_what_the_page_reads(tmp_path, coco):
    root, classes = coco
    weights = tmp_path / "best.pt"
    tiny.save(weights, "colour", classes)
    path, out = job_file(tmp_path, root, weights, classes)
    (out / "eval.json").write_text(json.dumps({"bestEpoch": 7, "splits": {}}), encoding="utf-8")
    r = tiny.run_job(["evaluate", str(path)])
    assert r.returncode == 0, r.stderr
    msgs = tiny.messages_of(r.stdout)
    progress = [m for m in msgs if m["type"] == "progress"]
    assert progress and progress[-1] == {"type": "progress", "done": 9, "total": 9}
    assert [m["done"] for m in progress] == sorted(m["done"] for m in progress)
    done = [m for m in msgs if m["type"] == "done"]
    assert len(done) == 1 and done[0]["map50"] == pytest.approx(1.0, abs=0.02)

    result = json.loads((out / "eval.json").read_text(encoding="utf-8"))
    assert result["classes"] == classes and result["reevaluated"] is True
    assert isinstance(result["evaluatedAt"], int) and result["bestEpoch"] == 7
    assert set(result["splits"]) == {"val", "test"}
    val = result["splits"]["val"]
    assert val["images"] == 6 and val["map50"] == done[0]["map50"]
    assert {"map", "precision", "recall", "perClass", "confusion", "thresholds", "errors"} <= set(val)
    assert len(val["confusion"]) == 3 and val["confusion"][2][2] == 0
    assert [row["name"] for row in val["perClass"]] == classes
    ann = json.loads((root / "annotations" / "instances_val.json").read_text())
    assert sum(row["gt"] for row in val["perClass"]) == len(ann["annotations"])
    th = val["thresholds"]
    assert th["best"]["conf"] in [p["conf"] for p in th["curve"]]
    assert not [f for f in os.listdir(out) if f.startswith("eval.json.")]


def test_a_saved_catalogue_model_is_evaluated(tmp_path, coco):
    # best.pt as training writes it, of an untrained yolox_nano: the figures are whatever they
    # are, the job's files and messages are what the program reads.
    from tloom_worker import models
    from tloom_worker.models import checkpoint
    from tloom_worker.models.base import ModelSpec
    root, classes = coco
    model = models.build("yolox_nano", ModelSpec(classes, 96), pretrained=False)
    checkpoint.save(str(tmp_path / "best.pt"), model, epoch=1, metric=0.0)
    path, out = job_file(tmp_path, root, tmp_path / "best.pt", classes)
    r = tiny.run_job(["evaluate", str(path)], stand_in=False)
    assert r.returncode == 0, r.stderr
    done = [m for m in tiny.messages_of(r.stdout) if m["type"] == "done"]
    result = json.loads((out / "eval.json").read_text())
    assert len(done) == 1 and done[0]["map50"] == result["splits"]["val"]["map50"]
    assert result["task"] == "detect" and set(result["splits"]) == {"val", "test"}


def test_a_class_never_found_shows_as_misses(tmp_path, coco):
    root, classes = coco
    weights = tmp_path / "best.pt"
    tiny.save(weights, "colour", classes, miss=[1])
    path, out = job_file(tmp_path, root, weights, classes)
    r = tiny.run_job(["evaluate", str(path)])
    assert r.returncode == 0, r.stderr
    val = json.loads((out / "eval.json").read_text())["splits"]["val"]
    discs = val["perClass"][1]["gt"]
    assert val["perClass"][1]["ap50"] == 0.0 and val["confusion"][1][2] == discs
    ids = {im["id"] for im in json.loads((root / "annotations" / "instances_val.json").read_text())["images"]}
    assert val["errors"] and all(e["imageId"] in ids and e["missed"] > 0 for e in val["errors"])
    assert sum(e["missed"] for e in val["errors"]) == discs


def test_classification_run(tmp_path):
    root = tmp_path / "cls"
    classes = synth.make_classification(str(root), n_train=3, n_val=9, size=32)
    weights = tmp_path / "best.pt"
    tiny.save(weights, "colour", classes, task="classify")
    path, out = job_file(tmp_path, root, weights, classes)
    r = tiny.run_job(["evaluate", str(path)])
    assert r.returncode == 0, r.stderr
    result = json.loads((out / "eval.json").read_text())
    val = result["splits"]["val"]
    assert set(result["splits"]) == {"val"} and result["task"] == "classify"
    assert val["map50"] == 1.0 and val["confusion"] == [[3, 0, 0], [0, 3, 0], [0, 0, 3]]
    assert [m for m in tiny.messages_of(r.stdout) if m["type"] == "done"][0]["map50"] == 1.0


def test_model_classes_are_matched_by_name(tmp_path, coco):
    # The model knows the classes in another order and one the project does not have.
    root, classes = coco
    weights = tmp_path / "best.pt"
    tiny.save(weights, "colour", ["disc", "red", "square"])
    path, out = job_file(tmp_path, root, weights, classes)
    r = tiny.run_job(["evaluate", str(path)])
    assert r.returncode == 0, r.stderr
    assert json.loads((out / "eval.json").read_text())["splits"]["val"]["map50"] == pytest.approx(1.0, abs=0.02)
    logs = [m["msg"] for m in tiny.messages_of(r.stdout) if m["type"] == "log"]
    assert any("red" in m for m in logs)


def test_an_unreadable_picture_is_skipped_and_told(tmp_path):
    root = tmp_path / "coco"
    classes = synth.make_detection(str(root), size=64, seed=2, splits={"val": 4})
    bad = sorted((root / "images" / "val").iterdir())[0]
    bad.write_bytes(b"not a picture")
    weights = tmp_path / "best.pt"
    tiny.save(weights, "colour", classes)
    path, out = job_file(tmp_path, root, weights, classes)
    r = tiny.run_job(["evaluate", str(path)], lang="en")
    assert r.returncode == 0, r.stderr
    assert json.loads((out / "eval.json").read_text())["splits"]["val"]["images"] == 3
    logs = [m["msg"] for m in tiny.messages_of(r.stdout) if m["type"] == "log"]
    assert any(bad.name in m and "1" in m for m in logs)


def _only_train(root):
    synth.make_detection(str(root), size=64, splits={"train": 2})


def _renamed_class(root):
    synth.make_detection(str(root), size=64, splits={"val": 2})
    p = root / "annotations" / "instances_val.json"
    doc = json.loads(p.read_text())
    doc["categories"][1]["name"] = "ball"
    p.write_text(json.dumps(doc))


def _val_only(root):
    synth.make_detection(str(root), size=64, splits={"val": 2})


def _classes_of_classification(root):
    return synth.make_classification(str(root), n_train=1, n_val=3, size=16)


@pytest.mark.parametrize("make, weights_kind, expect", [
    (_only_train, "colour", "no validation or test"),
    (_renamed_class, "colour", "ball"),
    (_classes_of_classification, "colour", "detection model"),
    (_val_only, None, "Model file not found"),
], ids=["no val or test split", "class list differs", "task differs", "weights missing"])
def test_bad_input_is_a_clear_error_and_writes_nothing(tmp_path, make, weights_kind, expect):
    root = tmp_path / "data"
    classes = make(root) or list(synth.CLASSES)
    weights = tmp_path / "best.pt"
    if weights_kind:
        tiny.save(weights, weights_kind, classes)
    path, out = job_file(tmp_path, root, weights, classes)
    r = tiny.run_job(["evaluate", str(path)], lang="en")
    assert r.returncode == 1
    errors = [m for m in tiny.messages_of(r.stdout) if m["type"] == "error"]
    assert len(errors) == 1 and expect in errors[0]["msg"], errors
    assert not (out / "eval.json").exists()
    assert "Traceback" in r.stderr


def test_error_in_the_users_language(tmp_path):
    path, _ = job_file(tmp_path, tmp_path / "nowhere", tmp_path / "best.pt", ["a"])
    r = tiny.run_job(["evaluate", str(path)], lang="zh")
    assert tiny.messages_of(r.stdout)[-1]["msg"].startswith("找不到导出的数据")


# --- imported ONNX models ------------------------------------------------------------------------

S = 64
# The picture is 200 x 100; two objects (class 0 and class 1) in its pixels.
TRUE = np.array([[20, 10, 60, 50], [100, 30, 180, 90]], dtype=np.float64)


def _letterbox_geo(centre):
    r = min(S / 100, S / 200)
    dy = (S - round(100 * r)) // 2 if centre else 0
    return r, r, 0, dy


def _to_input(boxes, geo):
    sx, sy, dx, dy = geo
    b = boxes.copy()
    b[:, [0, 2]] = b[:, [0, 2]] * sx + dx
    b[:, [1, 3]] = b[:, [1, 3]] * sy + dy
    return b


def _cxcywh(b):
    return np.stack([(b[:, 0] + b[:, 2]) / 2, (b[:, 1] + b[:, 3]) / 2, b[:, 2] - b[:, 0], b[:, 3] - b[:, 1]], 1)


def _yolov8():
    b = _cxcywh(_to_input(TRUE, _letterbox_geo(True)))
    rows = np.zeros((8, 6))
    rows[:2, :4] = b
    rows[0, 4], rows[1, 5] = 0.9, 0.8
    rows[2, :4], rows[2, 4] = b[0] + 0.5, 0.7  # a near-duplicate that NMS removes
    return [rows.T[None]]


def _yolov5():
    b = _cxcywh(_to_input(TRUE, _letterbox_geo(True)))
    rows = np.zeros((8, 7))
    rows[:2, :4] = b
    rows[:2, 4] = 1.0
    rows[0, 5], rows[1, 6] = 0.9, 0.8
    return [rows[None]]


def _e2e():
    rows = np.zeros((5, 6))
    rows[:2, :4] = _to_input(TRUE, _letterbox_geo(True))
    rows[:2, 4] = [0.9, 0.8]
    rows[:2, 5] = [0, 1]
    return [rows[None]]


def _rtdetr():
    b = TRUE / np.array([200, 100, 200, 100])  # stretched: relative to the picture
    rows = np.zeros((5, 6))
    rows[:2, :4] = _cxcywh(b)
    rows[0, 4], rows[1, 5] = 0.9, 0.8
    return [rows[None]]


def _detr():
    boxes = np.zeros((4, 4))
    boxes[:2] = _cxcywh(TRUE / np.array([200, 100, 200, 100]))
    # Softmax over the two classes and "no object" gives 0.9 and 0.8; the last two queries find nothing.
    logits = np.log(np.array([[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.02, 0.02, 0.96], [0.02, 0.02, 0.96]]))
    return [logits[None], boxes[None]]


def _yolox():
    geo = _letterbox_geo(False)
    b = _cxcywh(_to_input(TRUE, geo))
    n = sum((S // s) ** 2 for s in (8, 16, 32))
    rows = np.zeros((n, 7))
    rows[:, 2:4] = -3.0
    # Each object on the stride-8 point that holds its centre: offset from the point, log size.
    for k, (cx, cy, w, h) in enumerate(b):
        gx, gy = int(cx // 8), int(cy // 8)
        i = gy * (S // 8) + gx
        rows[i, :4] = [cx / 8 - gx, cy / 8 - gy, np.log(w / 8), np.log(h / 8)]
        rows[i, 4] = 1.0
        rows[i, 5 + k] = 0.9 - 0.1 * k
    return [rows[None]]


def _tagloom_yolox():
    # Our YOLOX export: decoded in the graph, RGB at the top left; NMS is the reader's.
    b = _cxcywh(_to_input(TRUE, _letterbox_geo(False)))
    rows = np.zeros((6, 7))
    rows[:2, :4] = b
    rows[:2, 4] = 1.0
    rows[0, 5], rows[1, 6] = 0.9, 0.8
    rows[2, :4], rows[2, 4], rows[2, 5] = b[0], 0.5, 0.4  # 0.2 after objectness: below the threshold
    rows[3, :4], rows[3, 4], rows[3, 6] = b[1] + 0.5, 1.0, 0.7  # same class: NMS removes it
    return [rows[None]]


def _tagloom():
    boxes = np.zeros((1, 4, 4))
    boxes[0, :2] = _to_input(TRUE, _letterbox_geo(False))
    return [boxes, np.array([[0.9, 0.8, 0, 0]]), np.array([[0, 1, -1, -1]], dtype=np.int64)]


@pytest.mark.parametrize("kind, make, names", [
    ("yolov8", _yolov8, None), ("yolov5", _yolov5, None), ("yolo_e2e", _e2e, None), ("rtdetr", _rtdetr, None),
    ("detr", _detr, ["pred_logits", "pred_boxes"]), ("yolox", _yolox, None),
    ("tagloom", _tagloom, ["boxes", "scores", "labels"]), ("tagloom", _tagloom_yolox, None),
])
def test_imported_layouts_give_boxes_in_picture_pixels(tmp_path, monkeypatch, kind, make, names):
    from tloom_worker.models import onnx_run
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    path = tmp_path / "model.onnx"
    tiny.write_onnx(path, make(), names)
    (tmp_path / "model.json").write_text(json.dumps({"classes": ["a", "b"], "imgSize": S, "kind": kind,
                                                     "source": "x", "use": None}))
    model = onnx_run.load(str(path))
    r = model.predict([np.zeros((100, 200, 3), dtype=np.uint8)], conf=0.25)[0]
    order = np.argsort(r["labels"])
    assert r["labels"][order].tolist() == [0, 1]
    np.testing.assert_allclose(r["boxes"][order], TRUE, atol=0.6)
    assert r["scores"][order][0] == pytest.approx(0.9, abs=0.01)


def test_our_yolox_export_is_read_as_decoded_even_with_small_boxes(tmp_path, monkeypatch):
    # Boxes of 6 px in the input look like log sizes; the file's own metadata says they are not.
    from tloom_worker.models import onnx_run
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    small = np.array([[20, 10, 40, 30]], dtype=np.float64)
    n = sum((S // s) ** 2 for s in (8, 16, 32))
    rows = np.zeros((n, 7))
    rows[0, :4] = _cxcywh(_to_input(small, _letterbox_geo(False)))[0]
    rows[0, 4], rows[0, 5] = 1.0, 0.9
    tiny.write_onnx(tmp_path / "model.onnx", [rows[None]], ["output"],
                    meta={"kind": "yolox", "layout": "yolox", "classes": '["a", "b"]', "imgSize": str(S)})
    r = onnx_run.load(str(tmp_path / "model.onnx")).predict([np.zeros((100, 200, 3), np.uint8)], conf=0.25)[0]
    np.testing.assert_allclose(r["boxes"], small, atol=0.6)


def test_imported_model_evaluated_with_only_the_classes_in_use(tmp_path):
    # A yolov8 file whose second class is left out: the project's "b" objects are all missed.
    root = tmp_path / "data"
    (root / "images" / "val").mkdir(parents=True)
    (root / "annotations").mkdir()
    from PIL import Image
    Image.new("RGB", (200, 100)).save(root / "images" / "val" / "p.png")
    anns = [{"id": i + 1, "image_id": 5, "category_id": i + 1, "bbox": [b[0], b[1], b[2] - b[0], b[3] - b[1]],
             "area": 1.0, "iscrowd": 0} for i, b in enumerate(TRUE.tolist())]
    (root / "annotations" / "instances_val.json").write_text(json.dumps({
        "images": [{"id": 5, "file_name": "p.png", "width": 200, "height": 100}], "annotations": anns,
        "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]}))
    run = tmp_path / "run"
    run.mkdir()
    tiny.write_onnx(run / "model.onnx", _yolov8())
    (run / "model.json").write_text(json.dumps({"classes": [" a ", "b"], "imgSize": S, "kind": "yolov8",
                                                "source": "x", "use": [0]}))
    path, out = job_file(tmp_path, root, run / "model.onnx", ["a", "b"])
    r = tiny.run_job(["evaluate", str(path)])
    assert r.returncode == 0, r.stderr
    val = json.loads((out / "eval.json").read_text())["splits"]["val"]
    assert [row["ap50"] for row in val["perClass"]] == [1.0, 0.0]
    assert val["confusion"] == [[1, 0, 0], [0, 0, 1], [0, 0, 0]]
    assert val["errors"] == [{"imageId": 5, "missed": 1, "extra": 0, "wrong": 0}]
