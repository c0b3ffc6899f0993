import hashlib
import http.server
import os
import threading

import pytest
import torch

from tloom_worker import messages
from tloom_worker.models import checkpoint, weights
from tloom_worker.models.base import ModelSpec


class Server:
    """A 127.0.0.1 file server of the test's own: path -> (body, declared length or None)."""

    def __init__(self, files):
        self.files, self.requests = files, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path not in outer.files:
                    self.send_error(404)
                    return
                body, length = outer.files[self.path]
                self.send_response(200)
                self.send_header("Content-Length", str(length or len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_port

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    monkeypatch.delenv("TAGLOOM_OFFLINE", raising=False)
    return tmp_path / "torch" / "hub" / "checkpoints"


def test_every_catalogue_model_has_its_weights_in_the_table():
    from tloom_worker.models import FAMILIES
    assert sorted(weights.TABLE) == sorted(FAMILIES)
    assert all(u.startswith("https://") for u in weights.TABLE.values())


def test_download_into_the_cache_with_progress(cache, monkeypatch):
    body = os.urandom(300_000)
    name = "w-%s.pth" % hashlib.sha256(body).hexdigest()[:8]
    srv = Server({"/" + name: (body, None)})
    try:
        monkeypatch.setitem(weights.TABLE, "m", srv.url + "/" + name)
        lines = []
        path = weights.fetch("m", lines.append)
        assert path == str(cache / name) and open(path, "rb").read() == body
        assert lines[0] == "Downloading the pretrained weights " + name
        assert "100% (0.3 / 0.3 MB)" in lines[-1] and len(lines) >= 4
        assert weights.fetch("m", lines.append) == path and len(srv.requests) == 1  # from the cache
        assert sorted(os.listdir(cache)) == [name]
    finally:
        srv.close()


@pytest.mark.parametrize("case", ["checksum", "cut short", "missing", "refused", "offline"])
def test_weights_that_cannot_be_had_mean_from_scratch(cache, monkeypatch, case):
    body = b"x" * 1000
    srv = Server({"/w-0badc0de.pth": (body, None), "/w.pth": (body, 5000)})
    try:
        url = {"checksum": srv.url + "/w-0badc0de.pth", "cut short": srv.url + "/w.pth",
               "missing": srv.url + "/nothing.pth", "refused": "http://127.0.0.1:1/w.pth",
               "offline": srv.url + "/w.pth"}[case]
        if case == "offline":
            monkeypatch.setenv("TAGLOOM_OFFLINE", "1")
        monkeypatch.setitem(weights.TABLE, "m", url)
        lines = []
        assert weights.fetch("m", lines.append, timeout=5) is None
        assert "from scratch" in lines[-1]
        assert not os.path.isdir(cache) or os.listdir(cache) == []  # nothing half-written left
        if case == "offline":
            assert srv.requests == []
    finally:
        srv.close()


def test_file_addresses_work(cache, monkeypatch, tmp_path):
    src = tmp_path / "local.pth"
    src.write_bytes(b"weights")
    monkeypatch.setitem(weights.TABLE, "m", src.as_uri())
    assert open(weights.fetch("m"), "rb").read() == b"weights"


class Sneaky:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def test_loading_weights_runs_no_code_but_takes_plain_numbers(tmp_path):
    marker = str(tmp_path / "ran")
    bad = str(tmp_path / "bad.pth")
    torch.save({"model": {"w": torch.ones(2)}, "extra": Sneaky(marker)}, bad)
    lines = []
    assert weights.load_state(bad, lines.append) is None
    assert not os.path.exists(marker) and len(lines) == 1
    good = str(tmp_path / "good.pth")
    # A YOLOX-style file: floats and ints beside the tensors (torch 1.13's own reader refuses floats).
    torch.save({"model": {"w": torch.arange(3.0)}, "start_epoch": 300, "lr": 0.01}, good)
    assert weights.load_state(good)["w"].tolist() == [0, 1, 2]


def test_best_pt_round_trip(tmp_path, monkeypatch):
    monkeypatch.setenv("TAGLOOM_LANG", "en")
    from tloom_worker import models
    import numpy as np
    spec = ModelSpec(classes=["a", "b"], img_size=32, task="classify")
    m = models.build("cls_mobilenet", spec, pretrained=False)
    path = str(tmp_path / "best.pt")
    checkpoint.save(path, m, epoch=3, metric=0.75)
    assert os.listdir(tmp_path) == ["best.pt"] and (os.stat(path).st_mode & 0o777) != 0o600
    ck = checkpoint.read(path)
    assert (ck["model"], ck["epoch"], ck["metric"], ck["classes"], ck["img_size"]) == ("cls_mobilenet", 3, 0.75, ["a", "b"], 32)
    back = checkpoint.load(path)
    img = np.random.default_rng(0).integers(0, 255, (40, 30, 3), dtype=np.uint8)
    m.net.eval()
    assert np.allclose(back.predict([img])[0]["probs"], m.predict([img])[0]["probs"], atol=1e-6)
    assert back.checkpoint["epoch"] == 3
    with pytest.raises(messages.JobError, match="Model file not found"):
        checkpoint.read(str(tmp_path / "none.pt"))
    other = str(tmp_path / "other.pt")
    torch.save({"state_dict": {}}, other)
    with pytest.raises(messages.JobError, match="Cannot read the model file"):
        checkpoint.read(other)
