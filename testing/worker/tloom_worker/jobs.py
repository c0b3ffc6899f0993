import importlib
import json
import re
import sys


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def run(job, args):
    # Each job lives in a module of its own, job_<name>.py, with run(args) -> exit code.
    module = None
    if re.fullmatch(r"[a-z][a-z0-9_-]*", job):
        try:
            module = importlib.import_module("tloom_worker.job_" + job.replace("-", "_"))
        except ModuleNotFoundError as e:
            if e.name != "tloom_worker.job_" + job.replace("-", "_"):
                raise
    if module is None:
        emit({"type": "error", "msg": "unknown job: " + job})
        return 2
    return module.run(args)
