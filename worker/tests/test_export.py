"""ONNX export: the files the program and the deployment read, and the exported graph giving the
PyTorch model's outputs in a runtime that is not ours (ONNX Runtime for Node).

Tolerances: boxes and key points within 0.01 px, scores, probabilities and masks within 1e-4,
labels equal; what runs in float32 on two runtimes differs by about 1e-4 px here.
"""
import json
import os

import numpy as np
import pytest
import torch
from torch import nn

import tiny
from tloom_worker import job_export
from tloom_worker.models.base import ModelSpec

BOX_TOL, SCORE_TOL = 1e-2, 1e-4


def _input(size, batch=1, seed=1):
    return torch.rand(batch, 3, size, size, generator=torch.Generator().manual_seed(seed))


def _same(module, path, x, names=None):
    """module(x) and the exported graph on x agree."""
    with torch.no_grad():
        ref = module.eval()(x)
    ref = ref if isinstance(ref, tuple) else (ref,)
    got = tiny.ort_run(str(path), x.numpy())
    names = names or module.output_names
    assert list(got) == names
    for name, want in zip(names, ref):
        want = want.numpy()
        assert got[name].shape == want.shape, name
        if name == "labels":
            np.testing.assert_array_equal(got[name], want)
        elif name == "output":  # YOLOX's rows: 4 box values in pixels, then scores
            np.testing.assert_allclose(got[name][..., :4], want[..., :4], atol=BOX_TOL, rtol=1e-5, err_msg=name)
            np.testing.assert_allclose(got[name][..., 4:], want[..., 4:], atol=SCORE_TOL, rtol=0, err_msg=name)
        else:
            tol = BOX_TOL if name in ("boxes", "keypoints") else SCORE_TOL
            np.testing.assert_allclose(got[name], want, atol=tol, rtol=0, err_msg=name)
    return got, ref


class _Backbone(nn.Module):
    # A two-layer stand-in for a ResNet: the heads and the graph's control flow are what is tested.
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, 8, 3, stride=4, padding=1), nn.ReLU(),
                                  nn.Conv2d(8, 16, 3, stride=2, padding=1))
        self.out_channels = 16

    def forward(self, x):
        return self.body(x)


def _rcnn(task, size=128):
    # Heads a few channels wide: torchvision's defaults (512-channel key point convolutions) cost
    # seconds per picture on a CPU.
    from torchvision.models.detection import KeypointRCNN, MaskRCNN
    from torchvision.models.detection.faster_rcnn import FastRCNNPredictor, TwoMLPHead
    from torchvision.models.detection.keypoint_rcnn import KeypointRCNNHeads, KeypointRCNNPredictor
    from torchvision.models.detection.mask_rcnn import MaskRCNNHeads, MaskRCNNPredictor
    from torchvision.models.detection.rpn import AnchorGenerator
    from torchvision.ops import MultiScaleRoIAlign
    torch.manual_seed(0)
    common = dict(rpn_anchor_generator=AnchorGenerator(sizes=((16, 32, 64),), aspect_ratios=((0.5, 1.0, 2.0),)),
                  box_roi_pool=MultiScaleRoIAlign(featmap_names=["0"], output_size=7, sampling_ratio=2),
                  box_head=TwoMLPHead(16 * 7 * 7, 32), box_predictor=FastRCNNPredictor(32, 3),
                  min_size=size, max_size=size)
    pool = MultiScaleRoIAlign(featmap_names=["0"], output_size=14, sampling_ratio=2)
    if task == "segment":
        net = MaskRCNN(_Backbone(), num_classes=None, mask_roi_pool=pool, mask_head=MaskRCNNHeads(16, (16, 16), 1),
                       mask_predictor=MaskRCNNPredictor(16, 16, 3), **common)
    else:
        net = KeypointRCNN(_Backbone(), num_classes=None, keypoint_roi_pool=pool,
                           keypoint_head=KeypointRCNNHeads(16, (16, 16)), keypoint_predictor=KeypointRCNNPredictor(16, 4),
                           **common)
    return tiny.spread_weights(net).eval()


def _export(tmp_path, model, name="model.onnx"):
    path = tmp_path / name
    desc = job_export.export_onnx(model, str(path))
    return path, desc


def test_yolox_in_onnxruntime_and_read_back_as_predict_gives(tmp_path, monkeypatch):
    from tloom_worker import models
    from tloom_worker.models import onnx_run
    torch.manual_seed(0)
    model = models.build("yolox_nano", ModelSpec(["a", "b"], 64), pretrained=False)
    tiny.spread_weights(model.net)
    model.load_state_dict(model.net.state_dict())
    path, desc = _export(tmp_path, model)
    assert desc["layout"] == "yolox" and desc["model"] == "yolox_nano"
    got, _ = _same(model.onnx_module(False), path, _input(64), names=["output"])
    assert got["output"].shape == (1, 64 + 16 + 4, 5 + 2)
    # What the deployment and an import read from the file is what the model predicts.
    job_export.write_model_json(str(path), desc)
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    picture = np.random.default_rng(0).integers(0, 255, (64, 64, 3), dtype=np.uint8)
    mine = onnx_run.load(str(path)).predict([picture], conf=0.001)[0]
    theirs = model.predict([picture], conf=0.001)[0]
    _matching(mine, theirs)


def _matching(mine, theirs):
    """The same detections; scores a hair apart may come in the other order."""
    assert len(theirs["scores"]) > 0 and len(mine["scores"]) == len(theirs["scores"])
    free = set(range(len(mine["scores"])))
    for box, score, label in zip(theirs["boxes"], theirs["scores"], theirs["labels"]):
        match = [j for j in free if mine["labels"][j] == label and abs(mine["scores"][j] - score) <= SCORE_TOL
                 and np.abs(mine["boxes"][j] - box).max() <= BOX_TOL]
        assert match, (box, score, label)
        free.discard(match[0])


def test_faster_rcnn_through_the_export_job_and_read_back(tmp_path, monkeypatch):
    # The catalogue's frcnn_mobilenet saved as training saves it, exported by the job as the
    # program runs it, then run in ONNX Runtime for Node.
    from tloom_worker import models
    from tloom_worker.models import checkpoint, onnx_run
    torch.manual_seed(0)
    model = models.build("frcnn_mobilenet", ModelSpec(["a", "b"], 128), pretrained=False)
    tiny.spread_weights(model.net)
    checkpoint.save(str(tmp_path / "best.pt"), model, epoch=3, metric=0.5)
    path = tmp_path / "model.onnx"
    r = tiny.run_job(["export", str(tmp_path / "best.pt"), str(path)], stand_in=False)
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads((tmp_path / "model.json").read_text(encoding="utf-8"))
    assert (doc["kind"], doc["layout"], doc["classes"], doc["imgSize"], doc["resize"]) == \
        ("tagloom", "boxes", ["a", "b"], 128, "letterbox")

    loaded = models.load(str(tmp_path / "best.pt"))
    got, _ = _same(loaded.onnx_module(False), path, _input(128))
    assert got["boxes"].shape == (1, 100, 4) and got["scores"].shape == (1, 100)
    # Rows past the last detection: score 0, label -1; labels are 0-based class indexes.
    labels, scores = got["labels"][0], got["scores"][0]
    assert set(labels[scores > 0].tolist()) <= {0, 1} and (labels[scores == 0] == -1).all()
    # A square picture of the input size: what a reader of the file finds is what predict finds.
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    picture = np.random.default_rng(0).integers(0, 255, (128, 128, 3), dtype=np.uint8)
    _matching(onnx_run.load(str(path)).predict([picture], conf=0.05)[0], loaded.predict([picture], conf=0.05)[0])


def test_ssdlite_is_read_stretched_at_its_own_size():
    from tloom_worker import models
    model = models.build("ssdlite", ModelSpec(["a", "b"], 640), pretrained=False)
    module = model.onnx_module(False)
    assert job_export._resize_of(model, module) == "stretch" and job_export._input_size(model) == 320


def test_mask_rcnn_masks_on_their_boxes_in_onnxruntime(tmp_path):
    # Also the RoiAlign nodes: written without their sampling mode they pool half a pixel off.
    model = tiny.TvModel("maskrcnn_r50", ModelSpec(["a", "b"], 128, task="segment"), _rcnn("segment"))
    path, desc = _export(tmp_path, model)
    got, ref = _same(model.onnx_module(False), path, _input(128))
    assert got["masks"].shape == (1, 100, 28, 28)
    assert desc["task"] == "segment"


def test_roi_align_nodes_get_their_mode(tmp_path):
    import onnx
    from torchvision.ops import roi_align

    class Pool(nn.Module):
        def forward(self, x):
            return roi_align(x, [torch.tensor([[1.3, 2.2, 20.7, 14.1]])], output_size=4, spatial_scale=0.5,
                             sampling_ratio=2)

    path = tmp_path / "pool.onnx"
    with torch.no_grad():
        torch.onnx.export(Pool(), (torch.rand(1, 2, 16, 16),), str(path), opset_version=job_export.OPSET)
    proto = onnx.load(str(path))
    job_export.fix_roi_align(proto)
    modes = [a.s for n in proto.graph.node if n.op_type == "RoiAlign" for a in n.attribute
             if a.name == "coordinate_transformation_mode"]
    assert modes == [b"output_half_pixel"]
    assert job_export.fix_roi_align(proto) == 0  # a node that names its mode is left alone


def test_keypoint_rcnn_form():
    net = _rcnn("pose")
    from tloom_worker.models import tv_onnx
    module = tv_onnx.detection_module(net, task="pose", label_offset=1)
    x = _input(128)
    with torch.no_grad():
        boxes, scores, labels, points = module(x)
        own = net(list(x))[0]
    n = len(own["scores"])
    assert points.shape == (1, 100, 4, 3) and module.output_names[-1] == "keypoints"
    torch.testing.assert_close(points[0, :n, :, :2], own["keypoints"][:, :, :2])
    torch.testing.assert_close(points[0, :n, :, 2], torch.sigmoid(own["keypoints_scores"]))
    torch.testing.assert_close(labels[0, :n], own["labels"] - 1)
    assert (points[0, n:] == 0).all() and (labels[0, n:] == -1).all()


def test_classifier_in_onnxruntime_any_batch(tmp_path):
    from tloom_worker import models
    torch.manual_seed(0)
    model = models.build("cls_mobilenet", ModelSpec(["r", "g", "b"], 64, task="classify"), pretrained=False)
    tiny.spread_weights(model.net)
    path = tmp_path / "cls.onnx"
    desc = job_export.export_onnx(model, str(path), dynamic=True)
    assert (desc["layout"], desc["resize"]) == ("probs", "stretch")
    got, _ = _same(model.onnx_module(True), path, _input(64, batch=2))
    assert got["probs"].shape == (2, 3)
    np.testing.assert_allclose(got["probs"].sum(1), 1.0, atol=1e-5)


def _stand_in(tmp_path, kind="tv_classify", classes=("r", "g", "b")):
    weights = tmp_path / "best.pt"
    tiny.save(weights, kind, list(classes), task="classify", img_size=64)
    return weights


def test_export_job_writes_both_files_and_talks_plain_text(tmp_path):
    weights = _stand_in(tmp_path)
    onnx_path = tmp_path / "model.onnx"
    r = tiny.run_job(["export", str(weights), str(onnx_path)], lang="en")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = [l for l in r.stdout.splitlines() if l.strip()]
    assert lines and all(not l.startswith("{") for l in lines)
    assert lines[-1].startswith("Exported ") and str(onnx_path) in lines[-1]
    assert "Warning" not in r.stderr

    doc = json.loads((tmp_path / "model.json").read_text(encoding="utf-8"))
    assert doc["classes"] == ["r", "g", "b"] and doc["imgSize"] == 64 and doc["kind"] == "tagloom"
    assert doc["task"] == "classify" and doc["model"] == "cls_tiny" and doc["resize"] == "letterbox"
    assert doc["layout"] == "probs"
    assert doc["inputs"] == [{"name": "images", "shape": [1, 3, 64, 64]}]
    assert doc["outputs"] == [{"name": "probs", "shape": [1, 3]}]
    import onnx
    meta = {p.key: p.value for p in onnx.load(str(onnx_path)).metadata_props}
    assert json.loads(meta["classes"]) == ["r", "g", "b"] and meta["kind"] == "tagloom" and meta["imgSize"] == "64"
    assert sorted(os.listdir(tmp_path)) == ["best.pt", "model.json", "model.onnx"]

    info = tiny.run_job(["onnx-info", str(onnx_path)], stand_in=False)
    assert info.returncode == 0, info.stderr
    msg = tiny.messages_of(info.stdout)[-1]
    assert (msg["type"], msg["kind"], msg["classes"], msg["imgSize"], msg["numClasses"]) == \
        ("onnx", "tagloom", ["r", "g", "b"], 64, 3)
    assert msg["outputs"] == [{"name": "probs", "shape": [1, 3]}]


def test_failed_export_keeps_the_earlier_model(tmp_path):
    # The stand-in's graph fails while it is traced, after the export began writing.
    weights = tmp_path / "best.pt"
    tiny.save(weights, "broken", ["a"])
    onnx_path = tmp_path / "model.onnx"
    onnx_path.write_bytes(b"the earlier export")
    r = tiny.run_job(["export", str(weights), str(onnx_path)], lang="en")
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == "Export failed: RuntimeError: no graph here"
    assert onnx_path.read_bytes() == b"the earlier export"
    assert sorted(os.listdir(tmp_path)) == ["best.pt", "model.onnx"]


@pytest.mark.parametrize("args, lang, expect", [
    (["{tmp}/none.pt", "{tmp}/model.onnx"], "en", "Model file not found: "),
    (["{tmp}/none.pt", "{tmp}/model.onnx"], "zh", "模型文件不存在："),
    (["{tmp}/best.pt", "{tmp}/gone/model.onnx"], "en", "The output folder is not there: "),
])
def test_export_refusals_are_one_line_for_the_user(tmp_path, args, lang, expect):
    _stand_in(tmp_path)
    r = tiny.run_job(["export"] + [a.format(tmp=tmp_path) for a in args], lang=lang)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [r.stdout.splitlines()[-1]] and r.stdout.startswith(expect)
    assert not (tmp_path / "model.onnx").exists()
