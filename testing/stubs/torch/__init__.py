"""Import-check stand-in for PyTorch. TLOOM_FAKE_CUDA_DEVICE names a usable card when set; a
fake.json beside this file (written by the fake uv) may name one too, and gives version.cuda:
  {"cuda": "12.8" or null, "device": "...", "silent_check": true}
With "silent_check", a one-line "python -c" run (the installer's quick check) prints nothing."""
import json
import os
import sys

__version__ = "2.5.1+fake"

try:
    with open(os.path.join(os.path.dirname(__file__), "fake.json"), encoding="utf-8") as _f:
        _conf = json.load(_f)
except (OSError, ValueError):
    _conf = {}

if _conf.get("silent_check") and sys.argv[:1] == ["-c"]:
    sys.stdout.flush()
    os._exit(0)


class _Version:
    cuda = _conf.get("cuda")


version = _Version()


def _device():
    return os.environ.get("TLOOM_FAKE_CUDA_DEVICE") or _conf.get("device") or ""


class _Cuda:
    @staticmethod
    def is_available():
        return bool(_device())

    @staticmethod
    def get_device_name(index=0):
        return _device()


cuda = _Cuda()
