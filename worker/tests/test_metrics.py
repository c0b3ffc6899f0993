"""The evaluation arithmetic against cases worked out by hand (COCO's rules: greedy by score,
IoU >= t, 101 recall points, classes without ground truth left out of the mean)."""
import numpy as np
import pytest

from tloom_worker.metrics import classification, detection

A = [0, 0, 10, 10]
B = [20, 20, 30, 30]
C = [40, 40, 50, 50]
A72 = [0, 0, 10, 7.2]  # IoU 0.72 with A: a hit at 0.50 ... 0.70, a miss from 0.75 on


def gt(boxes, labels, image_id=1):
    return {"boxes": np.array(boxes, dtype=np.float32).reshape(-1, 4), "labels": np.array(labels, dtype=np.int64),
            "image_id": image_id}


def det(boxes, scores, labels):
    return {"boxes": np.array(boxes, dtype=np.float32).reshape(-1, 4), "scores": np.array(scores, dtype=np.float32),
            "labels": np.array(labels, dtype=np.int64)}


BG = 2  # the background's row and column with two classes
# name, preds, gts, map50, map, precision, recall, {(row, col): count}, errors
CASES = [
    ("perfect", [det([A], [0.9], [0])], [gt([A], [0])], 1.0, 1.0, 1.0, 1.0, {(0, 0): 1}, []),
    # Recall reaches 0.5 only: 51 of the 101 recall points read precision 1.
    ("one miss", [det([A], [0.9], [0])], [gt([A, B], [0, 0])], 51 / 101, 51 / 101, 1.0, 0.5,
     {(0, 0): 1, (0, BG): 1}, [{"imageId": 1, "missed": 1, "extra": 0, "wrong": 0}]),
    # A lower-scored false positive costs nothing in AP (recall is already 1), half the precision.
    ("false positive below", [det([A, C], [0.9, 0.8], [0, 0])], [gt([A], [0])], 1.0, 1.0, 0.5, 1.0,
     {(0, 0): 1, (BG, 0): 1}, [{"imageId": 1, "missed": 0, "extra": 1, "wrong": 0}]),
    # Ranked first it lowers the envelope to 0.5 at every recall point.
    ("false positive above", [det([C, A], [0.95, 0.9], [0, 0])], [gt([A], [0])], 0.5, 0.5, 0.5, 1.0,
     {(0, 0): 1, (BG, 0): 1}, [{"imageId": 1, "missed": 0, "extra": 1, "wrong": 0}]),
    # The second box on the same object finds its ground truth taken.
    ("duplicate", [det([A, A], [0.9, 0.8], [0, 0])], [gt([A], [0])], 1.0, 1.0, 0.5, 1.0,
     {(0, 0): 1, (BG, 0): 1}, [{"imageId": 1, "missed": 0, "extra": 1, "wrong": 0}]),
    # Class 0: hit + a wrong-class box on B's object; class 1 found nothing: AP 1 and 0.
    ("two classes, one wrong", [det([A, B], [0.9, 0.8], [0, 0])], [gt([A, B], [0, 1])], 0.5, 0.5, 0.5, 0.5,
     {(0, 0): 1, (1, 0): 1}, [{"imageId": 1, "missed": 0, "extra": 0, "wrong": 1}]),
    # Class 1 has no ground truth: out of the mean; its box is a false positive.
    ("class without ground truth", [det([A, C], [0.9, 0.8], [0, 1])], [gt([A], [0])], 1.0, 1.0, 0.5, 1.0,
     {(0, 0): 1, (BG, 1): 1}, [{"imageId": 1, "missed": 0, "extra": 1, "wrong": 0}]),
    # IoU 0.72 matches at 5 of the 10 thresholds.
    ("loose box", [det([A72], [0.9], [0])], [gt([A], [0])], 1.0, 0.5, 1.0, 1.0, {(0, 0): 1}, []),
    ("no predictions", [det([], [], [])], [gt([A], [0])], 0.0, 0.0, None, 0.0, {(0, BG): 1},
     [{"imageId": 1, "missed": 1, "extra": 0, "wrong": 0}]),
    ("no ground truth", [det([A], [0.9], [0])], [gt([], [])], 0.0, 0.0, 0.0, None, {(BG, 0): 1},
     [{"imageId": 1, "missed": 0, "extra": 1, "wrong": 0}]),
    ("nothing at all", [det([], [], [])], [gt([], [])], 0.0, 0.0, None, None, {}, []),
    # Below the operating threshold: in AP, not in precision, recall or the matrix.
    ("low score", [det([A], [0.1], [0])], [gt([A], [0])], 1.0, 1.0, None, 0.0, {(0, BG): 1},
     [{"imageId": 1, "missed": 1, "extra": 0, "wrong": 0}]),
    # Across pictures: picture 2's false positive (0.9) outranks picture 1's hit (0.6):
    # precision 0 then 0.5, enveloped to 0.5 up to recall 0.5, which is all there is.
    ("ranked across pictures", [det([A], [0.6], [0]), det([C], [0.9], [0])], [gt([A], [0], 1), gt([B], [0], 2)],
     0.5 * 51 / 101, 0.5 * 51 / 101, 0.5, 0.5, {(0, 0): 1, (0, BG): 1, (BG, 0): 1},
     [{"imageId": 2, "missed": 1, "extra": 1, "wrong": 0}]),
]


@pytest.mark.parametrize("name, preds, gts, map50, map_, precision, recall, cells, errors", CASES,
                         ids=[c[0] for c in CASES])
def test_detection_by_hand(name, preds, gts, map50, map_, precision, recall, cells, errors):
    r = detection.evaluate(preds, gts, 2, classes=["a", "b"])
    assert r["map50"] == pytest.approx(map50, abs=1e-9)
    assert r["map"] == pytest.approx(map_, abs=1e-9)
    assert r["precision"] == (None if precision is None else pytest.approx(precision))
    assert r["recall"] == (None if recall is None else pytest.approx(recall))
    expect = np.zeros((3, 3), dtype=int)
    for (i, j), v in cells.items():
        expect[i, j] = v
    assert r["confusion"] == expect.tolist()
    assert r["errors"] == errors
    assert r["images"] == len(gts)


def test_per_class_rows_and_mean():
    # Class 0: AP 1 with precision 1/2 (a lower false positive); class 1: 2 objects, one found: AP 51/101.
    preds = [det([A, C, B], [0.9, 0.5, 0.8], [0, 0, 1])]
    gts = [gt([A, B, [60, 60, 70, 70]], [0, 1, 1])]
    r = detection.evaluate(preds, gts, 3, classes=["a", "b", "c"])
    rows = {row["name"]: row for row in r["perClass"]}
    assert rows["a"]["ap50"] == pytest.approx(1.0) and rows["a"]["precision"] == pytest.approx(0.5)
    assert rows["b"]["ap50"] == pytest.approx(51 / 101) and rows["b"]["recall"] == pytest.approx(0.5)
    assert rows["c"] == {"index": 2, "name": "c", "gt": 0, "precision": None, "recall": None, "ap50": None,
                         "ap": None}
    assert r["map50"] == pytest.approx((1 + 51 / 101) / 2)
    assert len(r["confusion"]) == 4 and all(len(row) == 4 for row in r["confusion"])


def test_at_most_max_dets_per_picture_and_class_count():
    # The hit ranked after two false positives is cut off by max_dets=2: AP 0.
    preds = [det([C, B, A], [0.9, 0.8, 0.7], [0, 0, 0])]
    assert detection.evaluate(preds, [gt([A], [0])], 1, max_dets=2)["map50"] == 0.0
    assert detection.evaluate(preds, [gt([A], [0])], 1, max_dets=3)["map50"] == pytest.approx(1 / 3)


def test_threshold_curve_and_recommendation():
    # A hit at 0.92 and a false positive at 0.82: F1 2/3 up to 0.80, 1 at 0.85 and 0.90, 0 above.
    r = detection.evaluate([det([A, C], [0.92, 0.82], [0, 0])], [gt([A], [0])], 1, classes=["a"])
    th = r["thresholds"]
    curve = {p["conf"]: p for p in th["curve"]}
    assert [p["conf"] for p in th["curve"]] == [round(0.05 * i, 2) for i in range(1, 20)]
    assert curve[0.5] == {"conf": 0.5, "precision": 0.5, "recall": 1.0, "f1": pytest.approx(2 / 3),
                          "tp": 1, "fp": 1, "fn": 0}
    assert curve[0.85]["f1"] == 1.0 and curve[0.9]["f1"] == 1.0
    assert curve[0.95] == {"conf": 0.95, "precision": None, "recall": 0.0, "f1": 0.0, "tp": 0, "fp": 0, "fn": 1}
    # A tie goes to the higher threshold; the best point is one of the curve's (the page's slider starts there).
    assert th["best"] == {"conf": 0.9, "precision": 1.0, "recall": 1.0}
    assert th["perClass"] == [{"index": 0, "name": "a", "conf": 0.9, "precision": 1.0, "recall": 1.0, "f1": 1.0}]


def test_recommendation_without_any_hit_is_the_operating_threshold():
    r = detection.evaluate([det([C], [0.9], [0])], [gt([A], [0])], 1)
    assert r["thresholds"]["best"]["conf"] == 0.25
    assert r["thresholds"]["perClass"][0]["conf"] is None


def test_bad_predictions_are_ignored():
    # Labels outside the class list and non-finite scores cannot be matched or counted.
    preds = [det([A, A, A], [0.9, float("nan"), 0.8], [5, 0, -1])]
    r = detection.evaluate(preds, [gt([A], [0])], 1)
    assert r["map50"] == 0.0 and r["confusion"] == [[0, 1], [0, 0]]


# labels, top class per picture, its score; the pictures are 2 of class 0 and 2 of class 1.
def _probs(preds, tops, k=2):
    out = []
    for p, s in zip(preds, tops):
        v = np.full(k, (1 - s) / (k - 1))
        v[p] = s
        out.append(v.astype(np.float32))
    return out


def test_classification_by_hand():
    labels = [0, 0, 1, 1]
    probs = _probs([0, 1, 1, 1], [0.9, 0.6, 0.8, 0.72])
    r = classification.evaluate(probs, labels, 2, classes=["cat", "dog"], image_ids=[11, 12, 13, 14])
    # cat: P 1/1, R 1/2, F1 2/3; dog: P 2/3, R 2/2, F1 4/5.
    assert r["map50"] == pytest.approx(0.75) and r["accuracy"] == pytest.approx(0.75)
    assert r["precision"] == pytest.approx((1 + 2 / 3) / 2)
    assert r["recall"] == pytest.approx((0.5 + 1) / 2)
    assert r["map"] == pytest.approx((2 / 3 + 0.8) / 2)
    assert r["confusion"] == [[1, 1], [0, 2]]
    assert [row["ap50"] for row in r["perClass"]] == [pytest.approx(2 / 3), pytest.approx(0.8)]
    assert [row["gt"] for row in r["perClass"]] == [2, 2]
    assert r["errors"] == [{"imageId": 12, "gt": 0, "pred": 1, "score": pytest.approx(0.6)}]
    curve = {p["conf"]: p for p in r["thresholds"]["curve"]}
    # At 0.6 all four are decided (one wrong); at 0.65 and 0.7 the wrong one is undecided.
    assert (curve[0.6]["tp"], curve[0.6]["fp"], curve[0.6]["fn"]) == (3, 1, 1)
    assert (curve[0.7]["tp"], curve[0.7]["fp"], curve[0.7]["fn"]) == (3, 0, 1)
    assert curve[0.7]["precision"] == 1.0 and curve[0.7]["recall"] == 0.75
    assert r["thresholds"]["best"] == {"conf": 0.7, "precision": 1.0, "recall": 0.75}


def test_classification_errors_surest_first_and_unchosen_class():
    # Class 2 is never chosen: precision undefined in its row, 0 in the macro mean.
    labels = [0, 1, 2, 2]
    probs = _probs([0, 1, 0, 1], [0.9, 0.9, 0.55, 0.8], k=3)
    r = classification.evaluate(probs, labels, 3, image_ids=[1, 2, 3, 4])
    assert [e["imageId"] for e in r["errors"]] == [4, 3]
    assert r["perClass"][2]["precision"] is None and r["perClass"][2]["recall"] == 0.0
    assert r["precision"] == pytest.approx((0.5 + 0.5 + 0) / 3)
    assert r["map50"] == pytest.approx(0.5)


def test_classification_empty():
    r = classification.evaluate([], [], 2)
    assert r["images"] == 0 and r["map50"] == 0.0 and r["precision"] is None
    assert r["confusion"] == [[0, 0], [0, 0]] and r["errors"] == []
