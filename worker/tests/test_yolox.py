"""YOLOX: the network's sizes, SimOTA, decode and NMS, letterbox, augmentation, weight loading,
the schedule, export, and that yolox_nano learns the generated shapes from scratch."""
import io
import json
import math
import os
import types

import numpy as np
import pytest
import torch

import synth
from tloom_worker.models.base import ModelSpec, Sample
from tloom_worker.models.yolox import assign, augment, model as ymodel, network, postprocess

SPEC = ModelSpec(classes=["square", "disc"], img_size=160)


def logit(p):
    return math.log(p / (1 - p))


# --- network ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, millions", [
    ("yolox_nano", 0.91), ("yolox_tiny", 5.06), ("yolox_s", 8.97), ("yolox_m", 25.3), ("yolox_l", 54.2),
])
def test_every_size_builds_with_its_published_size_and_runs(name, millions):
    net = network.build_net(name, 80)
    count = sum(p.numel() for p in net.parameters()) / 1e6
    assert abs(count - millions) / millions < 0.02, count
    net.eval()
    with torch.no_grad():
        out = network.decode(net(torch.rand(1, 3, 64, 96)))
    # strides 8, 16, 32 over 64 x 96: 8*12 + 4*6 + 2*3 anchor points
    assert out.shape == (1, 126, 85)
    assert torch.isfinite(out).all() and (out[..., 4:] >= 0).all() and (out[..., 4:] <= 1).all()


def test_a_size_off_the_stride_is_rounded_and_the_spec_says_so():
    # The network needs multiples of 32; what is saved and exported must carry the size it takes.
    m = ymodel.YoloxModel("yolox_nano", ModelSpec(classes=["a"], img_size=150), log=lambda text: None)
    assert m.size == 160 and m.spec.img_size == 160
    out = m.predict([np.zeros((150, 150, 3), np.uint8)])
    assert out[0]["boxes"].shape[1] == 4


# --- SimOTA ----------------------------------------------------------------------------------

def _preds(rows, num_classes=2):
    """rows: (centre x, centre y, stride, predicted cx, cy, w, h, class probabilities)."""
    t = torch.tensor
    centers = t([[r[0], r[1]] for r in rows], dtype=torch.float32)
    strides = t([r[2] for r in rows], dtype=torch.float32)
    boxes = t([r[3:7] for r in rows], dtype=torch.float32)
    cls = t([[logit(p) for p in r[7]] for r in rows], dtype=torch.float32)
    obj = torch.full((len(rows), 1), logit(0.9))
    return boxes, cls, obj, centers, strides


def test_simota_picks_the_dynamic_k_cheapest_points_inside_box_and_centre():
    # Object A: 12..28 x 12..28, class 0. Object B: 52..68 x 12..28, class 1. Stride 8, so the
    # centre region reaches 20 px from an object's centre.
    gt = torch.tensor([[20.0, 20, 16, 16], [60.0, 20, 16, 16]])
    gt_cls = torch.tensor([0, 1])
    rows = [
        (20, 20, 8, 20, 20, 16, 16, (0.9, 0.1)),   # 0: in A, exact box (IoU 1)
        (16, 20, 8, 21, 20, 16, 16, (0.9, 0.1)),   # 1: in A, IoU 15/17
        (24, 24, 8, 24, 24, 16, 16, (0.9, 0.1)),   # 2: in A, IoU 144/368
        (40, 20, 8, 20, 20, 16, 16, (0.9, 0.1)),   # 3: exact A but 20 px off: outside both priors
        (30, 20, 8, 20, 20, 16, 16, (0.9, 0.1)),   # 4: exact A, in A's centre region, not in its box
        (60, 20, 8, 62, 20, 16, 16, (0.1, 0.9)),   # 5: in B, IoU 14/18
        (56, 20, 8, 66, 20, 16, 16, (0.1, 0.9)),   # 6: in B, IoU 10/22
    ]
    fg, matched, ious = assign.simota(gt, gt_cls, *_preds(rows))
    # A: top IoUs 1 + 1 + 15/17 + 144/368 = 3.27 -> k = 3: points 0, 1, 2 (4 pays the
    # outside-the-box cost). B: 14/18 + 10/22 = 1.23 -> k = 1: point 5, the better one.
    assert fg.tolist() == [True, True, True, False, False, True, False]
    assert matched.tolist() == [0, 0, 0, 1]
    assert ious.tolist() == pytest.approx([1.0, 15 / 17, 144 / 368, 14 / 18], abs=1e-5)


def test_simota_gives_a_contested_point_to_the_object_it_is_cheapest_for():
    # Two objects of different classes share the one candidate point; its prediction fits both
    # equally (IoU 240/272) but says class 0, so object 0 keeps it and object 1 gets none.
    gt = torch.tensor([[20.0, 20, 16, 16], [22.0, 20, 16, 16]])
    rows = [(20, 20, 8, 21, 20, 16, 16, (0.9, 0.1)), (100, 100, 8, 100, 100, 8, 8, (0.5, 0.5))]
    fg, matched, ious = assign.simota(gt, torch.tensor([0, 1]), *_preds(rows))
    assert fg.tolist() == [True, False]
    assert matched.tolist() == [0]
    assert ious.tolist() == pytest.approx([240 / 272], abs=1e-5)
    # Same geometry, the class the other way round: the point goes to object 1.
    rows[0] = (20, 20, 8, 21, 20, 16, 16, (0.1, 0.9))
    fg, matched, _ = assign.simota(gt, torch.tensor([0, 1]), *_preds(rows))
    assert matched.tolist() == [1]


def test_simota_without_candidates_assigns_nothing():
    gt = torch.tensor([[200.0, 200, 10, 10]])
    rows = [(20, 20, 8, 20, 20, 16, 16, (0.9, 0.1))]
    fg, matched, ious = assign.simota(gt, torch.tensor([0]), *_preds(rows))
    assert not fg.any() and matched.numel() == 0 and ious.numel() == 0


# --- decode and NMS --------------------------------------------------------------------------

def test_decode_places_offsets_on_their_cell_and_stride():
    # 64 x 64 input: levels of 8 x 8, 4 x 4 and 2 x 2 cells.
    outs = [torch.zeros(1, 7, s, s) for s in (8, 4, 2)]
    outs[1][0, :4, 2, 1] = torch.tensor([0.5, 0.25, math.log(2.0), 0.0])  # stride 16, row 2, col 1
    outs[1][0, 4, 2, 1] = logit(0.8)
    outs[1][0, 6, 2, 1] = logit(0.7)
    outs[2][0, :4, 1, 0] = torch.tensor([0.0, 0.0, 0.0, math.log(0.5)])    # stride 32, row 1, col 0
    dec = network.decode(outs)[0]
    assert dec.shape == (84, 7)
    assert dec[64 + 2 * 4 + 1].tolist() == pytest.approx([24, 36, 32, 16, 0.8, 0.5, 0.7], abs=1e-5)
    assert dec[80 + 1 * 2 + 0, :4].tolist() == pytest.approx([0, 32, 32, 16], abs=1e-5)


def test_detections_are_class_aware_nms_of_obj_times_class():
    rows = [  # cx, cy, w, h, obj, class 0, class 1
        (50, 50, 20, 20, 0.9, 0.9, 0.1),     # 0.81 class 0: kept
        (52, 50, 20, 20, 0.8, 0.9, 0.1),     # 0.72 class 0, IoU 360/440 with the first: dropped
        (52, 50, 20, 20, 0.8, 0.1, 0.9),     # 0.72 class 1: another class, kept
        (55, 50, 20, 20, 0.5, 0.8, 0.1),     # 0.40 class 0, IoU 300/500 < 0.65: kept
        (90, 90, 10, 10, 0.01, 0.05, 0.01),  # 0.0005: under the threshold
    ]
    boxes, scores, labels = postprocess.detections(torch.tensor(rows), conf=0.001)
    assert scores.tolist() == pytest.approx([0.81, 0.72, 0.40], abs=1e-6)
    assert labels.tolist() == [0, 1, 0]
    assert boxes.flatten().tolist() == pytest.approx([40, 40, 60, 60, 42, 40, 62, 60, 45, 40, 65, 60])


# --- letterbox -------------------------------------------------------------------------------

@pytest.mark.parametrize("w, h, box", [
    (300, 200, (40, 30, 170, 150)),     # wide, scaled down
    (120, 333, (10, 200, 100, 320)),    # tall, scaled down
    (160, 160, (3, 4, 150, 90)),        # as is
    (50, 37, (5, 5, 45, 30)),           # small, scaled up
])
def test_letterbox_round_trip_of_a_drawn_box(w, h, box):
    img = np.full((h, w, 3), 30, np.uint8)
    x1, y1, x2, y2 = box
    img[y1:y2, x1:x2] = (250, 20, 20)
    out, r = postprocess.letterbox(img, 160)
    assert out.shape == (160, 160, 3)
    # the picture sits top left; the rest is the grey pad
    nw, nh = round(w * r), round(h * r)
    assert (out[nh:] == postprocess.PAD).all() and (out[:, nw:] == postprocess.PAD).all()
    ys, xs = np.nonzero((out[..., 0] > 140) & (out[..., 1] < 100))
    found = torch.tensor([[xs.min(), ys.min(), xs.max() + 1, ys.max() + 1]], dtype=torch.float32)
    assert found[0].tolist() == pytest.approx([v * r for v in box], abs=1.5)
    back = postprocess.to_image(found, r, w, h)
    assert back[0].tolist() == pytest.approx(list(box), abs=1.5 / r)


def test_boxes_back_in_the_picture_are_clipped_to_it():
    b = postprocess.to_image(torch.tensor([[-8.0, 10, 200, 170]]), 0.5, 300, 320)
    assert b.tolist() == [[0, 20, 300, 320]]


# --- augmentation ----------------------------------------------------------------------------

RED, BLUE = (230, 30, 30), (30, 30, 230)


def _picture_dir(tmp_path, n=6):
    """Flat grey pictures of assorted sizes with a red square and a blue disc each."""
    from PIL import Image, ImageDraw
    samples = []
    rng = np.random.default_rng(3)
    for i in range(n):
        w, h = int(rng.integers(120, 240)), int(rng.integers(100, 200))
        im = Image.new("RGB", (w, h), (128, 128, 128))
        d = ImageDraw.Draw(im)
        s1, s2 = int(rng.integers(24, 50)), int(rng.integers(24, 50))
        a = (int(rng.integers(0, w // 2 - s1)), int(rng.integers(0, h - s1)))
        b = (int(rng.integers(w // 2, w - s2)), int(rng.integers(0, h - s2)))
        d.rectangle([a[0], a[1], a[0] + s1 - 1, a[1] + s1 - 1], fill=RED)
        d.ellipse([b[0], b[1], b[0] + s2 - 1, b[1] + s2 - 1], fill=BLUE)
        path = str(tmp_path / ("p%d.png" % i))
        im.save(path)
        boxes = np.array([[a[0], a[1], a[0] + s1, a[1] + s1], [b[0], b[1], b[0] + s2, b[1] + s2]], np.float32)
        samples.append(Sample(path=path, width=w, height=h, boxes=boxes, labels=np.array([0, 1])))
    # a background picture without objects
    path = str(tmp_path / "empty.png")
    Image.new("RGB", (150, 150), (128, 128, 128)).save(path)
    samples.append(Sample(path=path, width=150, height=150, boxes=np.zeros((0, 4), np.float32),
                          labels=np.zeros(0, np.int64)))
    return samples


def _colour(img, label):
    """Pixels of a shape of that class, also when blended half and half with grey or jittered."""
    r, g, b = (img[..., i].astype(int) for i in range(3))
    return (r - (g + b) // 2 > 40) if label == 0 else (b - (r + g) // 2 > 40)


@pytest.mark.parametrize("strong, mixup, scale", [
    (False, False, (0.5, 1.5)),   # the last epochs: letterbox, HSV, flip
    (True, False, (0.5, 1.5)),    # the small models: Mosaic and affine
    (True, True, (0.1, 2.0)),     # the larger ones: with MixUp and the wide scale range
])
def test_augmented_boxes_stay_on_their_shapes(tmp_path, strong, mixup, scale):
    ds = augment.YoloxDataset(_picture_dir(tmp_path), 160, scale, use_mixup=mixup)
    ds.strong = strong
    torch.manual_seed(0)
    fills, shape_px, covered_px = [], 0, 0
    for i in range(24):
        img, t = ds[i % len(ds)]
        img = img.numpy().transpose(1, 2, 0)
        assert img.shape == (160, 160, 3) and t.shape[1] == 5
        covered = {0: np.zeros((160, 160), bool), 1: np.zeros((160, 160), bool)}
        for c, cx, cy, w, h in t.tolist():
            e = 1e-3
            assert -e <= cx - w / 2 and cx + w / 2 <= 160 + e and -e <= cy - h / 2 and cy + h / 2 <= 160 + e
            x1, y1, x2, y2 = int(cx - w / 2), int(cy - h / 2), int(math.ceil(cx + w / 2)), int(math.ceil(cy + h / 2))
            fills.append(_colour(img[y1:y2, x1:x2], int(c)).mean())
            covered[int(c)][max(0, y1 - 2):y2 + 2, max(0, x1 - 2):x2 + 2] = True
        for c in (0, 1):
            px = _colour(img, c)
            shape_px += px.sum()
            covered_px += (px & covered[c]).sum()
    # Each box holds its class's shape: a square or disc, turned and sheared a little, fills
    # most of its box; only pieces cut at an edge fill less ...
    assert len(fills) > 20
    assert np.median(fills) > 0.6 and np.percentile(fills, 10) > 0.4
    # ... and the shapes in view have boxes (boxes off by 8 px leave 15-20 % of them out).
    assert covered_px / shape_px > 0.98


def test_flip_mirrors_the_boxes():
    img = np.zeros((10, 20, 3), np.uint8)
    img[2:5, 1:4] = 255
    out, boxes = augment.hflip(img, np.array([[1, 2, 4, 5]], np.float32))
    assert boxes.tolist() == [[16, 2, 19, 5]]
    ys, xs = np.nonzero(out[..., 0])
    assert (xs.min(), xs.max() + 1) == (16, 19)


def test_strong_augmentation_turns_off_in_a_worker_started_before(tmp_path):
    samples = _picture_dir(tmp_path, n=2)[:1]
    m = ymodel.YoloxModel("yolox_nano", SPEC, log=lambda text: None)
    ds = m.train_dataset(samples, None, 10)
    loader = torch.utils.data.DataLoader(ds, batch_size=1, collate_fn=m.collate, num_workers=1,
                                         persistent_workers=True)
    expected, r = samples[0].boxes, 160 / max(samples[0].width, samples[0].height)

    def plain(batch):
        got = batch["targets"][0].numpy()
        if len(got) != 2:
            return False
        xyxy = np.concatenate([got[:, 1:3] - got[:, 3:5] / 2, got[:, 1:3] + got[:, 3:5] / 2], 1)
        unflipped = np.abs(np.sort(xyxy, 0) - np.sort(expected * r, 0)).max() < 1e-3
        mirrored = expected * r
        mirrored = np.stack([samples[0].width * r - mirrored[:, 2], mirrored[:, 1],
                             samples[0].width * r - mirrored[:, 0], mirrored[:, 3]], 1)
        # the flip mirrors across the whole 160 px canvas
        mirrored[:, [0, 2]] += 160 - samples[0].width * r
        flipped = np.abs(np.sort(xyxy, 0) - np.sort(mirrored, 0)).max() < 1e-3
        return unflipped or flipped

    m.begin_epoch(0, 10, ds)
    assert ds.strong and not m.use_l1
    torch.manual_seed(0)
    assert not all(plain(b) for _ in range(3) for b in loader)   # Mosaic moves the boxes
    m.begin_epoch(9, 10, ds)
    assert not ds.strong and m.use_l1
    assert all(plain(b) for _ in range(3) for b in loader)


# --- schedule --------------------------------------------------------------------------------

def test_learning_rate_is_scaled_from_batch_64_with_warmup_cosine_and_a_flat_end():
    m = ymodel.YoloxModel("yolox_nano", SPEC, log=lambda text: None)
    opt, sched = m.optimizer(0.01, 16, 20, 5)    # 2 warm-up epochs, 2 without strong augmentation
    base = 0.01 * 16 / 64
    lrs = []
    for _ in range(100):
        lrs.append(opt.param_groups[0]["lr"])
        opt.step()
        sched.step()
    assert lrs[0] == 0 and lrs[5] == pytest.approx(base * 0.25)       # quadratic warm-up
    assert lrs[10] == pytest.approx(base)                             # peak after 2 epochs
    assert lrs[10] > lrs[50] > lrs[89]                                # cosine down ...
    assert lrs[90:] == pytest.approx([base * 0.05] * 10)              # ... to 5 % for the end
    # weight decay on conv weights only, not on batch norm or biases
    decayed = {id(p) for g in opt.param_groups if g["weight_decay"] > 0 for p in g["params"]}
    assert id(m.net.head.cls_preds[0].weight) in decayed
    assert id(m.net.head.cls_preds[0].bias) not in decayed
    assert id(m.net.backbone.backbone.stem.conv.bn.weight) not in decayed


@pytest.mark.parametrize("epochs, last", [(1, 0), (2, 1), (10, 1), (50, 5), (300, 30)])
def test_strong_augmentation_is_off_for_the_last_tenth(epochs, last):
    assert ymodel.no_aug_epochs(epochs) == last


# --- weights ---------------------------------------------------------------------------------

def _nudged(classes):
    m = ymodel.YoloxModel("yolox_nano", ModelSpec(classes=classes, img_size=160), log=lambda text: None)
    with torch.no_grad():
        for p in m.net.parameters():
            p.add_(torch.randn_like(p) * 0.1)
    m.ema.copy_from(m.net)
    return m


def test_a_changed_class_count_loads_the_rest_and_relearns_the_class_head():
    torch.manual_seed(0)
    src = _nudged(["a", "b"]).state_dict()
    dst = ymodel.YoloxModel("yolox_nano", ModelSpec(classes=["a", "b", "c"], img_size=160), log=lambda t: None)
    fresh = {k: v.clone() for k, v in dst.state_dict().items()}
    differ = dst.load_state_dict(src, strict=False)
    assert differ == sorted("head.cls_preds.%d.%s" % (i, k) for i in range(3) for k in ("bias", "weight"))
    for k, v in dst.state_dict().items():
        assert torch.equal(v, fresh[k] if k in differ else src[k]), k
    # the training copy got them too, not only the average that is evaluated
    assert torch.equal(dst.net.state_dict()["head.stems.0.conv.weight"], src["head.stems.0.conv.weight"])
    with pytest.raises(RuntimeError):
        dst.load_state_dict(src, strict=True)


def test_pretrained_checkpoint_loads_by_name_and_bad_files_mean_scratch(tmp_path, monkeypatch):
    # The real weights table and loader, with the checkpoint already in their cache: nothing is
    # downloaded (the loader would take a failed download for "offline", so tries are counted).
    import urllib.request
    from tloom_worker.models import weights
    tried = []

    def no_download(url, *a, **k):
        tried.append(url)
        raise OSError("no network in tests")

    monkeypatch.setattr(urllib.request, "urlopen", no_download)
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    cached = os.path.join(weights.cache_dir(), os.path.basename(weights.TABLE["yolox_nano"]))
    os.makedirs(os.path.dirname(cached))
    torch.manual_seed(1)
    coco = _nudged(["c%d" % i for i in range(80)])
    torch.save({"model": coco.state_dict(), "start_epoch": 300}, cached)

    def load(lines):
        m = ymodel.YoloxModel("yolox_nano", SPEC, log=lines.append)
        return m, m.load_pretrained()

    lines = []
    m, loaded = load(lines)
    assert loaded
    assert torch.equal(m.state_dict()["backbone.C3_p4.conv1.conv.weight"],
                       coco.state_dict()["backbone.C3_p4.conv1.conv.weight"])
    assert lines == ["Pretrained weights loaded: %d tensors; 6 re-learned because the classes differ"
                     % (len(coco.state_dict()) - 6)]
    # not plain weights (refused unread), not a checkpoint at all, and none cached while offline
    for write in (lambda: torch.save({"model": types.SimpleNamespace(x=1)}, cached),
                  lambda: open(cached, "wb").write(b"not a checkpoint"),
                  lambda: os.unlink(cached)):
        write()
        lines = []
        _, loaded = load(lines)
        assert not loaded and len(lines) == 1 and "from scratch" in lines[0], lines
    assert tried == []


# --- export ----------------------------------------------------------------------------------

def test_exported_graph_gives_the_networks_output_in_onnx_runtime(tmp_path):
    import tiny
    from tloom_worker import job_export
    torch.manual_seed(2)
    m = _nudged(["a", "b"])
    path = tmp_path / "model.onnx"
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        desc = job_export.export_onnx(m, str(path), dynamic=True)
    assert desc["kind"] == "yolox" and desc["imgSize"] == 160 and desc["classes"] == ["a", "b"]
    import onnx
    g = onnx.load(str(path))
    dims = [d.dim_param or d.dim_value for d in g.graph.output[0].type.tensor_type.shape.dim]
    assert [o.name for o in g.graph.output] == ["output"] and dims == ["batch", "anchors", 7]
    net = m.ema.module.eval()
    # Any batch and any multiple of 32; the graph takes BGR 0..255 as YOLOX's exports do.
    for batch, size, anchors in ((1, 160, 525), (2, 96, 189)):
        x = torch.rand(batch, 3, size, size, generator=torch.Generator().manual_seed(size))
        with torch.no_grad():
            want = network.decode(net(x)).numpy()
        got = tiny.ort_run(str(path), (x.flip(1) * 255).numpy())["output"]
        assert got.shape == want.shape == (batch, anchors, 7)
        np.testing.assert_allclose(got[..., :4], want[..., :4], atol=1e-2, rtol=1e-5)
        np.testing.assert_allclose(got[..., 4:], want[..., 4:], atol=1e-4, rtol=0)


# --- learning --------------------------------------------------------------------------------

def _coco_samples(root, split):
    with open(os.path.join(root, "annotations", "instances_%s.json" % split), encoding="utf-8") as f:
        d = json.load(f)
    anns = {}
    for a in d["annotations"]:
        x, y, w, h = a["bbox"]
        anns.setdefault(a["image_id"], []).append(([x, y, x + w, y + h], a["category_id"] - 1))
    out = []
    for im in d["images"]:
        objs = anns.get(im["id"], [])
        out.append(Sample(path=os.path.join(root, "images", split, im["file_name"]), width=im["width"],
                          height=im["height"], boxes=np.array([o[0] for o in objs], np.float32).reshape(-1, 4),
                          labels=np.array([o[1] for o in objs], np.int64), image_id=im["id"]))
    return out


def _map50(preds, gts, num_classes):
    from tloom_worker.metrics import detection
    return detection.evaluate(preds, gts, num_classes)["map50"]


def test_nano_learns_the_shapes_from_scratch(tmp_path, monkeypatch):
    import cv2
    root = str(tmp_path / "data")
    classes = synth.make_detection(root, n_train=40, n_val=8, size=160)
    train, val = _coco_samples(root, "train"), _coco_samples(root, "val")
    torch.manual_seed(0)
    m = ymodel.build("yolox_nano", ModelSpec(classes=classes, img_size=160), pretrained=False,
                     log=lambda text: None)
    epochs, batch = 30, 4
    ds = m.train_dataset(train, None, epochs)
    loader = torch.utils.data.DataLoader(ds, batch_size=batch, shuffle=True, collate_fn=m.collate)
    # 0.08 for a batch of 64 is 0.005 for this batch of 4
    opt, sched = m.optimizer(0.08, batch, epochs, len(loader))
    for epoch in range(epochs):
        m.begin_epoch(epoch, epochs, ds)
        for b in loader:
            losses = m.train_step(b)
            assert set(losses) == {"iou", "obj", "cls", "l1"}
            opt.zero_grad()
            sum(losses.values()).backward()
            opt.step()
            sched.step()
            m.after_step()
    images = [augment.read_rgb(s.path) for s in val]
    preds = m.predict(images)
    assert preds[0]["boxes"].dtype == np.float32 and preds[0]["labels"].dtype == np.int64
    score = _map50(preds, val, len(classes))
    assert score >= 0.5, score
    # The same pictures at 1.5 times the size: the boxes must come back in their pixels.
    big = [cv2.resize(im, (240, 240), interpolation=cv2.INTER_LINEAR) for im in images]
    scaled = [Sample(path=s.path, width=240, height=240, boxes=s.boxes * 1.5, labels=s.labels) for s in val]
    assert _map50(m.predict(big), scaled, len(classes)) >= 0.5

    # Exported, read back as an ONNX model and run in ONNX Runtime: the same detections.
    import tiny
    import warnings
    from tloom_worker import job_export
    from tloom_worker.models import onnx_run
    path = str(tmp_path / "model.onnx")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        job_export.write_model_json(path, job_export.export_onnx(m, path))
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    pictures = [images[0], big[1], cv2.resize(images[2], (200, 130))]
    for mine, theirs in zip(m.predict(pictures, conf=0.3), onnx_run.load(path).predict(pictures, conf=0.3)):
        assert len(mine["boxes"]) and theirs["labels"].tolist() == mine["labels"].tolist()
        np.testing.assert_allclose(theirs["boxes"], mine["boxes"], atol=0.05)
        np.testing.assert_allclose(theirs["scores"], mine["scores"], atol=1e-4)
