"""Small stand-ins behind the Model interface, for the jobs' tests.

ColourModel finds synth's shapes by their colour (red squares are class 0, blue discs class 1) or,
for class pictures, scores the mean colour: predictions good enough that the evaluation's figures
are known without training anything. TvModel wraps a torchvision net the test builds. `use(path)`
makes tloom_worker.models.load return what a test saved with save(), so a job run in a subprocess
(see run_job) sees the stand-in.
"""
import json
import os
import subprocess
import sys

import numpy as np
import torch

from tloom_worker.models.base import Model, ModelSpec

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)
COLOURS = {"square": (220, 40, 40), "disc": (40, 70, 220), "red": (200, 40, 40), "green": (40, 180, 60),
           "blue": (40, 60, 200)}


class ColourModel(Model):
    family = "tiny"

    def __init__(self, name, spec, miss=()):
        super().__init__(name, spec)
        self.net = torch.nn.Identity()
        self.miss = set(miss)  # classes it never reports

    def predict(self, images, conf=0.001):
        import cv2
        out = []
        for img in images:
            if self.spec.task == "classify":
                mean = img.reshape(-1, 3).mean(0)
                d = np.array([np.abs(mean - COLOURS[c]).sum() for c in self.spec.classes], dtype=np.float64)
                p = np.exp(-d / 20)
                out.append({"probs": (p / p.sum()).astype(np.float32)})
                continue
            boxes, scores, labels = [], [], []
            for c, name in enumerate(self.spec.classes):
                if c in self.miss:
                    continue
                near = (np.abs(img.astype(np.int16) - COLOURS[name]).sum(-1) < 30).astype(np.uint8)
                n, _, stats, _ = cv2.connectedComponentsWithStats(near)
                for x, y, w, h, area in stats[1:n]:
                    if area >= 20:
                        boxes.append([x, y, x + w, y + h])
                        scores.append(0.9)
                        labels.append(c)
            out.append({"boxes": np.array(boxes, dtype=np.float32).reshape(-1, 4),
                        "scores": np.array(scores, dtype=np.float32), "labels": np.array(labels, dtype=np.int64)})
        return out


class _Fails(torch.nn.Module):
    def forward(self, x):
        raise RuntimeError("no graph here")


class BrokenModel(ColourModel):
    def onnx_module(self, dynamic):
        return _Fails()


class TvModel(Model):
    """A torchvision net the test built, exported through models/tv_onnx."""
    family = "tiny_tv"

    def __init__(self, name, spec, net, label_offset=1):
        super().__init__(name, spec)
        self.net = net.eval()
        self.label_offset = label_offset

    def onnx_module(self, dynamic):
        from tloom_worker.models import tv_onnx
        if self.spec.task == "classify":
            return tv_onnx.classification_module(self.net, dynamic=dynamic)
        return tv_onnx.detection_module(self.net, task=self.spec.task, dynamic=dynamic,
                                        label_offset=self.label_offset)


def spread_weights(net, seed=3):
    """Seeded weights wide enough that scores differ: an untrained net scores many boxes alike,
    and two runtimes may break such ties differently."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in net.parameters():
            fan = max(1, p[0].numel()) if p.dim() > 1 else max(1, p.numel())
            p.copy_(torch.randn(p.shape, generator=g) / fan ** 0.5)
    return net


def nudged_yolox(spec, seed=0):
    """The real YOLOX family, untrained, with seeded weights that score boxes apart."""
    from tloom_worker.models.yolox import model as ymodel
    torch.manual_seed(seed)
    m = ymodel.YoloxModel("yolox_nano", spec, log=lambda text: None)
    with torch.no_grad():
        for name, p in m.net.named_parameters():
            p.add_(torch.randn_like(p) * 0.1)
            if name.startswith(("head.obj_preds", "head.cls_preds")) and name.endswith("bias"):
                p.copy_(torch.randn_like(p))  # off the prior's 0.01, so scores spread over 0..1
    m.ema.copy_from(m.net)
    return m


def save(path, kind, classes, task="detect", img_size=160, **extra):
    """A stand-in's best.pt: what load() below rebuilds."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(dict(kind=kind, classes=classes, task=task, img_size=img_size, **extra), f)


def load(path, device="cpu"):
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    spec = ModelSpec(classes=d["classes"], img_size=d["img_size"], task=d["task"])
    if d["kind"] == "colour":
        return ColourModel("colour", spec, miss=d.get("miss", ()))
    if d["kind"] == "broken":
        return BrokenModel("broken", spec)
    if d["kind"] == "yolox":
        return nudged_yolox(spec, d.get("seed", 0))
    if d["kind"] == "family":
        # A catalogue model as the worker builds it, untrained, with seeded weights.
        from tloom_worker import models
        torch.manual_seed(d.get("seed", 0))
        m = models.build(d["name"], spec, pretrained=False, log=lambda text: None)
        spread_weights(m.net, d.get("seed", 0))
        return m
    if d["kind"] == "ssdlite":
        from torchvision.models.detection import ssdlite320_mobilenet_v3_large
        torch.manual_seed(d.get("seed", 0))
        net = ssdlite320_mobilenet_v3_large(num_classes=len(spec.classes) + 1, weights=None, weights_backbone=None)
        return TvModel("ssdlite", spec, spread_weights(net))
    if d["kind"] == "tv_classify":
        from torchvision.models import mobilenet_v3_small
        torch.manual_seed(0)
        return TvModel("cls_tiny", spec, spread_weights(mobilenet_v3_small(num_classes=len(spec.classes))))
    raise ValueError(d["kind"])


class NodeSession:
    """onnx_run's session through ONNX Runtime for Node: the tests' Python has no ONNX Runtime."""

    def __init__(self, path, output_names):
        self.path, self.output_names = path, output_names

    def run(self, x):
        out = ort_run(self.path, x)
        return [out[n] for n in self.output_names]


def use_node_runtime():
    from tloom_worker.models import onnx_run
    onnx_run._Session = NodeSession


SHIM = ("import sys; sys.path[:0] = [%r, %r]; import tiny, tloom_worker.models as m; m.load = tiny.load; "
        "tiny.use_node_runtime(); from tloom_worker.main import main; sys.exit(main(sys.argv[1:]))")


def run_job(args, lang="en", stand_in=True, timeout=900, path=(), env=None):
    """The worker in a subprocess, as the program starts it; with stand_in its models.load is this
    module's load and ONNX files run in ONNX Runtime for Node. `path`: folders of stand-in
    packages put on its PYTHONPATH after the worker's."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([WORKER] + list(path)), TAGLOOM_LANG=lang,
               PYTHONIOENCODING="utf-8", PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2", **(env or {}))
    cmd = [sys.executable, "-c", SHIM % (WORKER, HERE)] if stand_in else [sys.executable, "-m", "tloom_worker"]
    return subprocess.run(cmd + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def messages_of(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


ORT_DIR = os.path.join(HERE, "ort")


def ort_run(model, *inputs):
    """The model's outputs in ONNX Runtime for Node: {name: array}."""
    import tempfile
    if not os.path.isdir(os.path.join(ORT_DIR, "node_modules", "onnxruntime-node")):
        raise RuntimeError("onnxruntime-node is not installed: run `npm ci --ignore-scripts` in " + ORT_DIR)
    with tempfile.TemporaryDirectory() as tmp:
        args = ["node", os.path.join(ORT_DIR, "run.js"), model]
        for i, a in enumerate(inputs):
            a = np.ascontiguousarray(a, dtype="<f4")
            p = os.path.join(tmp, "%d.bin" % i)
            a.tofile(p)
            args += [p, ",".join(str(d) for d in a.shape)]
        r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("onnxruntime-node failed: " + r.stderr[-2000:])
    out = json.loads(r.stdout)["outputs"]
    return {k: np.array(v["data"]).reshape(v["dims"]) for k, v in out.items()}


class _Constant(torch.nn.Module):
    # Fixed outputs; the input still flows into the graph so the file has a real input.
    def __init__(self, outs):
        super().__init__()
        for i, o in enumerate(outs):
            self.register_buffer("o%d" % i, torch.as_tensor(o, dtype=torch.float32 if o.dtype.kind == "f" else None))

    def forward(self, x):
        z = x.mean() * 0
        outs = [getattr(self, "o%d" % i) for i in range(len(self._buffers))]
        return tuple(o + z.to(o.dtype) if o.is_floating_point() else o for o in outs)


def write_onnx(path, outs, names=None, size=64, meta=None):
    """A graph with these fixed outputs (and metadata_props `meta`)."""
    names = names or ["output%d" % i for i in range(len(outs))]
    with torch.no_grad():
        torch.onnx.export(_Constant(outs), (torch.zeros(1, 3, size, size),), str(path), input_names=["images"],
                          output_names=names, opset_version=12)
    if meta:
        import onnx
        proto = onnx.load(str(path))
        for k, v in meta.items():
            e = proto.metadata_props.add()
            e.key, e.value = k, v
        onnx.save(proto, str(path))
