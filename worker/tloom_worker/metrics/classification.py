"""Classification figures of one split, in the shape the evaluation page reads for detection too:
"map50" is the accuracy, "map" the macro F1, "precision"/"recall" the macro means, and each class's
"ap50" its F1. Macro means run over the classes that have pictures in the split; a class the model
never chose counts with precision 0 there.

The threshold curve treats a picture whose top score is below the threshold as undecided: tp and
fp count the decided pictures that are right and wrong, fn every picture not decided right, so
recall = tp / pictures.
"""
import numpy as np

from tloom_worker.metrics.detection import CURVE_CONFS, _best, _f1, _ratio


def evaluate(probs, labels, num_classes, classes=None, image_ids=None):
    """probs: per picture the class scores (Model.predict's "probs"); labels: the true class
    indexes; image_ids: the pictures' ids for the error rows."""
    num_classes = int(num_classes)
    names = list(classes) if classes is not None else [str(i) for i in range(num_classes)]
    labels = np.asarray(labels, dtype=np.int64).reshape(-1)
    n = len(labels)
    if n:
        p = np.asarray([np.asarray(v, dtype=np.float64).reshape(-1)[:num_classes] for v in probs])
        p = p.reshape(n, -1)
    else:
        p = np.zeros((0, num_classes))
    if p.shape[1] < num_classes:
        p = np.pad(p, ((0, 0), (0, num_classes - p.shape[1])))
    pred = np.argmax(p, axis=1) if n else np.zeros(0, dtype=np.int64)
    top = p[np.arange(n), pred] if n else np.zeros(0)
    ids = list(image_ids) if image_ids is not None else list(range(n))
    valid = (labels >= 0) & (labels < num_classes)

    confusion = np.zeros((num_classes, num_classes), dtype=np.int64)
    np.add.at(confusion, (labels[valid], pred[valid]), 1)
    right = valid & (pred == labels)
    gt = confusion.sum(axis=1)
    chosen = confusion.sum(axis=0)
    per_class, macro_p, macro_r, macro_f = [], [], [], []
    for c in range(num_classes):
        tp = int(confusion[c, c])
        prec, rec = _ratio(tp, int(chosen[c])), _ratio(tp, int(gt[c]))
        f1 = _f1(prec, rec) if gt[c] else None
        per_class.append({"index": c, "name": names[c] if c < len(names) else str(c), "gt": int(gt[c]),
                          "precision": prec, "recall": rec, "ap50": f1})
        if gt[c]:
            macro_p.append(prec or 0.0)
            macro_r.append(rec)
            macro_f.append(f1)

    total = int(np.count_nonzero(valid))
    curve = []
    for t in CURVE_CONFS:
        decided = valid & (top >= t)
        tp = int(np.count_nonzero(decided & right))
        fp = int(np.count_nonzero(decided)) - tp
        fn = total - tp
        pr, rc = _ratio(tp, tp + fp), _ratio(tp, total)
        curve.append({"conf": t, "precision": pr, "recall": rc, "f1": _f1(pr, rc), "tp": tp, "fp": fp, "fn": fn})
    best = _best(curve) or next((q for q in curve if q["conf"] == 0.5), curve[0])

    per_class_thr = []
    for c in range(num_classes):
        points = []
        for t in CURVE_CONFS:
            said = valid & (pred == c) & (top >= t)
            tp = int(np.count_nonzero(said & (labels == c)))
            pr, rc = _ratio(tp, int(np.count_nonzero(said))), _ratio(tp, int(gt[c]))
            points.append({"conf": t, "precision": pr, "recall": rc, "f1": _f1(pr, rc)})
        row = {"index": c, "name": per_class[c]["name"], "conf": None, "precision": None, "recall": None,
               "f1": 0.0}
        b = _best(points)
        if b is not None:
            row.update(b)
        per_class_thr.append(row)

    # Wrong pictures, the surest first: a confident wrong answer is often a wrong label.
    wrong = [i for i in range(n) if valid[i] and not right[i]]
    wrong.sort(key=lambda i: -top[i])
    errors = [{"imageId": _plain_id(ids[i]), "gt": int(labels[i]), "pred": int(pred[i]), "score": float(top[i])}
              for i in wrong]

    return {
        "images": n,
        "map50": _ratio(int(np.count_nonzero(right)), total) or 0.0,
        "map": float(np.mean(macro_f)) if macro_f else 0.0,
        "precision": float(np.mean(macro_p)) if macro_p else None,
        "recall": float(np.mean(macro_r)) if macro_r else None,
        "accuracy": _ratio(int(np.count_nonzero(right)), total) or 0.0,
        "perClass": per_class,
        "confusion": confusion.tolist(),
        "thresholds": {"best": {"conf": best["conf"], "precision": best["precision"], "recall": best["recall"]},
                       "curve": curve, "perClass": per_class_thr},
        "errors": errors,
    }


def _plain_id(v):
    try:
        return int(v)
    except (TypeError, ValueError):
        return v
