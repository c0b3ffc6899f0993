"""SimOTA: which anchor points learn which object.

Each object gets the k cheapest anchor points of its centre prior, k estimated per object from
the IoUs of its best predictions. Cost = class cost + 3 x (-log IoU), plus a prohibitive term for
points that are not inside both the box and the centre region.
"""
import torch

CENTER_RADIUS = 2.5
IOU_WEIGHT = 3.0
TOP_CANDIDATES = 10
OUTSIDE_COST = 1e5


def box_iou_cxcywh(a, b):
    """Pairwise IoU of [G, 4] and [P, 4] boxes given as cx, cy, w, h -> [G, P]."""
    a1, a2 = a[:, None, :2] - a[:, None, 2:] / 2, a[:, None, :2] + a[:, None, 2:] / 2
    b1, b2 = b[None, :, :2] - b[None, :, 2:] / 2, b[None, :, :2] + b[None, :, 2:] / 2
    wh = (torch.min(a2, b2) - torch.max(a1, b1)).clamp(min=0)
    inter = wh[..., 0] * wh[..., 1]
    area_a = a[:, None, 2] * a[:, None, 3]
    area_b = b[None, :, 2] * b[None, :, 3]
    return inter / (area_a + area_b - inter + 1e-9)


def geometry(gt_boxes, centers, strides, radius=CENTER_RADIUS):
    """(candidates [A] bool, inside both box and centre region [G, A'] for the candidates)."""
    x, y = centers[:, 0][None], centers[:, 1][None]
    gx, gy, gw, gh = (gt_boxes[:, i:i + 1] for i in range(4))
    in_box = (x > gx - gw / 2) & (x < gx + gw / 2) & (y > gy - gh / 2) & (y < gy + gh / 2)
    r = radius * strides[None]
    in_center = ((x - gx).abs() < r) & ((y - gy).abs() < r)
    candidates = in_box.any(0) | in_center.any(0)
    both = (in_box & in_center)[:, candidates]
    return candidates, both


def class_cost(gt_classes, cls_logits, obj_logits):
    """Binary cross-entropy between each candidate's joint score sqrt(cls * obj) and each object's
    one-hot class, summed over the classes -> [G, A']. Written out per pair so it needs no
    [G, A', C] tensor."""
    p = (cls_logits.float().sigmoid() * obj_logits.float().sigmoid()).sqrt().clamp(1e-6, 1 - 1e-6)
    neg = -torch.log1p(-p)                       # [A', C]: cost of each class being absent
    pos = -torch.log(p)
    # all classes absent, then swap the object's own class from absent to present
    return neg.sum(1)[None] + (pos - neg).t()[gt_classes]


@torch.no_grad()
def simota(gt_boxes, gt_classes, pred_boxes, cls_logits, obj_logits, centers, strides):
    """One picture.

    gt_boxes [G, 4] cx, cy, w, h in input pixels; gt_classes [G] long; pred_boxes [A, 4] decoded;
    cls_logits [A, C]; obj_logits [A, 1]; centers [A, 2] anchor point centres in pixels; strides [A].
    Returns (fg [A] bool, matched [F] index of the object of each foreground point in anchor
    order, ious [F] IoU of each foreground prediction with its object).
    """
    A = pred_boxes.shape[0]
    device = pred_boxes.device
    candidates, both = geometry(gt_boxes, centers, strides)
    fg = torch.zeros(A, dtype=torch.bool, device=device)
    n = int(candidates.sum())
    if n == 0 or gt_boxes.shape[0] == 0:
        return fg, torch.zeros(0, dtype=torch.long, device=device), torch.zeros(0, device=device)
    ious = box_iou_cxcywh(gt_boxes.float(), pred_boxes[candidates].float())
    cost = (class_cost(gt_classes, cls_logits[candidates], obj_logits[candidates])
            + IOU_WEIGHT * -torch.log(ious + 1e-8) + OUTSIDE_COST * (~both).float())

    # Dynamic k: as many points as the object's best IoUs add up to, at least one.
    top = torch.topk(ious, min(TOP_CANDIDATES, n), dim=1).values
    ks = top.sum(1).int().clamp(min=1).tolist()
    matching = torch.zeros_like(cost, dtype=torch.bool)
    for g, k in enumerate(ks):
        idx = torch.topk(cost[g], min(k, n), largest=False).indices
        matching[g, idx] = True
    # A point claimed by several objects goes to the one it is cheapest for.
    shared = matching.sum(0) > 1
    if shared.any():
        best = cost[:, shared].argmin(0)
        matching[:, shared] = False
        matching[best, shared.nonzero().squeeze(1)] = True
    fg_cand = matching.any(0)
    matched = matching[:, fg_cand].float().argmax(0)
    fg_ious = (matching.float() * ious).sum(0)[fg_cand]
    fg[candidates.nonzero().squeeze(1)[fg_cand]] = True
    return fg, matched, fg_ious
