import json
import os
import select
import sys
import time

from tloom_worker import frames
from tloom_worker.jobs import emit

STOP = '{"cmd":"stop"}'


def _opts():
    text = os.environ.get("TLOOM_FAKE_JOB_OPTS")
    return json.loads(text) if text else {}


def _stdin_line(timeout):
    # One line of the job's input, "" at its end, None when nothing came in time.
    ready, _, _ = select.select([sys.stdin], [], [], timeout)
    if not ready:
        return None
    line = sys.stdin.buffer.readline()
    return line.decode("utf-8", "replace") if line else ""


def run(args):
    # A stand-in for the false-positive test: no video is opened. Time advances by 1/fps a tick;
    # every `alarm_every`-th tick raises an alarm whose frame is saved in out as a JPEG.
    # Ends at the stop line, at the end of its input, or after max_seconds (a video: `video_seconds`).
    # Options: ignore_stop (reads on, past the stop line and the end of input), no_done, two_done,
    # delay (seconds per tick), extra_done (keys merged into "done").
    opts = _opts()
    if len(args) != 1:
        emit({"type": "error", "msg": "fptest needs one job file"})
        return 2
    with open(args[0], encoding="utf-8") as f:
        cfg = json.load(f)
    out = cfg["out"]
    source = cfg["source"]
    if "://" not in source and not os.path.isfile(source):
        emit({"type": "error", "msg": "cannot open " + source})
        return 1
    step = 1.0 / cfg["fps"] if cfg["fps"] else 1.0
    total = cfg["max_seconds"] if cfg["max_seconds"] else float(opts.get("video_seconds", 3.0))
    delay = float(opts.get("delay", 0.02))
    every = int(opts.get("alarm_every", 2))
    ignore = bool(opts.get("ignore_stop"))
    seconds, alarms, tick, stopped, eof = 0.0, 0, 0, False, False
    while seconds < total:
        line = None if eof else _stdin_line(delay)
        if eof:
            time.sleep(delay)
        if line == "":
            eof = True
        if line is not None:
            emit({"type": "log", "msg": "stdin: " + line.rstrip("\n")})
        if not ignore and (line == "" or (line is not None and line.rstrip("\n") == STOP)):
            stopped = True
            break
        tick += 1
        seconds = tick * step
        if tick % every == 0:
            alarms += 1
            path = os.path.join(out, "alarm_%04d.jpg" % alarms)
            with open(path, "wb") as f:
                f.write(frames.jpeg("alarm %d %s" % (alarms, out)))
            emit({"type": "alarm", "path": path, "t": seconds, "labels": ["person"],
                  "preview": frames.jpeg_b64("alarm %d" % alarms)})
        emit({"type": "progress", "seconds": seconds, "total": total, "alarms": alarms})
    if opts.get("no_done"):
        return 0
    hours = seconds / 3600.0
    done = {"type": "done", "seconds": seconds, "alarms": alarms, "perHour": alarms / hours if hours else 0,
            "perClass": {"person": alarms} if alarms else {}, "stopped": stopped}
    done.update(opts.get("extra_done", {}))
    if opts.get("two_done"):
        emit({"type": "done", "seconds": 0, "alarms": -1, "perHour": 0, "perClass": {}, "first": True})
    emit(done)
    return 0
