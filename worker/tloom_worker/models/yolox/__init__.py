"""YOLOX, written here from the published method: the network (network.py), SimOTA (assign.py),
the losses (loss.py), the weights' moving average (ema.py), letterbox and NMS (postprocess.py),
the training augmentation (augment.py) and the family's Model (model.py).

This package is the family module the catalogue imports for the five yolox_* names.
"""
from tloom_worker.models.yolox.model import YoloxModel, build  # noqa: F401
