"""A stand-in for the openvino package at its API boundary, for the export job's tests: OpenVINO
is in no registry here. "Converting" keeps the ONNX file's path in model.xml; the compiled model
runs that ONNX in ONNX Runtime for Node. With TLOOM_FAKE_OV=skew every output is off by 0.5, as
a conversion that went wrong would be."""
import json
import os

import numpy as np

__version__ = "standin"


class _Model:
    def __init__(self, onnx_path):
        self.onnx_path = os.path.abspath(onnx_path)


def convert_model(path):
    return _Model(path)


def save_model(model, xml_path, compress_to_fp16=True):
    with open(xml_path, "w") as f:
        json.dump({"onnx": model.onnx_path, "fp16": compress_to_fp16}, f)
    with open(os.path.splitext(xml_path)[0] + ".bin", "wb") as f:
        f.write(b"\0")


class _Port:
    def __init__(self, name):
        self.name = name


class _Compiled:
    def __init__(self, onnx_path):
        import tiny
        self.onnx_path, self.run = onnx_path, tiny.ort_run
        self.outputs = None

    def __call__(self, inputs):
        got = self.run(self.onnx_path, *inputs)
        self.outputs = [_Port(n) for n in got]
        skew = 0.5 if os.environ.get("TLOOM_FAKE_OV") == "skew" else 0.0
        return {p: np.asarray(got[p.name]) + (skew if np.asarray(got[p.name]).dtype.kind == "f" else 0)
                for p in self.outputs}


class Core:
    def compile_model(self, xml_path, device="CPU"):
        with open(xml_path) as f:
            doc = json.load(f)
        if doc.get("fp16"):
            raise ValueError("the check expects full precision")
        return _Compiled(doc["onnx"])
