"""The job "export": best.pt -> model.onnx, with model.json beside it.

`python -m tloom_worker export <best.pt> <model.onnx>`. Unlike the other jobs its output is read
as plain lines for the user (the program shows them and quotes the last ones when the export
fails), so it prints text, not JSON; what the libraries print while tracing is held back and shown
only when the export fails. Exit code 0 once both files are in place, 1 otherwise.

The ONNX file carries its description in metadata_props (kind "tagloom" or the family's own, task,
model, classes as JSON, imgSize, resize, layout); model.json repeats it with the graph's input
and outputs, for the deployment and the platform upload (which read "classes" and "imgSize"). The
layouts are those of models/tv_onnx.py: "boxes" (boxes, scores, labels, ...), "yolox" (one
[B, A, 5 + C] output), "probs".
"""
import contextlib
import inspect
import json
import os
import sys
import tempfile
import traceback
import warnings

from tloom_worker import messages
from tloom_worker.messages import JobError, tr

OPSET = 17


def _say(text):
    out = messages._out
    out.write(text + "\n")
    out.flush()


@contextlib.contextmanager
def _held_stderr():
    """What torch and onnx print during export goes to a file; yields a function reading it."""
    sys.stderr.flush()
    saved = os.dup(2)
    tmp = tempfile.TemporaryFile(mode="w+b")
    os.dup2(tmp.fileno(), 2)
    held = {"text": ""}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield held
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
        tmp.seek(0)
        held["text"] = tmp.read().decode("utf-8", "replace")
        tmp.close()


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _temp_beside(path, suffix):
    folder = os.path.dirname(os.path.abspath(path)) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=suffix, dir=folder)
    os.close(fd)
    return tmp


def _input_size(model):
    # The size the family's net takes (SSD's is its own), else the model spec's size in multiples of 32
    # (YOLOX needs them; the others do not mind).
    own = getattr(model, "input_size", None)
    if isinstance(own, int) and own > 0:
        return own
    return max(32, int(round(int(getattr(model.spec, "img_size", 0) or 640) / 32.0)) * 32)


def _graph_io(path):
    from tloom_worker.models.onnx_run import read_metadata
    _, inputs, outputs = read_metadata(path)
    return inputs, outputs


def describe(model, resize, layout, kind="tagloom", size=None):
    """The model's description, as metadata texts and as model.json's object. `kind` is how a
    reader takes the graph: "tagloom" (models/tv_onnx.py) unless the family's module names one of
    the layouts models/onnx_run.py reads (`onnx_kind`, YOLOX's "yolox"). `size`: the traced
    input size, the model's own by default."""
    spec = model.spec
    return {
        "classes": [str(c) for c in spec.classes],
        "imgSize": int(size or _input_size(model)),
        "kind": kind,
        "layout": layout,
        "model": model.name,
        "resize": resize,
        "task": getattr(spec, "task", "detect") or "detect",
    }


def _names_and_layout(module, task, outs, num_classes):
    """Output names and the layout they make (see models/tv_onnx.py)."""
    from tloom_worker.models.tv_onnx import OUTPUT_NAMES
    n = len(outs)
    names = list(getattr(module, "output_names", None) or [])
    if len(names) != n:
        wanted = OUTPUT_NAMES.get(task, [])
        names = wanted if len(wanted) == n else (["output"] if n == 1 else ["output%d" % i for i in range(n)])
    if names[:3] == ["boxes", "scores", "labels"]:
        return names, "boxes"
    if names == ["probs"]:
        return names, "probs"
    if task != "classify" and n == 1 and outs[0].dim() == 3 and outs[0].shape[-1] == 5 + num_classes:
        return names, "yolox"
    return names, "other"


def _resize_of(model, module):
    for holder in (module, model):
        v = getattr(holder, "onnx_resize", None)
        if v in ("letterbox", "stretch"):
            return v
    return "letterbox"


def fix_roi_align(proto):
    """torchvision writes RoiAlign without its coordinate mode where it has no opset-16 form of
    it (0.14): from opset 16 on that reads as "half_pixel" (aligned), while the pooling it traced
    samples as "output_half_pixel". Names the mode on such nodes; returns how many it changed."""
    opset = max((o.version for o in proto.opset_import if o.domain in ("", "ai.onnx")), default=0)
    if opset < 16:
        return 0
    import onnx
    changed = 0
    for node in proto.graph.node:
        if node.op_type == "RoiAlign" and node.domain in ("", "ai.onnx") and \
                not any(a.name == "coordinate_transformation_mode" for a in node.attribute):
            node.attribute.append(onnx.helper.make_attribute("coordinate_transformation_mode", "output_half_pixel"))
            changed += 1
    return changed


def fix_static_dims(proto, refs, axes):
    """Output dimensions that are no free axis have the traced output's size, also where the
    exporter's shape inference lost them (a reshape behind a free axis leaves every dimension
    unnamed); readers such as "onnx-info" take the class count from them."""
    for out, ref in zip(proto.graph.output, refs):
        free = set((axes or {}).get(out.name) or ())
        dims = out.type.tensor_type.shape.dim
        if not hasattr(ref, "shape") or len(dims) != len(ref.shape):
            continue
        for i, d in enumerate(dims):
            if i not in free and not d.HasField("dim_value"):
                d.dim_value = int(ref.shape[i])


def fixed_size(module, size):
    """`size` as the module takes it: rounded up to the multiple its network needs (its
    `size_multiple`, 1 when it names none)."""
    step = max(1, int(getattr(module, "size_multiple", 1) or 1))
    return max(step, -(-int(size) // step) * step)


def export_onnx(model, path, dynamic=False, size=None, module=None):
    """Writes the ONNX form of `model` to `path` (temporary name, then renamed) and returns the
    description written into it. `size`: the square input the graph is traced at (and fixed to,
    unless dynamic); the model's own size by default. `module`: its onnx_module, when the caller
    already made it."""
    import onnx
    import torch

    module = module if module is not None else model.onnx_module(dynamic)
    module.eval()
    size = fixed_size(module, size or _input_size(model))
    task = getattr(model.spec, "task", "detect") or "detect"
    gen = torch.Generator().manual_seed(0)
    dummy = torch.rand(1, 3, size, size, generator=gen)
    dev = next((p.device for p in module.parameters()), torch.device("cpu"))
    dummy = dummy.to(dev)
    with torch.no_grad():
        outs = module(dummy)
    outs = list(outs) if isinstance(outs, (tuple, list)) else [outs]
    names, layout = _names_and_layout(module, task, outs, len(model.spec.classes))
    axes = getattr(module, "dynamic_axes", None) or {"images": {0: "batch", 2: "height", 3: "width"}}
    kwargs = dict(input_names=["images"], output_names=names, opset_version=OPSET, do_constant_folding=True)
    if dynamic and axes:
        kwargs["dynamic_axes"] = axes
    if "dynamo" in inspect.signature(torch.onnx.export).parameters:
        kwargs["dynamo"] = False  # the traced exporter: the one both torch generations share
    desc = describe(model, _resize_of(model, module), layout, getattr(module, "onnx_kind", None) or "tagloom", size)
    tmp = _temp_beside(path, ".onnx")
    try:
        with torch.no_grad():
            torch.onnx.export(module, (dummy,), tmp, **kwargs)
        proto = onnx.load(tmp)
        fix_roi_align(proto)
        if dynamic:
            fix_static_dims(proto, outs, kwargs.get("dynamic_axes"))
        del proto.metadata_props[:]
        for key, value in sorted(desc.items()):
            entry = proto.metadata_props.add()
            entry.key = key
            entry.value = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
        onnx.checker.check_model(proto)
        onnx.save(proto, tmp)
        os.replace(tmp, path)
    except BaseException:
        _remove(tmp)
        raise
    return desc


def write_model_json(onnx_path, desc):
    inputs, outputs = _graph_io(onnx_path)
    doc = dict(desc, inputs=inputs, outputs=outputs)
    path = os.path.join(os.path.dirname(os.path.abspath(onnx_path)), "model.json")
    tmp = _temp_beside(path, ".json")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, ensure_ascii=False, indent=2, sort_keys=True))
        os.replace(tmp, path)
    except BaseException:
        _remove(tmp)
        raise
    return path


def run(args):
    try:
        return _run(args)
    except JobError as e:
        _say(str(e))
        return e.code
    except Exception as e:  # noqa: BLE001 - the user gets one line, the trace goes before it
        traceback.print_exc()
        sys.stderr.flush()
        _say(tr("导出失败：{e}", e="%s: %s" % (type(e).__name__, e)))
        return 1


def _run(args):
    if len(args) != 2:
        messages.fail("用法：export <best.pt> <model.onnx>", code=2)
    weights, onnx_path = args
    if not os.path.isfile(weights):
        messages.fail("模型文件不存在：{path}", path=weights)
    folder = os.path.dirname(os.path.abspath(onnx_path))
    if not os.path.isdir(folder):
        messages.fail("找不到输出文件夹：{path}", path=folder)
    try:
        import onnx  # noqa: F401
    except ImportError:
        messages.fail("导出 ONNX 需要 onnx 包，请在「设置」里重新安装训练环境")
    from tloom_worker import models
    _say(tr("读取模型 {name}…", name=os.path.basename(weights)))
    with messages.quiet_stdout(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = models.load(weights, "cpu")
    size = _input_size(model)
    _say(tr("导出 ONNX：{model}，输入 {size}×{size}…", model=model.name, size=size))
    held = None
    try:
        with messages.quiet_stdout(), _held_stderr() as held:
            desc = export_onnx(model, onnx_path)
    except Exception:
        if held and held["text"].strip():
            sys.stderr.write(held["text"])
        raise
    write_model_json(onnx_path, desc)
    mb = os.path.getsize(onnx_path) / 1048576.0
    _say(tr("已导出 {path}（{mb} MB）", path=onnx_path, mb="%.1f" % mb))
    return 0
