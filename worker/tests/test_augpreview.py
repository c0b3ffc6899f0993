import base64
import json

import numpy as np
import pytest
from PIL import Image

import clips
import tiny


def picture(tmp_path, name, size, box):
    """A noise picture with a red square filling box (x0, y0, x1, y1); its path."""
    img = clips.draw(clips.background(size, seed=len(name)), 0, box)
    path = tmp_path / name
    Image.fromarray(img).save(path)
    return str(path)


def run(tmp_path, images, aug, task="detect", img_size=160, n=2, seed=1):
    job = tmp_path / "augpreview.json"
    job.write_text(json.dumps({"aug": aug, "images": images, "img_size": img_size, "n": n, "seed": seed,
                               "task": task}))
    r = tiny.run_job(["augpreview", str(job)], stand_in=False)
    return r, tiny.messages_of(r.stdout)


def decode(msg):
    import cv2
    arr = cv2.imdecode(np.frombuffer(base64.b64decode(msg["img"]), np.uint8), cv2.IMREAD_COLOR)
    return cv2.cvtColor(arr, cv2.COLOR_BGR2RGB).astype(np.int16)


def extent(mask):
    ys, xs = np.nonzero(mask)
    return xs.min(), ys.min(), xs.max(), ys.max()


def shape_and_box(img):
    """Where the red square lies and where the drawn green box is, in the preview."""
    red = (img[..., 0] > 190) & (img[..., 1] < 85) & (img[..., 2] < 85)
    green = (img[..., 1] > 200) & (img[..., 0] < 85) & (img[..., 2] < 85)
    return extent(red), extent(green)


OFF = {"brightness": 0, "contrast": 0, "saturation": 0, "hue": 0, "blur": 0, "noise": 0}


@pytest.mark.parametrize("task, aug, squares", [
    # flips either way and multi-scale sizes: the box stays on the square
    ("detect", dict(OFF, hflip=True, vflip=True, scale=0.5), [(120, 30, 170, 80), (20, 90, 60, 130)]),
    # classification: cropped, turned and stretched to the square input, the box along with it (the
    # squares away from the edges, which the turn mirrors into view)
    ("classify", dict(OFF, hflip=True, rotate=25, crop=0.7), [(80, 50, 120, 90), (60, 60, 100, 100)]),
])
def test_the_boxes_are_drawn_where_the_transformed_shape_is(tmp_path, task, aug, squares):
    a = picture(tmp_path, "a.png", (200, 150), squares[0])
    b = picture(tmp_path, "b.png", (160, 160), squares[1])
    images = [{"boxes": [[x0, y0, x1 - x0, y1 - y0]], "path": p} for p, (x0, y0, x1, y1) in zip((a, b), squares)]
    r, msgs = run(tmp_path, images, aug, task=task, n=8)
    assert r.returncode == 0, r.stderr
    assert [m["type"] for m in msgs] == ["preview"] * 16
    sizes, flipped = set(), set()
    for i, m in enumerate(msgs):
        img = decode(m)
        sizes.add(img.shape[:2])
        (sx0, sy0, sx1, sy1), (bx0, by0, bx1, by1) = shape_and_box(img)
        # the box's line lies just outside or on the square's edge, all round
        assert bx0 <= sx0 + 2 and by0 <= sy0 + 2 and bx1 >= sx1 - 2 and by1 >= sy1 - 2, (i, (sx0, sy0, sx1, sy1))
        slack = 12 if task == "classify" else 7  # a turned square's box is wider than the square
        assert sx0 - bx0 < slack and sy0 - by0 < slack and bx1 - sx1 < slack and by1 - sy1 < slack, i
        # a's square lies right of the middle, b's left of it
        flipped.add((sx0 < img.shape[1] / 2) == (i < 8))
    if task == "classify":
        assert sizes == {(160, 160)}
    else:
        assert len(sizes) > 1  # the sizes multi-scale training picks from
        assert max(max(s) for s in sizes) <= 256 and min(max(s) for s in sizes) >= 64
        assert flipped == {True, False}  # flipped in some variants, not in others


def test_without_augmentation_the_picture_is_shown_at_the_training_size(tmp_path):
    a = picture(tmp_path, "a.png", (320, 240), (100, 100, 160, 160))
    aug = dict(OFF, hflip=False, vflip=False, scale=0)
    r, msgs = run(tmp_path, [{"boxes": [[100, 100, 60, 60]], "path": a}], aug, img_size=160, n=1)
    assert r.returncode == 0, r.stderr
    img = decode(msgs[0])
    assert img.shape[:2] == (120, 160)
    (sx0, sy0, sx1, _), (bx0, by0, bx1, _) = shape_and_box(img)
    # the box's line covers the square's edge
    assert (bx0, by0, bx1) == (49, 49, 80) and 50 <= sx0 <= 53 and 50 <= sy0 <= 53 and 76 <= sx1 <= 79


def test_an_unreadable_picture_is_left_out_and_none_readable_is_an_error(tmp_path):
    good = picture(tmp_path, "a.png", (100, 100), (10, 10, 40, 40))
    (tmp_path / "bad.png").write_bytes(b"no picture")
    r, msgs = run(tmp_path, [{"boxes": [], "path": str(tmp_path / "bad.png")}, {"boxes": [None], "path": good}], OFF)
    assert r.returncode == 0, r.stderr
    assert [m["type"] for m in msgs] == ["log", "preview", "preview"]
    assert "bad.png" in msgs[0]["msg"]
    r, msgs = run(tmp_path, [{"boxes": [], "path": str(tmp_path / "missing.png")}], OFF)
    assert r.returncode == 1 and msgs[-1] == {"type": "error", "msg": "None of the preview pictures could be read"}
