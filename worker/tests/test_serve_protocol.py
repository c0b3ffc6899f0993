"""The predictor's requests and answers, with stand-in models behind the model interface."""
import json
import os

import numpy as np
import pytest
from PIL import Image

from serve_util import Process, ask, preds
from tloom_worker import job_serve
from tloom_worker.models.base import ModelSpec


class StandIn:
    """A model whose predict gives what the test asks for, noting every call."""

    def __init__(self, task="detect", classes=("square", "disc"), result=None):
        self.spec = ModelSpec(classes=list(classes), img_size=64, task=task)
        self.result = result or (lambda img: {"boxes": np.array([[2, 3, 12, 20]], np.float32),
                                              "scores": np.array([0.9], np.float32),
                                              "labels": np.array([1])})
        self.calls = []

    def predict(self, images, conf=0.001):
        self.calls.append((len(images), conf))
        return [self.result(img) for img in images]


class Loader:
    def __init__(self, model):
        self.model = model
        self.loads = []

    def __call__(self, weights, device):
        self.loads.append(weights)
        return self.model


@pytest.fixture()
def files(tmp_path):
    weights = tmp_path / "run" / "best.pt"
    weights.parent.mkdir()
    weights.write_bytes(b"w")
    pics = []
    for i in range(3):
        p = tmp_path / ("p%d.png" % i)
        Image.fromarray(np.full((40, 50, 3), 100 + i, np.uint8)).save(p)
        pics.append(str(p))
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a picture at all")
    return {"weights": str(weights), "pics": pics, "bad": str(bad), "missing": str(tmp_path / "gone.jpg")}


def predict(files, paths, conf=0.3):
    return {"cmd": "predict", "conf": conf, "weights": files["weights"],
            "images": [{"id": i + 1, "path": p} for i, p in enumerate(paths)]}


def test_model_is_loaded_once_and_again_only_when_its_file_changes(files):
    model = StandIn()
    loader = Loader(model)
    server = job_serve.Server(loader=loader, device="cpu")
    first = ask(server, predict(files, files["pics"][:1]))
    second = ask(server, predict(files, files["pics"][1:]))
    assert [m["type"] for m in first] == ["log", "pred", "done"]
    assert [m["type"] for m in second] == ["pred", "pred", "done"]
    assert len(loader.loads) == 1
    assert first[-1] == second[-1] == {"type": "done", "classes": ["square", "disc"]}
    assert [m["id"] for m in preds(second)] == [1, 2]
    assert preds(first)[0]["boxes"] == [[2.0, 3.0, 10.0, 17.0, 1, 0.9]]
    # A retrained run replaces best.pt: the new weights are loaded.
    st = os.stat(files["weights"])
    os.utime(files["weights"], ns=(st.st_atime_ns, st.st_mtime_ns + 10_000_000))
    ask(server, predict(files, files["pics"][:1]))
    assert len(loader.loads) == 2


@pytest.mark.parametrize("which, expect", [
    ("missing", "does not exist"),
    ("bad", "cannot read"),
])
def test_an_unreadable_picture_is_an_error_and_the_next_request_is_served(files, which, expect, monkeypatch):
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    server = job_serve.Server(loader=Loader(StandIn()), device="cpu")
    msgs = ask(server, predict(files, [files[which]]))
    assert msgs[-1]["type"] == "error"
    assert expect in msgs[-1]["msg"].lower() and files[which] in msgs[-1]["msg"]
    assert not preds(msgs)
    again = ask(server, predict(files, files["pics"][:1]))
    assert again[-1]["type"] == "done" and len(preds(again)) == 1


def test_a_bad_picture_among_good_ones_is_named_and_skipped(files):
    server = job_serve.Server(loader=Loader(StandIn()), device="cpu")
    paths = [files["pics"][0], files["missing"], files["pics"][1]]
    msgs = ask(server, predict(files, paths))
    assert msgs[-1]["type"] == "done"
    assert [m["id"] for m in preds(msgs)] == [1, 3]
    assert any(m["type"] == "log" and files["missing"] in m["msg"] for m in msgs)


@pytest.mark.parametrize("line, expect", [
    ("not json", "not JSON"),
    ('["predict"]', "cmd"),
    ('{"cmd": "fly"}', "fly"),
    ('{"cmd": "predict", "weights": "/nowhere/best.pt", "images": [{"id": 1, "path": "/x.png"}]}',
     "/nowhere/best.pt"),
    ('{"cmd": "predict", "images": []}', "model"),
    ('{"cmd": "sam", "path": "/x.png", "points": [], "box": null}', "click"),
    ('{"cmd": "sam", "path": "/x.png", "points": [[1, 2]], "box": null}', "point"),
])
def test_malformed_requests_are_answered_with_an_error(line, expect, monkeypatch):
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    server = job_serve.Server(loader=Loader(StandIn()), device="cpu")
    msgs = ask(server, line)
    assert len(msgs) == 1 and msgs[0]["type"] == "error"
    assert expect.lower() in msgs[0]["msg"].lower(), msgs[0]["msg"]


def test_a_model_that_fails_inside_answers_error_and_the_predictor_goes_on(files):
    def broken(img):
        raise RuntimeError("boom")
    server = job_serve.Server(loader=Loader(StandIn(result=broken)), device="cpu")
    msgs = ask(server, predict(files, files["pics"][:1]))
    assert msgs[-1]["type"] == "error" and "boom" in msgs[-1]["msg"]
    server._model.result = StandIn().result
    assert ask(server, predict(files, files["pics"][:1]))[-1]["type"] == "done"


def test_conf_reaches_the_model_and_filters_its_boxes(files):
    scores = np.array([0.95, 0.5, 0.2], np.float32)
    model = StandIn(result=lambda img: {"boxes": np.array([[0, 0, 5, 5], [10, 10, 20, 20], [1, 1, 3, 3]], np.float32),
                                        "scores": scores, "labels": np.array([0, 1, 0])})
    server = job_serve.Server(loader=Loader(model), device="cpu")
    got = {}
    for conf in (0.4, None, "x", 2):
        got[str(conf)] = [b[5] for b in preds(ask(server, predict(files, files["pics"][:1], conf)))[0]["boxes"]]
    assert got == {"0.4": [0.95, 0.5], "None": [0.95, 0.5], "x": [0.95, 0.5], "2": []}
    assert [c for _, c in model.calls] == [0.4, job_serve.DEFAULT_CONF, job_serve.DEFAULT_CONF, 1.0]


def _disc(h, w, cx, cy, r):
    yy, xx = np.mgrid[:h, :w]
    return (xx - cx) ** 2 + (yy - cy) ** 2 <= r * r


def test_each_task_answers_in_its_own_layout():
    w, h = 300, 200
    masks = np.zeros((3, h, w), bool)
    masks[0, 20:60, 30:90] = True                # a rectangle
    masks[1] = _disc(h, w, 200, 100, 80)         # a disc: many boundary pixels
    # masks[2] empty: the box stands in
    seg = {"boxes": np.array([[30, 20, 90, 60], [120, 20, 280, 180], [5, 5, 15, 15]], np.float32),
           "scores": np.array([0.9, 0.8, 0.7], np.float32), "labels": np.array([0, 1, 1]), "masks": masks}
    out = job_serve.prediction_message(seg, w, h, 0.25, "segment")
    assert [p[:2] for p in out["polys"]] == [[0, 0.9], [1, 0.8], [1, 0.7]]
    rect = out["polys"][0][2:]
    assert len(rect) == 8 and min(rect[0::2]) == 30.5 and max(rect[0::2]) == 89.5
    disc = out["polys"][1][2:]
    assert 16 <= len(disc) // 2 <= 64
    assert out["polys"][2][2:] == [5.0, 5.0, 15.0, 5.0, 15.0, 15.0, 5.0, 15.0]
    assert len(out["boxes"]) == 3  # the health check and the ranking read boxes in every task

    kp = np.array([[[40, 30, 0.9], [50, 35, 0.1], [np.nan, 1, 0.99]]], np.float32)
    pose = {"boxes": np.array([[30, 20, 90, 60]], np.float32), "scores": np.array([0.8], np.float32),
            "labels": np.array([0]), "keypoints": kp}
    out = job_serve.prediction_message(pose, w, h, 0.25, "pose")
    assert out["poses"] == [[0, 0.8, 30.0, 20.0, 60.0, 40.0, 40.0, 30.0, 2, 0, 0, 0, 0, 0, 0]]

    probs = {"probs": np.array([0.05, 0.6, 0.1, 0.2, 0.01, 0.04], np.float32)}
    out = job_serve.prediction_message(probs, w, h, 0.9, "classify")
    assert out == {"tags": [[1, 0.6], [3, 0.2], [2, 0.1], [0, 0.05], [5, 0.04]]}


def test_boxes_are_clipped_and_broken_ones_dropped():
    det = {"boxes": np.array([[-10, -5, 30, 500], [10, 10, 10, 20], [np.nan, 0, 5, 5], [60, 60, 90, 90]], np.float32),
           "scores": np.array([0.9, 0.9, 0.9, 0.6], np.float32), "labels": np.array([0, 0, 0, 1])}
    out = job_serve.prediction_message(det, 50, 80, 0.25, "detect")
    # The last box lies wholly outside the 50 x 80 picture.
    assert out == {"boxes": [[0.0, 0.0, 30.0, 80.0, 0, 0.9]]}


def test_the_process_reads_requests_until_quit():
    p = Process()
    try:
        first = p.ask("hello")
        assert first[-1]["type"] == "error"
        second = p.ask({"cmd": "predict", "conf": 0.5, "weights": "/nowhere/best.pt",
                        "images": [{"id": 7, "path": "/nowhere/a.png"}]})
        assert second[-1]["type"] == "error" and "/nowhere/best.pt" in second[-1]["msg"]
        rc, rest = p.quit()
        assert rc == 0 and rest == ""
    finally:
        p.close()


def test_an_imported_onnx_model_predicts_with_its_description(tmp_path, monkeypatch):
    # An end-to-end YOLO layout (x1, y1, x2, y2, score, class in the 64 x 64 input) whose
    # model.json keeps class 1 only; ONNX Runtime (for Node, as this Python has none) runs it.
    import json
    import tiny
    from tloom_worker.models import onnx_run
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    run = tmp_path / "external"
    run.mkdir()
    out = np.array([[[10, 10, 30, 30, 0.9, 1], [0, 0, 8, 8, 0.8, 0], [40, 40, 60, 50, 0.2, 1]]], np.float32)
    tiny.write_onnx(run / "model.onnx", [out], names=["output0"], size=64)
    (run / "model.json").write_text(json.dumps({"classes": ["a", "b"], "imgSize": 64, "kind": "yolo_e2e",
                                                "source": "x", "use": [1]}))
    pic = tmp_path / "p.png"
    Image.fromarray(np.zeros((128, 128, 3), np.uint8)).save(pic)
    server = job_serve.Server(device="cpu")
    msgs = ask(server, {"cmd": "predict", "conf": 0.3, "weights": str(run / "model.onnx"),
                        "images": [{"id": 5, "path": str(pic)}]})
    assert msgs[-1] == {"type": "done", "classes": ["a", "b"]}
    # The 128 x 128 picture was halved into the input: the box doubles back.
    assert preds(msgs) == [{"type": "pred", "id": 5, "boxes": [[20.0, 20.0, 40.0, 40.0, 1, 0.9]]}]


def test_a_path_that_is_not_utf8_still_names_its_file(tmp_path, files):
    # Linux names are bytes: the program may pass one in another encoding, raw in the line.
    import io
    from tloom_worker import messages
    name = os.fsencode(str(tmp_path)) + b"/caf\xe9.png"
    with open(name, "wb") as f:
        Image.fromarray(np.full((40, 50, 3), 100, np.uint8)).save(f, format="PNG")
    line = (b'{"cmd":"predict","conf":0.5,"images":[{"id":1,"path":"' + name + b'"}],"weights":"'
            + files["weights"].encode() + b'"}\n')
    server = job_serve.Server(loader=Loader(StandIn()), device="cpu")
    out = io.StringIO()
    saved, messages._out = messages._out, out
    try:
        server.serve(io.BytesIO(line))
    finally:
        messages._out = saved
    assert [json.loads(l)["type"] for l in out.getvalue().splitlines()] == ["log", "pred", "done"]

    # Through the process: an error that names such a file is still one line of UTF-8 JSON.
    p = Process()
    try:
        missing = os.fsencode(str(tmp_path)) + b"/gone\xe9/best.pt"
        p.p.stdin.buffer.write(b'{"cmd":"predict","images":[{"id":1,"path":"/x.png"}],"weights":"' + missing + b'"}\n')
        p.p.stdin.flush()
        out = json.loads(p.p.stdout.buffer.readline().decode("utf-8"))
        assert out["type"] == "error" and "gone" in out["msg"]
        assert p.ask("x")[-1]["type"] == "error"
    finally:
        p.close()
