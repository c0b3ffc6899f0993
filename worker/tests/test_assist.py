"""SAM outlines and text-prompt detection: our prompt building, mask choice, outlines, query
mapping and box decoding, with stand-in models at the model boundary; the real loaders' refusal
when transformers is missing; fetching model files from a hub of our own on 127.0.0.1."""
import http.server
import json
import os
import socket
import threading

import numpy as np
import pytest
from PIL import Image

from serve_util import Process, ask, preds
from tloom_worker import job_serve
from tloom_worker.assist import Assist, hub, sam, textdet


class StandInSam:
    """Gives, per prompt, the masks `make(image, prompt_index, boxes)` returns, scored by
    `scores`; notes every call."""

    def __init__(self, make, scores=None):
        self.make = make
        self.scores = scores
        self.embeds = 0
        self.calls = []

    def embed(self, image):
        self.embeds += 1
        return ("embedding", self.embeds)

    def masks(self, image, embedding, points, labels, boxes, multimask):
        self.calls.append({"points": points, "labels": labels, "boxes": boxes, "multimask": multimask,
                           "embedding": embedding})
        n = len(boxes) if boxes is not None else 1
        masks = np.array([self.make(image, i, boxes) for i in range(n)])
        scores = np.array([self.scores or [0.9] * masks.shape[1]] * n, dtype=np.float32)
        return masks, scores


class StandInText:
    def __init__(self, logits, boxes, frame):
        self.out = (np.array(logits, np.float32), np.array(boxes, np.float32), frame)
        self.texts = []

    def detect(self, image, texts):
        self.texts.append(list(texts))
        return self.out


def _logit(p):
    return float(np.log(p / (1 - p)))


@pytest.fixture()
def picture(tmp_path):
    """200 x 100, a square over x 40..80, y 20..60."""
    arr = np.full((100, 200, 3), 90, np.uint8)
    arr[20:60, 40:80] = (220, 40, 40)
    path = tmp_path / "pic.png"
    Image.fromarray(arr).save(path)
    return str(path)


def _square_mask(image):
    m = np.zeros(image.shape[:2], bool)
    m[20:60, 40:80] = True
    return m


def test_a_click_gives_the_best_scored_mask_that_has_an_outline(picture):
    part = lambda img: _square_mask(img) & (np.arange(200)[None, :] < 60)  # noqa: E731
    backend = StandInSam(lambda img, i, b: [part(img), _square_mask(img), np.zeros(img.shape[:2], bool)],
                         scores=[0.5, 0.95, 0.99])
    server = job_serve.Server(assist=Assist(sam_backend=backend), device="cpu")
    msgs = ask(server, {"box": None, "cmd": "sam", "path": picture, "points": [[50, 30, 1]]})
    assert [m["type"] for m in msgs] == ["sam", "done"]
    got = msgs[0]
    # The empty mask scored highest but has no outline: the whole square (0.95) wins over its part.
    assert got["score"] == 0.95
    assert got["box"] == [40.5, 20.5, 39.0, 39.0]
    assert len(got["points"]) == 8
    call = backend.calls[0]
    assert call["multimask"] is True and call["boxes"] is None
    # 200 x 100 is scaled to 1024 x 512 for SAM: the click moves with it.
    np.testing.assert_allclose(call["points"], [[[256.0, 153.6]]])
    assert call["labels"].tolist() == [[1]]


def test_points_and_a_box_go_together_and_the_picture_is_encoded_once(picture, tmp_path):
    backend = StandInSam(lambda img, i, b: [_square_mask(img)])
    server = job_serve.Server(assist=Assist(sam_backend=backend), device="cpu")
    req = {"box": [30, 10, 90, 300], "cmd": "sam", "path": picture, "points": [[50, 30, 1], [45, 25, 0]]}
    assert ask(server, req)[-1]["type"] == "done"
    assert ask(server, dict(req, box=None))[-1]["type"] == "done"
    assert backend.embeds == 1
    first, second = backend.calls
    assert first["multimask"] is False and second["multimask"] is False  # two points: not ambiguous
    # The box is clipped to the picture, then scaled: y2 300 -> 100 -> 512.
    np.testing.assert_allclose(first["boxes"], [[153.6, 51.2, 460.8, 512.0]])
    assert first["points"].shape == (1, 2, 2) and first["labels"].tolist() == [[1, 0]]
    # Another picture, or this one changed, is encoded anew.
    other = tmp_path / "other.png"
    Image.open(picture).save(other)
    ask(server, dict(req, path=str(other)))
    assert backend.embeds == 2
    st = os.stat(picture)
    os.utime(picture, ns=(st.st_atime_ns, st.st_mtime_ns + 10_000_000))
    ask(server, req)
    assert backend.embeds == 3


def test_nothing_found_is_an_empty_outline_not_an_error(picture):
    backend = StandInSam(lambda img, i, b: [np.zeros(img.shape[:2], bool)] * 3)
    server = job_serve.Server(assist=Assist(sam_backend=backend), device="cpu")
    msgs = ask(server, {"box": None, "cmd": "sam", "path": picture, "points": [[5, 5, 1]]})
    assert msgs == [{"type": "sam", "points": [], "box": [], "score": 0.0}, {"type": "done"}]


def test_sam_boxes_gives_one_outline_per_box_in_order(picture):
    def make(img, i, boxes):
        return [_square_mask(img) if i == 0 else np.zeros(img.shape[:2], bool)]
    backend = StandInSam(make)
    server = job_serve.Server(assist=Assist(sam_backend=backend), device="cpu")
    req = {"cmd": "sam_boxes", "images": [{"boxes": [[38, 18, 82, 62, 1, 0.8], [100, 10, 120, 30, 0, 0.6],
                                                     [1, 2, "x", 4, 0, 0.5]], "id": 9, "path": picture}]}
    msgs = ask(server, req)
    assert [m["type"] for m in msgs] == ["pred", "done"]
    polys = msgs[0]["polys"]
    assert msgs[0]["id"] == 9 and [p[:2] for p in polys] == [[1, 0.8], [0, 0.6]]
    assert len(polys[0]) == 2 + 8 and min(polys[0][2::2]) == 40.5
    # No region inside the second box: its corners stand in.
    assert polys[1][2:] == [100.0, 10.0, 120.0, 10.0, 120.0, 30.0, 100.0, 30.0]
    assert backend.calls[0]["boxes"].shape == (2, 4) and backend.calls[0]["points"] is None


def test_text_maps_each_query_to_its_class_and_decodes_boxes_in_the_padded_frame(picture):
    # Four candidates against three queries (helmet and hard hat both class 0, person class 1).
    # The frame is the 200 x 200 square the detector pads the 200 x 100 picture to.
    logits = [[_logit(0.6), _logit(0.1), _logit(0.05)],   # helmet
              [_logit(0.1), _logit(0.5), _logit(0.05)],   # hard hat, overlapping the first
              [_logit(0.05), _logit(0.05), _logit(0.7)],  # person
              [_logit(0.15), _logit(0.05), _logit(0.1)]]  # below the threshold
    boxes = [[0.3, 0.2, 0.2, 0.2], [0.31, 0.2, 0.2, 0.2], [0.95, 0.45, 0.2, 0.3], [0.5, 0.5, 0.1, 0.1]]
    backend = StandInText(logits, boxes, (200.0, 200.0))
    server = job_serve.Server(assist=Assist(text_backend=backend), device="cpu")
    req = {"cmd": "text", "conf": 0.2, "images": [{"id": 4, "path": picture}],
           "queries": [[0, "helmet"], [0, " hard hat "], [1, "person"]], "seg": False}
    msgs = ask(server, req)
    assert [m["type"] for m in msgs] == ["pred", "done"]
    assert backend.texts == [["helmet", "hard hat", "person"]]
    assert msgs[0]["id"] == 4 and "polys" not in msgs[0]
    # person, x 170..210 and y 60..120 of the square, is clipped to the 200 x 100 picture; the
    # hard hat's box lies on the helmet's and goes.
    assert msgs[0]["boxes"] == [[170.0, 60.0, 30.0, 40.0, 1, 0.7], [40.0, 20.0, 40.0, 40.0, 0, 0.6]]


def test_text_in_a_segmentation_project_outlines_its_boxes(picture):
    backend = StandInText([[_logit(0.9)]], [[0.3, 0.2, 0.22, 0.22]], (200.0, 200.0))
    segs = StandInSam(lambda img, i, b: [_square_mask(img)])
    server = job_serve.Server(assist=Assist(sam_backend=segs, text_backend=backend), device="cpu")
    msgs = ask(server, {"cmd": "text", "conf": 0.2, "images": [{"id": 1, "path": picture}],
                        "queries": [[2, "box"]], "seg": True})
    pred = preds(msgs)[0]
    assert [b[4:] for b in pred["boxes"]] == [[2, 0.9]]
    assert [p[:2] for p in pred["polys"]] == [[2, 0.9]] and len(pred["polys"][0]) == 10


def test_text_skips_an_unreadable_picture_among_others(picture, tmp_path):
    backend = StandInText([[_logit(0.9)]], [[0.3, 0.2, 0.2, 0.2]], (200.0, 200.0))
    server = job_serve.Server(assist=Assist(text_backend=backend), device="cpu")
    gone = str(tmp_path / "gone.png")
    req = {"cmd": "text", "conf": 0.2, "queries": [[0, "box"]], "seg": False,
           "images": [{"id": 1, "path": gone}, {"id": 2, "path": picture}]}
    msgs = ask(server, req)
    assert [m["id"] for m in preds(msgs)] == [2] and msgs[-1]["type"] == "done"
    alone = ask(server, dict(req, images=[{"id": 1, "path": gone}]))
    assert alone[-1]["type"] == "error" and gone in alone[-1]["msg"]


@pytest.mark.parametrize("queries", [[], [[0, "  "]], [["a", "helmet"]], [[-1, "helmet"]], "helmet"])
def test_malformed_queries_are_refused(picture, queries):
    backend = StandInText([[0.0]], [[0.5, 0.5, 0.1, 0.1]], (200.0, 200.0))
    server = job_serve.Server(assist=Assist(text_backend=backend), device="cpu")
    msgs = ask(server, {"cmd": "text", "conf": 0.2, "images": [{"id": 1, "path": picture}],
                        "queries": queries, "seg": False})
    assert [m["type"] for m in msgs] == ["error"] and not backend.texts


def test_decode_keeps_one_box_per_object_and_class():
    logits = np.array([[_logit(0.8)], [_logit(0.7)], [_logit(0.6)]])
    boxes = np.array([[0.5, 0.5, 0.2, 0.2], [0.51, 0.5, 0.2, 0.2], [0.1, 0.1, 0.1, 0.1]])
    got = textdet.decode(logits, boxes, (100.0, 100.0), [3], 0.5, 100, 100)
    assert [round(d[5], 2) for d in got] == [0.8, 0.6] and {d[4] for d in got} == {3}


def test_without_transformers_sam_and_text_say_so_and_the_predictor_goes_on(picture):
    try:
        import transformers  # noqa: F401
        pytest.skip("transformers is installed here")
    except ImportError:
        pass
    p = Process(lang="en")
    try:
        for req in ({"box": None, "cmd": "sam", "path": picture, "points": [[5, 5, 1]]},
                    {"cmd": "text", "conf": 0.2, "images": [{"id": 1, "path": picture}],
                     "queries": [[0, "box"]], "seg": True}):
            for _ in range(2):  # tried again at the next request
                msgs = p.ask(req)
                assert len(msgs) == 1 and msgs[0]["type"] == "error"
                assert "transformers" in msgs[0]["msg"] and "Traceback" not in msgs[0]["msg"]
        assert p.quit()[0] == 0
    finally:
        p.close()


# --- model files from the hub ---------------------------------------------------------------------

class Hub:
    """A hub of our own: files[repo/name] = bytes; every GET is noted."""

    def __init__(self, files):
        self.files = files
        self.gets = []
        hub_ = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hub_.gets.append((self.path, self.headers.get("Range")))
                prefix, _, rest = self.path.lstrip("/").partition("/resolve/main/")
                body = hub_.files.get(prefix + "/" + rest)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                start = 0
                rng = self.headers.get("Range")
                if rng and rng.startswith("bytes="):
                    start = int(rng[6:].rstrip("-"))
                    self.send_response(206)
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(body) - start))
                self.end_headers()
                self.wfile.write(body[start:])

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


FILES = hub.ModelFiles("org/model", required=["config.json"], optional=["tokenizer.json"],
                       weights=["model.safetensors", "pytorch_model.bin"])


@pytest.fixture()
def hf(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    made = []

    def make(files):
        h = Hub(files)
        made.append(h)
        monkeypatch.setenv("HF_ENDPOINT", h.url + "/")
        return h
    yield make
    for h in made:
        h.close()


def test_files_come_from_the_mirror_into_hf_home_with_progress(hf, tmp_path):
    big = os.urandom(3 << 20)
    h = hf({"org/model/config.json": b"{}", "org/model/model.safetensors": big,
            "org/model/pytorch_model.bin": b"pickle"})
    lines = []
    folder = hub.fetch(FILES, "SAM", lines.append)
    assert folder == str(tmp_path / "hf" / "tloom" / "org--model")
    assert sorted(os.listdir(folder)) == sorted(["config.json", "model.safetensors", hub.READY])
    with open(os.path.join(folder, "model.safetensors"), "rb") as f:
        assert f.read() == big
    # The safetensors form is taken; the pickled one is never fetched.
    assert [g[0] for g in h.gets] == ["/org/model/resolve/main/config.json",
                                      "/org/model/resolve/main/tokenizer.json",
                                      "/org/model/resolve/main/model.safetensors"]
    assert any("3.1 / 3.1 MB" in line and "model.safetensors" in line for line in lines), lines
    # Ready: nothing is asked again.
    h.gets.clear()
    assert hub.fetch(FILES, "SAM", lines.append) == folder and h.gets == []


def test_the_other_weights_form_stands_in_and_a_broken_download_resumes(hf, tmp_path):
    h = hf({"org/model/config.json": b"{}", "org/model/pytorch_model.bin": b"0123456789"})
    folder = os.path.join(str(tmp_path / "hf"), "tloom", "org--model")
    os.makedirs(folder)
    with open(os.path.join(folder, "pytorch_model.bin.part"), "wb") as f:
        f.write(b"0123")
    hub.fetch(FILES, "SAM", lambda line: None)
    with open(os.path.join(folder, "pytorch_model.bin"), "rb") as f:
        assert f.read() == b"0123456789"
    assert ("/org/model/resolve/main/pytorch_model.bin", "bytes=4-") in h.gets
    assert not [n for n in os.listdir(folder) if n.endswith(".part")]


@pytest.mark.parametrize("case", ["missing_file", "no_server"])
def test_a_model_that_cannot_be_fetched_is_a_clear_error_and_nothing_counts_as_ready(hf, tmp_path, monkeypatch, case):
    if case == "missing_file":
        hf({"org/model/model.safetensors": b"w"})
        expect = "config.json"
    else:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:%d" % port)
        expect = "config.json"
    from tloom_worker import messages
    with pytest.raises(messages.JobError) as e:
        hub.fetch(FILES, "SAM", lambda line: None)
    assert expect in str(e.value) and "mirror" in str(e.value)
    assert not os.path.exists(os.path.join(str(tmp_path / "hf"), "tloom", "org--model", hub.READY))


def test_the_official_hub_is_the_default(monkeypatch):
    monkeypatch.delenv("HF_ENDPOINT", raising=False)
    assert hub._url("facebook/sam-vit-base", "config.json") == \
        "https://huggingface.co/facebook/sam-vit-base/resolve/main/config.json"


def test_prompt_arrays_repeat_the_points_for_each_box():
    pts, labels, boxes = sam.prompt_arrays([[10, 10, 1]], [[0, 0, 50, 50], [10, 10, 20, 20]], 100, 50)
    # 50 x 100 scales to 512 x 1024.
    assert pts.shape == (2, 1, 2) and labels.shape == (2, 1)
    np.testing.assert_allclose(boxes[0], [0, 0, 512, 512])
    assert sam.input_size(100, 50) == (1024, 512) and sam.input_size(333, 500) == (682, 1024)
    assert json.dumps(sam.read_points([[1, 2, 0.0], [3, 4, 1]])) == "[[1.0, 2.0, 0], [3.0, 4.0, 1]]"
