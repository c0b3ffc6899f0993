"""Speed of the jobs "train" and "evaluate" against the loops a user would write by hand.

One run, one torchvision model, the same generated pictures, threads and batch on both sides:

- train: images per second of our job (`python -m tloom_worker train`, as the program starts it)
  against a bare training loop (torchvision's builder, SGD, pictures read with Pillow, no
  augmentation, no validation). Each side reports after every iteration; the rate is taken
  between the first and the last iteration of each epoch, so start-up, the per-epoch validation
  and the first iteration's warm-up are outside it (they are shown beside it). Goal: ours >= 0.9x.
- evaluate: images per second of the job "evaluate" on the trained best.pt against a bare forward
  pass of the same network with the same weights and score threshold over the same pictures
  (batches of 8, as the job makes them on the processor). Goal: >= 0.9x.
- the train job's peak memory: its own peak resident size and the peak proportional set size of
  its process tree, sampled every 0.1 s.

Run from the checkout's root, with Debian's interpreter (torch 1.13) or any with torch:
    taskset -c 0-4 /usr/bin/python3 worker/bench/train_eval_speed.py [--model ssdlite] [--images 64]
        [--val 64] [--size 320] [--batch 8] [--epochs 2] [--rounds 3]
Threads: as many as the process may run on (taskset), on both sides. Nothing is downloaded:
pretrained weights are asked for through a proxy on 127.0.0.1 that nobody listens on, so the
job trains from scratch, as the bare loop does.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(WORKER, "tests"))

# name -> torchvision builder; the job's own table builds the same (models/tv_detect.py)
BUILDERS = {"ssdlite": "ssdlite320_mobilenet_v3_large", "frcnn_mobilenet": "fasterrcnn_mobilenet_v3_large_fpn"}


# --- the child processes -------------------------------------------------------------------------
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def child_env(threads, scratch):
    env = dict(os.environ)
    nowhere = "http://127.0.0.1:%d" % closed_port()
    env.update(PYTHONPATH=WORKER, PYTHONIOENCODING="utf-8", PYTHONUNBUFFERED="1", TAGLOOM_LANG="en",
               TORCH_HOME=os.path.join(scratch, "torch"), HF_HOME=os.path.join(scratch, "hf"),
               OMP_NUM_THREADS=str(threads), http_proxy=nowhere, https_proxy=nowhere, HTTP_PROXY=nowhere,
               HTTPS_PROXY=nowhere, no_proxy="", NO_PROXY="")
    return env


def tree_pss_kb(root):
    """The proportional set size of `root` and its descendants, in KiB."""
    pids, total = [root], 0
    while pids:
        pid = pids.pop()
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pids += [int(p) for p in f.read().split()]
        except (OSError, ValueError):
            continue
    return total


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The processor time `pid` has used so far (all its threads), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, ValueError, IndexError):
        return None


def run_child(argv, env, cwd):
    """Runs a child that writes JSON lines; returns ([(seconds, processor seconds, message)], wall,
    peak RSS KiB, peak tree PSS KiB, stderr tail)."""
    err = tempfile.TemporaryFile()
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.1):
            peak[0] = max(peak[0], tree_pss_kb(p.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    lines = []
    for raw in p.stdout:
        now = time.monotonic() - t0
        try:
            lines.append((now, cpu_seconds(p.pid), json.loads(raw)))
        except ValueError:
            pass
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    done.set()
    sampler.join()
    err.seek(0)
    tail = err.read().decode("utf-8", "replace").strip().splitlines()[-15:]
    if p.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s" % (" ".join(argv[:4]), p.returncode, "\n".join(tail)))
    return lines, wall, usage.ru_maxrss, peak[0], tail


def steady_rate(lines, batch):
    """(images per second, seconds, processor seconds per image) between each epoch's first and
    last iteration message, all epochs together."""
    first, last = {}, {}
    for t, cpu, m in lines:
        if m.get("type") != "progress":
            continue
        e = m["epoch"]
        first.setdefault(e, (t, cpu, m["iter"]))
        last[e] = (t, cpu, m["iter"])
    images = seconds = cpu = 0.0
    for e in first:
        (t0, c0, i0), (t1, c1, i1) = first[e], last[e]
        if i1 > i0:
            images += (i1 - i0) * batch
            seconds += t1 - t0
            cpu += c1 - c0
    return images / seconds, seconds, cpu / images


def eval_rate(lines):
    """The same between the first and the last batch's progress message."""
    marks = [(t, cpu, m["done"]) for t, cpu, m in lines if m.get("type") == "progress"]
    (t0, c0, d0), (t1, c1, d1) = marks[0], marks[-1]
    return (d1 - d0) / (t1 - t0), t1 - t0, (c1 - c0) / (d1 - d0)


# --- the bare loops (run as children of this script) ---------------------------------------------
def read_coco(root, split):
    with open(os.path.join(root, "annotations", "instances_%s.json" % split), encoding="utf-8") as f:
        doc = json.load(f)
    boxes = {}
    for a in doc["annotations"]:
        x, y, w, h = a["bbox"]
        boxes.setdefault(a["image_id"], []).append(([x, y, x + w, y + h], a["category_id"]))
    return [(os.path.join(root, "images", split, im["file_name"]), boxes.get(im["id"], [])) for im in doc["images"]]


def load_tensor(path):
    from PIL import Image
    from torchvision.transforms.functional import to_tensor
    with Image.open(path) as im:
        return to_tensor(im.convert("RGB"))


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def bare_train(a):
    import torch
    from torchvision.models import detection
    torch.manual_seed(0)
    items = read_coco(a.data, "train")
    kw = {"weights": None, "weights_backbone": None, "num_classes": a.classes + 1}
    if a.model != "ssdlite":
        kw.update(min_size=a.size, max_size=a.size)
    net = getattr(detection, BUILDERS[a.model])(**kw)
    net.train()
    opt = torch.optim.SGD([p for p in net.parameters() if p.requires_grad], lr=0.01, momentum=0.9, weight_decay=1e-4)
    iters = (len(items) + a.batch - 1) // a.batch
    for epoch in range(1, a.epochs + 1):
        order = torch.randperm(len(items)).tolist()
        for it in range(1, iters + 1):
            chunk = [items[i] for i in order[(it - 1) * a.batch:it * a.batch]]
            imgs = [load_tensor(p) for p, _ in chunk]
            targets = [{"boxes": torch.tensor([b for b, _ in anns], dtype=torch.float32).reshape(-1, 4),
                        "labels": torch.tensor([c for _, c in anns], dtype=torch.int64)} for _, anns in chunk]
            loss = sum(net(imgs, targets).values())
            opt.zero_grad()
            loss.backward()
            opt.step()
            say({"type": "progress", "epoch": epoch, "iter": it, "iters": iters, "loss": float(loss)})


def bare_forward(a):
    import torch
    from tloom_worker import models
    # Our loader only fetches the trained network; the loop below is torchvision's model alone.
    net = models.load(a.weights, "cpu").net.eval()
    if hasattr(net, "roi_heads"):
        net.roi_heads.score_thresh = 0.001
    else:
        net.score_thresh = 0.001
    items = read_coco(a.data, "val")
    done = 0
    with torch.no_grad():
        for i in range(0, len(items), 8):
            imgs = [load_tensor(p) for p, _ in items[i:i + 8]]
            net(imgs)
            done += len(imgs)
            say({"type": "progress", "done": done, "total": len(items)})


# --- the bench -----------------------------------------------------------------------------------
def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default="ssdlite", choices=sorted(BUILDERS))
    ap.add_argument("--images", type=int, default=64, help="training pictures (a multiple of the batch)")
    ap.add_argument("--val", type=int, default=64)
    ap.add_argument("--size", type=int, default=320, help="picture side and the model's input size")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3, help="ours and bare, one after the other, this often")
    ap.add_argument("--bare-train", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--bare-forward", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--classes", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--weights", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.bare_train:
        return bare_train(a)
    if a.bare_forward:
        return bare_forward(a)

    import synth
    threads = len(os.sched_getaffinity(0))
    py, me = sys.executable, os.path.abspath(__file__)
    rounds = []
    with tempfile.TemporaryDirectory(prefix="tloom-bench-") as scratch:
        root = os.path.join(scratch, "data")
        classes = synth.make_detection(root, n_train=a.images, n_val=a.val, size=a.size, seed=1, max_objects=3)
        env = child_env(threads, scratch)
        # Ours and bare one after the other, round after round: a change of the machine's load
        # then falls on both sides alike.
        for r in range(a.rounds):
            out = os.path.join(scratch, "run%d" % r)
            cfg = synth.train_config(root, out, a.model, classes, epochs=a.epochs, img_size=a.size, batch=a.batch)
            x = {}
            ours, x["ours_wall"], x["ours_rss"], x["ours_pss"], _ = run_child(
                [py, "-m", "tloom_worker", "train", cfg], env, out)
            bare, x["bare_wall"], x["bare_rss"], x["bare_pss"], _ = run_child(
                [py, me, "--bare-train", "--model", a.model, "--data", root, "--classes", str(len(classes)),
                 "--size", str(a.size), "--batch", str(a.batch), "--epochs", str(a.epochs)], env, scratch)
            x["ours_rate"], x["ours_s"], x["ours_cpu"] = steady_rate(ours, a.batch)
            x["bare_rate"], x["bare_s"], x["bare_cpu"] = steady_rate(bare, a.batch)
            with open(os.path.join(out, "metrics.jsonl"), encoding="utf-8") as f:
                x["metrics"] = [json.loads(line) for line in f if line.strip()]
            job = os.path.join(scratch, "eval%d.json" % r)
            with open(job, "w", encoding="utf-8") as f:
                json.dump({"classes": classes, "dataset": root, "out": out, "weights": os.path.join(out, "best.pt")}, f)
            ev, x["ev_wall"], _, _, _ = run_child([py, "-m", "tloom_worker", "evaluate", job], env, out)
            fw, x["fw_wall"], _, _, _ = run_child([py, me, "--bare-forward", "--data", root,
                                                   "--weights", os.path.join(out, "best.pt")], env, scratch)
            x["ev_rate"], x["ev_s"], x["ev_cpu"] = eval_rate(ev)
            x["fw_rate"], x["fw_s"], x["fw_cpu"] = eval_rate(fw)
            rounds.append(x)

    mib = 1024.0
    print("model %s, %d training / %d validation pictures of %d px, batch %d, %d epochs, %d threads, torch %s, "
          "%d rounds" % (a.model, a.images, a.val, a.size, a.batch, a.epochs, threads, torch_version(), a.rounds))
    print()
    print("| round | figure | ours | bare | ratio |")
    print("|---|---|---|---|---|")
    for r, x in enumerate(rounds, 1):
        print("| %d | train, images/s (steady, %d epochs) | %.2f (over %.1f s) | %.2f (over %.1f s) | %.3f |"
              % (r, a.epochs, x["ours_rate"], x["ours_s"], x["bare_rate"], x["bare_s"], x["ours_rate"] / x["bare_rate"]))
        print("| %d | train, processor seconds an image (same span; ratio bare / ours) | %.3f | %.3f | %.3f |"
              % (r, x["ours_cpu"], x["bare_cpu"], x["bare_cpu"] / x["ours_cpu"]))
        print("| %d | train, whole run (start to end) | %.1f s | %.1f s | |" % (r, x["ours_wall"], x["bare_wall"]))
        print("| %d | of ours: each epoch, validation included (metrics.jsonl) | %s s | | |"
              % (r, " + ".join("%.1f" % m.get("epochTime", float("nan")) for m in x["metrics"])))
        print("| %d | train, peak resident of the process | %.0f MiB | %.0f MiB | |"
              % (r, x["ours_rss"] / mib, x["bare_rss"] / mib))
        print("| %d | train, peak PSS of the process tree | %.0f MiB | %.0f MiB | |"
              % (r, x["ours_pss"] / mib, x["bare_pss"] / mib))
        print("| %d | evaluate, images/s (after the first batch) | %.2f (over %.1f s) | %.2f (over %.1f s) | %.3f |"
              % (r, x["ev_rate"], x["ev_s"], x["fw_rate"], x["fw_s"], x["ev_rate"] / x["fw_rate"]))
        print("| %d | evaluate, processor seconds an image (ratio bare / ours) | %.3f | %.3f | %.3f |"
              % (r, x["ev_cpu"], x["fw_cpu"], x["fw_cpu"] / x["ev_cpu"]))
        print("| %d | evaluate, whole run | %.1f s | %.1f s | |" % (r, x["ev_wall"], x["fw_wall"]))
    def pooled(num, den, k1, k2):
        # images over seconds of every round together
        ours = sum(x[num] * x[k1] for x in rounds) / sum(x[k1] for x in rounds)
        bare = sum(x[den] * x[k2] for x in rounds) / sum(x[k2] for x in rounds)
        return ours, bare
    def median(values):
        v = sorted(values)
        return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2

    # The rounds' median ratio is the figure: a burst of load on the machine spoils one side of
    # one round, which the median leaves out and the pooled rate does not.
    o, b = pooled("ours_rate", "bare_rate", "ours_s", "bare_s")
    print("| all | train, images/s (pooled; median of the rounds' ratios) | %.2f | %.2f | %.2f; **%.2f** (goal >= 0.9) |"
          % (o, b, o / b, median([x["ours_rate"] / x["bare_rate"] for x in rounds])))
    print("| all | train, processor seconds an image (median of the rounds' ratios bare / ours) | | | %.2f |"
          % median([x["bare_cpu"] / x["ours_cpu"] for x in rounds]))
    o, b = pooled("ev_rate", "fw_rate", "ev_s", "fw_s")
    print("| all | evaluate, images/s (pooled; median of the rounds' ratios) | %.2f | %.2f | %.2f; **%.2f** (goal >= 0.9) |"
          % (o, b, o / b, median([x["ev_rate"] / x["fw_rate"] for x in rounds])))
    print("| all | evaluate, processor seconds an image (median of the rounds' ratios bare / ours) | | | %.2f |"
          % median([x["fw_cpu"] / x["ev_cpu"] for x in rounds]))
    print("| all | train job's peak memory | %.0f MiB resident, %.0f MiB PSS of its tree | | |"
          % (max(x["ours_rss"] for x in rounds) / mib, max(x["ours_pss"] for x in rounds) / mib))
    print("| all | best val mAP50 of a run | %.3f | | |"
          % max(max(m.get("map50", 0) for m in x["metrics"]) for x in rounds))


def torch_version():
    import torch
    return torch.__version__


if __name__ == "__main__":
    sys.exit(main())
