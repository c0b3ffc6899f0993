import json
import os

import numpy as np
import pytest
from PIL import Image

import synth
from tloom_worker import data, messages
from tloom_worker.data import aug as A
from tloom_worker.data import images
from tloom_worker.data.datasets import ClassificationDataset, DetectionDataset


def write_coco(root, anns, cats=("square", "disc"), images_=None, split="train", size=(100, 80)):
    os.makedirs(os.path.join(root, "images", split), exist_ok=True)
    os.makedirs(os.path.join(root, "annotations"), exist_ok=True)
    images_ = images_ or [{"file_name": "a.png", "height": size[1], "id": 1, "width": size[0]}]
    for im in images_:
        Image.new("RGB", (im["width"], im["height"]), (90, 90, 90)).save(os.path.join(root, "images", split, im["file_name"]))
    doc = {"annotations": anns, "categories": [{"id": i + 1, "name": n} for i, n in enumerate(cats)], "images": images_}
    with open(os.path.join(root, "annotations", "instances_%s.json" % split), "w") as f:
        json.dump(doc, f)


def ann(i, cat, bbox, **extra):
    return dict({"area": 1.0, "bbox": bbox, "category_id": cat, "id": i, "image_id": 1, "iscrowd": 0}, **extra)


def test_coco_reader_keeps_boxes_outlines_and_points_apart(tmp_path):
    root = str(tmp_path)
    write_coco(root, [
        ann(1, 1, [10, 10, 20, 10]),                                               # a box
        ann(2, 2, [0, 0, 30, 30], segmentation=[0, 0, 30, 0, 30, 30]),              # the program's flat ring
        ann(3, 2, [40, 40, 10, 10], segmentation=[[40, 40, 50, 40, 50, 50]]),       # COCO's list of rings
        ann(4, 1, [5, 5, 0, 10]),                                                   # no width: dropped
        ann(5, 1, [1, 1, 5, 5], iscrowd=1),                                         # crowd: not an object
    ])
    seg = data.read_split(root, "train", "segment", ["square", "disc"])[0]
    assert seg.boxes.tolist() == [[10, 10, 30, 20], [0, 0, 30, 30], [40, 40, 50, 50]]
    assert seg.labels.tolist() == [0, 1, 1]
    assert seg.polygons == [[], [[0, 0, 30, 0, 30, 30]], [[40, 40, 50, 40, 50, 50]]]
    det = data.read_split(root, "train", "detect", ["square", "disc"])[0]
    assert det.polygons is None and len(det.boxes) == 3
    assert data.read_split(root, "val", "detect", ["square", "disc"]) is None


def test_coco_keypoints_fill_to_the_template(tmp_path):
    root = str(tmp_path)
    write_coco(root, [ann(1, 1, [10, 10, 20, 20], keypoints=[11, 12, 2, 13, 14, 1]), ann(2, 1, [40, 40, 10, 10])])
    s = data.read_split(root, "train", "pose", ["square", "disc"], num_keypoints=3)[0]
    assert s.keypoints.shape == (2, 3, 3)
    assert s.keypoints[0].tolist() == [[11, 12, 2], [13, 14, 1], [0, 0, 0]]
    assert not s.keypoints[1].any()  # a box without points: none of them seen


@pytest.mark.parametrize("cats, anns, classes, expect", [
    (("square", "disc"), [], ["disc", "square"], "do not match"),
    (("square",), [], ["square", "disc"], "do not match"),
    (("square", "disc"), [ann(1, 3, [1, 1, 5, 5])], ["square", "disc"], "Class number 3"),
])
def test_coco_class_list_must_match(tmp_path, monkeypatch, cats, anns, classes, expect):
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    write_coco(str(tmp_path), anns, cats=cats)
    with pytest.raises(messages.JobError, match=expect):
        data.read_split(str(tmp_path), "train", "detect", classes)


def test_class_folders_check_both_class_lists(tmp_path, monkeypatch):
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    root = str(tmp_path)
    classes = synth.make_classification(root, n_train=4, n_val=2, size=16)
    train = data.read_split(root, "train", "classify", classes)
    assert [s.label for s in train] == [0, 1, 2, 0] and all(os.path.isfile(s.path) for s in train)
    with pytest.raises(messages.JobError, match="classes.txt"):
        with open(os.path.join(root, "classes.txt"), "w") as f:
            f.write("red\ngreen\nyellow")
        data.read_split(root, "train", "classify", classes)


def test_unreadable_pictures_are_skipped_counted_and_logged(tmp_path):
    root = str(tmp_path)
    write_coco(root, [], images_=[{"file_name": n, "height": 20, "id": i, "width": 30}
                                  for i, n in enumerate(["ok.png", "bad.png", "gone.png"], 1)])
    with open(os.path.join(root, "images", "train", "bad.png"), "wb") as f:
        f.write(b"not a picture at all")
    os.unlink(os.path.join(root, "images", "train", "gone.png"))
    lines = []
    kept, bad = data.drop_unreadable(data.read_split(root, "train", "detect", ["square", "disc"]), log=lines.append)
    assert [os.path.basename(s.path) for s in kept] == ["ok.png"]
    assert len(bad) == 2 and len(lines) == 1 and "2" in lines[0] and "bad.png" in lines[0] and "gone.png" in lines[0]


def test_a_picture_broken_past_its_header_gives_way_to_the_next(tmp_path, monkeypatch):
    # Its header reads, so only decoding finds the fault: the item is taken from the next picture.
    path = str(tmp_path / "cut.png")
    Image.fromarray(np.full((40, 40, 3), 200, np.uint8)).save(path)
    with open(path, "r+b") as f:
        f.truncate(60)
    good = str(tmp_path / "good.png")
    Image.fromarray(np.full((40, 40, 3), 10, np.uint8)).save(good)
    assert images.probe(path) == (40, 40)
    logged = []
    monkeypatch.setattr(messages, "log", logged.append)
    s = data.coco.Sample(path=path, width=40, height=40, label=0)
    t = data.coco.Sample(path=good, width=40, height=40, label=1)
    ds = ClassificationDataset([s, t], None, 16, train=False)
    x, label = ds[0]
    assert label == 1 and x.shape == (3, 16, 16)
    ds[0]
    assert len(logged) == 1 and "cut.png" in logged[0]


def test_pictures_are_read_as_shown_and_annotations_follow_their_size(tmp_path):
    # EXIF orientation 6: stored 40 wide and 20 high, shown 20 wide and 40 high.
    path = str(tmp_path / "turned.jpg")
    arr = np.zeros((20, 40, 3), np.uint8)
    arr[:, :20] = 255
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(arr).save(path, exif=exif.tobytes())
    assert images.probe(path) == (20, 40)
    shown = images.read_rgb(path)
    assert shown.shape == (40, 20, 3) and shown[:10].mean() > 200 and shown[30:].mean() < 50
    # The program recorded 10 x 20 (a picture replaced by a larger one): the box is scaled along.
    s = data.coco.Sample(path=path, width=10, height=20, boxes=np.array([[1, 2, 5, 10]], np.float32),
                         labels=np.array([0]))
    kept, _ = data.drop_unreadable([s])
    assert kept[0].boxes.tolist() == [[2, 4, 10, 20]] and (kept[0].width, kept[0].height) == (20, 40)


@pytest.mark.parametrize("task, form, expect", [
    ("detect", None, dict(A.BASE)),
    ("classify", None, dict(A.BASE, brightness=0.2, contrast=0.2, crop=0.5)),
    # every key the form sends, held to what the transforms can do; a classify-only key is off
    ("detect", {"hflip": False, "vflip": True, "brightness": 3, "hue": -1, "scale": 0.3, "rotate": 20, "crop": 0.3},
     dict(A.BASE, hflip=False, vflip=True, brightness=1.0, scale=0.3)),
    ("classify", {"scale": 0.3, "rotate": 20, "crop": 0.01, "noise": "lots", "hflip": 1},
     dict(A.BASE, brightness=0.2, contrast=0.2, rotate=20.0, crop=0.05)),
    ("pose", {"vflip": True}, dict(A.BASE)),  # no up-down partners for points
])
def test_aug_settings(task, form, expect):
    assert A.settings(form, task) == expect


def test_flips_move_annotations_and_swap_point_partners():
    img = np.zeros((10, 20, 3), np.uint8)
    img[:, :5] = 255
    boxes = np.array([[0, 0, 5, 10]], np.float32)
    kp = np.array([[[1, 1, 2], [4, 8, 2], [3, 3, 0]]], np.float32)
    rng = np.random.default_rng(0)
    aug = A.Augmenter({"hflip": True}, "pose", flip_index=[1, 0, 2])
    for _ in range(20):
        out, b, _, k = aug.flips(img, boxes, None, kp, rng)
        if b[0, 0] != 0:
            break
    assert out[:, 15:].min() == 255 and b.tolist() == [[15, 0, 20, 10]]
    assert k[0].tolist() == [[16, 8, 2], [19, 1, 2], [17, 3, 0]]
    polys = [[[0, 0, 5, 0, 5, 10]]]
    aug = A.Augmenter({"hflip": False, "vflip": True}, "segment")
    for _ in range(20):
        out, b, p, _ = aug.flips(img, boxes, polys, None, rng)
        if p != polys:
            break
    assert p == [[[0, 10, 5, 10, 5, 0]]] and b.tolist() == [[0, 0, 5, 10]]


def test_classify_crop_and_turn_carry_boxes():
    img = np.zeros((100, 200, 3), np.uint8)
    img[40:60, 90:110] = 255
    a = A.Augmenter({"hflip": False, "crop": 1, "rotate": 0, "brightness": 0, "contrast": 0}, "classify")
    out, b = a.classify(img, 50, np.random.default_rng(0), boxes=np.array([[90, 40, 110, 60]]))
    assert out.shape == (50, 50, 3) and np.allclose(b, [[22.5, 20, 27.5, 30]])
    a = A.Augmenter({"hflip": False, "crop": 1, "rotate": 45, "brightness": 0, "contrast": 0}, "classify")
    out, b = a.classify(img, 50, np.random.default_rng(3), boxes=np.array([[90, 40, 110, 60]]))
    cx, cy = (b[0, 0] + b[0, 2]) / 2, (b[0, 1] + b[0, 3]) / 2
    assert abs(cx - 25) < 0.5 and abs(cy - 25) < 0.5  # turned about the centre
    ys, xs = np.nonzero(out[..., 0] > 128)
    assert b[0, 0] - 1 <= xs.min() and xs.max() <= b[0, 2] + 1 and b[0, 1] - 1 <= ys.min() and ys.max() <= b[0, 3] + 1


def test_photometric_changes_only_what_is_switched_on():
    rng = np.random.default_rng(1)
    img = rng.integers(0, 255, (32, 32, 3), dtype=np.uint8)
    off = A.Augmenter(None, "detect")
    assert np.array_equal(off.photometric(img, rng), img)
    for key, value in [("brightness", 0.5), ("contrast", 0.5), ("saturation", 0.5), ("hue", 0.1), ("blur", 1.0),
                       ("noise", 0.1)]:
        out = A.Augmenter({key: value}, "detect").photometric(img, np.random.default_rng(2))
        assert out.shape == img.shape and out.dtype == np.uint8 and not np.array_equal(out, img), key
    grey = np.full((8, 8, 3), 128, np.uint8)
    assert np.array_equal(A.Augmenter({"saturation": 0.5, "hue": 0.1}, "detect").photometric(grey, rng), grey)


def test_scale_range_is_multiples_of_32():
    s = A.settings({"scale": 0.25}, "detect")
    assert A.scale_range(s, 640) == [480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800]
    assert A.scale_range(A.settings(None, "detect"), 640) == [640]


def test_detection_items_fit_the_input_size_and_rasterise_outlines(tmp_path):
    root = str(tmp_path)
    write_coco(root, [ann(1, 1, [0, 0, 100, 80], segmentation=[0, 0, 100, 0, 0, 80]), ann(2, 2, [50, 40, 20, 20]),
                      ann(3, 2, [99.5, 0, 10, 10])], size=(100, 80))
    samples = data.read_split(root, "train", "segment", ["square", "disc"])
    img, t = DetectionDataset(samples, None, 50, "segment", train=False)[0]
    assert img.shape == (40, 50, 3)
    assert t["boxes"].tolist() == [[0, 0, 50, 40], [25, 20, 35, 30]]  # the sliver at the edge is gone
    assert t["masks"].shape == (2, 40, 50) and t["masks"].dtype == np.uint8
    assert t["masks"][0, 2, 2] == 1 and t["masks"][0, 38, 48] == 0      # the triangle
    assert t["masks"][1, 20:30, 25:35].all() and t["masks"][1].sum() == 100  # the box-only object
