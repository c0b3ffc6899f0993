"""The inference service package (worker/service): its decode against the worker's ONNX reader,
its alarm rules, and the whole service on clips ffmpeg makes, with a loopback webhook receiver, a
real MQTT broker, a stream that drops and returns, and refusals in the user's language.

Debian has no ONNX Runtime for Python and OpenCV 4.6's DNN module reads neither the YOLOX export
nor the torchvision detection graphs, so the model runs behind a stand-in of onnxruntime: the real
graph in ONNX Runtime for Node (ort_node), or, where the rules are the point, a runtime scripted by
the clip's colours (ort_colour)."""
import datetime
import importlib.util
import json
import os
import urllib.request
import warnings

import numpy as np
import pytest

import rtsp_camera
import service_kit as kit
import tiny
from tloom_worker.models.base import ModelSpec

CLASSES = ["square", "disc"]
W, H = 160, 120


def _load_service():
    spec = importlib.util.spec_from_file_location("tloom_service", os.path.join(kit.SERVICE, "service.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


svc = _load_service()


def _export(model, folder):
    from tloom_worker import job_export
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "model.onnx")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        job_export.write_model_json(path, job_export.export_onnx(model, path, dynamic=True))
    return folder


@pytest.fixture(scope="module")
def yolox_dir(tmp_path_factory):
    return _export(tiny.nudged_yolox(ModelSpec(classes=CLASSES, img_size=160), seed=3),
                   str(tmp_path_factory.mktemp("yolox")))


@pytest.fixture(scope="module")
def colour_dir(tmp_path_factory):
    """A model folder for the scripted runtime: model.json in the YOLOX layout, no real graph."""
    d = str(tmp_path_factory.mktemp("colour"))
    with open(os.path.join(d, "model.json"), "w") as f:
        json.dump({"classes": CLASSES, "imgSize": 160, "kind": "yolox", "resize": "letterbox", "task": "detect",
                   "inputs": [{"name": "images", "shape": ["batch", 3, "height", "width"]}],
                   "outputs": [{"name": "output", "shape": ["batch", "anchors", 7]}]}, f)
    with open(os.path.join(d, "model.onnx"), "wb") as f:
        f.write(b"scripted")
    return d


def _pictures():
    rng = np.random.default_rng(5)
    out = []
    for w, h in ((160, 160), (200, 130), (90, 240)):
        img = rng.integers(40, 200, size=(h, w, 3), dtype=np.uint8)
        img[h // 4:h // 2, w // 5:w // 2] = (220, 40, 40)
        out.append(img)  # RGB, as the worker's models take them
    return out


def _node_ort():
    spec = importlib.util.spec_from_file_location("node_onnxruntime",
                                                  os.path.join(kit.HERE, "ort_node", "onnxruntime", "__init__.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class _NodeRunner:
    """One model kept loaded in ONNX Runtime for Node, for the worker's reader and the service alike."""
    runtime, device = "node", "CPU"
    sessions = {}

    def __init__(self, path, output_names):
        if path not in self.sessions:
            self.sessions[path] = _node_ort().InferenceSession(path)
        self.session, self.output_names = self.sessions[path], list(output_names)

    def run(self, x):
        return self.session.run(self.output_names, {"images": x})


@pytest.mark.parametrize("family", ["yolox", "ssdlite"])
def test_the_services_boxes_are_the_workers_readers(family, yolox_dir, tmp_path, monkeypatch):
    from tloom_worker.models import onnx_run
    if family == "yolox":
        folder = yolox_dir
    else:
        tiny.save(str(tmp_path / "ssd.json"), "ssdlite", CLASSES, img_size=160)
        folder = _export(tiny.load(str(tmp_path / "ssd.json")), str(tmp_path / "ssd"))
    path = os.path.join(folder, "model.onnx")
    monkeypatch.setattr(onnx_run, "_Session", _NodeRunner)
    worker = onnx_run.load(path)
    desc = svc.read_model_description(path)
    service = svc.Detector(_NodeRunner(path, [o["name"] for o in desc["outputs"]]), desc)
    seen = 0
    for rgb in _pictures():
        want = worker.predict([rgb], conf=0.01)[0]
        boxes, scores, labels = service.detect(np.ascontiguousarray(rgb[:, :, ::-1]), 0.01)
        seen += len(boxes)
        order = np.lexsort((-scores, labels))
        ref = np.lexsort((-want["scores"], want["labels"]))
        assert labels[order].tolist() == want["labels"][ref].tolist()
        np.testing.assert_allclose(boxes[order], want["boxes"][ref], atol=1e-3)
        np.testing.assert_allclose(scores[order], want["scores"][ref], atol=1e-6)
    assert seen > 0, "nothing to compare"


# --- rules ------------------------------------------------------------------------------------

NOON = datetime.datetime(2025, 3, 7, 12, 0)


@pytest.mark.parametrize("consecutive, cooldown, hours, steps, expect", [
    # one detection is an alarm; the cool-down holds the class back, then it alarms again
    (1, 2, None, [(0, "a"), (1, "a"), (2, "a"), (3, "a")], [0, 2]),
    # two in a row make one; a gap starts the count again
    (2, 0, None, [(0, "a"), (1, ""), (2, "a"), (3, "a"), (4, "a"), (5, "a")], [3, 5]),
    # still there when the cool-down ends: at once
    (2, 2.5, None, [(0, "a"), (1, "a"), (2, "a"), (3, "a"), (4, "a")], [1, 4]),
    # each class keeps its own count and cool-down
    (1, 5, None, [(0, "ab"), (1, "b"), (6, "ab")], [0, 0, 6, 6]),
    # outside the hours nothing, inside as usual
    (1, 0, (13 * 60, 14 * 60), [(0, "a")], []),
    (1, 0, (22 * 60, 13 * 60), [(0, "a")], [0]),  # over midnight, noon is inside
])
def test_alarm_rules(consecutive, cooldown, hours, steps, expect):
    rules = svc.Rules({"consecutive": consecutive, "cooldown": cooldown, "hours": hours})
    raised = []
    for clock, present in steps:
        raised += [clock for _ in rules.step(set(present), clock, NOON)]
    assert raised == expect


@pytest.mark.parametrize("text, expect", [
    ("", None), ("07:00-19:00", (420, 1140)), (" 7:00 - 19:30 ", (420, 1170)), ("19:00-07:00", (1140, 420)),
    ("00:00-24:00", None), ("08:00-08:00", None),
    ("07-19", ValueError), ("7:0-19:00", ValueError), ("全天", ValueError), ("25:00-26:00", ValueError),
])
def test_active_hours(text, expect):
    if expect is ValueError:
        with pytest.raises(svc.Refused):
            svc.parse_hours(text)
    else:
        assert svc.parse_hours(text) == expect


@pytest.mark.parametrize("text, expect", [
    ("rtsp://admin:pa:ss@10.0.0.5:554/live", "rtsp://***@10.0.0.5:554/live"),
    ("rtsp://admin:p@ss@10.0.0.5/live@2", "rtsp://***@10.0.0.5/live@2"),  # the last "@" before the path
    ("rtsp://admin@10.0.0.5/live", "rtsp://***@10.0.0.5/live"),
    ("rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live"),
    ("http://cam/x.flv?user=a&password=s3&ch=1", "http://cam/x.flv?user=a&password=***&ch=1"),
    ("failed on rtsp://u:p@h/1 and http://v:q@g twice", "failed on rtsp://***@h/1 and http://***@g twice"),
    ("D:\\videos\\gate.mp4", "D:\\videos\\gate.mp4"),
])
def test_addresses_lose_their_passwords(text, expect):
    assert svc.mask(text) == expect


@pytest.mark.parametrize("region, box, inside", [
    (None, (0, 0, 5, 5), True),
    ([0.5, 0, 1, 1], (100, 10, 140, 50), True),      # fractions: the right half of 160 x 120
    ([0.5, 0, 1, 1], (10, 10, 50, 50), False),
    ([[80, 0], [160, 0], [160, 120]], (130, 10, 150, 30), True),   # a triangle in pixels
    ([[80, 0], [160, 0], [160, 120]], (85, 90, 95, 110), False),
])
def test_region_takes_the_boxes_centre(region, box, inside):
    pts = svc.parse_region(region, "cam") if region is not None else None
    assert svc.inside(pts, box, W, H) is inside


@pytest.mark.parametrize("answers, delivered, given_up, tries", [
    (["down", "down", True], ["a1"], 0, 3),          # down twice, then taken
    (["down"] * 5, [], 1, 5),                        # a bounded number of tries, then given up
    ([False], [], 1, 1),                             # refused: trying again would not help
])
def test_a_receiver_is_tried_a_bounded_number_of_times_in_order(monkeypatch, answers, delivered, given_up, tries):
    monkeypatch.setattr(svc, "RETRY_PAUSES", (0,))
    monkeypatch.setattr(svc, "say", lambda text: None)
    seen, left = [], list(answers)

    def send(alarm):
        seen.append(alarm["id"])
        answer = left.pop(0) if left else True
        if answer is True:
            got.append(alarm["id"])
        return answer

    got = []
    sink = svc.Sink("test", send)
    sink.start()
    for i in (1, 2):
        sink.put({"id": "a%d" % i})
    sink.close()
    sink.join(10)
    # The next alarm waits behind the one being tried, and is delivered after it either way.
    assert seen[:tries] == ["a1"] * tries and seen[tries:] == ["a2"]
    assert got == delivered + ["a2"] and sink.given_up == given_up and sink.delivered == len(got)


# --- the service ------------------------------------------------------------------------------

def _clip(path, ts=False):
    """8 s: a clear red square (3 s), nothing (1 s), a faded red square (2 s), a clear blue disc
    at the right (2 s)."""
    sq = kit.frame(W, H, [("square", kit.RED, (20, 30, 40))])
    faded = kit.frame(W, H, [("square", kit.FADED_RED, (20, 30, 40))])
    disc = kit.frame(W, H, [("disc", kit.BLUE, (100, 30, 44))])
    return kit.make_clip(path, [(3, sq), (1, kit.frame(W, H, [])), (2, faded), (2, disc)], ts=ts)


def _config(streams, **over):
    cfg = {"streams": streams, "interval": 0.5, "port": 0, "gpu": True, "max_side": 1280, "host": "127.0.0.1",
           "alert": {"labels": [], "min_score": 0.5, "cooldown": 2, "consecutive": 2, "hours": "", "save_image": True},
           "reflux": {"enabled": True, "low": 0.2, "high": 0.5, "interval": 1},
           "webhook": {"url": "", "headers": {}, "with_image": False},
           "mqtt": {"host": "", "port": 1883, "topic": "tloom/alarm", "username": "", "password": ""}}
    for k, v in over.items():
        cfg[k] = dict(cfg[k], **v) if isinstance(v, dict) else v
    return cfg


def _by_stream(alarms):
    out = {}
    for a in alarms:
        out.setdefault(a["stream"], []).append(a["class"])
    return out


def test_the_service_alarms_pushes_keeps_uncertain_frames_and_reconnects(colour_dir, tmp_path):
    clip = _clip(tmp_path / "gate.mp4")
    square = kit.frame(W, H, [("square", kit.RED, (20, 30, 40))])
    live = kit.DroppingStream(kit.make_clip(tmp_path / "live.ts", [(4, square)], ts=True), seconds=4)
    camera = rtsp_camera.RtspCamera(kit.make_clip(tmp_path / "camera.mp4", [(2, square)]))
    receiver = kit.Receiver()
    broker = kit.Broker(str(tmp_path / "mqtt")).start()
    watcher = kit.Watcher(broker.port, "site/alarm").connect()
    watcher.disconnect()
    broker.stop()  # both receivers are down when the service starts
    cfg = _config([{"name": "gate", "url": clip},
                   {"name": "yard", "url": clip, "region": [0.5, 0, 1, 1]},
                   {"name": "", "url": live.url("admin:s3cret")},
                   {"name": "", "url": camera.url("admin:rtsppw")}],
                  webhook={"url": "http://127.0.0.1:%d/alarm" % receiver.port, "headers": {"X-Site": "7"},
                           "with_image": True},
                  mqtt={"host": "127.0.0.1", "port": broker.port, "topic": "site/alarm", "username": "svc",
                        "password": "mqttpw"})
    pkg = kit.make_package(str(tmp_path / "pkg"), colour_dir, cfg)
    service = kit.Service(pkg, "ort_colour")
    try:
        # The waits are hang guards: they end as soon as their condition holds, and a service starting
        # at the lowest priority on a loaded machine may print nothing for half a minute.
        assert kit.eventually(lambda: len(kit.alarms_of(pkg)) >= 4, 120), service.output()
        receiver.start()
        broker.start()
        watcher.connect()
        # The files are read through; the live stream is cut, refused once, and back.
        assert kit.eventually(lambda: service.saw("视频 yard 播放完毕") and service.saw("视频 gate 播放完毕"), 90)
        assert kit.eventually(lambda: "已重新连接" in service.output(), 90), service.output()
        raised = kit.alarms_of(pkg)
        assert kit.eventually(lambda: len(receiver.got()) >= len(raised) and len(watcher.got()) >= len(raised), 120), \
            service.output()
    finally:
        rc = service.stop()
        live.stop()
        camera.close()
        receiver.stop()
        watcher.disconnect()
        broker.stop()
    out = service.output()
    assert rc == 0, out
    alarms = kit.alarms_of(pkg)
    by = _by_stream(alarms)
    # Every half second, two in a row, two seconds apart: the square at 0.5 and 2.5 s, the faded
    # square never (0.3 is under the threshold), the disc at 6.5 s; the yard only sees its right half.
    assert by["gate"] == ["square", "square", "disc"]
    assert by["yard"] == ["disc"]
    live_name = "http://***@127.0.0.1:%d/live.ts" % live.port
    camera_name = "rtsp://***@127.0.0.1:%d/live" % camera.port
    assert set(by) <= {"gate", "yard", live_name, camera_name} and live.connections >= 3
    assert "已连接视频流 " + camera_name in out and by[camera_name][0] == "square"
    # Nothing lost while the receivers were down, nothing twice.
    ids = sorted(a["id"] for a in alarms)
    assert sorted(b["id"] for b in receiver.got()) == ids
    assert sorted(m["id"] for m in watcher.got()) == ids
    body = next(b for b in receiver.got() if b["stream"] == "gate")
    assert body["image_base64"] and body["boxes"][0]["box"] == [20.0, 30.0, 60.0, 70.0]
    assert receiver.headers[0]["X-Site"] == "7"
    assert all("image_base64" not in m for m in watcher.got())
    for a in alarms:
        assert os.path.getsize(os.path.join(pkg, a["image"])) > 0
    # The faded square, 0.3, is uncertain: saved at 4 s and 5 s from each file stream.
    reflux = sorted(os.listdir(os.path.join(pkg, "reflux")))
    assert len([n for n in reflux if n.startswith("gate_")]) == 2
    assert len([n for n in reflux if n.startswith("yard_")]) == 2
    assert all(n.startswith(("gate_", "yard_")) for n in reflux), reflux
    for secret in ("s3cret", "rtsppw", "mqttpw"):
        assert secret not in out and secret not in json.dumps(alarms)


def test_outside_its_hours_it_keeps_uncertain_frames_but_raises_nothing(colour_dir, tmp_path):
    now = datetime.datetime.now()
    later = (now + datetime.timedelta(hours=2)).strftime("%H:%M")
    end = (now + datetime.timedelta(hours=3)).strftime("%H:%M")
    pkg = kit.make_package(str(tmp_path / "pkg"), colour_dir,
                           _config([{"name": "gate", "url": _clip(tmp_path / "gate.mp4")}],
                                   alert={"hours": "%s-%s" % (later, end)}))
    service = kit.Service(pkg, "ort_colour")
    assert service.wait(60) == 0, service.output()
    assert kit.alarms_of(pkg) == []
    assert len(os.listdir(os.path.join(pkg, "reflux"))) == 2


def test_http_detect_answers_as_the_workers_reader_while_a_camera_is_away(yolox_dir, tmp_path, monkeypatch):
    from tloom_worker.models import onnx_run
    port, dead_port = kit.free_port(), kit.free_port()
    dead = "rtsp://cam:topsecret@127.0.0.1:%d/live" % dead_port
    pkg = kit.make_package(str(tmp_path / "pkg"), yolox_dir,
                           _config([{"name": "", "url": dead}], port=port, alert={"min_score": 0.2}), lang="en")
    service = kit.Service(pkg, "ort_node")
    try:
        assert kit.eventually(lambda: kit.wait_port(port, 0.2), 120), service.output()
        rgb = _pictures()[1]
        import cv2
        ok, png = cv2.imencode(".png", rgb[:, :, ::-1])
        req = urllib.request.Request("http://127.0.0.1:%d/detect" % port, data=png.tobytes(), method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            got = json.loads(r.read())
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=10) as r:
            health = json.loads(r.read())
        assert kit.eventually(lambda: "Cannot connect to video stream" in service.output(), 90), service.output()
    finally:
        rc = service.stop()
    assert rc == 0
    monkeypatch.setattr(onnx_run, "_Session", tiny.NodeSession)
    want = onnx_run.load(os.path.join(yolox_dir, "model.onnx")).predict([rgb], conf=0.2)[0]
    assert len(want["boxes"]) > 0
    assert sorted((d["class"], d["score"]) for d in got["detections"]) == \
        sorted((CLASSES[int(l)], round(float(s), 4)) for l, s in zip(want["labels"], want["scores"]))
    assert health["streams"][0]["name"] == "rtsp://***@127.0.0.1:%d/live" % dead_port
    assert health["streams"][0]["connected"] is False
    assert "topsecret" not in service.output() and "topsecret" not in json.dumps(health)


@pytest.mark.parametrize("change, lang, text", [
    ({"streams": []}, "en", "config.json has no video stream"),
    ({"alert": {"hours": "7-19"}}, "zh", "生效时段格式不对：7-19"),
    ({"streams": [{"name": "a", "url": "x.mp4", "region": [1, 2]}]}, "ja", "region"),
    ({"model": "missing.onnx"}, "de", "missing.onnx"),
])
def test_settings_it_cannot_start_with_are_refused_in_the_users_language(colour_dir, tmp_path, change, lang, text):
    cfg = _config([{"name": "a", "url": "x.mp4"}])
    cfg.update({k: dict(cfg[k], **v) if isinstance(v, dict) else v for k, v in change.items()})
    pkg = kit.make_package(str(tmp_path / "pkg"), colour_dir, cfg, lang=lang)
    if "model" in change:
        with open(os.path.join(pkg, "config.json"), "w") as f:
            json.dump(cfg, f)
    service = kit.Service(pkg, "ort_colour")
    assert service.wait(30) == 2
    assert text in service.output()


def test_without_onnxruntime_it_says_what_to_install(yolox_dir, tmp_path):
    # OpenCV's DNN module cannot read this graph: the service tells the user to install onnxruntime.
    pkg = kit.make_package(str(tmp_path / "pkg"), yolox_dir, _config([{"name": "a", "url": "x.mp4"}]))
    service = kit.Service(pkg, "no_such_runtime")
    assert service.wait(30) == 2
    assert "pip install onnxruntime" in service.output()


def test_every_language_has_the_packages_texts():
    import re
    with open(os.path.join(kit.SERVICE, "service.py"), encoding="utf-8") as f:
        used = set(re.findall(r'''\btr\(\s*"((?:[^"\\]|\\.)*)"''', f.read()))
    assert used
    folder = os.path.join(kit.WORKER, "service-i18n")
    from tloom_worker import messages
    for lang in messages.LANGUAGES:
        if lang == "zh":
            continue
        with open(os.path.join(folder, lang + ".json"), encoding="utf-8") as f:
            table = json.load(f)
        assert sorted(t for t in used if t not in table) == [], lang
        for zh in used:
            assert sorted(re.findall(r"\{\w+\}", zh)) == sorted(re.findall(r"\{\w+\}", table[zh])), (lang, zh)
        for name in ("README.%s.md", "run.%s.sh", "run.%s.bat"):
            assert os.path.isfile(os.path.join(folder, name % lang)), name % lang
        with open(os.path.join(folder, "run.%s.bat" % lang), "rb") as f:
            bat = f.read()
        assert bat.count(b"\r\n") == bat.count(b"\n"), "cmd.exe wants CRLF"
