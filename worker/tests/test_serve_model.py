"""The predictor on models trained in the test by the job "train": the detector finds the shapes
it learned; the classifier's answers rank a picture it cannot decide above clear ones."""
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
    weights, data = trained.train_detector(root)
    return {"root": root, "weights": weights, "samples": trained.coco_samples(data, "val")}


def _xywh(box):
    return [box[0], box[1], box[2] - box[0], box[3] - box[1]]


def _request(weights, paths, conf=0.3):
    return {"cmd": "predict", "conf": conf, "weights": weights,
            "images": [{"id": i + 1, "path": p} for i, p in enumerate(paths)]}


def test_serve_finds_the_drawn_shapes_and_keeps_its_model(detector, tmp_path):
    samples = detector["samples"]
    p = Process()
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
    p = Process()
    try:
        msg = preds(p.ask(_request(detector["weights"], [path])))[0]
    finally:
        p.close()
    # The same shapes as the upright original, where it finds them.
    p = Process()
    try:
        plain = preds(p.ask(_request(detector["weights"], [s.path])))[0]
    finally:
        p.close()
    assert plain["boxes"]
    for b in plain["boxes"]:
        assert any(c[4] == b[4] and iou_xywh(c[:4], b[:4]) >= 0.8 for c in msg["boxes"]), (plain, msg)


def ranking_score(pred):
    """The program's uncertainty of one answer: by its first two tags, else by its boxes."""
    tags = pred.get("tags") or []
    if tags:
        return 1 - (tags[0][1] - (tags[1][1] if len(tags) > 1 else 0))
    scores = [b[5] for b in pred.get("boxes") or []]
    unsure = [s for s in scores if 0.1 <= s < 0.9]
    bonus = 0.5 if unsure and not any(s >= 0.5 for s in scores) else 0
    return sum(1 - abs(2 * s - 1) for s in unsure) + bonus


def test_the_ranking_puts_a_picture_the_model_cannot_decide_above_clear_ones(tmp_path):
    # A picture half red, half green splits the classifier between two classes; the clear
    # pictures of the validation split each show one colour. (A plain grey picture is no fair
    # stand-in for "unsure": what a network makes of a picture unlike any it saw is arbitrary.)
    weights, data, classes = trained.train_classifier(str(tmp_path))
    split = np.zeros((48, 48, 3), np.uint8)
    split[:, :24] = (200, 40, 40)
    split[:, 24:] = (40, 180, 60)
    Image.fromarray(split).save(tmp_path / "split.png")
    with open(os.path.join(data, "annotations", "val.json"), encoding="utf-8") as f:
        clear = [os.path.join(data, e["file"]) for e in json.load(f)["images"]]
    p = Process()
    try:
        # The ranking asks at 0.05, 16 pictures to a request.
        msgs = p.ask(_request(weights, [str(tmp_path / "split.png")] + clear, conf=0.05))
    finally:
        p.close()
    assert msgs[-1]["classes"] == classes
    answers = preds(msgs)
    assert len(answers) == 1 + len(clear)
    for a in answers:
        assert [t[1] for t in a["tags"]] == sorted((t[1] for t in a["tags"]), reverse=True)
    split_score = ranking_score(answers[0])
    clear_scores = sorted(ranking_score(a) for a in answers[1:])
    assert split_score > clear_scores[len(clear_scores) // 2] + 0.3, (split_score, clear_scores)
