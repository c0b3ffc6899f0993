"""The environment check: what the settings page shows about the interpreter."""
import platform
import sys

from tloom_worker.messages import emit


def run(args):
    info = {"type": "env", "python": platform.python_version()}
    try:
        import torch
    except Exception as e:  # noqa: BLE001 - any import failure is what the page should show
        info["error"] = "%s: %s" % (type(e).__name__, e)
        emit(info)
        return 0
    info["torch"] = torch.__version__
    try:
        import torchvision
        info["torchvision"] = torchvision.__version__
    except Exception as e:  # noqa: BLE001
        info["error"] = "torchvision: %s: %s" % (type(e).__name__, e)
    cuda = False
    try:
        cuda = bool(torch.cuda.is_available())
    except Exception:  # noqa: BLE001 - a broken driver means no card, not a broken check
        cuda = False
    info["cuda"] = cuda
    if cuda:
        try:
            info["device"] = torch.cuda.get_device_name(0)
        except Exception:  # noqa: BLE001
            info["device"] = ""
    mps = getattr(getattr(torch, "backends", None), "mps", None)
    try:
        info["mps"] = bool(mps is not None and mps.is_available())
    except Exception:  # noqa: BLE001
        info["mps"] = False
    sys.stdout.flush()
    emit(info)
    return 0
