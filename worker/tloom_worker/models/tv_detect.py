"""torchvision's detection, instance segmentation and keypoint models behind the catalogue's
interface: frcnn_mobilenet, frcnn_resnet50, retinanet_r50, fcos_r50, ssdlite, maskrcnn_r50,
maskrcnn_r50_v2, keypointrcnn_r50.

Class k of the project is label k + 1 inside the network (0 is the background the R-CNN and SSD
heads need; the others keep the same numbering so one rule holds). The network resizes and
normalises itself: its long side is img_size (ssdlite: a fixed 320 x 320).
"""
import dataclasses
import math
import random

import numpy as np
import torch

from tloom_worker import messages
from tloom_worker.data.aug import Augmenter, scale_range, settings
from tloom_worker.data.datasets import DetectionDataset, to_tensor
from tloom_worker.models import weights
from tloom_worker.models.base import Model

# name -> (torchvision builder, backbone kind)
BUILDERS = {
    "frcnn_mobilenet": ("fasterrcnn_mobilenet_v3_large_fpn", "mobilenet"),
    "frcnn_resnet50": ("fasterrcnn_resnet50_fpn_v2", "resnet"),
    "retinanet_r50": ("retinanet_resnet50_fpn_v2", "resnet"),
    "fcos_r50": ("fcos_resnet50_fpn", "resnet"),
    "ssdlite": ("ssdlite320_mobilenet_v3_large", "ssd"),
    "maskrcnn_r50": ("maskrcnn_resnet50_fpn", "resnet"),
    "maskrcnn_r50_v2": ("maskrcnn_resnet50_fpn_v2", "resnet"),
    "keypointrcnn_r50": ("keypointrcnn_resnet50_fpn", "resnet"),
}
SSD_SIZE = 320


def build(name, spec, pretrained=True, log=None):
    model = TvDetect(name, spec)
    if pretrained:
        state = weights.pretrained_state(name, log)
        if state is not None:
            skipped = model.load_state_dict(state, strict=False)
            model.freeze_backbone()
            if log:
                log(messages.tr("从预训练权重开始（{n} 组参数按这个项目重新学）", n=len(skipped)))
    return model


class TvDetect(Model):
    family = "tv_detect"
    clip_grad = 10.0  # from-scratch starts can spike; the job clips the gradient norm

    def __init__(self, name, spec):
        super().__init__(name, spec)
        from torchvision.models import detection
        builder, self.kind = BUILDERS[name]
        if self.kind == "ssd":
            # Its input is 320 x 320 whatever the form says; the saved model and its export say so.
            self.spec = spec = dataclasses.replace(spec, img_size=SSD_SIZE)
        if spec.task == "pose" and spec.num_keypoints < 1:
            messages.fail("关键点模板里没有点，不能训练关键点模型")
        kw = {"weights": None, "weights_backbone": None, "num_classes": len(spec.classes) + 1}
        if self.kind != "ssd":
            kw.update(min_size=int(spec.img_size), max_size=int(spec.img_size))
        if name.startswith("keypointrcnn"):
            kw["num_keypoints"] = int(spec.num_keypoints)
        self.net = getattr(detection, builder)(**kw)
        self.frozen = False
        self._frozen_bn = []
        self._sizes = [self.input_size]

    @property
    def input_size(self):
        return SSD_SIZE if self.kind == "ssd" else int(self.spec.img_size)

    # --- the layout of a run that starts from published weights -----------------------------
    def freeze_backbone(self):
        """As torchvision trains from its published weights: the backbone's batch norms keep
        their statistics and the first stages stay as they are (ssdlite trains everything)."""
        if self.kind == "ssd":
            return
        body = self.net.backbone.body
        children = list(body.named_children())
        if self.kind == "resnet":
            fixed = {"conv1", "bn1", "layer1"}
        else:
            stages = [0] + [i for i, (_, c) in enumerate(children) if getattr(c, "_is_cn", False)] + [len(children) - 1]
            fixed = {n for n, _ in children[: stages[len(stages) - 3]]}
        for n, c in children:
            if n in fixed:
                for p in c.parameters():
                    p.requires_grad_(False)
        self._frozen_bn = [m for m in body.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        for m in self._frozen_bn:
            for p in m.parameters():
                p.requires_grad_(False)
        self.frozen = True

    # --- training ---------------------------------------------------------------------------
    def train_dataset(self, samples, aug, epochs):
        augmenter = Augmenter(aug, self.spec.task, self.spec.flip_index)
        s = settings(aug, self.spec.task)
        self._sizes = [self.input_size] if self.kind == "ssd" else scale_range(s, self.input_size)
        return DetectionDataset(samples, augmenter, max(self._sizes), self.spec.task, self.spec.num_keypoints)

    def collate(self, items):
        return [img for img, _ in items], [t for _, t in items]

    def optimizer(self, lr, batch, epochs, iters_per_epoch):
        params = [p for p in self.net.parameters() if p.requires_grad]
        opt = torch.optim.SGD(params, lr=lr, momentum=0.9, weight_decay=1e-4)
        return opt, warmup_cosine(opt, epochs * iters_per_epoch, min(500, iters_per_epoch * 2))

    def _targets(self, targets):
        out = []
        for t in targets:
            d = {"boxes": torch.as_tensor(t["boxes"], dtype=torch.float32).reshape(-1, 4).to(self.device),
                 "labels": torch.as_tensor(t["labels"], dtype=torch.int64).to(self.device) + 1}
            if "masks" in t:
                d["masks"] = torch.as_tensor(t["masks"], dtype=torch.uint8).to(self.device)
            if "keypoints" in t:
                d["keypoints"] = torch.as_tensor(t["keypoints"], dtype=torch.float32).to(self.device)
            out.append(d)
        return out

    def _set_size(self, size):
        if self.kind != "ssd":
            self.net.transform.min_size = (int(size),)
            self.net.transform.max_size = int(size)

    def train_step(self, batch):
        images, targets = batch
        self.net.train()
        for m in self._frozen_bn:
            m.eval()
        self._set_size(random.choice(self._sizes))
        imgs = [to_tensor(i).to(self.device) for i in images]
        tg = self._targets(targets)
        if self.kind == "ssd" and len(imgs) == 1:
            # Its last feature maps are 1 x 1: batch norm needs two pictures to train on.
            imgs, tg = imgs * 2, tg * 2
        return self.net(imgs, tg)

    def calibrate(self, samples, batch):
        """Batch-norm averages measured afresh on training pictures as validation sees them (a
        run from scratch moves its weights faster than the running averages follow)."""
        ds = DetectionDataset(samples, None, self.input_size, self.spec.task, self.spec.num_keypoints, train=False)
        self._set_size(self.input_size)
        batch = max(2, batch)
        with bn_measuring(self.net, self._frozen_bn):
            for i in range(0, len(ds), batch):
                items = [ds[j] for j in range(i, min(len(ds), i + batch))]
                imgs = [to_tensor(img).to(self.device) for img, _ in items]
                tg = self._targets([t for _, t in items])
                if len(imgs) == 1:
                    imgs, tg = imgs * 2, tg * 2
                self.net(imgs, tg)

    def boxes_only(self):
        """A block in which predict leaves out masks and points (the per-epoch figure is by box,
        and those heads cost more than the rest at a low threshold)."""
        return _BoxesOnly(self.net)

    # --- inference --------------------------------------------------------------------------
    def predict(self, images, conf=0.001):
        net = self.net
        net.eval()
        self._set_size(self.input_size)
        if hasattr(net, "roi_heads"):
            net.roi_heads.score_thresh = float(conf)
        else:
            net.score_thresh = float(conf)
        with torch.no_grad():
            outs = net([to_tensor(i).to(self.device) for i in images])
        results = []
        for o in outs:
            keep = o["labels"] >= 1
            r = {"boxes": o["boxes"][keep].float().cpu().numpy().astype(np.float32),
                 "scores": o["scores"][keep].float().cpu().numpy().astype(np.float32),
                 "labels": (o["labels"][keep] - 1).cpu().numpy().astype(np.int64)}
            if "masks" in o:
                r["masks"] = (o["masks"][keep][:, 0] > 0.5).cpu().numpy()
            if "keypoints" in o:
                k = o["keypoints"][keep].float()
                k[..., 2] = torch.sigmoid(o["keypoints_scores"][keep].float())
                r["keypoints"] = k.cpu().numpy().astype(np.float32)
            results.append(r)
        return results

    # --- saving -----------------------------------------------------------------------------
    def load_state_dict(self, state, strict=True):
        return load_matching(self.net, state, strict)

    def onnx_module(self, dynamic):
        from tloom_worker.models import tv_onnx
        self.net.eval()
        self._set_size(self.input_size)
        heads = getattr(self.net, "roi_heads", self.net)
        heads.score_thresh = 0.05  # torchvision's own; predict may have left its last threshold
        return tv_onnx.detection_module(self.net, task=self.spec.task, dynamic=dynamic, label_offset=1)


class _BoxesOnly:
    def __init__(self, net):
        self.heads = getattr(net, "roi_heads", None)

    def __enter__(self):
        h = self.heads
        self.saved = (getattr(h, "mask_roi_pool", None), getattr(h, "keypoint_roi_pool", None))
        if h is not None:
            h.mask_roi_pool = h.keypoint_roi_pool = None
        return self

    def __exit__(self, *exc):
        if self.heads is not None:
            self.heads.mask_roi_pool, self.heads.keypoint_roi_pool = self.saved
        return False


class bn_measuring:
    """Inside the block the network runs in train mode without gradients and each batch norm
    not in `frozen` averages what it sees with equal weight, from a clean start."""

    def __init__(self, net, frozen=()):
        self.net = net
        frozen = {id(m) for m in frozen}
        self.bns = [m for m in net.modules() if isinstance(m, torch.nn.modules.batchnorm._BatchNorm)
                    and m.track_running_stats and id(m) not in frozen]
        self.frozen = [m for m in net.modules() if id(m) in frozen]

    def __enter__(self):
        self.saved = [m.momentum for m in self.bns]
        self.grad = torch.is_grad_enabled()
        torch.set_grad_enabled(False)
        self.net.train()
        for m in self.frozen:
            m.eval()
        for m in self.bns:
            m.reset_running_stats()
            m.momentum = None
        return self

    def __exit__(self, *exc):
        for m, mom in zip(self.bns, self.saved):
            m.momentum = mom
        torch.set_grad_enabled(self.grad)
        self.net.eval()
        return False


def load_matching(net, state, strict):
    """strict: every tensor must fit. Otherwise those that fit are taken and the names of the
    network's tensors left as initialised are returned."""
    if strict:
        net.load_state_dict(state, strict=True)
        return []
    own = net.state_dict()
    fit = {k: v for k, v in state.items() if k in own and tuple(own[k].shape) == tuple(v.shape)}
    net.load_state_dict(fit, strict=False)
    return sorted(k for k in own if k not in fit)


def warmup_cosine(opt, total, warmup, floor=0.05):
    """A linear warm-up from a tenth of the rate, then a cosine down to `floor` of it."""
    total, warmup = max(1, total), max(0, min(warmup, total // 2))

    def f(step):
        if step < warmup:
            return 0.1 + 0.9 * step / warmup
        t = (step - warmup) / max(1, total - warmup)
        return floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * min(1.0, t)))
    return torch.optim.lr_scheduler.LambdaLR(opt, f)
