import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from tloom_worker import video

WORKER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("source, text, shown", [
    ("rtsp://admin:hunter22@10.0.0.5:554/ch1", "cannot open rtsp://admin:hunter22@10.0.0.5:554/ch1 now",
     "cannot open rtsp://***@10.0.0.5:554/ch1 now"),
    # the password on its own, and as the URL spells it
    ("rtsp://admin:p%40ss%2Fword@cam/x", "auth p@ss/word failed for admin:p%40ss%2Fword", "auth *** failed for ***"),
    # no user part: nothing to hide
    ("http://cam.local/stream?a@b", "http://cam.local/stream?a@b", "http://cam.local/stream?a@b"),
    ("/videos/a@b.mp4", "/videos/a@b.mp4", "/videos/a@b.mp4"),
    # a one-letter password is hidden with the address, not letter by letter everywhere
    ("rtsp://u:x@cam/1", "rtsp://u:x@cam/1 x marks", "rtsp://***@cam/1 x marks"),
])
def test_secrets_hide_the_user_part_of_an_address(source, text, shown):
    s = video.Secrets(source)
    assert s.hide(text) == shown


def test_masked_stderr_hides_the_password_in_what_native_code_prints():
    # What OpenCV prints goes to file descriptor 2 directly, past Python's sys.stderr.
    code = (
        "import os, sys; sys.path.insert(0, %r)\n"
        "from tloom_worker import video\n"
        "s = video.Secrets('rtsp://user:topsecret9@127.0.0.1:1/live')\n"
        "with video.masked_stderr(s):\n"
        "    os.write(2, b'open rtsp://user:topsecret9@127.0.0.1:1/live failed\\n')\n"
        "    print('python says topsecret9', file=sys.stderr)\n"
        "    os.write(2, b'no line end topsecret9')\n"
        "os.write(2, b'\\nafter\\n')\n" % WORKER)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    err = r.stderr.decode()
    assert r.returncode == 0, err
    assert "topsecret9" not in err
    assert "open rtsp://***@127.0.0.1:1/live failed" in err and "python says ***" in err
    assert err.rstrip().endswith("after")


class StandInCapture:
    """A capture whose frames are numbered (their first pixel), `fps` of them a second or as fast
    as they are asked for; `breaks` frames in, it fails. Counts the frames turned into pictures."""

    def __init__(self, n, fps=None, breaks=None, count=None, rate=0):
        self.n, self.fps, self.breaks, self.i = n, fps, breaks, 0
        self.count = n if count is None else count
        self.rate = rate  # what CAP_PROP_FPS says
        self.released = False
        self.retrieved = 0

    def grab(self):
        if self.fps:
            time.sleep(1.0 / self.fps)
        if self.i >= self.n or (self.breaks is not None and self.i >= self.breaks):
            return False
        self.i += 1
        return True

    def retrieve(self):
        self.retrieved += 1
        return True, np.full((2, 2, 3), self.i % 256, np.uint8)

    def get(self, prop):
        import cv2
        if prop == cv2.CAP_PROP_FPS:
            return self.rate
        if prop == cv2.CAP_PROP_FRAME_COUNT:
            return self.count
        return 0

    def release(self):
        self.released = True


def test_a_slow_consumer_gets_the_newest_frame_and_the_rest_are_dropped():
    cap = StandInCapture(60, fps=200)
    reader = video.FrameReader(cap, "rtsp://cam/1", pace=False).start()
    seen, seq = [], 0
    while True:
        got = reader.newest(seq, timeout=1.0)
        if got is None:
            break
        seq, frame = got
        seen.append(int(frame[0, 0, 0]))
        assert seq == seen[-1]  # the frame is the newest read, not one queued earlier
        time.sleep(0.05)  # a model ten times slower than the source
    assert reader.done and not reader.lost
    assert 3 <= len(seen) < 30 and seen == sorted(seen)


def test_a_file_plays_at_its_own_rate_and_only_the_frames_taken_become_pictures():
    cap = StandInCapture(40, count=40, rate=100.0)
    start = time.monotonic()
    reader = video.FrameReader(cap, "/videos/a.mp4", pace=True).start()
    taken, seq = [], 0
    while True:
        got = reader.newest(seq, timeout=1.0)
        if got is None:
            break
        seq, frame = got
        taken.append(int(frame[0, 0, 0]))
        assert seq == taken[-1]
        time.sleep(0.05)  # five frames' time
    assert time.monotonic() - start >= 0.38  # forty frames at 100 a second
    assert reader.ended and not reader.lost and cap.i == 40
    assert 3 <= len(taken) <= 15 and taken == sorted(taken)
    assert cap.retrieved == len(taken)


def test_a_broken_stream_is_opened_again_and_then_counts_as_lost(monkeypatch):
    monkeypatch.setattr(video, "RECONNECT_PAUSE", 0.01)
    opened = []

    def reopen(source):
        opened.append(source)
        return StandInCapture(3) if len(opened) == 1 else None

    reader = video.FrameReader(StandInCapture(100, breaks=2, count=0), "rtsp://cam/1", pace=False, reopen=reopen)
    reader.start().thread.join(5)
    assert reader.seq == 5  # two, then three from the capture opened again
    assert reader.lost and not reader.ended
    assert len(opened) == 1 + video.RECONNECTS


def test_a_stream_of_known_length_ends_instead_of_reconnecting():
    # An http(s) address of a file: played once, as a file.
    reader = video.FrameReader(StandInCapture(4, count=4), "https://host/clip.mp4", pace=False,
                               reopen=lambda s: pytest.fail("no reconnect"))
    reader.start().thread.join(5)
    assert reader.ended and reader.seq == 4


def test_release_lets_a_capture_go_only_when_no_read_hangs_on_it():
    hang = threading.Event()

    cap = StandInCapture(1, count=0)
    cap.grab = lambda: hang.wait(5) and False  # a read the library does not return from
    reader = video.FrameReader(cap, "rtsp://cam/1", pace=False).start()
    reader.release(wait=0.1)
    assert not cap.released
    hang.set()
    reader.thread.join(5)
    done = StandInCapture(1)
    r2 = video.FrameReader(done, "/a.mp4", pace=False).start()
    r2.thread.join(5)
    r2.release()
    assert done.released


@pytest.mark.parametrize("stdin, stops", [
    (subprocess.PIPE, True),       # the program's pipe closing: it is gone, the job ends
    (subprocess.DEVNULL, False),   # nothing to read is not a stop
])
def test_commands_are_read_by_line_and_a_closed_pipe_stops(stdin, stops):
    code = (
        "import sys, threading; sys.path.insert(0, %r)\n"
        "from tloom_worker import video\n"
        "stop = threading.Event()\n"
        "got = []\n"
        "c = video.Commands(got.append, stop).start()\n"
        "c.thread.join(5)\n"
        "print(stop.is_set(), [g['cmd'] for g in got])\n" % WORKER)
    p = subprocess.Popen([sys.executable, "-c", code], stdin=stdin, stdout=subprocess.PIPE, text=True)
    lines = '{"cmd":"conf","value":0.3}\nnot json\n[1]\n{"cmd":"snapshot","path":"a"}\n'
    out = p.communicate(lines if stdin == subprocess.PIPE else None, timeout=30)[0].strip()
    assert out == ("True ['conf', 'snapshot']" if stops else "False []")


def test_the_stop_line_ends_the_reading():
    code = (
        "import sys, threading; sys.path.insert(0, %r)\n"
        "from tloom_worker import video\n"
        "stop = threading.Event(); got = []\n"
        "c = video.Commands(got.append, stop).start()\n"
        "print(stop.wait(10), got, flush=True)\n" % WORKER)
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    p.stdin.write('{"cmd":"stop"}\n{"cmd":"conf","value":1}\n')
    p.stdin.flush()
    out = p.stdout.readline().strip()
    p.stdin.close()
    p.wait(10)
    assert out == "True []"
