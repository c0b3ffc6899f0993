import json
import os
import sys

from tloom_worker.jobs import emit


def run(args):
    # Writes model.onnx and model.json beside it; TLOOM_FAKE_JOB_OPTS {"mode": "fail" | "nofile"}
    # makes it exit 1 or end without the file.
    opts = json.loads(os.environ.get("TLOOM_FAKE_JOB_OPTS") or "{}")
    weights, onnx = args[0], args[1]
    print("exporting " + os.path.basename(weights), flush=True)
    sys.stderr.write("opset 17\n")
    sys.stderr.flush()
    mode = opts.get("mode", "ok")
    if mode == "fail":
        for i in range(10):
            print("export line %d" % i, flush=True)
        return 1
    if mode == "nofile":
        print("nothing written", flush=True)
        return 0
    classes = []
    cfg = os.path.join(os.path.dirname(onnx), "config.json")
    if os.path.exists(cfg):
        with open(cfg, encoding="utf-8") as f:
            classes = json.load(f).get("classes", [])
    with open(onnx, "wb") as f:
        f.write(b"fake onnx " + os.urandom(4).hex().encode())
    with open(os.path.join(os.path.dirname(onnx), "model.json"), "w", encoding="utf-8") as f:
        json.dump({"classes": classes}, f)
    print("wrote " + os.path.basename(onnx), flush=True)
    return 0
