"""The jobs that watch a video with a trained detector: "fptest" and "live".

One yolox_nano, trained here by the job "train" on synth's shapes, serves every test of the module
through its best.pt, loaded by the worker as the program's runs are.
"""
import base64
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import clips
import rtsp_camera
import tiny
import trained
from tloom_worker import job_fptest


@pytest.fixture(scope="module")
def weights(tmp_path_factory):
    """best.pt of a yolox_nano trained by the job "train" on synth's squares and discs."""
    return trained.train_detector(str(tmp_path_factory.mktemp("nano")))[0]


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("clips")
    return {"shape": clips.shape_clip(d / "shape.mp4", 6, fps=10),
            "empty": clips.shape_clip(d / "empty.mp4", 6, fps=10, shape=False),
            "live": clips.shape_clip(d / "live.mp4", 3, fps=25),
            "long": clips.shape_clip(d / "long.mp4", 20, fps=25)}


def worker(args, lang="en", stdin=subprocess.PIPE):
    env = dict(os.environ, PYTHONPATH=tiny.WORKER, TAGLOOM_LANG=lang, PYTHONIOENCODING="utf-8",
               PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2")
    return subprocess.Popen([sys.executable, "-m", "tloom_worker"] + args, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def fp_config(tmp_path, weights, source, **over):
    cfg = {"conf": 0.5, "consecutive": 1, "cooldown": 10, "fps": 2, "max_seconds": 0, "out": str(tmp_path / "out"),
           "source": source, "weights": weights}
    cfg.update(over)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(cfg), encoding="utf-8")
    return str(path)


def fp_run(path):
    # No stdin to read: a closed pipe would mean the program is gone, and the test would stop.
    p = worker(["fptest", path], stdin=subprocess.DEVNULL)
    out, err = p.communicate(timeout=300)
    return p.returncode, [json.loads(l) for l in out.decode().splitlines()], err.decode()


# --- the alarm rule ---------------------------------------------------------------------------

@pytest.mark.parametrize("consecutive, cooldown, frames, alarms", [
    # one class seen at 2 frames a second for 6 s: an alarm at 0, then one per cooldown
    (1, 2, [(k / 2, {0}) for k in range(12)], [(0.0, [0]), (2.0, [0]), (4.0, [0])]),
    (1, 10, [(k / 2, {0}) for k in range(12)], [(0.0, [0])]),
    (1, 0, [(0, {0}), (0.5, {0})], [(0, [0]), (0.5, [0])]),
    # three frames in a row are needed: a gap starts the count again
    (3, 10, [(0, {0}), (0.5, {0}), (1, set()), (1.5, {0}), (2, {0}), (2.5, {0})], [(2.5, [0])]),
    # classes count on their own; 0 consecutive reads as 1
    (0, 5, [(0, {0, 1}), (1, {1}), (6, {0, 1})], [(0, [0, 1]), (6, [0, 1])]),
    # the cooldown holds even when the streak broke in between
    (1, 5, [(0, {0}), (1, set()), (2, {0}), (5, {0})], [(0, [0]), (5, [0])]),
])
def test_alarm_rule(consecutive, cooldown, frames, alarms):
    rule = job_fptest.AlarmRule(consecutive, cooldown)
    got = [(t, rule.feed(t, seen)) for t, seen in frames]
    assert [(t, f) for t, f in got if f] == alarms


# --- fptest -----------------------------------------------------------------------------------

def test_fptest_on_a_clip_without_the_shape_raises_no_alarm(tmp_path, weights, videos):
    rc, msgs, err = fp_run(fp_config(tmp_path, weights, videos["empty"], conf=0.5, cooldown=2))
    assert rc == 0, err
    done = msgs[-1]
    assert done["type"] == "done", msgs
    assert (done["alarms"], done["perClass"], done["perHour"]) == (0, {}, 0.0)
    assert done["seconds"] == pytest.approx(6.0) and done["frames"] == 12 and done["stopped"] is False
    assert not [m for m in msgs if m["type"] == "alarm"] and os.listdir(tmp_path / "out") == []
    progress = [m for m in msgs if m["type"] == "progress"]
    assert progress[-1] == {"type": "progress", "seconds": 6.0, "total": 6.0, "alarms": 0}


@pytest.mark.parametrize("cooldown, alarms", [(2, 3), (10, 1)])
def test_fptest_on_a_clip_with_the_shape_counts_alarms_by_the_cooldown(tmp_path, weights, videos, cooldown, alarms):
    import cv2
    rc, msgs, err = fp_run(fp_config(tmp_path, weights, videos["shape"], conf=0.3, cooldown=cooldown))
    assert rc == 0, err
    done = msgs[-1]
    assert (done["alarms"], done["perClass"]) == (alarms, {"square": alarms})
    assert done["perHour"] == pytest.approx(alarms / (6 / 3600))
    seen = [m for m in msgs if m["type"] == "alarm"]
    assert [m["t"] for m in seen] == [pytest.approx(k * cooldown) for k in range(alarms)]
    for m in seen:
        assert m["labels"] == ["square"]
        # the saved frame is the picture as it was (a negative sample), full size
        frame = cv2.imread(m["path"])
        assert frame.shape == (240, 320, 3) and os.path.dirname(m["path"]) == str(tmp_path / "out")
        red = (frame[..., 2] > 180) & (frame[..., 1] < 90)
        assert red.sum() > 3000
        preview = cv2.imdecode(np.frombuffer(base64.b64decode(m["preview"]), np.uint8), cv2.IMREAD_COLOR)
        assert preview is not None
    assert [m["alarms"] for m in msgs if m["type"] == "progress"][-1] == alarms


def test_fptest_stops_early_on_the_stop_line_and_still_reports(tmp_path, weights, videos):
    p = worker(["fptest", fp_config(tmp_path, weights, videos["shape"], conf=0.3, cooldown=1, fps=10)])
    first = json.loads(p.stdout.readline())
    assert first["type"] == "log"
    while json.loads(p.stdout.readline())["type"] != "alarm":
        pass
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.flush()
    rest = [json.loads(l) for l in p.communicate(timeout=60)[0].decode().splitlines()]
    done = rest[-1]
    assert p.returncode == 0 and done["type"] == "done" and done["stopped"] is True
    assert done["seconds"] < 6 and done["alarms"] >= 1


def test_fptest_with_a_source_that_does_not_open(tmp_path, weights):
    rc, msgs, err = fp_run(fp_config(tmp_path, weights, "rtsp://admin:s3cretpw@127.0.0.1:9/x"))
    assert rc == 1
    assert msgs[-1] == {"type": "error", "msg": "Cannot open the video source: rtsp://***@127.0.0.1:9/x"}
    assert "s3cretpw" not in err and "s3cretpw" not in json.dumps(msgs)


# --- live -------------------------------------------------------------------------------------

def live_job(tmp_path, weights, source, **over):
    job = {"conf": 0.3, "max_fps": 12, "preview_width": 960, "source": source, "weights": weights}
    job.update(over)
    path = tmp_path / "live.json"
    path.write_text(json.dumps(job), encoding="utf-8")
    return str(path)


class Lines:
    """The worker's stdout lines, read on a thread so a test can wait for them with a time limit."""

    def __init__(self, p):
        self.p, self.items, self.cond = p, [], threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.items.append((time.monotonic(), json.loads(line)))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait(self, pred, timeout=120):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, m in self.items:
                    if pred(m):
                        return t, m
                if self.closed or time.monotonic() > end:
                    return None
                self.cond.wait(0.1)

    def of(self, kind):
        with self.cond:
            return [m for _, m in self.items if m["type"] == kind]


def test_live_sends_boxed_frames_answers_a_snapshot_and_stops_within_a_second(tmp_path, weights, videos):
    import cv2
    p = worker(["live", live_job(tmp_path, weights, videos["long"])])
    lines = Lines(p)
    if lines.wait(lambda m: m["type"] == "frame" and m["boxes"]) is None:
        p.kill()
        pytest.fail("no frame with a box: " + p.stderr.read().decode()[-2000:])
    opened = lines.of("open")
    assert opened == [{"type": "open", "classes": ["square", "disc"], "width": 320, "height": 240, "device": "cpu"}]
    frame = next(m for m in lines.of("frame") if m["boxes"])
    assert (frame["w"], frame["h"]) == (320, 240)
    img = cv2.imdecode(np.frombuffer(base64.b64decode(frame["jpg"]), np.uint8), cv2.IMREAD_COLOR)
    assert img.shape == (240, 320, 3)
    x, y, w, h, cls, score = frame["boxes"][0]
    assert cls == 0 and score >= 0.3
    # the box lies on the square of that very frame
    red = (img[..., 2] > 170) & (img[..., 1] < 100)
    ys, xs = np.nonzero(red)
    assert abs(x - xs.min()) < 8 and abs(y - ys.min()) < 8 and abs(w - (xs.max() - xs.min())) < 12

    snap = str(tmp_path / "snapshots" / "现场_1.jpg")
    p.stdin.write(json.dumps({"cmd": "snapshot", "path": snap}).encode() + b"\n")
    p.stdin.write(b'{"cmd":"conf","value":0.99}\n')
    p.stdin.flush()
    assert lines.wait(lambda m: m["type"] == "snapshot")[1] == {"type": "snapshot", "path": snap}
    assert cv2.imread(snap).shape == (240, 320, 3)
    # the raised confidence holds from the next frames on
    n = len(lines.of("frame"))
    assert lines.wait(lambda m: False, timeout=0.5) is None
    assert all(not m["boxes"] for m in lines.of("frame")[n + 2:])

    stopped = time.monotonic()
    p.stdin.write(b'{"cmd":"stop"}\n')
    p.stdin.flush()
    p.wait(10)
    assert time.monotonic() - stopped < 1.0
    assert p.returncode == 0 and not lines.of("ended") and not lines.of("error")


def test_live_keeps_up_with_its_source_and_ends_with_the_file(tmp_path, weights, videos):
    # 3 s at 25 frames a second, at most 12 looked at a second: the rest are dropped, not queued.
    p = worker(["live", live_job(tmp_path, weights, videos["live"])])
    lines = Lines(p)
    first = lines.wait(lambda m: m["type"] == "open")
    end = lines.wait(lambda m: m["type"] == "ended")
    p.wait(30)
    assert first and end and p.returncode == 0
    frames = lines.of("frame")
    # How many are looked at depends on the model's speed on this machine (four at the lowest
    # priority on a loaded one); never more than the cap.
    assert 2 <= len(frames) <= 40, len(frames)
    assert end[0] - first[0] < 3 + 1.0  # played in its own time, not behind it
    # The frames after the last one looked at are not counted: the file ended before the next look.
    assert 0 < frames[-1]["dropped"] <= 75 - len(frames)
    assert all(m["fps"] <= 13 for m in frames[3:]), [m["fps"] for m in frames]


class MjpegServer:
    """An MJPEG camera on 127.0.0.1 that sends `n` frames to its first client and then breaks off;
    every later connection is refused with 503."""

    def __init__(self, frames, n):
        import cv2
        jpgs = [cv2.imencode(".jpg", cv2.cvtColor(f, cv2.COLOR_RGB2BGR))[1].tobytes() for f in frames]
        served = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if served:
                    self.send_error(503)
                    return
                served.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
                self.end_headers()
                try:
                    for i in range(n):
                        j = jpgs[i % len(jpgs)]
                        self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                         % len(j) + j + b"\r\n")
                        time.sleep(0.04)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *a):
                pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_live_on_a_stream_that_breaks_off_ends_with_an_error_without_the_password(tmp_path, weights):
    frames, _ = clips.moving(20, size=(160, 120))
    cam = MjpegServer(frames, 25)
    try:
        source = "http://viewer:Pa55word9@127.0.0.1:%d/stream.mjpg" % cam.port
        p = worker(["live", live_job(tmp_path, weights, source)], stdin=subprocess.DEVNULL)
        out, err = p.communicate(timeout=120)
    finally:
        cam.close()
    msgs = [json.loads(l) for l in out.decode().splitlines()]
    assert p.returncode == 1
    assert [m["type"] for m in msgs][0] == "open" and "frame" in [m["type"] for m in msgs]
    assert msgs[-1] == {"type": "error", "msg": "The video stream broke off: http://***@127.0.0.1:%d/stream.mjpg"
                        % cam.port}
    assert "Pa55word9" not in out.decode() and "Pa55word9" not in err.decode()


def test_live_on_an_rtsp_camera_that_goes_off_the_network(tmp_path, weights, videos):
    cam = rtsp_camera.RtspCamera(videos["live"])
    try:
        p = worker(["live", live_job(tmp_path, weights, cam.url("admin:Secr3tPw"))])
        lines = Lines(p)
        got = lines.wait(lambda m: m["type"] == "frame" and m["boxes"])
        cam.cut()
        end = lines.wait(lambda m: m["type"] in ("error", "ended"))
        err = p.communicate(timeout=60)[1].decode()
    finally:
        cam.close()
    assert got is not None and end is not None, err[-2000:]
    assert end[1] == {"type": "error", "msg": "The video stream broke off: rtsp://***@127.0.0.1:%d/live" % cam.port}
    assert p.returncode == 1
    assert "Secr3tPw" not in json.dumps([m for _, m in lines.items]) and "Secr3tPw" not in err


def test_fptest_on_a_camera_for_a_set_time(tmp_path, weights, videos):
    # A stream is tested for max_seconds of wall time, its alarms by the cooldown in that time.
    cam = rtsp_camera.RtspCamera(videos["shape"])
    try:
        rc, msgs, err = fp_run(fp_config(tmp_path, weights, cam.url("u:Secr3tPw"), conf=0.3, cooldown=1.5,
                                         fps=4, max_seconds=3))
    finally:
        cam.close()
    assert rc == 0, err
    done = msgs[-1]
    assert done["type"] == "done" and done["seconds"] == pytest.approx(3, abs=0.3) and done["stopped"] is False
    assert 1 <= done["alarms"] <= 2 and done["perClass"] == {"square": done["alarms"]}
    assert msgs[-2] == {"type": "progress", "seconds": done["seconds"], "total": 3.0, "alarms": done["alarms"]}
    assert "Secr3tPw" not in json.dumps(msgs) and "Secr3tPw" not in err


def test_live_refuses_a_missing_file_in_the_users_language(tmp_path, weights):
    p = worker(["live", live_job(tmp_path, weights, str(tmp_path / "gone.mp4"))], lang="zh")
    out, _ = p.communicate(timeout=120)
    assert p.returncode == 1
    assert json.loads(out.decode().splitlines()[-1]) == {"type": "error", "msg": "视频文件不存在：%s" % (tmp_path / "gone.mp4")}
