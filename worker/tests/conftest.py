import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the worker folder: import tloom_worker
sys.path.insert(0, HERE)                   # synth

# Several suites may share the machine: keep each test's threads few.
os.environ.setdefault("OMP_NUM_THREADS", "2")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "2")
try:
    import torch
    torch.set_num_threads(int(os.environ.get("TLOOM_TEST_THREADS", "2")))
except ImportError:
    pass
# No test fetches weights: every model starts from scratch.
os.environ["TAGLOOM_OFFLINE"] = "1"
