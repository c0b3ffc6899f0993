"""What the service package's tests stand up around it, all on 127.0.0.1: clips made with ffmpeg,
an HTTP receiver for the webhook, a real MQTT broker (Debian's mosquitto) and a subscriber, a
video stream over HTTP that drops and comes back, and the service itself in a subprocess with a
stand-in for onnxruntime on its path (ort_node: the real model in ONNX Runtime for Node;
ort_colour: scripted by colour).

Also a command line for the program's own tests, which build through the program (each prints
one JSON line):
  service_kit.py train <data> <run>        yolox_nano trained on generated shapes into <run>/best.pt
  service_kit.py untrained <run>           a yolox_nano best.pt as built, untrained
  service_kit.py clip <best.pt> <folder>   the clips, and thresholds from the model's own scores
  service_kit.py run <package> <report> <webhook port> <mqtt port> <live port> <live clip>
                                           the package on its streams; what came out into <report>
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.dirname(HERE)
SERVICE = os.path.join(WORKER, "service")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
RED, BLUE, FADED_RED = (40, 40, 200), (200, 40, 40), (90, 90, 150)  # BGR


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), 0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def eventually(check, timeout=20, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


# --- clips ------------------------------------------------------------------------------------

def background(w, h, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(100, 150, size=(h, w, 3), dtype=np.uint8)


def frame(w, h, shapes, seed=0):
    """A still picture: noise with shapes [(kind "square"|"disc", BGR colour, (x, y, side))]."""
    import cv2
    img = background(w, h, seed).copy()
    for kind, colour, (x, y, s) in shapes:
        if kind == "square":
            cv2.rectangle(img, (x, y), (x + s - 1, y + s - 1), colour, -1)
        else:
            cv2.circle(img, (x + s // 2, y + s // 2), s // 2, colour, -1, lineType=cv2.LINE_AA)
    return img


def make_clip(path, segments, fps=10, ts=False):
    """Encodes [(seconds, picture)] with ffmpeg; each picture is held for its seconds."""
    h, w = segments[0][1].shape[:2]
    fmt = ["-f", "mpegts"] if ts else []
    cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "%dx%d" % (w, h),
           "-r", str(fps), "-i", "-", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8", "-pix_fmt", "yuv420p",
           "-g", str(fps)] + fmt + [str(path)]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    for seconds, pic in segments:
        for _ in range(int(round(seconds * fps))):
            p.stdin.write(np.ascontiguousarray(pic).tobytes())
    p.stdin.close()
    if p.wait(60) != 0:
        raise RuntimeError("ffmpeg failed on %s" % path)
    return str(path)


# --- receivers --------------------------------------------------------------------------------

class Receiver:
    """The webhook's receiver: records each POSTed JSON body. Not listening until start()."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.bodies, self.headers = [], []
        self.lock = threading.Lock()
        self.server = None

    def start(self):
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with owner.lock:
                    owner.bodies.append(json.loads(data))
                    owner.headers.append(dict(self.headers))
                self.send_response(204)
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def got(self):
        with self.lock:
            return list(self.bodies)

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()


class Broker:
    """Debian's mosquitto on 127.0.0.1 with its sessions kept on disk, so a subscriber's queued
    messages outlive a restart."""

    def __init__(self, folder, port=None):
        import getpass
        self.folder, self.port = folder, port or free_port()
        os.makedirs(folder, exist_ok=True)
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
                    "user %s\n" % (self.port, folder, getpass.getuser()))
        self.proc = None

    def start(self):
        exe = shutil.which("mosquitto", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or "mosquitto"
        self.proc = subprocess.Popen([exe, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.folder, "mosquitto.log"), "ab"))
        if not wait_port(self.port):
            raise RuntimeError("mosquitto did not start")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Watcher:
    """An MQTT subscriber with a session the broker keeps (clean session off, QoS 1)."""

    def __init__(self, port, topic, client_id="tloom-test-watcher"):
        import paho.mqtt.client as mqtt
        self.port, self.topic = port, topic
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        try:
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=client_id, clean_session=False)
        except AttributeError:
            self.client = mqtt.Client(client_id=client_id, clean_session=False)
        self.client.on_connect = lambda c, *a: c.subscribe(topic, qos=1)
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.on_message = self._message

    def _message(self, client, userdata, msg):
        with self.lock:
            self.messages.append(json.loads(msg.payload))

    def connect(self):
        self.subscribed.clear()
        self.client.connect("127.0.0.1", self.port, keepalive=30)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            raise RuntimeError("no subscription")
        return self

    def disconnect(self):
        self.client.disconnect()
        self.client.loop_stop()

    def got(self):
        with self.lock:
            return list(self.messages)


class DroppingStream:
    """A clip over HTTP at about its own pace. The first connection is cut after `cut` of the
    bytes, the second is refused (503); every later one gets the whole clip."""

    def __init__(self, clip, seconds, cut=0.4, port=None):
        with open(clip, "rb") as f:
            self.data = f.read()
        self.rate = len(self.data) / float(seconds)
        self.cut = cut
        self.connections = 0
        self.port = port or free_port()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.connections += 1
                n = owner.connections
                if n == 2:
                    self.send_response(503)
                    self.end_headers()
                    return
                end = int(len(owner.data) * owner.cut) if n == 1 else len(owner.data)
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.end_headers()
                step = 8192
                try:
                    for at in range(0, end, step):
                        self.wfile.write(owner.data[at:min(end, at + step)])
                        self.wfile.flush()
                        time.sleep(step / owner.rate)
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, userinfo=""):
        return "http://%s127.0.0.1:%d/live.ts" % (userinfo + "@" if userinfo else "", self.port)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# --- the package and the service --------------------------------------------------------------

def make_package(folder, model_dir, config, lang="zh"):
    """A package as the program builds it: the template, the model with its model.json, config.json
    and, for another language, locale.json."""
    os.makedirs(folder, exist_ok=True)
    for name in ("service.py", "requirements.txt", "run.bat", "run.sh", "README.md"):
        shutil.copyfile(os.path.join(SERVICE, name), os.path.join(folder, name))
    for name in ("model.onnx", "model.json"):
        shutil.copyfile(os.path.join(model_dir, name), os.path.join(folder, name))
    if lang != "zh":
        shutil.copyfile(os.path.join(WORKER, "service-i18n", lang + ".json"), os.path.join(folder, "locale.json"))
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(dict(config, model="model.onnx"), f, ensure_ascii=False, indent=2, sort_keys=True)
    return folder


class Service:
    """The package's run.sh in a subprocess with `runtime` ("ort_node" or "ort_colour") standing in
    for onnxruntime; with PATH the system's, run.sh finds Debian's python3, which has OpenCV and
    numpy. Its output is collected line by line."""

    def __init__(self, package, runtime):
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, runtime), PYTHONUNBUFFERED="1", OMP_NUM_THREADS="2",
                   PATH="/usr/bin:/bin", PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(["sh", os.path.join(os.path.abspath(package), "run.sh")], cwd="/", env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def saw(self, text):
        return text in self.output()

    def stop(self, timeout=90):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=90):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise


def alarms_of(package):
    path = os.path.join(package, "alarms.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


# --- the command line -------------------------------------------------------------------------

def _quiet_env():
    import tempfile
    return dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG="en", TAGLOOM_OFFLINE="1", OMP_NUM_THREADS="2",
                TORCH_HOME=tempfile.mkdtemp(prefix="tloom-torch-"), PYTHONUNBUFFERED="1")


def cmd_train(data, out):
    """yolox_nano from scratch on generated shapes (one per picture, 128 px): about 20 epochs find
    them reliably. Prints {"weights", "classes"}."""
    import synth
    classes = synth.make_detection(data, n_train=32, n_val=6, size=128, max_objects=1)
    cfg = synth.train_config(data, out, "yolox_nano", classes, epochs=20, img_size=128, batch=4, lr=0.08)
    r = subprocess.run([PYTHON, "-m", "tloom_worker", "train", cfg], env=_quiet_env(), capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-3000:] + r.stderr[-3000:])
        return 1
    print(json.dumps({"weights": os.path.join(out, "best.pt"), "classes": classes}))
    return 0


def cmd_untrained(out):
    """A yolox_nano best.pt with its initial weights, where what it finds does not matter."""
    import torch
    torch.set_num_threads(2)
    sys.path.insert(0, WORKER)
    from tloom_worker import models
    from tloom_worker.models import checkpoint
    from tloom_worker.models.base import ModelSpec
    os.makedirs(out, exist_ok=True)
    model = models.build("yolox_nano", ModelSpec(classes=["square", "disc"], img_size=128), pretrained=False,
                         log=lambda text: None)
    checkpoint.save(os.path.join(out, "best.pt"), model, epoch=1, metric=0.0)
    print(json.dumps({"weights": os.path.join(out, "best.pt")}))
    return 0


SIDE = 128
SQUARE, DISC = (40, 40, 220), (220, 70, 40)  # synth's class colours, BGR


def _scene(kind, colour):
    return frame(SIDE, SIDE, [(kind, colour, (44, 40, 44))], seed=7)


def _blend(colour, t):
    grey = np.array([125, 125, 125], dtype=np.float64)
    return tuple(int(round(v)) for v in grey + (np.array(colour) - grey) * t)


def cmd_clip(weights, folder):
    """The clip the program's test runs its package on, and the thresholds that make its segments
    what they are for this model: 3 s of a clear disc, 1 s of nothing, 2 s of a faded disc the
    model is unsure about, 2 s of the clear disc again; and a live clip of the disc. (A model
    trained this briefly finds the discs more surely than the squares.) The thresholds come from
    the model's own scores on the decoded frames. Prints {"clip", "live", "min_score", "low",
    "high", "scores"}."""
    import cv2
    import torch
    torch.set_num_threads(2)
    sys.path.insert(0, WORKER)
    from tloom_worker import models
    model = models.load(weights, "cpu")

    def per_class(bgr):
        p = model.predict([cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)], conf=0.005)[0]
        out = {}
        for sc, lb in zip(p["scores"], p["labels"]):
            out[int(lb)] = max(out.get(int(lb), 0.0), float(sc))
        return out

    disc = _scene("disc", DISC)
    clear = per_class(disc).get(1, 0.0)
    faded = None
    for t in np.linspace(0.2, 0.9, 15):
        pic = _scene("disc", _blend(DISC, t))
        if 0.3 * clear <= per_class(pic).get(1, 0.0) <= 0.75 * clear:
            faded = pic
            break
    if faded is None:
        sys.stderr.write("no fade of the disc that this model is unsure about (clear %.3f)\n" % clear)
        return 1
    segments = [(3, disc), (1, frame(SIDE, SIDE, [], seed=7)), (2, faded), (2, disc)]
    clip = make_clip(os.path.join(folder, "gate.mp4"), segments)
    live = make_clip(os.path.join(folder, "live.ts"), [(4, disc)], ts=True)
    cap, i = cv2.VideoCapture(clip), 0
    scores = {"disc": [], "none": [], "faded": [], "other": []}
    while True:
        ok, img = cap.read()
        if not ok:
            break
        if i % 5 == 0:
            seg = "disc" if i < 30 or i >= 60 else "none" if i < 40 else "faded"
            got = per_class(img)
            scores[seg].append(round(max(got.values(), default=0.0), 4))
            scores["other"].append(round(got.get(0, 0.0), 4))
        i += 1
    top = min(scores["disc"])
    mid_lo, mid_hi = min(scores["faded"]), max(scores["faded"])
    floor = max(scores["none"] + scores["other"])
    margin = 0.1 * top
    if not (floor + margin < mid_lo and mid_hi + margin < top):
        sys.stderr.write("the decoded segments do not separate: %s\n" % json.dumps(scores))
        return 1
    high = (mid_hi + top) / 2
    print(json.dumps({"clip": clip, "live": live, "min_score": round(high, 4), "low": round((floor + mid_lo) / 2, 4),
                      "high": round(high, 4), "scores": scores}))
    return 0


def cmd_run(package, report, webhook_port, mqtt_port, live_port, live_clip):
    """Runs the built package on its streams with the model in ONNX Runtime for Node, a webhook
    receiver and an MQTT broker on the given ports, and the live stream dropping once; writes what
    came out as JSON."""
    import tempfile
    receiver = Receiver(int(webhook_port)).start()
    broker = Broker(tempfile.mkdtemp(prefix="tloom-mqtt-"), int(mqtt_port)).start()
    with open(os.path.join(package, "config.json"), encoding="utf-8") as f:
        topic = json.load(f)["mqtt"]["topic"]
    watcher = Watcher(broker.port, topic).connect()
    live = DroppingStream(live_clip, seconds=4, port=int(live_port))
    service = Service(package, "ort_node")
    gone = lambda: service.proc.poll() is not None  # noqa: E731
    try:
        eventually(lambda: gone() or service.saw("视频 gate 播放完毕") or service.saw("Video gate has played to the end"),
                   120)
        eventually(lambda: gone() or live.connections >= 3 and ("已重新连接" in service.output() or
                                                                "connected again" in service.output()), 60)
        raised = alarms_of(package)
        eventually(lambda: gone() or len(receiver.got()) >= len(raised) and len(watcher.got()) >= len(raised), 60)
    finally:
        rc = service.stop()
        live.stop()
        receiver.stop()
        watcher.disconnect()
        broker.stop()
    reflux = os.path.join(package, "reflux")
    out = {"rc": rc, "output": service.output(), "alarms": alarms_of(package), "webhook": receiver.got(),
           "mqtt": watcher.got(), "reflux": sorted(os.listdir(reflux)) if os.path.isdir(reflux) else [],
           "live_connections": live.connections}
    with open(report, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
    print(json.dumps({"report": report, "rc": rc}))
    return 0


if __name__ == "__main__":
    commands = {"train": cmd_train, "untrained": cmd_untrained, "clip": cmd_clip, "run": cmd_run}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write("usage: service_kit.py train|clip|run ...\n")
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](*sys.argv[2:]))
