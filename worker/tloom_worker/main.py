"""Job dispatch: one module per job, each with `run(args) -> int`.

A job reports through one-line JSON messages on stdout (messages.emit). A failure it foresees is a
JobError: its text (already in the user's language) goes out as an "error" message, the trace to
stderr, and the exit code is 1. Anything unforeseen is reported the same way with a generic text.
"""
import importlib
import sys
import traceback

from tloom_worker import messages

JOBS = {
    "check": "job_check",
    "train": "job_train",
    "export": "job_export",
    "evaluate": "job_evaluate",
    "onnx-info": "job_onnx_info",
    "serve": "job_serve",
    "track": "job_track",
    "fptest": "job_fptest",
    "anonymize": "job_anonymize",
    "augpreview": "job_augpreview",
    "live": "job_live",
    "export-formats": "job_export_formats",
}


def main(argv):
    if not argv:
        sys.stderr.write("usage: python -m tloom_worker <job> [args]\n")
        return 2
    job, args = argv[0], argv[1:]
    module = JOBS.get(job)
    if module is None:
        messages.emit_error(messages.tr("未知的任务：{job}", job=job))
        return 2
    try:
        mod = importlib.import_module("tloom_worker." + module)
    except ImportError as e:
        # A job whose module or one of its libraries is missing: name what is missing.
        traceback.print_exc()
        messages.emit_error(messages.tr("训练环境缺少组件：{e}", e=str(e)))
        return 1
    try:
        rc = mod.run(args)
    except messages.JobError as e:
        traceback.print_exc()
        messages.emit_error(str(e))
        return e.code
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # noqa: BLE001 - the last word of the job, whatever failed
        traceback.print_exc()
        messages.emit_error(messages.tr("出错了：{e}", e="%s: %s" % (type(e).__name__, e)),
                            trace=traceback.format_exc())
        return 1
    finally:
        sys.stdout.flush()
    return int(rc or 0)
