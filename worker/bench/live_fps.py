"""Frames a second of live validation ("live") against a bare OpenCV read + forward loop.

    /usr/bin/python3 worker/bench/live_fps.py [--rounds 3] [--threads 2] [--seconds 10]

Both sides run the same best.pt on the same clip (ffmpeg's testsrc2, 1280 x 720 at 25 frames a
second: a camera's size and rate, faster than either side can look), in a child process each with
the same interpreter and torch threads:
  bare  cv2.VideoCapture.read(), BGR to RGB, model.predict([frame]) in a loop, every frame in
        turn: what a user's own script would do. Frames a second over `--seconds` after a warm-up.
  live  the worker's job "live" with the clip as its source, timed here from its "frame" lines
        over the same span after its first frame. The job file is the program's but for max_fps,
        set far above what the model can do: at the program's 12 the live side would be held to
        12 whatever the model, and the figure would say nothing about the job's own cost.
Live looks at fewer frames than the clip has (it drops the ones it has no time for) but does more
work: it decodes every frame of the clip on its own thread (at the clip's pace), and scales,
encodes and sends a preview of each one it looks at, on another.
Rounds of the two sides alternate, a bare round then a live one; each side's figure is the median
of its rounds, and the ratio the median of the rounds' own ratios (a pair of rounds sees about the
same load on a shared machine, where the rounds themselves spread widely). Two models:
yolox_nano at 416 px (a quick forward, so the job's own cost shows most) and yolox_s at 640 px,
both with untrained weights (their speed does not depend on what they learned). Prints a
Markdown table; the ratio is live / bare (target >= 0.9).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)
sys.path[:0] = [WORKER]

BARE = r"""
import sys, time
sys.path[:0] = [%r]
import cv2
from tloom_worker import models
weights, clip, seconds, warm = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
model = models.load(weights, "cpu")
cap = cv2.VideoCapture(clip)
n, start, t0 = 0, None, time.perf_counter()
while True:
    ok, frame = cap.read()
    if not ok:
        break
    model.predict([cv2.cvtColor(frame, cv2.COLOR_BGR2RGB)], conf=0.4)
    now = time.perf_counter()
    if start is None and now - t0 >= warm:
        start, n = now, 0
    elif start is not None:
        n += 1
        if now - start >= seconds:
            break
print(n / (time.perf_counter() - start))
"""


def env(threads):
    return dict(os.environ, PYTHONPATH=WORKER, PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8",
                OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads), TAGLOOM_LANG="en")


def bare(weights, clip, seconds, warm, threads):
    r = subprocess.run([sys.executable, "-c", BARE % WORKER, weights, clip, str(seconds), str(warm)],
                       env=env(threads), capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    return float(r.stdout.strip().splitlines()[-1])


def live(weights, clip, seconds, warm, threads, folder):
    job = os.path.join(folder, "live.json")
    with open(job, "w", encoding="utf-8") as f:
        json.dump({"conf": 0.4, "max_fps": 1000, "preview_width": 960, "source": clip, "weights": weights}, f)
    p = subprocess.Popen([sys.executable, "-m", "tloom_worker", "live", job], env=env(threads),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    times = []
    for line in p.stdout:
        m = json.loads(line)
        if m["type"] == "error":
            raise RuntimeError(m["msg"])
        if m["type"] == "frame":
            times.append(time.perf_counter())
            if times[-1] - times[0] >= warm + seconds:
                break
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.flush()
    p.wait(30)
    span = [t for t in times if t - times[0] >= warm]
    return (len(span) - 1) / (span[-1] - span[0])


def make_weights(name, size, path):
    import torch
    from tloom_worker import models
    from tloom_worker.models import checkpoint
    from tloom_worker.models.base import ModelSpec
    torch.manual_seed(0)
    m = models.build(name, ModelSpec(classes=["square", "disc"], img_size=size), pretrained=False, log=lambda t: None)
    checkpoint.save(path, m, epoch=1, metric=0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--warm", type=float, default=3.0)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        clip = os.path.join(tmp, "clip.mp4")
        length = int(a.warm + a.seconds + 15)
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=25:duration=%d" % length, "-c:v", "libx264", "-preset",
                        "veryfast", "-pix_fmt", "yuv420p", clip], check=True)
        print("| model | bare frames/s (rounds) | live frames/s (rounds) | ratio live / bare (rounds) |")
        print("|---|---|---|---|")
        for name, size in (("yolox_nano", 416), ("yolox_s", 640)):
            weights = os.path.join(tmp, name + ".pt")
            make_weights(name, size, weights)
            b, l = [], []
            for _ in range(a.rounds):
                b.append(bare(weights, clip, a.seconds, a.warm, a.threads))
                l.append(live(weights, clip, a.seconds, a.warm, a.threads, tmp))
            ratios = [y / x for x, y in zip(b, l)]
            print("| %s %d px | %.2f (%s) | %.2f (%s) | %.2f (%s) |" % (
                name, size, statistics.median(b), ", ".join("%.2f" % v for v in b), statistics.median(l),
                ", ".join("%.2f" % v for v in l), statistics.median(ratios), ", ".join("%.2f" % v for v in ratios)),
                flush=True)


if __name__ == "__main__":
    main()
