import json
import os

import numpy as np
import pytest
from PIL import Image

import tiny


def noise(h, w, c=3, seed=0):
    rng = np.random.default_rng(seed)
    shape = (h, w) if c == 1 else (h, w, c)
    return rng.integers(0, 256, size=shape, dtype=np.uint8)


def job_file(tmp_path, files, mode="mosaic", auto=()):
    p = tmp_path / "job.json"
    p.write_text(json.dumps({"auto": list(auto), "files": files, "mode": mode}), encoding="utf-8")
    return str(p)


def run(path, lang="en"):
    r = tiny.run_job(["anonymize", path], lang=lang, stand_in=False)
    return r, tiny.messages_of(r.stdout)


def inside(arr, box):
    x0, y0, x1, y1 = box
    return arr[y0:y1, x0:x1]


def outside_equal(a, b, box):
    m = np.ones(a.shape[:2], bool)
    x0, y0, x1, y1 = box
    m[y0:y1, x0:x1] = False
    return np.array_equal(a[m], b[m])


@pytest.mark.parametrize("mode", ["mosaic", "blur", "black"])
def test_each_mode_masks_the_regions_and_nothing_else(tmp_path, mode):
    src = noise(60, 80)
    path = tmp_path / "a.png"
    Image.fromarray(src).save(path)
    # a fractional region covers every pixel it touches: columns 10..40, rows 5..21
    r, msgs = run(job_file(tmp_path, [{"path": str(path), "regions": [[10.5, 5.2, 30, 15.5]]}], mode))
    assert r.returncode == 0, r.stderr
    out = np.asarray(Image.open(path))
    box = (10, 5, 41, 21)
    assert out.shape == src.shape and outside_equal(out, src, box)
    region = inside(out, box).astype(np.int16)
    if mode == "black":
        assert not region.any()
    elif mode == "mosaic":
        # blocks of 4 pixels (8 across the 31-pixel side): one colour each
        assert np.array_equal(region[:4, :4], np.broadcast_to(region[0, 0], (4, 4, 3)))
        assert len(np.unique(region.reshape(-1, 3), axis=0)) <= 8 * 4
    else:
        assert region.std(axis=(0, 1)).max() < inside(src, box).std(axis=(0, 1)).min() / 3
    assert msgs == [{"type": "progress", "done": 1, "total": 1}, {"type": "done", "count": 1, "regions": 1}]


def test_format_alpha_and_grey_are_kept(tmp_path):
    rgba = noise(40, 40, 4)
    grey = noise(40, 40, 1, seed=2)
    Image.fromarray(rgba, "RGBA").save(tmp_path / "a.png")
    Image.fromarray(grey, "L").save(tmp_path / "g.png")
    Image.fromarray(noise(40, 40)).save(tmp_path / "j.jpg", quality=95)
    files = [{"path": str(tmp_path / n), "regions": [[0, 0, 20, 20]]} for n in ("a.png", "g.png", "j.jpg")]
    r, _ = run(job_file(tmp_path, files, "black"))
    assert r.returncode == 0, r.stderr
    a = Image.open(tmp_path / "a.png")
    assert a.mode == "RGBA" and a.format == "PNG"
    a = np.asarray(a)
    assert not a[:20, :20, :3].any() and np.array_equal(a[:20, :20, 3], rgba[:20, :20, 3])
    g = Image.open(tmp_path / "g.png")
    assert g.mode == "L" and not np.asarray(g)[:20, :20].any()
    j = Image.open(tmp_path / "j.jpg")
    assert j.format == "JPEG" and np.asarray(j)[2:18, 2:18].max() < 12
    assert not [n for n in os.listdir(tmp_path) if ".tmp" in n]


def test_a_turned_photo_is_masked_where_it_is_shown_and_written_upright(tmp_path):
    # Stored 60 wide and 40 high with "turn 90 degrees clockwise": shown 40 wide and 60 high.
    img = Image.fromarray(noise(40, 60))
    exif = img.getexif()
    exif[0x0112] = 6
    path = tmp_path / "turned.jpg"
    img.save(path, exif=exif.tobytes(), quality=95)
    shown = np.asarray(Image.open(path).transpose(Image.Transpose.ROTATE_270))
    r, _ = run(job_file(tmp_path, [{"path": str(path), "regions": [[0, 40, 40, 20]]}], "black"))
    assert r.returncode == 0, r.stderr
    out = Image.open(path)
    assert out.size == (40, 60) and out.getexif().get(0x0112, 1) == 1
    arr = np.asarray(out).astype(np.int16)
    assert arr[42:, 2:38].max() < 12
    assert np.abs(arr[:36] - shown[:36]).mean() < 6  # the rest as it was shown


def test_regions_that_cover_nothing_leave_the_file_as_it_was(tmp_path):
    src = tmp_path / "a.png"
    Image.fromarray(noise(20, 20)).save(src)
    before = src.read_bytes()
    regions = [None, [1, 2, 3], [5, 5, 0, 4], [5, 5, -3, 4], [30, 30, 5, 5], [float("nan")] * 4, ["1", 2, 3, 4]]
    path = tmp_path / "job.json"
    # NaN is what Python writes for a non-finite number; the program writes null.
    path.write_text(json.dumps({"auto": [], "files": [{"path": str(src), "regions": regions}], "mode": "blur"}))
    r, msgs = run(str(path))
    assert r.returncode == 0, r.stderr
    assert src.read_bytes() == before
    assert msgs[-1] == {"type": "done", "count": 1, "regions": 0}


@pytest.mark.parametrize("case, text", [
    ("mode", "Unknown masking mode: pixelate"),
    ("unreadable", "Masking failed: cannot read the picture"),
])
def test_failures_are_clear_and_touch_nothing_before_them(tmp_path, case, text):
    good = tmp_path / "good.png"
    Image.fromarray(noise(20, 20)).save(good)
    before = good.read_bytes()
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a picture")
    files = [{"path": str(bad), "regions": [[0, 0, 5, 5]]}, {"path": str(good), "regions": [[0, 0, 5, 5]]}]
    r, msgs = run(job_file(tmp_path, files, "pixelate" if case == "mode" else "black"))
    assert r.returncode == 1
    assert msgs[-1]["type"] == "error" and msgs[-1]["msg"].startswith(text), msgs
    if case == "unreadable":
        assert str(bad) in msgs[-1]["msg"]
    assert good.read_bytes() == before


class StandInOwl:
    """The open-vocabulary detector's backend as the job sees it (detect(image, texts) -> logits
    per candidate and text, candidate boxes cx, cy, w, h relative to the square the picture is
    padded to, that square's size), seeing the objects it was told of. One more candidate, of
    the whole picture, matches no text."""

    def __init__(self, objects):
        self.objects = objects  # (text, (x0, y0, x1, y1)) in the picture's pixels
        self.calls = []

    def detect(self, image, texts):
        self.calls.append(list(texts))
        h, w = image.shape[:2]
        side = float(max(h, w))
        boxes = [[(x0 + x1) / 2 / side, (y0 + y1) / 2 / side, (x1 - x0) / side, (y1 - y0) / side]
                 for _, (x0, y0, x1, y1) in self.objects] + [[w / 2 / side, h / 2 / side, w / side, h / side]]
        logits = np.full((len(boxes), len(texts)), -8.0)
        for i, (text, _) in enumerate(self.objects):
            logits[i, texts.index(text)] = 2.0
        return logits, np.array(boxes), (side, side)


def test_faces_and_plates_found_by_the_detector_are_masked_with_a_margin(tmp_path, monkeypatch):
    import io
    from tloom_worker import job_anonymize, messages
    src = noise(100, 160)
    path = tmp_path / "street.png"
    Image.fromarray(src).save(path)
    owl = StandInOwl([("human face", (20, 10, 40, 40)), ("license plate", (100, 70, 140, 80))])
    out = io.StringIO()
    monkeypatch.setattr(messages, "_out", out)
    job = job_file(tmp_path, [{"path": str(path), "regions": [[60, 60, 10, 10]]}], "black",
                   auto=["face", "license plate"])
    assert job_anonymize.run([job], finder=job_anonymize.Finder(owl)) == 0
    assert owl.calls == [["face", "human face", "license plate", "vehicle registration plate"]]
    arr = np.asarray(Image.open(path))
    masked = ~np.all(arr == src, axis=2)
    want = np.zeros_like(masked)
    want[7:43, 18:42] = True    # the face, 10 % wider all round
    want[69:81, 96:144] = True  # the plate
    want[60:70, 60:70] = True   # the chosen label's region
    assert np.array_equal(masked, want & (src.sum(axis=2) > 0))
    msgs = [json.loads(l) for l in out.getvalue().splitlines()]
    assert msgs[-1] == {"type": "done", "count": 1, "regions": 3}


def test_without_the_detectors_package_the_search_fails_clearly(tmp_path):
    try:
        import transformers  # noqa: F401
        pytest.skip("transformers is installed here")
    except ImportError:
        pass
    path = tmp_path / "a.png"
    Image.fromarray(noise(20, 20)).save(path)
    before = path.read_bytes()
    r, msgs = run(job_file(tmp_path, [{"path": str(path), "regions": []}], "blur", auto=["face"]))
    assert r.returncode == 1
    assert msgs[0] == {"type": "log", "msg": "Preparing face and licence plate detection…"}
    assert msgs[-1]["type"] == "error" and "transformers" in msgs[-1]["msg"]
    assert path.read_bytes() == before
