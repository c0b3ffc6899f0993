"""A stand-in for Python's onnxruntime, for the service's tests: Debian has no ONNX Runtime for
Python, so the model runs in ONNX Runtime for Node (tests/ort/serve.js, one process per session).
Only what the service calls: get_available_providers, InferenceSession with get_inputs,
get_outputs, get_providers and run on float32 inputs."""
import json
import os
import subprocess
import threading

import numpy as np

ORT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "ort")
__version__ = "node"


def get_available_providers():
    return ["CPUExecutionProvider"]


class _Arg:
    def __init__(self, name, shape=None, type="tensor(float)"):
        self.name, self.shape, self.type = name, shape, type


class InferenceSession:
    def __init__(self, path, sess_options=None, providers=None, **kwargs):
        self._proc = subprocess.Popen(["node", os.path.join(ORT_DIR, "serve.js"), str(path)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)
        first = self._proc.stdout.readline()
        if not first:
            raise RuntimeError("onnxruntime-node could not load %s" % path)
        names = json.loads(first)
        self._inputs = [_Arg(n) for n in names["inputs"]]
        self._outputs = [_Arg(n) for n in names["outputs"]]
        self._lock = threading.Lock()

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def get_providers(self):
        return ["CPUExecutionProvider"]

    def run(self, output_names, input_feed, run_options=None):
        x = np.ascontiguousarray(next(iter(input_feed.values())), dtype="<f4")
        with self._lock:
            self._proc.stdin.write((json.dumps({"dims": list(x.shape)}) + "\n").encode() + x.tobytes())
            self._proc.stdin.flush()
            answer = json.loads(self._proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        out = answer["outputs"]
        names = output_names or [o.name for o in self._outputs]
        return [np.array(out[n]["data"], dtype=np.int64 if out[n]["type"] == "int64" else np.float32)
                .reshape(out[n]["dims"]) for n in names]

    def __del__(self):
        try:
            self._proc.stdin.close()
            self._proc.wait(5)
        except Exception:  # noqa: BLE001
            pass
