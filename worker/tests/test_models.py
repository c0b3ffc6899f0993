import numpy as np
import pytest
import torch

import synth
from tloom_worker import models
from tloom_worker.models.base import ModelSpec

DETECT = ["frcnn_mobilenet", "frcnn_resnet50", "retinanet_r50", "fcos_r50", "ssdlite", "maskrcnn_r50",
          "maskrcnn_r50_v2", "keypointrcnn_r50"]
CLASSIFY = ["cls_mobilenet", "cls_efficientnet", "cls_resnet50"]


def spec_for(name, size=96):
    task = models.task_of(name)
    if task == "pose":
        return ModelSpec(["a", "b"], size, task, num_keypoints=4, keypoints=list(synth.KEYPOINTS),
                         flip_index=list(synth.FLIP_INDEX))
    return ModelSpec(["a", "b", "c"] if task == "classify" else ["a", "b"], size, task)


@pytest.mark.parametrize("name", DETECT + CLASSIFY)
def test_every_torchvision_model_predicts_in_the_interface_format(name):
    torch.manual_seed(0)
    m = models.build(name, spec_for(name), pretrained=False)
    imgs = [np.random.default_rng(1).integers(0, 255, (70, 90, 3), dtype=np.uint8),
            np.random.default_rng(2).integers(0, 255, (90, 60, 3), dtype=np.uint8)]
    heads = getattr(m.net, "roi_heads", m.net)
    if hasattr(heads, "detections_per_img"):
        heads.detections_per_img = 5  # enough to see the format; the mask and point heads are costly
    out = m.predict(imgs, conf=0.0)
    assert len(out) == 2
    if name in CLASSIFY:
        assert out[0]["probs"].dtype == np.float32 and out[0]["probs"].shape == (3,)
        assert abs(out[0]["probs"].sum() - 1) < 1e-5
        return
    for img, r in zip(imgs, out):
        n = len(r["boxes"])
        assert r["boxes"].dtype == np.float32 and r["boxes"].shape == (n, 4)
        assert r["scores"].shape == (n,) and r["labels"].shape == (n,)
        assert set(r["labels"].tolist()) <= {0, 1}  # 0-based, the background never shows
        if n:
            assert r["boxes"][:, 2].max() <= img.shape[1] + 1e-3 and r["boxes"][:, 3].max() <= img.shape[0] + 1e-3
        if name.startswith("maskrcnn"):
            assert r["masks"].dtype == bool and r["masks"].shape == (n,) + img.shape[:2]
        if name.startswith("keypointrcnn"):
            k = r["keypoints"]
            assert k.dtype == np.float32 and k.shape == (n, 4, 3) and ((k[..., 2] >= 0) & (k[..., 2] <= 1)).all()


@pytest.mark.parametrize("name", ["retinanet_r50", "fcos_r50", "ssdlite", "cls_efficientnet"])
def test_a_training_step_of_the_models_no_learning_test_trains(name):
    # The learning tests train frcnn_mobilenet, ssdlite, maskrcnn_r50, keypointrcnn_r50 and
    # cls_mobilenet; these others share their code but have losses of their own.
    torch.manual_seed(0)
    m = models.build(name, spec_for(name, 64), pretrained=False)
    if name in CLASSIFY:
        batch = (torch.rand(2, 3, 64, 64), torch.tensor([0, 2]))
    else:
        t = {"boxes": np.array([[5, 5, 30, 40]], np.float32), "labels": np.array([1])}
        batch = ([np.zeros((64, 64, 3), np.uint8)], [t])  # one picture: ssdlite needs two for its norms
    losses = m.train_step(batch)
    total = sum(losses.values())
    assert torch.isfinite(total)
    total.backward()
    assert any(p.grad is not None and p.grad.abs().sum() > 0 for p in m.net.parameters())


def test_pretrained_layout_freezes_what_torchvision_freezes():
    m = models.build("frcnn_mobilenet", spec_for("frcnn_mobilenet"), pretrained=False)
    m.freeze_backbone()
    body = dict(m.net.backbone.body.named_children())
    assert not any(p.requires_grad for p in body["0"].parameters())
    assert any(p.requires_grad for p in body["16"].parameters())
    bns = [x for x in body["16"].modules() if isinstance(x, torch.nn.BatchNorm2d)]
    before = bns[0].running_mean.clone()
    m.train_step(([np.full((64, 64, 3), 200, np.uint8)], [{"boxes": np.array([[5, 5, 30, 40]], np.float32),
                                                            "labels": np.array([0])}]))
    assert torch.equal(bns[0].running_mean, before)  # the norms keep their statistics
    r = models.build("retinanet_r50", spec_for("retinanet_r50"), pretrained=False)
    r.freeze_backbone()
    b = r.net.backbone.body
    assert not any(p.requires_grad for p in b.layer1.parameters()) and all(p.requires_grad for p in b.layer4[0].conv1.parameters())


def test_state_loading_without_strictness_leaves_misfits_as_they_are():
    a = models.build("ssdlite", ModelSpec(["a", "b"], 96), pretrained=False)
    b = models.build("ssdlite", ModelSpec(["a", "b", "c"], 96), pretrained=False)
    left = b.load_state_dict(a.state_dict(), strict=False)
    assert left and all(k.startswith("head.classification_head") for k in left)
    key = "backbone.features.0.0.0.weight"
    assert torch.equal(b.state_dict()[key], a.state_dict()[key])
    with pytest.raises(RuntimeError):
        b.load_state_dict(a.state_dict(), strict=True)


def test_the_classifier_export_gives_what_predict_gives(tmp_path):
    # The family's onnx_module in a runtime that is not ours, against its own predict.
    import tiny
    from tloom_worker import job_export
    torch.manual_seed(0)
    m = models.build("cls_mobilenet", spec_for("cls_mobilenet", 64), pretrained=False)
    tiny.spread_weights(m.net)
    path = str(tmp_path / "model.onnx")
    desc = job_export.export_onnx(m, path)
    assert desc["resize"] == "stretch" and desc["imgSize"] == 64
    img = np.random.default_rng(5).integers(0, 255, (64, 64, 3), dtype=np.uint8)
    got = tiny.ort_run(path, (img.astype(np.float32) / 255).transpose(2, 0, 1)[None])
    np.testing.assert_allclose(got["probs"][0], m.predict([img])[0]["probs"], atol=1e-4)


@pytest.mark.parametrize("name", ["ssdlite", "maskrcnn_r50"])
def test_the_detector_export_module_gives_what_predict_gives(name):
    # What the graph is traced from (checked against ONNX Runtime with the metrics' tests) holds
    # predict's detections: the class numbering, the input size and the normalisation agree.
    import tiny
    torch.manual_seed(0)
    m = models.build(name, spec_for(name, 128), pretrained=False)
    tiny.spread_weights(m.net)
    size = m.input_size
    img = np.random.default_rng(5).integers(0, 255, (size, size, 3), dtype=np.uint8)
    want = m.predict([img], conf=0.05)[0]
    module = m.onnx_module(False)
    with torch.no_grad():
        got = module(torch.from_numpy(img).permute(2, 0, 1)[None].float() / 255)
    boxes, scores, labels = (t[0].numpy() for t in got[:3])
    n = int((scores > 0).sum())
    assert n == len(want["scores"]) > 0 and (size == 320) == (name == "ssdlite")
    np.testing.assert_allclose(scores[:n], want["scores"], atol=1e-5)
    np.testing.assert_allclose(boxes[:n], want["boxes"], atol=1e-3)
    np.testing.assert_array_equal(labels[:n], want["labels"])
