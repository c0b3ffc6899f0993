import json
import os
import time

from tloom_worker.jobs import emit


def _opts():
    text = os.environ.get("TLOOM_FAKE_JOB_OPTS")
    return json.loads(text) if text else {}


def _listing(root):
    out = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(folder, root)
        for name in sorted(dirs) + sorted(files):
            out.append(name if rel == "." else rel + "/" + name)
    return sorted(out)


def run(args):
    # A stand-in for the evaluation: checks the export it is given, writes eval.json into out.
    opts = _opts()
    if len(args) != 1:
        emit({"type": "error", "msg": "evaluate needs one job file"})
        return 2
    with open(args[0], encoding="utf-8") as f:
        cfg = json.load(f)
    dataset = cfg["dataset"]
    if not os.path.isdir(os.path.join(dataset, "annotations")):
        emit({"type": "error", "msg": "no export at " + dataset})
        return 1
    if not os.path.isfile(cfg["weights"]):
        emit({"type": "error", "msg": "no weights at " + cfg["weights"]})
        return 1
    files = _listing(dataset)
    emit({"type": "log", "msg": "files: " + json.dumps(files)})
    images = [p for p in files if p.lower().endswith((".png", ".jpg", ".jpeg"))]
    for i in range(len(images)):
        emit({"type": "progress", "done": i + 1, "total": len(images)})
    classes = cfg["classes"]
    map50 = opts.get("map50", 0.731)
    per_class = [{"index": i, "name": c, "gt": 1, "precision": 0.8, "recall": 0.7, "ap50": 0.75}
                 for i, c in enumerate(classes)]
    n = len(classes) + 1
    split = {"images": len(images), "map50": map50 if isinstance(map50, (int, float)) else 0, "map": 0.4,
             "precision": 0.8, "recall": 0.7, "perClass": per_class,
             "confusion": [[1 if r == c else 0 for c in range(n)] for r in range(n)],
             "thresholds": {"best": {"conf": 0.35, "precision": 0.8, "recall": 0.7},
                            "curve": [{"conf": c / 20, "precision": 0.5 + c / 40, "recall": 1 - c / 20,
                                       "f1": 0.6} for c in range(1, 20)],
                            "perClass": [{"index": i, "name": c, "conf": 0.35, "precision": 0.8, "recall": 0.7,
                                          "f1": 0.75} for i, c in enumerate(classes)]},
             "errors": opts.get("errors", [])}
    splits = {"val": split}
    if "test_images" in opts:
        # A held-out test split beside it, told apart by its image count and mAP.
        splits["test"] = dict(split, images=opts["test_images"], map50=opts.get("test_map50", split["map50"]))
    result = {"splits": splits, "reevaluated": True, "evaluatedAt": int(time.time()), "classes": classes}
    with open(os.path.join(cfg["out"], "eval.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)
    emit({"type": "log", "msg": "wrote eval.json"})
    if opts.get("no_done"):
        return 0
    emit({"type": "done", "map50": map50})
    return 0
