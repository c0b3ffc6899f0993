"""The job "train": python -m tloom_worker train <run>/config.json.

Reads the job file the program writes, trains the model on the exported dataset and writes into
the run folder: metrics.jsonl (one line per epoch), best.pt (the weights of the best validation
epoch, replaced atomically). Messages: "log", "progress" (epoch, epochs, iter, iters, loss, eta
in seconds), "metric" after each epoch, "batch" when the batch was halved for lack of memory and
training restarted, "done" with `stopped`. A run that ends normally also evaluates its best
weights into eval.json (with bestEpoch) as the job "evaluate" does. A STOP file in the run folder
or {"cmd":"stop"} on stdin ends the run after the current batch; the best weights so far stay.
"""
import contextlib
import gc
import json
import math
import os
import random
import sys
import threading
import time

import numpy as np

from tloom_worker import messages
from tloom_worker.messages import emit, log, tr

DEVICES = ("auto", "cpu", "cuda", "mps")
PROBE_CLASS = "\u0000probe"
CALIBRATION = 64  # training pictures the batch-norm averages are measured on before validation


def run(args):
    if not args:
        messages.fail("缺少训练配置文件")
    # torchvision's detection ops lack some Apple GPU kernels; those then run on the CPU. Read
    # when torch loads, which no module has made it do yet.
    os.environ.setdefault("PYTORCH_ENABLE_MPS_FALLBACK", "1")
    cfg = read_config(args[0])
    with messages.quiet_stdout():
        return Training(cfg).run()


# --- the job file ---------------------------------------------------------------------------------
def read_config(path):
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except (OSError, ValueError) as e:
        messages.fail("读不了训练配置 {path}：{e}", path=path, e=str(e))
    if not isinstance(cfg, dict):
        messages.fail("训练配置不对：{e}", e="not an object")
    from tloom_worker.models import FAMILIES, task_of

    def need(key, kind, check=lambda v: True):
        v = cfg.get(key)
        if not isinstance(v, kind) or isinstance(v, bool) and kind is not bool or not check(v):
            messages.fail("训练配置不对：{e}", e="%s = %s" % (key, json.dumps(v, ensure_ascii=False)))
        return v

    for k in ("data", "out", "model", "task"):
        need(k, str, bool)
    if cfg["model"] not in FAMILIES:
        messages.fail("未知的模型：{name}", name=cfg["model"])
    if task_of(cfg["model"]) != cfg["task"]:
        messages.fail("模型 {model} 不能做这个项目的任务（{task}）", model=cfg["model"], task=cfg["task"])
    need("classes", list, lambda v: len(v) > 0 and all(isinstance(c, str) for c in v) and len(set(v)) == len(v))
    need("epochs", int, lambda v: v >= 1)
    need("batch", int, lambda v: v >= 1)
    need("img_size", int, lambda v: 32 <= v <= 4096)
    cfg.setdefault("lr", 0.01)
    need("lr", (int, float), lambda v: math.isfinite(v) and v > 0)
    cfg.setdefault("device", "auto")
    need("device", str, lambda v: v in DEVICES or v.startswith("cuda:"))
    if cfg["task"] == "pose":
        k = need("num_keypoints", int, lambda v: v >= 1)
        names = cfg.get("keypoints")
        cfg["keypoints"] = list(names) if isinstance(names, list) and len(names) == k else ["p%d" % i for i in range(k)]
        flip = cfg.get("flip_index")
        ok = isinstance(flip, list) and len(flip) == k and all(isinstance(i, int) and 0 <= i < k for i in flip)
        cfg["flip_index"] = list(flip) if ok else list(range(k))
    if cfg.get("init_weights") is not None:
        need("init_weights", str, bool)
        if not os.path.isfile(cfg["init_weights"]):
            messages.fail("接着训练用的模型文件不见了：{path}", path=cfg["init_weights"])
    if not os.path.isdir(cfg["data"]):
        messages.fail("找不到训练数据：{path}", path=cfg["data"])
    os.makedirs(cfg["out"], exist_ok=True)
    return cfg


def pick_device(choice):
    import torch
    if choice == "cpu":
        return "cpu"
    cuda = torch.cuda.is_available()
    mps = getattr(torch.backends, "mps", None)
    mps = bool(mps is not None and mps.is_available())
    if choice in ("cuda",) or choice.startswith("cuda:"):
        if cuda:
            return choice
        log(tr("没有可用的 NVIDIA 显卡，改用 CPU 训练"))
        return "cpu"
    if choice == "mps":
        if mps:
            return "mps"
        log(tr("没有可用的 Apple 显卡加速，改用 CPU 训练"))
        return "cpu"
    return "cuda" if cuda else "mps" if mps else "cpu"


def is_out_of_memory(e):
    import torch
    oom = getattr(torch.cuda, "OutOfMemoryError", ())
    if oom and isinstance(e, oom) or isinstance(e, MemoryError):
        return True
    text = str(e).lower()
    return isinstance(e, RuntimeError) and ("out of memory" in text or "can't allocate memory" in text)


class OutOfMemory(Exception):
    pass


# --- stop requests ------------------------------------------------------------------------------
class StopRequest:
    """STOP in the run folder, or {"cmd":"stop"} on stdin. The end of stdin is no request: the
    program starts training with stdin connected to nothing."""

    def __init__(self, out):
        self.marker = os.path.join(out, "STOP")
        self.event = threading.Event()
        threading.Thread(target=self._read_stdin, name="stdin", daemon=True).start()

    def _read_stdin(self):
        try:
            for line in sys.stdin:
                try:
                    cmd = json.loads(line)
                except ValueError:
                    continue
                if isinstance(cmd, dict) and cmd.get("cmd") == "stop":
                    self.event.set()
                    return
        except (OSError, ValueError, TypeError):  # closed, undecodable or absent (None)
            return

    def __call__(self):
        return self.event.is_set() or os.path.exists(self.marker)


# --- the training -------------------------------------------------------------------------------
class Training:
    def __init__(self, cfg):
        from tloom_worker.models.base import ModelSpec
        self.cfg = cfg
        self.out = cfg["out"]
        self.task = cfg["task"]
        self.classes = list(cfg["classes"])
        self.epochs = int(cfg["epochs"])
        self.spec = ModelSpec(classes=self.classes, img_size=int(cfg["img_size"]), task=self.task,
                              num_keypoints=int(cfg.get("num_keypoints") or 0),
                              keypoints=list(cfg.get("keypoints") or []),
                              flip_index=list(cfg.get("flip_index") or []))
        self.metrics_path = os.path.join(self.out, "metrics.jsonl")
        self.best_path = os.path.join(self.out, "best.pt")
        self.stop = StopRequest(self.out)
        self.started = time.monotonic()
        self.best = -1.0
        self.best_epoch = 0

    def run(self):
        import torch
        self._seed()
        self.train_samples, self.val_samples = self._data()
        pick = np.random.default_rng(0).permutation(len(self.train_samples))[:CALIBRATION]
        self.calibration = [self.train_samples[i] for i in sorted(pick)]
        self.device = pick_device(self.cfg["device"])
        log(tr("训练设备：{device}", device=self._device_name()))
        log(tr("训练集 {train} 张，验证集 {val} 张，类别：{classes}", train=len(self.train_samples),
               val=len(self.val_samples), classes=", ".join(self.classes)))
        batch = int(self.cfg["batch"])
        while True:
            try:
                stopped = self._attempt(batch)
                break
            except OutOfMemory:
                if batch <= 1:
                    messages.fail("显存不够：批大小已经是 1，请换小一点的模型或输入尺寸，或者只用 CPU 训练")
                was, batch = batch, max(1, batch // 2)
                if os.path.exists(self.metrics_path):
                    os.unlink(self.metrics_path)
                if self.device.startswith("cuda"):
                    torch.cuda.empty_cache()
                emit({"type": "batch", "was": was, "batch": batch})
                log(tr("显存不够，批大小从 {was} 调到 {batch}，重新开始训练", was=was, batch=batch))
        if stopped:
            log(tr("训练已停止"))
        elif self.best_epoch:
            self._final_evaluation()
            name = tr("准确率") if self.task == "classify" else "mAP50"
            log(tr("训练完成：最好的{metric} {value}（第 {epoch} 轮）", metric=name, value="%.3f" % self.best,
                   epoch=self.best_epoch))
        emit({"type": "done", "stopped": bool(stopped)})
        return 0

    def _final_evaluation(self):
        """eval.json of the best weights on the validation and test splits, as the evaluation
        page shows a run before anyone re-evaluates it. A split layout it cannot evaluate only
        leaves the file out."""
        from tloom_worker import job_evaluate
        from tloom_worker.models import checkpoint
        try:
            model = checkpoint.load(self.best_path, self.device)
            # by box, as the page says; the mask and point heads would only cost time
            with (model.boxes_only() if hasattr(model, "boxes_only") else contextlib.nullcontext()):
                result = job_evaluate.measure(model, self.cfg["data"], self.classes, progress=False)
        except messages.JobError as e:
            log(str(e))
            return
        except Exception as e:  # noqa: BLE001 - only memory faults: the weights are safe already
            if not is_out_of_memory(e):
                raise
            log(tr("显存不够，没有做最后的评估，可以到评估页再评估"))
            return
        result["bestEpoch"] = self.best_epoch
        result["evaluatedAt"] = int(time.time())
        job_evaluate.write_json_atomic(os.path.join(self.out, "eval.json"), result)

    def _seed(self):
        import torch
        random.seed(0)
        np.random.seed(0)
        torch.manual_seed(0)

    def _device_name(self):
        import torch
        if self.device.startswith("cuda"):
            try:
                return "GPU (%s)" % torch.cuda.get_device_name(torch.device(self.device))
            except Exception:  # noqa: BLE001
                return "GPU"
        return {"mps": "Apple GPU (MPS)", "cpu": "CPU"}.get(self.device, self.device)

    # --- data ---
    def _data(self):
        from tloom_worker import data
        root = self.cfg["data"]
        k = self.spec.num_keypoints
        train = data.read_split(root, "train", self.task, self.classes, k)
        if not train:
            messages.fail("训练集是空的：导出的数据集里没有训练图片")
        train, _ = data.drop_unreadable(train)
        if not train:
            messages.fail("训练集里的图片都读不出来")
        if self.task != "classify" and not any(len(s.boxes) for s in train):
            messages.fail("训练集里没有任何标注，先标注一些图片再训练")
        val = data.read_split(root, "val", self.task, self.classes, k)
        val, _ = data.drop_unreadable(val or [])
        if not val:
            log(tr("没有验证集图片，每轮的指标用训练集的图片来算（会偏高）"))
            val = train
        return train, val

    # --- the model ---
    def _model(self):
        from tloom_worker import models
        from tloom_worker.models import checkpoint
        name = self.cfg["model"]
        init = self.cfg.get("init_weights")
        if not init:
            return models.build(name, self.spec, pretrained=True, log=log)
        ckpt = checkpoint.read(init)
        if ckpt.get("model") != name:
            messages.fail("接着训练要用和那次相同的模型：那次是 {was}，这次是 {now}", was=ckpt.get("model"), now=name)
        model = models.build(name, self.spec, pretrained=False, log=log)
        if ckpt.get("frozen") and hasattr(model, "freeze_backbone"):
            model.freeze_backbone()
        state = ckpt["state"]
        old = list(ckpt.get("classes") or [])
        if old != self.classes:
            drop = class_dependent(name, self.spec, model)
            state = {k: v for k, v in state.items() if k not in drop}
            log(tr("类别有变化（{old} → {new}），分类部分重新学", old=", ".join(old), new=", ".join(self.classes)))
        model.load_state_dict(state, strict=False)
        log(tr("接着上次训练的模型继续训练（第 {epoch} 轮的权重）", epoch=ckpt.get("epoch", "?")))
        return model

    # --- one try at a batch size ---
    def _attempt(self, batch):
        import torch
        model = loader = opt = None
        try:
            model = self._model()
            model.to(self.device)
            dataset = model.train_dataset(self.train_samples, self.cfg.get("aug"), self.epochs)
            n = len(dataset)
            workers = min(4, max(0, (os.cpu_count() or 1) - 1)) if self.device != "cpu" else 0
            loader = torch.utils.data.DataLoader(
                dataset, batch_size=batch, shuffle=True, collate_fn=model.collate, num_workers=workers,
                drop_last=n > batch and n % batch == 1, generator=torch.Generator().manual_seed(0),
                pin_memory=self.device.startswith("cuda"), persistent_workers=workers > 0)
            iters = len(loader)
            opt, sched = model.optimizer(float(self.cfg["lr"]), batch, self.epochs, iters)
            return self._epochs(model, dataset, loader, opt, sched, iters)
        except Exception as e:  # noqa: BLE001 - only memory faults are caught here
            if is_out_of_memory(e):
                raise OutOfMemory() from e
            raise
        finally:
            del model, loader, opt
            gc.collect()

    def _epochs(self, model, dataset, loader, opt, sched, iters):
        import torch
        params = [p for p in model.net.parameters() if p.requires_grad]
        clip = getattr(model, "clip_grad", None)
        step_time, eval_time = None, 0.0
        bad = 0
        for epoch in range(self.epochs):
            if hasattr(dataset, "set_epoch"):
                dataset.set_epoch(epoch)
            model.begin_epoch(epoch, self.epochs, dataset)
            total, count, parts = 0.0, 0, {}
            shown = 0.0
            t_epoch = time.monotonic()
            for it, batch in enumerate(loader, 1):
                if self.stop():
                    return True
                t0 = time.monotonic()
                losses = model.train_step(batch)
                loss = sum(losses.values())
                if not torch.isfinite(loss):
                    bad += 1
                    opt.zero_grad(set_to_none=True)
                    if bad >= 10:
                        messages.fail("损失变成了无穷大或 NaN，训练发散了：请调小学习率再试")
                    continue
                bad = 0
                opt.zero_grad(set_to_none=True)
                loss.backward()
                if clip:
                    torch.nn.utils.clip_grad_norm_(params, clip)
                opt.step()
                sched.step()
                model.after_step()
                value = float(loss.detach())
                total += value
                count += 1
                for k, v in losses.items():
                    parts[k] = parts.get(k, 0.0) + float(v.detach())
                dt = time.monotonic() - t0
                step_time = dt if step_time is None else 0.9 * step_time + 0.1 * dt
                now = time.monotonic()
                if it == 1 or it == iters or now - shown >= 0.5:
                    shown = now
                    left = (iters - it) + (self.epochs - epoch - 1) * iters
                    eta = left * step_time + (self.epochs - epoch) * eval_time
                    emit({"type": "progress", "epoch": epoch + 1, "epochs": self.epochs, "iter": it, "iters": iters,
                          "loss": round(total / count, 5), "eta": round(eta, 1)})
            if self.stop():
                return True
            t_eval = time.monotonic()
            if hasattr(model, "calibrate"):
                model.calibrate(self.calibration, int(self.cfg["batch"]))
            result = self._evaluate(model)
            if result is None:
                return True
            eval_time = time.monotonic() - t_eval
            self._record(model, epoch + 1, total / max(1, count),
                         {k: v / max(1, count) for k, v in parts.items()}, result, opt,
                         time.monotonic() - t_epoch)
        return False

    # --- per-epoch validation ---
    def _evaluate(self, model):
        """The validation figures, or None when a stop came meanwhile."""
        from tloom_worker.metrics import classification, detection
        with (model.boxes_only() if hasattr(model, "boxes_only") else contextlib.nullcontext()):
            found = self._predict_all(model)
        if found is None:
            return None
        preds, kept = found
        n = len(self.classes)
        if self.task == "classify":
            probs = np.stack([p["probs"] for p in preds]) if preds else np.zeros((0, n), np.float32)
            r = classification.evaluate(probs, np.asarray([s.label for s in kept], np.int64), n)
            acc, f1 = _num(r.get("map50")), _num(r.get("map"))
            return {"map50": acc, "map": f1, "accuracy": acc, "f1": f1,
                    "precision": _num(r.get("precision")), "recall": _num(r.get("recall"))}
        r = detection.evaluate(preds, kept, n)
        return {"map50": _num(r.get("map50")), "map": _num(r.get("map")),
                "precision": _num(r.get("precision")), "recall": _num(r.get("recall"))}

    def _predict_all(self, model):
        from tloom_worker.data.images import UnreadableImage, read_rgb
        chunk = max(1, min(int(self.cfg["batch"]), 8))
        preds, kept = [], []
        for i in range(0, len(self.val_samples), chunk):
            if self.stop():
                return None
            part, imgs = [], []
            for s in self.val_samples[i:i + chunk]:
                try:
                    imgs.append(read_rgb(s.path))
                    part.append(s)
                except UnreadableImage:
                    continue
            if imgs:
                for p in model.predict(imgs, conf=0.001):
                    p.pop("masks", None)  # the figure is by box; masks of a whole split fill memory
                    preds.append(p)
                kept.extend(part)
        return preds, kept

    def _record(self, model, epoch, loss, parts, result, opt, seconds):
        from tloom_worker.models import checkpoint
        metric = result["map50"]
        is_best = metric > self.best
        if is_best:
            self.best, self.best_epoch = metric, epoch
            checkpoint.save(self.best_path, model, epoch, metric)
        line = {"epoch": epoch, "loss": round(loss, 6), "losses": {k: round(v, 6) for k, v in parts.items()}}
        line.update({k: round(v, 6) for k, v in result.items()})
        line.update(lr=opt.param_groups[0]["lr"], time=round(time.monotonic() - self.started, 2),
                    epochTime=round(seconds, 2))
        with open(self.metrics_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        emit({"type": "metric", "epoch": epoch, "epochs": self.epochs, "loss": line["loss"], "map50": line["map50"],
              "map": line["map"], "best": is_best})


def _num(v):
    try:
        v = float(v)
    except (TypeError, ValueError):
        return 0.0
    return v if math.isfinite(v) else 0.0


def class_dependent(name, spec, model):
    """Names of the tensors whose shape follows the number of classes: those of a model with
    one class more that differ. A changed class list re-learns exactly these."""
    import dataclasses

    from tloom_worker import models
    probe = models.build(name, dataclasses.replace(spec, classes=list(spec.classes) + [PROBE_CLASS]),
                         pretrained=False)
    a, b = model.state_dict(), probe.state_dict()
    return {k for k in a if k not in b or tuple(a[k].shape) != tuple(b[k].shape)}
