"""best.pt: the weights of a trained model with what it takes to rebuild it.

The file holds {"format", "meta": JSON text, "state": tensors}, so it reads back without running
code (weights.safe_load) on every torch. meta: model (catalogue name), task, classes, img_size,
num_keypoints, keypoints, flip_index, epoch (1-based, the epoch these weights ended), metric (its
validation mAP50 or accuracy) and frozen (the backbone layout of a run that started from
pretrained weights). read() gives meta and state as one dict. It is written under a temporary
name in the same folder and renamed over the old one.
"""
import json
import os
import tempfile

from tloom_worker import messages
from tloom_worker.models.base import ModelSpec

FORMAT = "tagloom-weights-1"


def save(path, model, epoch, metric, **extra):
    import torch
    spec = model.spec
    meta = {
        "model": model.name, "task": spec.task, "classes": list(spec.classes),
        "img_size": int(spec.img_size), "num_keypoints": int(spec.num_keypoints),
        "keypoints": list(spec.keypoints), "flip_index": [int(i) for i in spec.flip_index],
        "epoch": int(epoch), "metric": float(metric),
        "frozen": bool(getattr(model, "frozen", False)),
    }
    meta.update(extra)
    payload = {"format": FORMAT, "meta": json.dumps(meta, ensure_ascii=False),
               "state": {k: v.detach().to("cpu").clone() for k, v in model.state_dict().items()}}
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".best.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), 0o666 & ~_umask())  # as an ordinary file, not mkstemp's 0600
            torch.save(payload, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def read(path):
    """The checkpoint's dict; a clear failure when it is missing or not ours."""
    from tloom_worker.models.weights import safe_load
    if not os.path.isfile(path):
        messages.fail("找不到模型文件：{path}", path=path)
    try:
        obj = safe_load(path)
        meta = json.loads(obj["meta"]) if isinstance(obj, dict) and obj.get("format") == FORMAT else None
    except Exception as e:  # noqa: BLE001
        messages.fail("读不了模型文件 {path}：{e}", path=path, e="%s: %s" % (type(e).__name__, e))
    if not isinstance(meta, dict) or not isinstance(obj.get("state"), dict):
        messages.fail("读不了模型文件 {path}：{e}", path=path, e="not a Tagloom model")
    meta["state"] = obj["state"]
    return meta


def spec_of(ckpt):
    return ModelSpec(classes=list(ckpt["classes"]), img_size=int(ckpt["img_size"]), task=ckpt["task"],
                     num_keypoints=int(ckpt.get("num_keypoints") or 0), keypoints=list(ckpt.get("keypoints") or []),
                     flip_index=list(ckpt.get("flip_index") or []))


def load(path, device="cpu"):
    """The model saved at `path`, in eval mode on `device`; its checkpoint dict (without the
    tensors) is kept as model.checkpoint."""
    from tloom_worker import models
    ckpt = read(path)
    model = models.build(ckpt["model"], spec_of(ckpt), pretrained=False)
    if ckpt.get("frozen") and hasattr(model, "freeze_backbone"):
        model.freeze_backbone()
    model.load_state_dict(ckpt["state"], strict=True)
    model.checkpoint = {k: v for k, v in ckpt.items() if k != "state"}
    model.to(device)
    model.net.eval()
    return model
