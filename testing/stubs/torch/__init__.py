"""Import-check stand-in for PyTorch. TLOOM_FAKE_CUDA_DEVICE names a usable card when set."""
import os

__version__ = "2.5.1+fake"


class _Cuda:
    @staticmethod
    def is_available():
        return bool(os.environ.get("TLOOM_FAKE_CUDA_DEVICE"))

    @staticmethod
    def get_device_name(index=0):
        return os.environ.get("TLOOM_FAKE_CUDA_DEVICE", "")


cuda = _Cuda()
