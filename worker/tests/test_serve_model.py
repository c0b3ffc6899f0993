"""The predictor on a detector trained in the test: it finds the shapes it learned."""
import json
import os

import numpy as np
import pytest
from PIL import Image

import trained
from serve_util import Process, iou_xywh, preds


@pytest.fixture(scope="module")
def detector(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("shapes"))
    model = trained.train_detector(os.path.join(root, "data"))
    weights = os.path.join(root, "runs", "r1", "best.pt")
    trained.save(model, weights)
    samples = trained.coco_samples(os.path.join(root, "data"), "val")
    return {"root": root, "weights": weights, "samples": samples}


def _xywh(box):
    return [box[0], box[1], box[2] - box[0], box[3] - box[1]]


def _request(weights, paths, conf=0.3):
    return {"cmd": "predict", "conf": conf, "weights": weights,
            "images": [{"id": i + 1, "path": p} for i, p in enumerate(paths)]}


def test_serve_finds_the_drawn_shapes_and_keeps_its_model(detector, tmp_path):
    samples = detector["samples"]
    p = Process(cmd=trained.worker_command("serve"))
    try:
        first = p.ask(_request(detector["weights"], [samples[0].path]))
        rest = p.ask(_request(detector["weights"], [s.path for s in samples[1:]]))
        # Loading says so; the second request finds the model loaded.
        assert [m["type"] for m in first] == ["log", "pred", "done"]
        assert "log" not in [m["type"] for m in rest]
        assert first[-1]["classes"] == rest[-1]["classes"] == ["square", "disc"]
        answers = preds(first) + preds(rest)
        assert [m["id"] for m in answers] == [1] + list(range(1, len(samples)))
        found, drawn, pictures_hit = 0, 0, 0
        for s, msg in zip(samples, answers):
            hit = [any(b[4] == label and iou_xywh(_xywh(box), b[:4]) >= 0.5 for b in msg["boxes"])
                   for box, label in zip(s.boxes, s.labels)]
            drawn += len(hit)
            found += sum(hit)
            pictures_hit += any(hit)
        # A small model after half a minute: most shapes, and something right on every picture.
        assert drawn >= 8 and found >= 0.8 * drawn and pictures_hit == len(samples), (found, drawn)

        # A missing or unreadable picture answers "error"; the predictor stays and still knows its model.
        bad = tmp_path / "bad.jpg"
        bad.write_bytes(b"\xff\xd8 not really")
        for path in (str(tmp_path / "gone.png"), str(bad)):
            msgs = p.ask(_request(detector["weights"], [path]))
            assert [m["type"] for m in msgs] == ["error"] and path in msgs[0]["msg"]
        again = p.ask(_request(detector["weights"], [samples[0].path]))
        assert [m["type"] for m in again] == ["pred", "done"]
        assert again[0]["boxes"] == first[1]["boxes"]
        rc, rest_out = p.quit()
        assert rc == 0 and rest_out == ""
    finally:
        p.close()


def test_a_picture_turned_by_exif_is_predicted_upright(detector, tmp_path):
    # Stored sideways with the tag saying "turn 90°": the program shows it upright, so boxes
    # must be in the upright picture's pixels.
    s = detector["samples"][0]
    upright = np.asarray(Image.open(s.path).convert("RGB"))
    sideways = Image.fromarray(np.ascontiguousarray(np.rot90(upright, 1)))
    exif = Image.Exif()
    exif[0x0112] = 6  # rotate 90 clockwise to view
    path = str(tmp_path / "turned.jpg")
    sideways.save(path, quality=95, exif=exif.tobytes())
    p = Process(cmd=trained.worker_command("serve"))
    try:
        msg = preds(p.ask(_request(detector["weights"], [path])))[0]
    finally:
        p.close()
    # The same shapes as the upright original, where it finds them.
    p = Process(cmd=trained.worker_command("serve"))
    try:
        plain = preds(p.ask(_request(detector["weights"], [s.path])))[0]
    finally:
        p.close()
    assert plain["boxes"]
    for b in plain["boxes"]:
        assert any(c[4] == b[4] and iou_xywh(c[:4], b[:4]) >= 0.8 for c in msg["boxes"]), (plain, msg)
