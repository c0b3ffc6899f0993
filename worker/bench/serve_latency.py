"""Per-picture latency of the predictor ("serve") against a bare forward pass of the same model.

    /usr/bin/python3 worker/bench/serve_latency.py [--rounds 7] [--threads 2]

Bare: a child process that loads the same best.pt and, per round, decodes each picture (PIL,
upright) and calls model.predict([picture]) - what a user's own script would do with the loaded
model. Serve: the worker's "serve" job in a child with the model loaded by a first request, then
one "predict" request per picture, timed here from writing the line to reading its "done". Both
children start alike (same interpreter, threads and loading); rounds of the two sides alternate;
each side's figure is the median over rounds of the round's total. Two models:
  yolox_nano trained here by the job "train" for half a minute at 128 px, on its own 128 x 128
      validation pictures
      (a quick forward, so the predictor's own cost shows most);
  yolox_s at 640 px with untrained weights, on 640 x 480 pictures (the program's usual size).
Prints a Markdown table; the ratio is serve / bare (target <= 1.15).
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path[:0] = [os.path.dirname(HERE), TESTS]

import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402

import synth  # noqa: E402
import trained  # noqa: E402
from serve_util import Process  # noqa: E402
from tloom_worker import models  # noqa: E402
from tloom_worker.models import checkpoint  # noqa: E402
from tloom_worker.models.base import ModelSpec  # noqa: E402


BARE = """
import sys, time, json
sys.path[:0] = [%r, %r]
from tloom_worker import models, pictures
weights, conf = sys.argv[1], float(sys.argv[2])
model = models.load(weights, "cpu")
for line in sys.stdin:
    paths = json.loads(line)
    t = time.perf_counter()
    for p in paths:
        model.predict([pictures.read_rgb(p)], conf=conf)
    print(time.perf_counter() - t, flush=True)
"""


class Bare:
    def __init__(self, weights, conf, env):
        import subprocess
        e = trained.worker_env()
        e.update(env)
        self.p = subprocess.Popen([sys.executable, "-c", BARE % (os.path.dirname(HERE), TESTS), weights, str(conf)],
                                  env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def round(self, paths):
        self.p.stdin.write(json.dumps(paths) + "\n")
        self.p.stdin.flush()
        return float(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait()
        self.p.stdout.close()


def serve_round(proc, weights, paths, conf):
    t = time.perf_counter()
    for i, p in enumerate(paths):
        msgs = proc.ask({"cmd": "predict", "conf": conf, "weights": weights, "images": [{"id": i, "path": p}]})
        assert msgs[-1]["type"] == "done", msgs
    return time.perf_counter() - t


def measure(name, weights, paths, conf, rounds, threads):
    env = {"OMP_NUM_THREADS": str(threads), "MKL_NUM_THREADS": str(threads)}
    proc = Process(env=env)
    bare_proc = Bare(weights, conf, env)
    try:
        proc.ask({"cmd": "predict", "conf": conf, "weights": weights, "images": [{"id": 0, "path": paths[0]}]})
        bare_proc.round(paths[:1])  # loads and warms up like the first request above
        bare, serve = [], []
        for _ in range(rounds):
            bare.append(bare_proc.round(paths))
            serve.append(serve_round(proc, weights, paths, conf))
        rc, _ = proc.quit()
        assert rc == 0
    finally:
        proc.close()
        bare_proc.close()
    b, s = statistics.median(bare), statistics.median(serve)
    n = len(paths)
    return {"name": name, "pictures": n, "bare_ms": 1000 * b / n, "serve_ms": 1000 * s / n, "ratio": s / b,
            "bare_spread": (1000 * min(bare) / n, 1000 * max(bare) / n),
            "serve_spread": (1000 * min(serve) / n, 1000 * max(serve) / n)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        # 1. The small detector trained here, on its own pictures.
        t = time.perf_counter()
        w1, data = trained.train_detector(tmp)
        trained_s = time.perf_counter() - t
        paths = [s.path for s in trained.coco_samples(data, "val")] * 4
        rows.append(measure("yolox_nano 128 px, trained, 128 x 128 pictures", w1, paths, 0.25,
                            args.rounds, args.threads))

        # 2. A larger model at the usual size; its weights do not matter for the time.
        torch.manual_seed(0)
        big = models.build("yolox_s", ModelSpec(classes=list(synth.CLASSES), img_size=640), pretrained=False,
                           log=lambda line: None)
        w2 = os.path.join(tmp, "runs", "s", "best.pt")
        os.makedirs(os.path.dirname(w2))
        checkpoint.save(w2, big, epoch=0, metric=0.0)
        rng = np.random.default_rng(0)
        paths = []
        for i in range(8):
            p = os.path.join(tmp, "big%d.jpg" % i)
            Image.fromarray(rng.integers(0, 255, (480, 640, 3), dtype=np.uint8)).save(p, quality=90)
            paths.append(p)
        rows.append(measure("yolox_s 640 px, untrained, 640 x 480 JPEG", w2, paths, 0.25,
                            args.rounds, args.threads))

    print("threads %d, rounds %d, training %.1f s, load %s" % (args.threads, args.rounds, trained_s,
                                                                 " / ".join("%.2f" % v for v in os.getloadavg())))
    print()
    print("| model | pictures | bare ms/picture | serve ms/picture | ratio |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %.2f (%.2f–%.2f) | %.2f (%.2f–%.2f) | **%.3f** |" % (
            r["name"], r["pictures"], r["bare_ms"], r["bare_spread"][0], r["bare_spread"][1], r["serve_ms"],
            r["serve_spread"][0], r["serve_spread"][1], r["ratio"]))
    print()
    print(json.dumps([{k: v for k, v in r.items()} for r in rows]))


if __name__ == "__main__":
    main()
