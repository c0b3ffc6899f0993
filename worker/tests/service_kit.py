"""What the service package's tests stand up around it, all on 127.0.0.1: clips made with ffmpeg,
an HTTP receiver for the webhook, a real MQTT broker (Debian's mosquitto) and a subscriber, a
video stream over HTTP that drops and comes back, and the service itself in a subprocess with a
stand-in for onnxruntime on its path (ort_node: the real model in ONNX Runtime for Node;
ort_colour: scripted by colour).

Also a command line for the program's own test, which builds the package through the program:
  python3 service_kit.py train <folder>          trains yolox_nano on generated shapes, prints best.pt
  python3 service_kit.py run <package> <report>  runs the package on a clip, writes what came out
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

    def __init__(self, clip, seconds, cut=0.4):
        with open(clip, "rb") as f:
            self.data = f.read()
        self.rate = len(self.data) / float(seconds)
        self.cut = cut
        self.connections = 0
        self.port = free_port()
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
        self.proc = subprocess.Popen(["sh", os.path.join(package, "run.sh")], cwd="/", env=env,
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
