"""A stand-in for metrics.detection / metrics.classification until the metrics package has them:
the figures the training job needs per epoch, nothing more."""
import numpy as np


def _iou(a, b):
    if not len(a) or not len(b):
        return np.zeros((len(a), len(b)))
    lt = np.maximum(a[:, None, :2], b[None, :, :2])
    rb = np.minimum(a[:, None, 2:], b[None, :, 2:])
    inter = np.clip(rb - lt, 0, None).prod(axis=2)
    area = lambda x: (x[:, 2] - x[:, 0]) * (x[:, 3] - x[:, 1])  # noqa: E731
    return inter / np.maximum(area(a)[:, None] + area(b)[None, :] - inter, 1e-12)


def _ap(tp, scores, n_gt):
    if n_gt == 0:
        return None
    if not len(tp):
        return 0.0
    order = np.argsort(-scores, kind="stable")
    tp = tp[order]
    ctp, cfp = np.cumsum(tp), np.cumsum(1 - tp)
    rec = ctp / n_gt
    prec = ctp / np.maximum(ctp + cfp, 1e-12)
    prec = np.maximum.accumulate(prec[::-1])[::-1]
    idx = np.searchsorted(rec, np.linspace(0, 1, 101), side="left")
    return float(np.mean([prec[i] if i < len(prec) else 0.0 for i in idx]))


def detection(preds, gts, num_classes, max_dets=100):
    thresholds = np.linspace(0.5, 0.95, 10)
    aps = np.full((num_classes, len(thresholds)), np.nan)
    for c in range(num_classes):
        n_gt = 0
        tps = [[] for _ in thresholds]
        scores = []
        for p, g in zip(preds, gts):
            gb = g.boxes[g.labels == c] if g.boxes is not None else np.zeros((0, 4))
            n_gt += len(gb)
            sel = p["labels"] == c
            pb, ps = p["boxes"][sel], p["scores"][sel]
            order = np.argsort(-ps, kind="stable")[:max_dets]
            pb, ps = pb[order], ps[order]
            scores.extend(ps.tolist())
            iou = _iou(pb, gb)
            for ti, t in enumerate(thresholds):
                used = np.zeros(len(gb), bool)
                for d in range(len(pb)):
                    ok = np.where(~used & (iou[d] >= t))[0] if len(gb) else []
                    if len(ok):
                        j = ok[np.argmax(iou[d][ok])]
                        used[j] = True
                        tps[ti].append(1.0)
                    else:
                        tps[ti].append(0.0)
        for ti in range(len(thresholds)):
            ap = _ap(np.asarray(tps[ti]), np.asarray(scores), n_gt)
            aps[c, ti] = np.nan if ap is None else ap
    present = ~np.isnan(aps[:, 0])
    map50 = float(np.mean(aps[present, 0])) if present.any() else 0.0
    mapall = float(np.mean(aps[present])) if present.any() else 0.0
    return {"map50": map50, "map": mapall}


def classification(probs, labels, num_classes):
    if not len(labels):
        return {"accuracy": 0.0, "f1": 0.0}
    pred = np.argmax(probs, axis=1)
    f1s = []
    for c in range(num_classes):
        tp = np.sum((pred == c) & (labels == c))
        p = tp / max(1, np.sum(pred == c))
        r = tp / max(1, np.sum(labels == c))
        f1s.append(0.0 if p + r == 0 else 2 * p * r / (p + r))
    return {"accuracy": float(np.mean(pred == labels)), "f1": float(np.mean(f1s))}
