import json
import os

from tloom_worker.jobs import emit


def _opts():
    text = os.environ.get("TLOOM_FAKE_JOB_OPTS")
    return json.loads(text) if text else {}


def run(args):
    # Reads nothing of the model: a canned answer naming the file it was given.
    opts = _opts()
    if len(args) != 1:
        emit({"type": "error", "msg": "onnx-info needs one model file"})
        return 2
    emit({"type": "log", "msg": "reading " + os.path.basename(args[0])})
    count = int(opts.get("count", 1))
    for i in range(count):
        emit({"type": "onnx", "kind": "yolov8", "imgSize": 640, "classes": ["person", "car"], "numClasses": 2,
              "outputs": [{"name": "output0", "shape": [1, 6, 8400]}], "note": "guess " + str(i + 1),
              "file": os.path.basename(args[0]), "size": os.path.getsize(args[0])})
    if opts.get("error_after"):
        emit({"type": "error", "msg": opts["error_after"]})
        return 1
    return 0
