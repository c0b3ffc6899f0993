import json
import os

import numpy as np
import pytest
from PIL import Image

import clips
import tiny
from tloom_worker import tracking


def iou(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    iw = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    ih = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    return iw * ih / (aw * ah + bw * bh - iw * ih)


def job(tmp_path, frames, boxes, name="job.json"):
    paths = []
    for i, f in enumerate(frames):
        p = tmp_path / ("frame_%02d.png" % i)
        Image.fromarray(f).save(p)
        paths.append(str(p))
    path = tmp_path / name
    path.write_text(json.dumps({"boxes": boxes, "frames": paths}), encoding="utf-8")
    return str(path), paths


def run_track(path):
    r = tiny.run_job(["track", path], stand_in=False)
    return r, tiny.messages_of(r.stdout)


@pytest.mark.parametrize("cls, step, side", [
    (0, (8, 2), 40),    # a flat square: template matching carries it, flow finds little inside
    (1, (-6, 5), 36),   # a disc moving down and to the left
])
def test_the_job_follows_a_shape_across_ten_frames(tmp_path, cls, step, side):
    start = (10, 30) if step[0] > 0 else (100, 20)
    frames, truth = clips.moving(10, size=(160, 160), cls=cls, side=side, start=start, step=step)
    path, _ = job(tmp_path, frames, [list(truth[0])])
    r, msgs = run_track(path)
    assert r.returncode == 0, r.stderr
    got = [m["boxes"] for m in msgs if m["type"] == "frame"]
    assert len(got) == 9
    for boxes, want in zip(got, truth[1:]):
        assert len(boxes) == 1 and boxes[0] is not None
        assert iou(boxes[0], want) > 0.85, (boxes[0], want)
    assert msgs[-1] == {"type": "done", "lost": 0}
    assert [m["type"] for m in msgs].count("log") == 1


def test_a_covered_object_is_lost_for_good_while_the_other_is_followed(tmp_path):
    frames, truth = clips.moving(8, size=(200, 160), cls=0, side=36, start=(10, 10), step=(7, 3))
    disc_box = (120.0, 100.0, 40.0, 40.0)
    for i, f in enumerate(frames):
        clips.draw(f, 1, (120, 100, 160, 140))
        if 4 <= i <= 5:
            x, y, w, h = (int(v) for v in truth[i])
            f[y - 4:y + h + 4, x - 4:x + w + 4] = 128  # a grey board in front of the square
    # A box the program wrote as null (not a number) is never followed.
    path, _ = job(tmp_path, frames, [list(truth[0]), list(disc_box), None])
    r, msgs = run_track(path)
    assert r.returncode == 0, r.stderr
    got = [m["boxes"] for m in msgs if m["type"] == "frame"]
    square = [b[0] for b in got]
    assert all(iou(b, t) > 0.8 for b, t in zip(square[:3], truth[1:4]))
    # Once lost it stays lost, even where it is in plain view again (frames 6 and 7).
    assert square[3:] == [None] * 4
    assert all(iou(b[1], disc_box) > 0.9 for b in got)
    assert all(b[2] is None for b in got)
    assert msgs[-1] == {"type": "done", "lost": 2}


def test_with_everything_lost_the_rest_is_answered_without_reading_it(tmp_path):
    frames, truth = clips.moving(6, cls=0)
    frames[2][:] = 128  # the square is gone from frame 2 on
    path, paths = job(tmp_path, frames, [list(truth[0])])
    for p in paths[3:]:
        os.remove(p)  # never read: a missing file would otherwise be reported
    r, msgs = run_track(path)
    assert r.returncode == 0, r.stderr
    got = [m["boxes"] for m in msgs if m["type"] == "frame"]
    assert got[0][0] is not None and got[1:] == [[None]] * 4
    assert not any("frame_03" in m.get("msg", "") for m in msgs)
    assert msgs[-1]["lost"] == 1


def test_an_unreadable_frame_ends_the_following_there(tmp_path):
    frames, truth = clips.moving(5, cls=0)
    path, paths = job(tmp_path, frames, [list(truth[0])])
    with open(paths[2], "wb") as f:
        f.write(b"not a picture")
    r, msgs = run_track(path)
    assert r.returncode == 0, r.stderr
    got = [m["boxes"] for m in msgs if m["type"] == "frame"]
    assert got[0][0] is not None and got[1:] == [[None]] * 3
    logs = [m["msg"] for m in msgs if m["type"] == "log"]
    assert any("frame_02.png" in line and "tracking stops here" in line for line in logs)


@pytest.mark.parametrize("content, lang, text", [
    (None, "en", "Cannot read the job file"),
    ({"boxes": [[1, 2, 3, 4]], "frames": []}, "en", "The job file lacks frames"),
    ({"frames": ["a.png"]}, "zh", "任务文件缺少 boxes"),
    ({"boxes": [[1, 2, 3, 4]], "frames": ["/nonexistent/start.png", "b.png"]}, "en",
     "Cannot read the picture /nonexistent/start.png"),
])
def test_a_bad_job_file_is_a_translated_error(tmp_path, content, lang, text):
    path = tmp_path / "job.json"
    path.write_text("{" if content is None else json.dumps(content), encoding="utf-8")
    r = tiny.run_job(["track", str(path)], lang=lang, stand_in=False)
    assert r.returncode == 1
    msgs = tiny.messages_of(r.stdout)
    assert msgs[-1]["type"] == "error" and msgs[-1]["msg"].startswith(text), msgs
    assert "Traceback" in r.stderr


def test_a_large_box_is_followed_at_the_working_scale():
    # 1200 px frames, a 300 px box, worked on at a reduced scale and placed back in full pixels.
    import cv2
    frames, truth = clips.moving(4, size=(160, 160), cls=0, side=40, step=(6, 4))
    big = [cv2.resize(f, (1200, 1200), interpolation=cv2.INTER_NEAREST) for f in frames]
    t = tracking.ObjectTracker(big[0], [v * 7.5 for v in truth[0]])
    got = [t.step(f) for f in big[1:]]
    for b, want in zip(got, truth[1:]):
        assert iou(b, [v * 7.5 for v in want]) > 0.9


def test_a_box_outside_the_start_frame_is_lost_at_once():
    frame = clips.background((100, 100))
    t = tracking.ObjectTracker(frame, [150, 150, 20, 20])
    assert not t.alive and t.step(frame) is None
    assert tracking.track([frame, frame], [[150, 150, 20, 20], None]) == 2


def test_a_flat_patch_is_matched_by_difference():
    window = np.full((30, 30, 3), 90, np.uint8)
    window[10:20, 12:22] = 200
    template = np.full((10, 10, 3), 200, np.uint8)
    score, (u, v) = tracking._match(window, template)
    assert (u, v) == (12, 10) and score > 0.99
