import json
import os
import sys
import time

# The files each known format leaves in the output folder.
OUTPUTS = {
    "onnx": "model.onnx",
    "onnx_static": "model_static.onnx",
    "openvino": "model_openvino",
    "tensorrt": "tensorrt",
    "rknn": "rknn",
}


def _line(stream, obj):
    stream.write(json.dumps(obj, ensure_ascii=False) + "\n")
    stream.flush()


def run(args):
    # Reads the job file, writes one output per known format and reports each; a name it does not
    # know fails with ok false. TLOOM_FAKE_JOB_OPTS {"exit": code} ends with that code after the
    # results, {"stderr": true} writes the format lines to stderr, {"hold": name} writes the first
    # bytes of that format's file and then waits to be killed.
    opts = json.loads(os.environ.get("TLOOM_FAKE_JOB_OPTS") or "{}")
    with open(args[0], encoding="utf-8") as f:
        job = json.load(f)
    out = job["out"]
    _line(sys.stdout, {"type": "log", "msg": "weights " + os.path.basename(job["weights"])})
    sys.stderr.write("torch warning: plain text on stderr\n")
    _line(sys.stderr, {"type": "error", "msg": "a warning as an error line"})
    results = sys.stderr if opts.get("stderr") else sys.stdout
    for name in job["formats"]:
        target = OUTPUTS.get(name)
        if target is None:
            _line(results, {"type": "format", "format": name, "path": "", "ok": False, "note": "unknown format"})
            continue
        path = os.path.join(out, target)
        if target.endswith(".onnx"):
            with open(path, "w") as f:
                if opts.get("hold") == name:
                    f.write("fake %s" % name)
                    f.flush()
                    time.sleep(3600)
                f.write("fake %s %d\n" % (name, job["size"]))
        else:
            os.makedirs(path, exist_ok=True)
        _line(results, {"type": "format", "format": name, "path": path, "ok": True, "note": str(job["size"])})
    return opts.get("exit", 0)
