import json
import os
import signal
import stat
import subprocess
import sys
import time

from tloom_worker import jobs


def _write(stream, data):
    stream.buffer.write(data)
    stream.buffer.flush()


def _record(argv):
    path = os.environ.get("TLOOM_FAKE_RECORD")
    if not path:
        return
    env = dict(os.environ)
    # The fake interpreter adds its own folders; keep what the program passed.
    env.pop("PYTHONPATH", None)
    if os.environ.get("TLOOM_FAKE_PYTHONPATH_SET") == "1":
        env["PYTHONPATH"] = os.environ.get("TLOOM_FAKE_ORIG_PYTHONPATH", "")
    for k in ("TLOOM_FAKE_PYTHONPATH_SET", "TLOOM_FAKE_ORIG_PYTHONPATH"):
        env.pop(k, None)
    entry = {"argv": argv, "cwd": os.getcwd(), "env": env, "pid": os.getpid(),
             "pgid_is_own": os.getpgrp() == os.getpid()}
    try:
        entry["stdin"] = "tty" if os.isatty(0) else stat.S_IFMT(os.fstat(0).st_mode)
        entry["stdin_is_fifo"] = stat.S_ISFIFO(os.fstat(0).st_mode)
        entry["stdin_is_devnull"] = os.path.samestat(os.fstat(0), os.stat(os.devnull))
    except OSError:
        entry["stdin"] = None
    if len(argv) >= 2 and os.path.isfile(argv[1]):
        st = os.stat(argv[1])
        entry["job_file_mode"] = stat.S_IMODE(st.st_mode)
        entry["job_dir_mode"] = stat.S_IMODE(os.stat(os.path.dirname(os.path.abspath(argv[1]))).st_mode)
        with open(argv[1], "rb") as f:
            entry["job_text"] = f.read().decode("utf-8", "replace")
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def _scenario(job):
    path = os.environ.get("TLOOM_FAKE_SCENARIO")
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        spec = json.load(f)
    if job in spec:
        return spec[job]
    return spec.get("*")


def _run_step(step, job, argv):
    if "out" in step:
        _write(sys.stdout, (step["out"] + "\n").encode("utf-8"))
    if "out_raw" in step:
        _write(sys.stdout, step["out_raw"].encode("utf-8"))
    if "out_bytes" in step:
        _write(sys.stdout, bytes.fromhex(step["out_bytes"]))
    if "json" in step:
        _write(sys.stdout, (json.dumps(step["json"], ensure_ascii=False) + "\n").encode("utf-8"))
    if "err" in step:
        _write(sys.stderr, (step["err"] + "\n").encode("utf-8"))
    if "err_raw" in step:
        _write(sys.stderr, step["err_raw"].encode("utf-8"))
    if "err_bytes" in step:
        _write(sys.stderr, bytes.fromhex(step["err_bytes"]))
    if "err_repeat" in step:
        line = (step["err_repeat"]["text"] + "\n").encode("utf-8")
        for _ in range(step["err_repeat"]["count"]):
            sys.stderr.buffer.write(line)
        sys.stderr.buffer.flush()
    if "out_repeat" in step:
        line = (step["out_repeat"]["text"] + "\n").encode("utf-8")
        for _ in range(step["out_repeat"]["count"]):
            sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
    if step.get("close_stdout"):
        # Lives on without an output, as a worker whose stdout was closed by a library would.
        sys.stdout.flush()
        os.close(1)
    if step.get("close_stdin"):
        # Stops reading commands: the program's next write to us fails.
        os.close(0)
    if "job_opts" in step:
        os.environ["TLOOM_FAKE_JOB_OPTS"] = json.dumps(step["job_opts"])
    if "grandchild" in step:
        # Shares our output pipes and our process group, as a helper process of a real job would.
        p = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"])
        with open(step["grandchild"], "w") as f:
            f.write(str(p.pid))
    if "echo_stdin" in step:
        for line in sys.stdin:
            line = line.rstrip("\n")
            _write(sys.stdout, (json.dumps({"type": "stdin", "line": line}) + "\n").encode("utf-8"))
            if line == '{"cmd":"stop"}':
                break
        else:
            _write(sys.stdout, b'{"type":"stdin_eof"}\n')
    if "wait_file" in step:
        deadline = time.monotonic() + step.get("timeout", 10)
        while not os.path.exists(step["wait_file"]):
            if time.monotonic() > deadline:
                _write(sys.stderr, b"gave up waiting\n")
                return 3
            time.sleep(0.01)
    if "sleep" in step:
        time.sleep(step["sleep"])
    if step.get("hang"):
        while True:
            time.sleep(60)
    if step.get("default"):
        rc = jobs.run(job, argv[1:])
        if rc:
            return rc
    if "signal" in step:
        sys.stdout.flush()
        os.kill(os.getpid(), getattr(signal, step["signal"]) if isinstance(step["signal"], str) else step["signal"])
        time.sleep(5)
    if "exit" in step:
        return step["exit"]
    return None


def main(argv):
    _record(argv)
    if not argv:
        sys.stderr.write("usage: python -m tloom_worker <job> [args]\n")
        return 2
    job = argv[0]
    # The predictor scripts each reply itself, request by request.
    if job == "serve":
        return jobs.run(job, argv[1:])
    steps = _scenario(job)
    if steps is None:
        return jobs.run(job, argv[1:])
    for step in steps:
        rc = _run_step(step, job, argv)
        if rc is not None:
            return rc
    return 0
