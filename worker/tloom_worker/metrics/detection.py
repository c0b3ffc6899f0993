"""Detection figures of one split: COCO's AP, the operating point, the confusion matrix, the
threshold curve and the pictures the model got wrong.

AP follows COCO's evaluation without crowd regions or area ranges: per picture and class the
detections are taken by score (at most `max_dets`), each one matches the unmatched ground truth
box it overlaps most with IoU >= t; across pictures the detections of a class are ranked by score,
precision is made non-increasing from the right and read at 101 recall points. A class without
ground truth has no AP and stays out of the mean.

The operating point (`conf`, IoU `iou`) gives precision, recall, the confusion matrix (rows true,
columns predicted, the last row and column the background: a true box in the last column was
missed, a detection in the last row matched nothing) and the error rows. Matching is greedy by
score, so the detections above any threshold are matched exactly as the first part of the full
run: one matching at IoU 0.5 serves every point of the threshold curve.
"""
import numpy as np

IOU_THRESHOLDS = np.linspace(0.5, 0.95, int(np.round((0.95 - 0.5) / 0.05)) + 1, endpoint=True)
RECALL_POINTS = np.linspace(0.0, 1.0, int(np.round(1.0 / 0.01)) + 1, endpoint=True)
CURVE_CONFS = [round(0.05 * i, 2) for i in range(1, 20)]


def _field(obj, key):
    if isinstance(obj, dict):
        return obj.get(key)
    return getattr(obj, key, None)


def _boxes(v):
    if v is None:
        return np.zeros((0, 4), dtype=np.float64)
    a = np.asarray(v, dtype=np.float64)
    return a.reshape(-1, 4)


def _vector(v, dtype, n):
    if v is None:
        return np.zeros((n,), dtype=dtype)
    return np.asarray(v, dtype=dtype).reshape(-1)


def box_iou(a, b):
    """IoU matrix [len(a), len(b)] of xyxy boxes."""
    if len(a) == 0 or len(b) == 0:
        return np.zeros((len(a), len(b)), dtype=np.float64)
    aw = np.clip(a[:, 2] - a[:, 0], 0, None)
    ah = np.clip(a[:, 3] - a[:, 1], 0, None)
    bw = np.clip(b[:, 2] - b[:, 0], 0, None)
    bh = np.clip(b[:, 3] - b[:, 1], 0, None)
    iw = np.clip(np.minimum(a[:, None, 2], b[None, :, 2]) - np.maximum(a[:, None, 0], b[None, :, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, None, 3], b[None, :, 3]) - np.maximum(a[:, None, 1], b[None, :, 1]), 0, None)
    inter = iw * ih
    union = (aw * ah)[:, None] + (bw * bh)[None, :] - inter
    with np.errstate(divide="ignore", invalid="ignore"):
        iou = np.where(union > 0, inter / union, 0.0)
    return iou


def greedy_match(ious, threshold):
    """For detections in row order (best score first): the column each one takes, or -1. A
    detection takes the free column it overlaps most with IoU >= threshold; on equal overlap the
    later column, as COCO's loop does."""
    n_det, n_gt = ious.shape
    out = np.full(n_det, -1, dtype=np.int64)
    if n_det == 0 or n_gt == 0:
        return out
    t = min(threshold, 1 - 1e-10)
    free = np.ones(n_gt, dtype=bool)
    # A detection that overlaps nothing enough takes nothing and leaves the rest as it was.
    for d in np.nonzero(ious.max(axis=1) >= t)[0]:
        row = np.where(free & (ious[d] >= t), ious[d], -1.0)
        best = row.max()
        if best < 0:
            continue
        g = n_gt - 1 - int(np.argmax(row[::-1] == best))
        out[d] = g
        free[g] = False
    return out


def average_precision(scores, matched, n_gt):
    """COCO's 101-point interpolated AP of one class: `scores` and `matched` (bool) of its
    detections over all pictures, in picture order; None without ground truth."""
    if n_gt == 0:
        return None
    if len(scores) == 0:
        return 0.0
    order = np.argsort(-np.asarray(scores, dtype=np.float64), kind="mergesort")
    hit = np.asarray(matched, dtype=bool)[order]
    tp = np.cumsum(hit, dtype=np.float64)
    fp = np.cumsum(~hit, dtype=np.float64)
    recall = tp / n_gt
    precision = tp / (tp + fp)
    for i in range(len(precision) - 1, 0, -1):
        if precision[i] > precision[i - 1]:
            precision[i - 1] = precision[i]
    idx = np.searchsorted(recall, RECALL_POINTS, side="left")
    q = np.where(idx < len(precision), precision[np.minimum(idx, len(precision) - 1)], 0.0)
    return float(q.mean())


def _ratio(a, b):
    return float(a) / float(b) if b else None


def _f1(p, r):
    if p is None or r is None or p + r == 0:
        return 0.0
    return 2 * p * r / (p + r)


def _best(points):
    """The point of highest F1; on a tie the higher threshold (fewer alarms for the same F1). With
    no F1 above 0 the operating threshold's point."""
    best = None
    for p in points:
        if p["f1"] > 0 and (best is None or p["f1"] >= best["f1"]):
            best = p
    return best


class _Image:
    __slots__ = ("gt_boxes", "gt_labels", "det_boxes", "det_scores", "det_labels", "match50", "image_id")


def _prepare(pred, gt, num_classes):
    im = _Image()
    im.image_id = _field(gt, "image_id")
    gb = _boxes(_field(gt, "boxes"))
    gl = _vector(_field(gt, "labels"), np.int64, len(gb))
    keep = (gl >= 0) & (gl < num_classes)
    im.gt_boxes, im.gt_labels = gb[keep], gl[keep]
    pred = pred or {}
    db = _boxes(_field(pred, "boxes"))
    ds = _vector(_field(pred, "scores"), np.float64, len(db))
    dl = _vector(_field(pred, "labels"), np.int64, len(db))
    keep = (dl >= 0) & (dl < num_classes) & np.isfinite(ds) & np.isfinite(db).all(axis=1)
    db, ds, dl = db[keep], ds[keep], dl[keep]
    order = np.argsort(-ds, kind="mergesort")
    im.det_boxes, im.det_scores, im.det_labels = db[order], ds[order], dl[order]
    im.match50 = np.full(len(ds), -1, dtype=np.int64)
    return im


def evaluate(preds, gts, num_classes, classes=None, conf=0.25, iou=0.5, max_dets=100):
    """The split's figures as eval.json holds them. preds: Model.predict results; gts: the Samples
    (boxes xyxy, labels 0-based, image_id) in the same order."""
    num_classes = int(num_classes)
    names = list(classes) if classes is not None else [str(i) for i in range(num_classes)]
    n_thr = len(IOU_THRESHOLDS)
    # Per class: scores and per-threshold hits of the detections that count for AP, picture order.
    ap_scores = [[] for _ in range(num_classes)]
    ap_hits = [[[] for _ in range(n_thr)] for _ in range(num_classes)]
    # Per class: every detection's score and whether it matched at IoU 0.5 (threshold curve).
    all_scores = [[] for _ in range(num_classes)]
    all_hits = [[] for _ in range(num_classes)]
    n_gt = np.zeros(num_classes, dtype=np.int64)
    size = num_classes + 1
    confusion = np.zeros((size, size), dtype=np.int64)
    errors = []
    images = 0

    for pred, gt in zip(preds, gts):
        images += 1
        im = _prepare(pred, gt, num_classes)
        n_gt += np.bincount(im.gt_labels, minlength=num_classes)[:num_classes]
        for c in np.union1d(np.unique(im.gt_labels), np.unique(im.det_labels)):
            d_idx = np.nonzero(im.det_labels == c)[0]
            g_idx = np.nonzero(im.gt_labels == c)[0]
            ious = box_iou(im.det_boxes[d_idx], im.gt_boxes[g_idx])
            m50 = greedy_match(ious, iou)
            if len(g_idx):
                im.match50[d_idx] = np.where(m50 >= 0, g_idx[np.maximum(m50, 0)], -1)
            all_scores[c].append(im.det_scores[d_idx])
            all_hits[c].append(m50 >= 0)
            top = ious[:max_dets]
            ap_scores[c].append(im.det_scores[d_idx][:max_dets])
            for t, thr in enumerate(IOU_THRESHOLDS):
                hits = (m50[:max_dets] >= 0) if thr == iou else (greedy_match(top, thr) >= 0)
                ap_hits[c][t].append(hits)
        _confuse(im, conf, iou, num_classes, confusion, errors)

    per_ap50, per_ap = [], []
    for c in range(num_classes):
        scores = np.concatenate(ap_scores[c]) if ap_scores[c] else np.zeros(0)
        aps = []
        for t in range(n_thr):
            hits = np.concatenate(ap_hits[c][t]) if ap_hits[c][t] else np.zeros(0, dtype=bool)
            aps.append(average_precision(scores, hits, int(n_gt[c])))
        per_ap50.append(aps[0])
        per_ap.append(None if aps[0] is None else float(np.mean(aps)))
    valid = [c for c in range(num_classes) if per_ap50[c] is not None]
    map50 = float(np.mean([per_ap50[c] for c in valid])) if valid else 0.0
    map_ = float(np.mean([per_ap[c] for c in valid])) if valid else 0.0

    scores = [np.concatenate(s) if s else np.zeros(0) for s in all_scores]
    hits = [np.concatenate(h) if h else np.zeros(0, dtype=bool) for h in all_hits]

    def counts(c, t):
        above = scores[c] >= t
        tp = int(np.count_nonzero(hits[c] & above))
        return tp, int(np.count_nonzero(above)) - tp, int(n_gt[c]) - tp

    per_class = []
    tp_all = fp_all = fn_all = 0
    for c in range(num_classes):
        tp, fp, fn = counts(c, conf)
        tp_all, fp_all, fn_all = tp_all + tp, fp_all + fp, fn_all + fn
        per_class.append({"index": c, "name": names[c] if c < len(names) else str(c), "gt": int(n_gt[c]),
                          "precision": _ratio(tp, tp + fp), "recall": _ratio(tp, tp + fn),
                          "ap50": per_ap50[c], "ap": per_ap[c]})

    curve = []
    for t in CURVE_CONFS:
        tp = fp = fn = 0
        for c in range(num_classes):
            a, b, d = counts(c, t)
            tp, fp, fn = tp + a, fp + b, fn + d
        p, r = _ratio(tp, tp + fp), _ratio(tp, tp + fn)
        curve.append({"conf": t, "precision": p, "recall": r, "f1": _f1(p, r), "tp": tp, "fp": fp, "fn": fn})
    best = _best(curve) or next((p for p in curve if p["conf"] == round(conf, 2)), curve[0])

    per_class_thr = []
    for c in range(num_classes):
        points = []
        for t in CURVE_CONFS:
            tp, fp, fn = counts(c, t)
            p, r = _ratio(tp, tp + fp), _ratio(tp, tp + fn)
            points.append({"conf": t, "precision": p, "recall": r, "f1": _f1(p, r)})
        b = _best(points)
        row = {"index": c, "name": per_class[c]["name"], "conf": None, "precision": None, "recall": None,
               "f1": 0.0}
        if b is not None:
            row.update(b)
        per_class_thr.append(row)

    errors.sort(key=lambda e: -(e["missed"] + e["extra"] + e["wrong"]))
    return {
        "images": images,
        "map50": map50,
        "map": map_,
        "precision": _ratio(tp_all, tp_all + fp_all),
        "recall": _ratio(tp_all, tp_all + fn_all),
        "perClass": per_class,
        "confusion": confusion.tolist(),
        "thresholds": {"best": {"conf": best["conf"], "precision": best["precision"], "recall": best["recall"]},
                       "curve": curve, "perClass": per_class_thr},
        "errors": errors,
    }


def _confuse(im, conf, iou, num_classes, confusion, errors):
    """One picture's share of the confusion matrix at the operating threshold."""
    bg = num_classes
    shown = im.det_scores >= conf
    gt_taken = np.zeros(len(im.gt_labels), dtype=bool)
    det_taken = np.zeros(len(im.det_labels), dtype=bool)
    for d in np.nonzero(shown & (im.match50 >= 0))[0]:
        g = im.match50[d]
        confusion[im.gt_labels[g], im.gt_labels[g]] += 1
        gt_taken[g] = det_taken[d] = True
    # What is left overlaps only boxes of other classes (or nothing): a wrong class, a miss, an extra.
    d_left = np.nonzero(shown & ~det_taken)[0]
    g_left = np.nonzero(~gt_taken)[0]
    wrong = 0
    pairs = greedy_match(box_iou(im.det_boxes[d_left], im.gt_boxes[g_left]), iou)
    for k, m in enumerate(pairs):
        if m < 0:
            continue
        d, g = d_left[k], g_left[m]
        confusion[im.gt_labels[g], im.det_labels[d]] += 1
        gt_taken[g] = det_taken[d] = True
        wrong += 1
    missed = extra = 0
    for g in np.nonzero(~gt_taken)[0]:
        confusion[im.gt_labels[g], bg] += 1
        missed += 1
    for d in np.nonzero(shown & ~det_taken)[0]:
        confusion[bg, im.det_labels[d]] += 1
        extra += 1
    if missed or extra or wrong:
        errors.append({"imageId": _plain_id(im.image_id), "missed": missed, "extra": extra, "wrong": wrong})


def _plain_id(v):
    try:
        return int(v)
    except (TypeError, ValueError):
        return v
