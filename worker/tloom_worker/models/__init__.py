"""The training catalogue: every model name the training page offers, behind one interface.

`build` makes a fresh model (pretrained weights where they can be had), `load` a trained one from
its best.pt. Each family lives in a module of its own and registers its names in FAMILIES.
"""
from tloom_worker.models.base import Model, task_of  # noqa: F401

# model name -> family module (under tloom_worker.models)
FAMILIES = {
    "yolox_nano": "yolox", "yolox_tiny": "yolox", "yolox_s": "yolox", "yolox_m": "yolox", "yolox_l": "yolox",
    "frcnn_mobilenet": "tv_detect", "frcnn_resnet50": "tv_detect", "retinanet_r50": "tv_detect",
    "fcos_r50": "tv_detect", "ssdlite": "tv_detect",
    "maskrcnn_r50": "tv_detect", "maskrcnn_r50_v2": "tv_detect",
    "keypointrcnn_r50": "tv_detect",
    "cls_mobilenet": "tv_classify", "cls_efficientnet": "tv_classify", "cls_resnet50": "tv_classify",
}


def _family(name):
    import importlib

    from tloom_worker import messages
    mod = FAMILIES.get(name)
    if mod is None:
        messages.fail("未知的模型：{name}", name=name)
    return importlib.import_module("tloom_worker.models." + mod)


def build(name, spec, pretrained=True, log=None):
    """A new model `name` for `spec` (a ModelSpec). pretrained: try the published weights first;
    offline they are skipped with a clear log line and the model trains from scratch."""
    return _family(name).build(name, spec, pretrained=pretrained, log=log)


def load(path, device="cpu"):
    """The model saved in best.pt at `path`, in eval mode on `device`."""
    from tloom_worker.models import checkpoint
    return checkpoint.load(path, device)
