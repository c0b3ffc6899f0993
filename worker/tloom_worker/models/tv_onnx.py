"""ONNX forms of the torchvision families, for their Model.onnx_module.

Every exported model takes one input "images": float32 [B, 3, H, W], RGB in 0..1, the picture
scaled into the model's input size (resize "letterbox": kept in proportion, at the top left, the
rest grey 114/255; "stretch": both sides to the size). What comes out, by task:

detect   boxes  [B, K, 4] float32, x1 y1 x2 y2 in input pixels
         scores [B, K]    float32, best first
         labels [B, K]    int64, 0-based class index
         K is the model's fixed number of detections (its per-picture maximum); rows past the last
         detection have score 0 and label -1. No further NMS is needed.
segment  the three above and masks [B, K, M, M] float32: each detection's mask probability on an
         M x M grid laid over its own box (threshold 0.5 after scaling the grid to the box).
pose     the three above and keypoints [B, K, P, 3] float32: x, y in input pixels and the point's
         score (the sigmoid of its heat map's peak, as predict gives it).
classify probs [B, C] float32, softmax over the classes.

The YOLOX family (models/yolox) exports its own graph instead, one output [B, A, 5 + C]: per anchor
point cx, cy, w, h in input pixels, objectness and the C class scores after the sigmoid; the score
of a point is objectness x its best class score, and NMS is left to the reader. The export records
which of these a file holds as its "layout": "boxes", "yolox" or "probs".

The torchvision detection graphs run picture by picture inside, so their batch is fixed at export
(1); with `dynamic` their height and width are free. A classifier also takes any batch. Each
module names its outputs (`output_names`) and free axes (`dynamic_axes`) for the export.
"""
import torch
from torch import nn

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


def pad_rows(t, k, fill):
    """The first k rows of t, filled up with `fill`: a fixed [k, ...] whatever t holds."""
    extra = torch.full((k,) + tuple(t.shape[1:]), fill, dtype=t.dtype, device=t.device)
    return torch.cat([t, extra], 0)[:k]


def detection_outputs(dets, k, label_offset=0, task="detect"):
    """Per-picture dicts (boxes, scores, labels, masks, keypoints, keypoints_scores) as the fixed
    tensors above. Shared with families that build their own graph (YOLOX)."""
    boxes = torch.stack([pad_rows(d["boxes"].float(), k, 0.0) for d in dets])
    scores = torch.stack([pad_rows(d["scores"].float(), k, 0.0) for d in dets])
    labels = torch.stack([pad_rows(d["labels"].long() - label_offset, k, -1) for d in dets])
    out = [boxes, scores, labels]
    if task == "segment":
        masks = []
        for d in dets:
            m = d["masks"].float()
            if m.dim() == 4:
                m = m[:, 0]
            masks.append(pad_rows(m, k, 0.0))
        out.append(torch.stack(masks))
    elif task == "pose":
        points = []
        for d in dets:
            kp = d["keypoints"].float()
            kp = torch.cat([kp[..., :2], torch.sigmoid(d["keypoints_scores"].float()).unsqueeze(-1)], -1)
            points.append(pad_rows(kp, k, 0.0))
        out.append(torch.stack(points))
    return tuple(out)


OUTPUT_NAMES = {"detect": ["boxes", "scores", "labels"], "segment": ["boxes", "scores", "labels", "masks"],
                "pose": ["boxes", "scores", "labels", "keypoints"], "classify": ["probs"]}


def _max_detections(net):
    heads = getattr(net, "roi_heads", None)
    for holder, name in ((heads, "detections_per_img"), (net, "detections_per_img")):
        v = getattr(holder, name, None)
        if isinstance(v, int) and v > 0:
            return v
    return 100


class TorchvisionDetection(nn.Module):
    """A torchvision detector (Faster/Mask/Keypoint R-CNN, RetinaNet, FCOS, SSD) in the fixed
    form. label_offset: 1 where the net's class 0 is the background."""

    def __init__(self, net, task="detect", label_offset=0, dynamic=False, max_dets=None):
        super().__init__()
        self.net = net.eval()
        self.task = task
        self.label_offset = label_offset
        self.k = int(max_dets or _max_detections(net))
        self.output_names = list(OUTPUT_NAMES[task])
        self.dynamic_axes = {"images": {2: "height", 3: "width"}} if dynamic else None
        # SSD stretches every picture to its square (as predict feeds it); the others keep the
        # proportions, so a reader letterboxes for them.
        from torchvision.models.detection.ssd import SSD
        self.onnx_resize = "stretch" if isinstance(net, SSD) else "letterbox"
        self.eval()

    def forward(self, images):
        pictures = list(images.unbind(0))
        if self.task == "segment":
            dets = self._with_box_masks(pictures)
        else:
            dets = self.net(pictures)
        return detection_outputs(dets, self.k, self.label_offset, self.task)

    def _with_box_masks(self, pictures):
        # The net's own forward pastes every mask onto a full picture; the graph keeps the grid
        # over the box instead (K x M x M, not K x H x W).
        net = self.net
        sizes = [tuple(p.shape[-2:]) for p in pictures]
        batch, _ = net.transform(pictures)
        features = net.backbone(batch.tensors)
        if isinstance(features, torch.Tensor):
            features = {"0": features}
        proposals, _ = net.rpn(batch, features)
        dets, _ = net.roi_heads(features, proposals, batch.image_sizes)
        masks = [d.pop("masks") for d in dets]
        dets = net.transform.postprocess(dets, batch.image_sizes, sizes)
        for d, m in zip(dets, masks):
            d["masks"] = m
        return dets


class Classifier(nn.Module):
    """A torchvision classifier with its input normalisation and a softmax."""

    def __init__(self, net, dynamic=False, mean=IMAGENET_MEAN, std=IMAGENET_STD):
        super().__init__()
        self.net = net.eval()
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, 3, 1, 1))
        self.output_names = list(OUTPUT_NAMES["classify"])
        self.dynamic_axes = {"images": {0: "batch", 2: "height", 3: "width"}, "probs": {0: "batch"}} \
            if dynamic else None
        self.eval()

    def forward(self, images):
        return torch.softmax(self.net((images - self.mean) / self.std), dim=1)


def detection_module(net, task="detect", dynamic=False, label_offset=0, max_dets=None):
    return TorchvisionDetection(net, task=task, label_offset=label_offset, dynamic=dynamic, max_dets=max_dets)


def classification_module(net, dynamic=False, mean=IMAGENET_MEAN, std=IMAGENET_STD):
    return Classifier(net, dynamic=dynamic, mean=mean, std=std)
