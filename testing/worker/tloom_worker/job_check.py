import sys

from tloom_worker.jobs import emit


def run(args):
    info = {"type": "env", "python": sys.version.split()[0]}
    try:
        import torch
    except Exception as e:  # the message is what the settings page shows
        info["error"] = "%s: %s" % (type(e).__name__, e)
    else:
        info["torch"] = torch.__version__
        info["cuda"] = bool(torch.cuda.is_available())
        if info["cuda"]:
            info["device"] = torch.cuda.get_device_name(0)
        info["mps"] = False
    emit(info)
    return 0
