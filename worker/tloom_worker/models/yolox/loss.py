"""YOLOX's losses over SimOTA's assignment.

IoU loss on the foreground boxes (weight 5), BCE objectness over every anchor point, BCE class
on the foreground with the IoU of the prediction as the target's height, and, once strong
augmentation is off, an L1 loss on the raw box offsets. Each is divided by the foreground count.
"""
import torch
import torch.nn.functional as F

from tloom_worker.models.yolox import assign, network

REG_WEIGHT = 5.0


def iou_loss(pred, target):
    """1 - IoU per pair of cx, cy, w, h boxes."""
    p1, p2 = pred[:, :2] - pred[:, 2:] / 2, pred[:, :2] + pred[:, 2:] / 2
    t1, t2 = target[:, :2] - target[:, 2:] / 2, target[:, :2] + target[:, 2:] / 2
    wh = (torch.min(p2, t2) - torch.max(p1, t1)).clamp(min=0)
    inter = wh[:, 0] * wh[:, 1]
    union = pred[:, 2] * pred[:, 3] + target[:, 2] * target[:, 3] - inter
    return 1 - inter / (union + 1e-9)


def l1_targets(boxes, grid, strides):
    """The raw offsets that would decode exactly to `boxes` at these anchor points."""
    s = strides.unsqueeze(-1)
    return torch.cat((boxes[:, :2] / s - grid, torch.log(boxes[:, 2:] / s + 1e-8)), 1)


def compute(outs, targets, counts, num_classes, use_l1):
    """outs: the head's raw maps; targets [B, M, 5] (class, cx, cy, w, h in input pixels), the
    first counts[b] rows of picture b real. Returns a dict of scalar losses."""
    raw, grid, strides = network.flatten(outs)
    boxes = network.decode_boxes(raw[..., :4], grid, strides)
    centers = (grid + 0.5) * strides.unsqueeze(-1)
    obj_logits = raw[..., 4:5]
    cls_logits = raw[..., 5:]

    fg_masks, cls_t, reg_t, l1_t = [], [], [], []
    for b in range(raw.shape[0]):
        n = int(counts[b])
        fg = torch.zeros(raw.shape[1], dtype=torch.bool, device=raw.device)
        if n:
            gt = targets[b, :n]
            fg, matched, ious = assign.simota(gt[:, 1:5], gt[:, 0].long(), boxes[b].detach(),
                                              cls_logits[b].detach(), obj_logits[b].detach(), centers, strides)
            gt_cls = gt[matched, 0].long()
            cls_t.append(F.one_hot(gt_cls, num_classes).to(raw.dtype) * ious.unsqueeze(-1).to(raw.dtype))
            reg_t.append(gt[matched, 1:5])
            if use_l1:
                l1_t.append(l1_targets(gt[matched, 1:5], grid[fg], strides[fg]))
        fg_masks.append(fg)

    fg_all = torch.stack(fg_masks)
    num_fg = max(int(fg_all.sum()), 1)
    obj_t = fg_all.to(raw.dtype).unsqueeze(-1)
    loss_obj = F.binary_cross_entropy_with_logits(obj_logits, obj_t, reduction="sum") / num_fg
    zero = raw.new_zeros(())
    if cls_t:
        cls_t, reg_t = torch.cat(cls_t), torch.cat(reg_t)
        loss_iou = REG_WEIGHT * iou_loss(boxes[fg_all], reg_t).sum() / num_fg
        loss_cls = F.binary_cross_entropy_with_logits(cls_logits[fg_all], cls_t, reduction="sum") / num_fg
    else:
        loss_iou, loss_cls = zero, zero
    # The same keys every step, so the loss columns stay put when L1 joins in.
    loss_l1 = zero
    if use_l1 and l1_t:
        loss_l1 = F.l1_loss(raw[..., :4][fg_all], torch.cat(l1_t), reduction="sum") / num_fg
    return {"iou": loss_iou, "obj": loss_obj, "cls": loss_cls, "l1": loss_l1}
