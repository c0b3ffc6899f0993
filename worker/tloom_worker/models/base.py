"""The one interface every family of the catalogue offers to the jobs.

Images cross it as numpy arrays, uint8, H x W x 3, RGB, in their own size; boxes as xyxy in that
image's pixels (float32); labels as 0-based indexes into spec.classes. Each family resizes,
normalises and decodes inside, so train, evaluate, serve and export never special-case a family.
"""
from dataclasses import dataclass, field


def task_of(name):
    if name.startswith("maskrcnn"):
        return "segment"
    if name.startswith("keypointrcnn"):
        return "pose"
    if name.startswith("cls_"):
        return "classify"
    return "detect"


@dataclass
class ModelSpec:
    classes: list
    img_size: int
    task: str = "detect"
    num_keypoints: int = 0
    keypoints: list = field(default_factory=list)   # point names, template order
    flip_index: list = field(default_factory=list)  # left/right partner of each point


@dataclass
class Sample:
    """One training or evaluation picture; the pixels are read only when a batch needs them."""
    path: str
    width: int
    height: int
    boxes: object = None      # float32 [N, 4] xyxy
    labels: object = None     # int64 [N]
    polygons: list = None     # per box: list of flat [x1, y1, ...] rings (segment)
    keypoints: object = None  # float32 [N, K, 3] (x, y, v) with v 0/1/2 (pose)
    label: int = -1           # the class of the picture (classify)
    image_id: int = 0


class Model:
    """name, family, spec, device; net is the torch.nn.Module that holds every weight."""

    name = ""
    family = ""

    def __init__(self, name, spec):
        self.name = name
        self.spec = spec
        self.device = "cpu"
        self.net = None

    # --- training -----------------------------------------------------------------------------
    def train_dataset(self, samples, aug, epochs):
        """A torch Dataset over `samples` that applies this family's augmentation; `aug` is the
        training form's object (or None)."""
        raise NotImplementedError

    def collate(self, items):
        """Batch the dataset's items for train_step."""
        raise NotImplementedError

    def optimizer(self, lr, batch, epochs, iters_per_epoch):
        """(optimizer, scheduler) where scheduler.step() is called after every iteration."""
        raise NotImplementedError

    def begin_epoch(self, epoch, epochs, dataset):
        """Hook before each epoch (0-based), e.g. to turn strong augmentation off near the end."""

    def train_step(self, batch):
        """Losses of one batch in train mode: dict name -> scalar tensor (summed for backward)."""
        raise NotImplementedError

    def after_step(self):
        """Hook after each optimiser step (e.g. an EMA update)."""

    # --- inference ----------------------------------------------------------------------------
    def predict(self, images, conf=0.001):
        """One result per image, in eval mode without gradients. Detection families:
        {"boxes": float32 [N,4] xyxy, "scores": [N], "labels": int [N]}, plus "masks" (bool
        [N,H,W]) for segment and "keypoints" (float32 [N,K,3], third column the point's score)
        for pose. classify: {"probs": float32 [C]}."""
        raise NotImplementedError

    # --- saving -------------------------------------------------------------------------------
    def state_dict(self):
        """The weights to keep (the EMA's where the family keeps one)."""
        return self.net.state_dict()

    def load_state_dict(self, state, strict=True):
        """Load weights; with strict False, tensors whose shape differs (a changed class list)
        are left as initialised and their names returned."""
        raise NotImplementedError

    def to(self, device):
        self.device = device
        self.net.to(device)
        return self

    def onnx_module(self, dynamic):
        """A torch.nn.Module for ONNX export taking float32 [N,3,H,W] RGB in 0..1 at the model's
        input size and giving this family's documented outputs. It may name its output layout
        (`onnx_kind`), outputs (`output_names`), free axes (`dynamic_axes`) and the multiple a
        fixed input size must be (`size_multiple`)."""
        raise NotImplementedError
