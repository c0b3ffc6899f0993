import json
import os
import sys
import time

from tloom_worker.jobs import emit


def _opts():
    text = os.environ.get("TLOOM_FAKE_JOB_OPTS")
    return json.loads(text) if text else {}


def run(args):
    # A stand-in for the training job: reads config.json, reports progress and metrics, writes
    # best.pt and metrics.jsonl, and honours STOP unless told not to.
    opts = _opts()
    with open(args[0], encoding="utf-8") as f:
        cfg = json.load(f)
    out = cfg["out"]
    stop = os.path.join(out, "STOP")
    epochs = int(opts.get("epochs", cfg["epochs"]))
    iters = int(opts.get("iters", 2))
    delay = float(opts.get("delay", 0.02))
    emit({"type": "log", "msg": "classes: " + ", ".join(cfg["classes"])})
    sys.stderr.write("45%\n")
    sys.stderr.write("10%\r20%\r\n")
    sys.stderr.write("loading " + os.path.basename(cfg["data"]) + "\n")
    sys.stderr.flush()
    if "batch" in opts:
        emit({"type": "batch", "was": cfg["batch"], "batch": opts["batch"]})
    started = time.monotonic()
    best = -1.0
    for epoch in range(1, epochs + 1):
        for it in range(1, iters + 1):
            if os.path.exists(stop) and not opts.get("ignore_stop"):
                emit({"type": "log", "msg": "stop requested"})
                emit({"type": "done", "stopped": True})
                return 0
            emit({"type": "progress", "epoch": epoch, "epochs": epochs, "iter": it, "iters": iters,
                  "loss": 1.0 / (epoch + it), "eta": (epochs - epoch) * iters * delay})
            time.sleep(delay)
        map50 = min(0.9, 0.3 + 0.1 * epoch)
        line = {"epoch": epoch, "loss": 1.0 / (epoch + 1), "map50": map50, "map": map50 / 2,
                "time": time.monotonic() - started}
        with open(os.path.join(out, "metrics.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")
        is_best = map50 > best
        if is_best:
            best = map50
            with open(os.path.join(out, "best.pt"), "wb") as f:
                f.write(b"fake weights")
        emit({"type": "metric", "epoch": epoch, "loss": line["loss"], "map50": map50, "best": is_best})
        if opts.get("crash_after") == epoch:
            sys.stderr.write("Traceback: fake crash\n")
            sys.stderr.flush()
            return int(opts.get("crash_code", 3))
        if opts.get("error_after") == epoch:
            emit({"type": "error", "msg": "CUDA out of memory", "trace": "fake trace"})
            return 1
    if opts.get("linger"):
        # Keeps running after the last epoch until it is ended from outside.
        while True:
            time.sleep(0.1)
    emit({"type": "done", "stopped": False})
    return 0
