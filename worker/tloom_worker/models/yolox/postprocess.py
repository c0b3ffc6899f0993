"""Letterbox preprocessing, and the decoded output turned into boxes with class-aware NMS.

Letterbox: the picture is scaled by r = min(S / h, S / w), keeping its aspect, and put in the
top-left corner of an S x S canvas of grey 114; boxes map by multiplying with r and back by
dividing, with no offset.
"""
import cv2
import numpy as np
import torch
from torchvision.ops import batched_nms

PAD = 114
NMS_IOU = 0.65
MAX_DET = 300
PRE_NMS = 4000


def letterbox(img, size):
    """uint8 H x W x 3 -> (uint8 size x size x 3, r)."""
    h, w = img.shape[:2]
    r = min(size / h, size / w)
    nw, nh = max(1, int(round(w * r))), max(1, int(round(h * r)))
    out = np.full((size, size, 3), PAD, dtype=np.uint8)
    # Linear both ways, as the ONNX reader does it: the exported model then sees the same pixels.
    out[:nh, :nw] = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_LINEAR) if (nw, nh) != (w, h) else img
    return out, r


def to_xyxy(b):
    return torch.cat((b[..., :2] - b[..., 2:4] / 2, b[..., :2] + b[..., 2:4] / 2), -1)


def detections(decoded, conf=0.001, nms_iou=NMS_IOU, max_det=MAX_DET):
    """decoded [A, 4 + 1 + C] of one picture -> (boxes xyxy [N, 4], scores [N], labels [N]) in the
    network's input pixels, best first. A point proposes its best class, scored obj x cls."""
    cls_score, labels = decoded[:, 5:].max(1)
    scores = decoded[:, 4] * cls_score
    keep = scores >= conf
    boxes, scores, labels = to_xyxy(decoded[keep, :4]), scores[keep], labels[keep]
    if scores.numel() > PRE_NMS:
        top = scores.topk(PRE_NMS).indices
        boxes, scores, labels = boxes[top], scores[top], labels[top]
    keep = batched_nms(boxes.float(), scores.float(), labels, nms_iou)[:max_det]
    return boxes[keep], scores[keep], labels[keep]


def to_image(boxes, r, width, height):
    """Boxes from the letterboxed input back to the picture's pixels, clipped to it."""
    b = boxes / r
    b[:, 0::2] = b[:, 0::2].clamp(0, width)
    b[:, 1::2] = b[:, 1::2].clamp(0, height)
    return b
