"""The YOLOX family behind the catalogue's interface (models/base.py).

Everything YOLOX-specific about training stays in here, so the training job drives it like any
other family: the learning rate the form gives is meant for a batch of 64 and is scaled by
batch / 64; SGD (momentum 0.9, Nesterov, weight decay 5e-4 on conv weights only) with a quadratic
warm-up of up to 5 epochs and a cosine decay to 5 % that is reached when strong augmentation ends;
strong augmentation and the L1 loss switch over for the last ~10 % of the epochs; multi-scale
training resizes each run of 10 batches to a random multiple of 32 within +-30 % of the size;
the EMA of the weights is what is evaluated and kept.

Input size: the form's size rounded to a multiple of 32 (the network's coarsest stride); spec
carries the rounded size. The form's `aug` is not used: YOLOX has its own augmentation (the
training page says so). The exported graph takes BGR 0..255 (see ExportModule), not the RGB 0..1
of the other families: that is YOLOX's own export form, which the ONNX reader's "yolox" layout
expects.
"""
import copy
import dataclasses
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from tloom_worker import messages
from tloom_worker.models.base import Model
from tloom_worker.models.yolox import augment, loss, network, postprocess
from tloom_worker.models.yolox.ema import ModelEMA

# The small models learn better without MixUp and with a milder Mosaic scale range.
SMALL = {"yolox_nano", "yolox_tiny"}
MOSAIC_SCALE = {True: (0.5, 1.5), False: (0.1, 2.0)}
LR_BATCH = 64
MOMENTUM = 0.9
WEIGHT_DECAY = 5e-4
MIN_LR_RATIO = 0.05
SCALE_EVERY = 10
SCALE_RANGE = 0.3
PREDICT_CHUNK = 16


def no_aug_epochs(epochs):
    """The last ~10 % of the epochs, at least one once there are two."""
    return 0 if epochs < 2 else max(1, int(round(epochs * 0.1)))


def warmup_epochs(epochs):
    return min(5, max(1, int(round(epochs * 0.1))))


def input_size(img_size):
    return max(32, int(round(img_size / 32.0)) * 32)


def scales(size):
    """The multiples of 32 multi-scale training picks from."""
    lo = max(32, int(math.ceil(size * (1 - SCALE_RANGE) / 32)) * 32)
    hi = max(lo, int(math.floor(size * (1 + SCALE_RANGE) / 32)) * 32)
    return list(range(lo, hi + 1, 32))


class Schedule:
    """Learning-rate factor per iteration: quadratic warm-up, cosine to MIN_LR_RATIO, then flat
    through the epochs without strong augmentation."""

    def __init__(self, total, warmup, flat):
        self.total, self.warmup, self.flat = total, warmup, flat

    def __call__(self, it):
        if self.warmup and it < self.warmup:
            return (it / self.warmup) ** 2
        span = self.total - self.warmup - self.flat
        if span <= 0 or it >= self.total - self.flat:
            return MIN_LR_RATIO
        t = (it - self.warmup) / span
        return MIN_LR_RATIO + 0.5 * (1 - MIN_LR_RATIO) * (1 + math.cos(math.pi * t))


class ExportModule(torch.nn.Module):
    """The graph as YOLOX's own exports have it, so whatever reads a YOLOX export reads ours:
    input "images" float32 [N, 3, H, W] BGR in 0..255 (H, W multiples of 32), letterboxed as
    predict does it (scaled by min(S / h, S / w), top left, the rest grey 114; boxes come back by
    dividing by that scale); one output "output" [N, anchors, 4 + 1 + C]: cx, cy, w, h in input
    pixels, objectness and class scores after sigmoid (a box's score is objectness x class).
    Anchor points run stride 8, 16, 32, each level's cells row by row."""

    onnx_kind = "yolox"
    output_names = ["output"]
    size_multiple = network.STRIDES[-1]  # a fixed input must be a multiple of the coarsest stride
    dynamic_axes = {"images": {0: "batch", 2: "height", 3: "width"}, "output": {0: "batch", 1: "anchors"}}

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, images):
        return network.decode(self.net.forward_bgr(images))


class YoloxModel(Model):
    family = "yolox"

    def __init__(self, name, spec, log=None):
        size = input_size(spec.img_size)
        if size != spec.img_size:
            # What is saved and exported carries the size the network really takes.
            spec = dataclasses.replace(spec, img_size=size)
        super().__init__(name, spec)
        self.num_classes = len(spec.classes)
        self.size = size
        self.small = name in SMALL
        self.net = network.build_net(name, self.num_classes)
        self.ema = ModelEMA(self.net)
        self.use_l1 = False
        self._log = log or messages.log
        self._iter = 0
        self._scale = self.size
        self._strong = True
        self.loaded = 0

    # --- training -----------------------------------------------------------------------------
    def train_dataset(self, samples, aug, epochs):
        return augment.YoloxDataset(samples, self.size, MOSAIC_SCALE[self.small], use_mixup=not self.small)

    def collate(self, items):
        return augment.collate(items)

    def optimizer(self, lr, batch, epochs, iters_per_epoch):
        decay, no_decay = [], []
        for module in self.net.modules():
            for pname, p in module.named_parameters(recurse=False):
                if isinstance(module, torch.nn.BatchNorm2d) or pname == "bias":
                    no_decay.append(p)
                else:
                    decay.append(p)
        base = float(lr) * batch / LR_BATCH
        opt = torch.optim.SGD([{"params": decay, "weight_decay": WEIGHT_DECAY},
                               {"params": no_decay, "weight_decay": 0.0}],
                              lr=base, momentum=MOMENTUM, nesterov=True)
        ipe = max(1, int(iters_per_epoch))
        sched = torch.optim.lr_scheduler.LambdaLR(
            opt, Schedule(epochs * ipe, warmup_epochs(epochs) * ipe, no_aug_epochs(epochs) * ipe))
        return opt, sched

    def begin_epoch(self, epoch, epochs, dataset):
        last = no_aug_epochs(epochs)
        strong = epoch < epochs - last
        if hasattr(dataset, "strong"):
            dataset.strong = strong
        if self._strong and not strong:
            self._log(messages.tr("最后 {n} 轮关掉 Mosaic、MixUp 等强增强", n=epochs - epoch))
        self._strong = strong
        self.use_l1 = not strong

    def train_step(self, batch):
        self.net.train()
        images = batch["images"].to(self.device, non_blocking=True).float() / 255.0
        targets = batch["targets"].to(self.device, non_blocking=True)
        counts = batch["counts"]
        if self._iter % SCALE_EVERY == 0:
            choices = scales(self.size)
            self._scale = choices[int(torch.randint(0, len(choices), (1,)).item())]
        self._iter += 1
        side = images.shape[-1]
        if self._scale != side:
            images = F.interpolate(images, size=(self._scale, self._scale), mode="bilinear", align_corners=False)
            targets = targets.clone()
            targets[..., 1:] *= self._scale / side
        return loss.compute(self.net(images), targets, counts, self.num_classes, self.use_l1)

    def after_step(self):
        self.ema.update(self.net)

    # --- inference ----------------------------------------------------------------------------
    @torch.no_grad()
    def predict(self, images, conf=0.001):
        net = self.ema.module.eval()
        results = []
        for start in range(0, len(images), PREDICT_CHUNK):
            chunk = images[start:start + PREDICT_CHUNK]
            boxed = [postprocess.letterbox(np.asarray(img), self.size) for img in chunk]
            x = torch.from_numpy(np.stack([b[0] for b in boxed]).transpose(0, 3, 1, 2).copy())
            x = x.to(self.device).float() / 255.0
            # NMS on the CPU: torchvision's kernels are not on every device.
            decoded = network.decode(net(x)).float().cpu()
            for img, (_, r), dec in zip(chunk, boxed, decoded):
                boxes, scores, labels = postprocess.detections(dec, conf)
                boxes = postprocess.to_image(boxes, r, img.shape[1], img.shape[0])
                results.append({"boxes": boxes.numpy().astype(np.float32),
                                "scores": scores.numpy().astype(np.float32),
                                "labels": labels.numpy().astype(np.int64)})
        return results

    # --- saving -------------------------------------------------------------------------------
    def state_dict(self):
        return self.ema.module.state_dict()

    def load_state_dict(self, state, strict=True):
        if strict:
            self.net.load_state_dict(state)
            self.ema.copy_from(self.net)
            return []
        own = self.net.state_dict()
        fits = {k: v for k, v in state.items() if k in own and tuple(v.shape) == tuple(own[k].shape)}
        differ = sorted(k for k in state if k in own and k not in fits)
        self.net.load_state_dict(fits, strict=False)
        self.ema.copy_from(self.net)
        self.loaded = len(fits)
        return differ

    def to(self, device):
        self.device = device
        self.net.to(device)
        self.ema.module.to(device)
        return self

    def onnx_module(self, dynamic):
        # Shapes come from the input at run time, so one module serves fixed and dynamic export.
        return ExportModule(copy.deepcopy(self.ema.module).cpu().eval())

    # --- pretrained ---------------------------------------------------------------------------
    def load_pretrained(self):
        """The published checkpoint for this size where it can be had; the class head is
        re-learned when the class count differs. Returns whether weights were loaded."""
        try:
            from tloom_worker.models import weights
        except ImportError:
            sys.stderr.write("no weights table: %s starts from scratch\n" % self.name)
            return False
        path = weights.fetch(self.name, self._log)
        if not path:
            return False
        # Read without running code it may carry; torch 1.13's own weights-only reader refuses the
        # plain numbers (epoch, optimiser settings) published checkpoints hold beside the tensors.
        state = weights.load_state(path, self._log)
        if not isinstance(state, dict) or not state or not all(torch.is_tensor(v) for v in state.values()):
            if state is not None:
                self._log(messages.tr("预训练权重读不出来，从头训练：{e}", e="no weights in %s" % os.path.basename(path)))
            return False
        differ = self.load_state_dict(state, strict=False)
        if not self.loaded:
            self._log(messages.tr("预训练权重和模型对不上，从头训练"))
            return False
        self._log(messages.tr("已载入预训练权重：{loaded} 个张量，{skipped} 个因类别不同重新学习",
                              loaded=self.loaded, skipped=len(differ)))
        return True


def build(name, spec, pretrained=True, log=None):
    if name not in network.SIZES:
        messages.fail("未知的模型：{name}", name=name)
    model = YoloxModel(name, spec, log)
    if pretrained:
        model.load_pretrained()
    return model
