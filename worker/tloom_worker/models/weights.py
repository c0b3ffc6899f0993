"""Where every pretrained checkpoint of the catalogue comes from, and its download into the cache.

Files are cached under TORCH_HOME (torch's hub/checkpoints folder, so a file torchvision already
cached is used as it is). A download that fails (offline) says so in the log and the model trains
from scratch. A file whose name carries the start of its SHA-256 (torchvision's convention) is
checked against it, and every checkpoint is read with torch's weights-only loader, so a file
cannot run code when it is loaded. TAGLOOM_OFFLINE=1 skips the download (the tests set it).
"""
import hashlib
import os
import re
import tempfile
import time
import urllib.request

from tloom_worker import messages

_TV = "https://download.pytorch.org/models/"
_YOLOX = "https://github.com/Megvii-BaseDetection/YOLOX/releases/download/0.1.1rc0/"

# model name -> address of its published weights (COCO for detection, ImageNet for classification)
TABLE = {
    "frcnn_mobilenet": _TV + "fasterrcnn_mobilenet_v3_large_fpn-fb6a3cc7.pth",
    "frcnn_resnet50": _TV + "fasterrcnn_resnet50_fpn_v2_coco-dd69338a.pth",
    "retinanet_r50": _TV + "retinanet_resnet50_fpn_v2_coco-5905b1c5.pth",
    "fcos_r50": _TV + "fcos_resnet50_fpn_coco-99b0c9b7.pth",
    "ssdlite": _TV + "ssdlite320_mobilenet_v3_large_coco-a79551df.pth",
    "maskrcnn_r50": _TV + "maskrcnn_resnet50_fpn_coco-bf2d0c1e.pth",
    "maskrcnn_r50_v2": _TV + "maskrcnn_resnet50_fpn_v2_coco-73cbd019.pth",
    "keypointrcnn_r50": _TV + "keypointrcnn_resnet50_fpn_coco-fc266e95.pth",
    "cls_mobilenet": _TV + "mobilenet_v3_large-5c1a4163.pth",
    "cls_efficientnet": _TV + "efficientnet_b0_rwightman-7f5810bc.pth",
    "cls_resnet50": _TV + "resnet50-11ad3fa6.pth",
    "yolox_nano": _YOLOX + "yolox_nano.pth",
    "yolox_tiny": _YOLOX + "yolox_tiny.pth",
    "yolox_s": _YOLOX + "yolox_s.pth",
    "yolox_m": _YOLOX + "yolox_m.pth",
    "yolox_l": _YOLOX + "yolox_l.pth",
}

_HASH = re.compile(r"-([a-f0-9]{6,})\.")
_CHUNK = 1 << 16


def cache_dir():
    root = os.environ.get("TORCH_HOME") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "torch")
    return os.path.join(root, "hub", "checkpoints")


def _noop(_text):
    pass


def fetch(key, log=None, timeout=30):
    """The cached file of `key`'s weights, downloaded first when missing; None when they cannot
    be had (the reason is logged)."""
    log = log or _noop
    url = TABLE.get(key)
    if not url:
        return None
    name = os.path.basename(url)
    folder = cache_dir()
    path = os.path.join(folder, name)
    if os.path.isfile(path):
        return path
    if os.environ.get("TAGLOOM_OFFLINE") == "1":
        log(messages.tr("下载不了预训练权重 {name}（{e}），这次从头训练", name=name, e="TAGLOOM_OFFLINE=1"))
        return None
    log(messages.tr("正在下载预训练权重 {name}", name=name))
    tmp = None
    try:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=folder)
        digest = hashlib.sha256()
        with os.fdopen(fd, "wb") as out, urllib.request.urlopen(url, timeout=timeout) as resp:
            total = int(resp.headers.get("Content-Length") or 0)
            done, shown, last = 0, -1, time.monotonic()
            while True:
                chunk = resp.read(_CHUNK)
                if not chunk:
                    break
                out.write(chunk)
                digest.update(chunk)
                done += len(chunk)
                now = time.monotonic()
                step = int(done * 10 / total) if total else -1
                if (total and step > shown) or (not total and now - last >= 5):
                    shown, last = step, now
                    log(_progress_text(name, done, total))
            out.flush()
            os.fsync(out.fileno())
        if total and done != total:
            raise OSError("incomplete download (%d of %d bytes)" % (done, total))
        want = _HASH.search(name)
        if want and not digest.hexdigest().startswith(want.group(1)):
            log(messages.tr("预训练权重 {name} 校验不对，没有使用，这次从头训练", name=name))
            return None
        os.replace(tmp, path)
        tmp = None
        return path
    except Exception as e:  # noqa: BLE001 - offline, refused, cut off: all mean "train from scratch"
        log(messages.tr("下载不了预训练权重 {name}（{e}），这次从头训练", name=name, e=_reason(e)))
        return None
    finally:
        if tmp and os.path.exists(tmp):
            os.unlink(tmp)


def _progress_text(name, done, total):
    mb = done / 1048576
    if total:
        return messages.tr("下载预训练权重 {name}：{pct}%（{done} / {total} MB）", name=name,
                           pct=int(done * 100 / total), done="%.1f" % mb, total="%.1f" % (total / 1048576))
    return messages.tr("下载预训练权重 {name}：{done} MB", name=name, done="%.1f" % mb)


def _reason(e):
    r = getattr(e, "reason", None)
    return str(r if r is not None else e) or type(e).__name__


class _Refused(Exception):
    pass


def _restricted_pickle():
    """A pickle module whose unpickler knows only the globals a file of weights needs."""
    import pickle
    import types
    allowed = {("collections", "OrderedDict"), ("torch._utils", "_rebuild_tensor_v2"),
               ("torch._utils", "_rebuild_parameter"), ("torch._utils", "_rebuild_parameter_with_state"),
               ("torch._tensor", "_rebuild_from_type_v2"), ("torch", "Tensor"), ("torch", "Size"),
               ("torch.nn.parameter", "Parameter"), ("builtins", "set"), ("builtins", "frozenset")}

    class Unpickler(pickle.Unpickler):
        def find_class(self, module, name):
            if (module, name) in allowed:
                return super().find_class(module, name)
            raise pickle.UnpicklingError("refused global %s.%s" % (module, name))

    mod = types.ModuleType("tloom_weights_pickle")
    mod.Unpickler = Unpickler
    mod.load = lambda f, **kw: Unpickler(f, **kw).load()
    mod.UnpicklingError = pickle.UnpicklingError
    return mod


def safe_load(path):
    """torch.load without running code the file might carry: torch's weights-only loader, and
    where an older torch's refuses plain numbers, an unpickler limited to tensors and containers.
    TorchScript archives (which torch.load would hand to the script loader) are refused."""
    import zipfile

    import torch
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            if any(n.endswith("/constants.pkl") or "/code/" in n for n in z.namelist()):
                raise _Refused("a TorchScript archive, not a file of weights")
    try:
        return torch.load(path, map_location="cpu", weights_only=True)
    except Exception:  # noqa: BLE001
        if int(torch.__version__.split(".")[0]) >= 2:
            raise
    # torch 1.x's weights-only reader refuses plain numbers, and its torch.load puts pickle's
    # own unpickler in place of any other; its zip reader takes ours directly.
    from torch import serialization as ser
    with open(path, "rb") as f:
        if not ser._is_zipfile(f):
            raise _Refused("not a zip checkpoint")
        with ser._open_zipfile_reader(f) as z:
            return ser._load(z, "cpu", _restricted_pickle(), encoding="utf-8")


def load_state(path, log=None):
    """The tensors of a checkpoint file ({"model": ...} and {"state_dict": ...} unwrapped), read
    without running any code it might carry; None when it cannot be read that way."""
    try:
        obj = safe_load(path)
    except Exception as e:  # noqa: BLE001
        (log or _noop)(messages.tr("预训练权重 {name} 读不了（{e}），这次从头训练", name=os.path.basename(path), e=str(e)))
        return None
    for k in ("model", "state_dict"):
        if isinstance(obj, dict) and isinstance(obj.get(k), dict):
            obj = obj[k]
    return obj if isinstance(obj, dict) else None


def pretrained_state(key, log=None):
    """fetch + load_state: the published weights of `key`, or None (logged) to train from scratch."""
    path = fetch(key, log)
    return load_state(path, log) if path else None
