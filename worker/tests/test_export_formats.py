"""The job "export-formats": each format made or failed on its own, the dynamic and fixed ONNX
giving the PyTorch model's outputs in ONNX Runtime for Node, OpenVINO up to the missing package
(and through a stand-in of its API), and the TensorRT and RKNN kits' scripts driving the vendors'
tools (stand-ins of trtexec and rknn-toolkit2 that record what they are asked).

Tolerances as in test_export: boxes within 0.01 px, scores within 1e-4, labels equal."""
import importlib.util
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import tiny
from tloom_worker.models.base import ModelSpec

HERE = os.path.dirname(os.path.abspath(__file__))
BOX_TOL, SCORE_TOL = 1e-2, 1e-4


def _job(tmp_path, kind, formats, size, classes=("square", "disc"), img_size=160, **extra):
    weights = str(tmp_path / "best.pt")
    if kind:
        tiny.save(weights, kind, list(classes), img_size=img_size, **extra)
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    job = out / ".export.json"
    job.write_text(json.dumps({"formats": formats, "out": str(out), "size": size, "weights": weights}))
    return str(job), out


def _formats(r):
    assert r.returncode == 0, r.stderr[-3000:]
    return [m for m in tiny.messages_of(r.stdout) if m["type"] == "format"]


def _in_process(job, mp, lang="en", openvino=None):
    """The job run here, with the test's stand-ins for models.load (and openvino): its "format"
    messages. Spares a process start, which costs more than a small export."""
    from tloom_worker import job_export_formats, messages, models
    buf = io.StringIO()
    mp.setattr(messages, "_out", buf)
    mp.setenv("TAGLOOM_LANG", lang)
    mp.setattr(models, "load", tiny.load)
    if openvino is not None:
        mp.setitem(sys.modules, "openvino", openvino)
    assert job_export_formats.run([job]) == 0
    return [m for m in tiny.messages_of(buf.getvalue()) if m["type"] == "format"]


def _openvino_standin():
    spec = importlib.util.spec_from_file_location(
        "openvino", os.path.join(HERE, "openvino_standin", "openvino", "__init__.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _outputs_agree(module, path, x):
    with torch.no_grad():
        ref = module.eval()(x)
    ref = [t.numpy() for t in (ref if isinstance(ref, (tuple, list)) else (ref,))]
    got = tiny.ort_run(str(path), x.numpy())
    assert [a.shape for a in got.values()] == [b.shape for b in ref]
    if list(got) == ["boxes", "scores", "labels"]:
        _same_detections(list(got.values()), ref)
        return
    for (name, have), want in zip(got.items(), ref):
        np.testing.assert_allclose(have[..., :4], want[..., :4], atol=BOX_TOL, rtol=1e-5, err_msg=name)
        np.testing.assert_allclose(have[..., 4:], want[..., 4:], atol=SCORE_TOL, rtol=0, err_msg=name)


def _same_detections(got, want):
    """The same detections, row for row up to the order of near ties (an untrained detector
    scores many boxes alike, and two runtimes may break such ties differently)."""
    for b in range(want[0].shape[0]):
        rows = [(box, s, lb) for box, s, lb in zip(got[0][b], got[1][b], got[2][b])]
        for box, s, lb in zip(want[0][b], want[1][b], want[2][b]):
            hit = next((i for i, (gb, gs, gl) in enumerate(rows) if gl == lb and abs(gs - s) <= SCORE_TOL and
                        np.abs(gb - box).max() <= BOX_TOL), None)
            assert hit is not None, (box, s, lb)
            rows.pop(hit)


def _input_dims(path):
    import onnx
    dims = onnx.load(str(path)).graph.input[0].type.tensor_type.shape.dim
    return [d.dim_value or d.dim_param for d in dims]


def test_each_format_is_made_or_fails_on_its_own(tmp_path):
    job, out = _job(tmp_path, "yolox", ["onnx", "onnx_static", "openvino", "tensorrt", "rknn", "Bogus", "onnx"], 90,
                    img_size=64)
    r = tiny.run_job(["export-formats", job], lang="en")
    res = _formats(r)
    assert [(m["format"], m["ok"]) for m in res] == [
        ("onnx", True), ("onnx_static", True), ("openvino", False), ("tensorrt", True), ("rknn", True),
        ("Bogus", False), ("onnx", True)]
    by = {m["format"]: m for m in res}
    assert res[0] == res[-1], "a name asked twice is made once"
    assert by["openvino"]["note"].startswith("OpenVINO is not installed") and by["openvino"]["path"] == ""
    assert by["Bogus"]["note"] == "Unknown format: Bogus"
    # YOLOX takes multiples of 32: 150 is rounded up, and said so.
    logs = [m["msg"] for m in tiny.messages_of(r.stdout) if m["type"] == "log"]
    assert "The fixed size 90 is not a multiple of 32; exporting at 96" in logs
    assert by["onnx_static"]["note"].startswith("Input 1×3×96×96, ")
    assert sorted(os.listdir(out)) == [".export.json", "model.json", "model.onnx", "model_static.onnx", "rknn",
                                       "tensorrt"], "no work folder left behind"
    assert sorted(os.listdir(out / "tensorrt")) == ["README.md", "build_engine.bat", "build_engine.sh", "model.json",
                                                    "model.onnx"]
    assert sorted(os.listdir(out / "rknn")) == ["README.md", "convert.py", "model.json", "model.onnx"]
    desc = json.loads((out / "model.json").read_text())
    assert desc["classes"] == ["square", "disc"] and desc["kind"] == "yolox" and desc["imgSize"] == 64
    assert json.loads((out / "tensorrt" / "model.json").read_text())["inputs"][0]["shape"] == [1, 3, 96, 96]

    model = tiny.load(str(tmp_path / "best.pt"))
    assert _input_dims(out / "model_static.onnx") == [1, 3, 96, 96]
    assert _input_dims(out / "model.onnx") == ["batch", 3, "height", "width"]
    gen = torch.Generator().manual_seed(4)
    _outputs_agree(model.onnx_module(False), out / "model_static.onnx", torch.rand(1, 3, 96, 96, generator=gen) * 255)
    _outputs_agree(model.onnx_module(True), out / "model.onnx", torch.rand(2, 3, 96, 128, generator=gen) * 255)
    assert (out / "tensorrt" / "model.onnx").read_bytes() == (out / "model_static.onnx").read_bytes()
    readme = (out / "rknn" / "README.md").read_text()
    assert "1×3×96×96" in readme and "square, disc" in readme and "BGR" in readme and "{{" not in readme


def test_torchvision_graphs_fixed_and_dynamic(tmp_path, monkeypatch):
    job, out = _job(tmp_path, "family", ["onnx_static", "onnx"], 160, classes=("a", "b"), img_size=128,
                    name="frcnn_mobilenet")
    res = _in_process(job, monkeypatch, lang="zh")
    assert [m["ok"] for m in res] == [True, True] and res[0]["note"].startswith("输入 1×3×160×160，")
    model = tiny.load(str(tmp_path / "best.pt"))
    assert _input_dims(out / "model_static.onnx") == [1, 3, 160, 160]
    gen = torch.Generator().manual_seed(5)
    _outputs_agree(model.onnx_module(False), out / "model_static.onnx", torch.rand(1, 3, 160, 160, generator=gen))
    _outputs_agree(model.onnx_module(True), out / "model.onnx", torch.rand(1, 3, 128, 192, generator=gen))
    assert json.loads((out / "model.json").read_text())["kind"] == "tagloom"


@pytest.mark.parametrize("case", ["broken graph", "no weights"])
def test_a_model_that_cannot_be_exported_fails_every_format_and_the_job_still_ends(tmp_path, case, monkeypatch):
    formats = ["onnx", "tensorrt", "rknn", "onnx_static"]
    if case == "broken graph":
        job, out = _job(tmp_path, "broken", formats, 640, classes=("a",))
        res = _in_process(job, monkeypatch)
        why = "Export failed: RuntimeError: no graph here"
    else:
        job, out = _job(tmp_path, None, formats, 640)
        res = _formats(tiny.run_job(["export-formats", job], lang="en", stand_in=False))
        why = "Model file not found: " + str(tmp_path / "best.pt")
    assert [(m["format"], m["ok"], m["path"]) for m in res] == [(f, False, "") for f in formats]
    assert all(m["note"] == why for m in res), res
    assert sorted(os.listdir(out)) == [".export.json"]


@pytest.mark.parametrize("skew, ok", [(False, True), (True, False)])
def test_openvino_is_converted_and_checked_against_the_pytorch_model(tmp_path, skew, ok, monkeypatch):
    job, out = _job(tmp_path, "yolox", ["openvino"], 64, img_size=64)
    monkeypatch.setenv("TLOOM_FAKE_OV", "skew" if skew else "")
    [res] = _in_process(job, monkeypatch, openvino=_openvino_standin())
    assert res["ok"] is ok, res
    if ok:
        assert res["path"] == str(out / "openvino") and res["note"].startswith("Checked on the CPU")
        assert sorted(os.listdir(out / "openvino")) == ["model.bin", "model.json", "model.xml"]
    else:
        assert res["note"] == "OpenVINO's results do not match the PyTorch model's"
        assert sorted(os.listdir(out)) == [".export.json"]


@pytest.fixture(scope="module")
def kits(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("kits")
    job, out = _job(tmp, "yolox", ["tensorrt", "rknn"], 64, img_size=64)
    with pytest.MonkeyPatch.context() as mp:
        assert all(m["ok"] for m in _in_process(job, mp))
    return out


def _tool(folder, name, body):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)


TRTEXEC = """#!/bin/sh
printf '%s\\n' "$@" > "$(dirname "$0")/args.txt"
for a in "$@"; do case "$a" in --saveEngine=*) printf engine > "${a#--saveEngine=}";; esac; done
exit ${FAKE_RC:-0}
"""


@pytest.mark.parametrize("args, rc, expect, said", [
    ([], 0, ["--onnx=model.onnx", "--saveEngine=model.engine", "--fp16"], "model.engine is ready"),
    (["--fp32", "--verbose"], 0, ["--onnx=model.onnx", "--saveEngine=model.engine", "--verbose"], "is ready"),
    ([], 3, None, "Building the engine failed"),
    (None, 1, None, "trtexec not found"),
])
def test_the_tensorrt_script_runs_trtexec_on_the_device(kits, tmp_path, args, rc, expect, said):
    bin_dir = str(tmp_path / "bin")
    if args is not None:
        _tool(bin_dir, "trtexec", TRTEXEC)
    folder = kits / "tensorrt"
    engine = folder / "model.engine"
    if engine.exists():
        engine.unlink()
    env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", FAKE_RC=str(rc if args is not None else 0))
    env.pop("TRTEXEC", None)
    p = subprocess.run(["sh", str(folder / "build_engine.sh")] + (args or []), cwd="/", env=env,
                       capture_output=True, text=True, timeout=30)
    assert said in p.stdout + p.stderr
    if expect is None:
        assert p.returncode == 1
        return
    assert p.returncode == 0, p.stderr
    with open(os.path.join(bin_dir, "args.txt")) as f:
        assert f.read().split() == expect
    assert engine.read_text() == "engine"


def test_the_tensorrt_script_for_windows_is_crlf_with_its_texts_escaped(kits):
    bat = (kits / "tensorrt" / "build_engine.bat").read_bytes().decode("utf-8")
    assert "\r\n" in bat and "\n" not in bat.replace("\r\n", "")
    assert "echo trtexec not found: install TensorRT first ^(on a Jetson it comes with JetPack^)" in bat
    assert "{{" not in bat


RKNN = """import json, os
LOG = os.environ["FAKE_RKNN_LOG"]
def note(*call):
    with open(LOG, "a") as f:
        f.write(json.dumps(call) + "\\n")
class RKNN:
    def __init__(self, verbose=False): note("init")
    def config(self, **kw): note("config", kw)
    def load_onnx(self, model): note("load_onnx", model); return 0
    def build(self, do_quantization=False, dataset=None): note("build", do_quantization, dataset); return int(os.environ.get("FAKE_BUILD_RC", "0"))
    def export_rknn(self, path):
        note("export_rknn", path)
        open(path, "w").write("rknn")
        return 0
    def release(self): note("release")
"""


def _convert(kits, tmp_path, args, kind="yolox", toolkit=True, build_rc=0):
    folder = kits / "rknn"
    desc = json.loads((folder / "model.json").read_text())
    (folder / "model.json").write_text(json.dumps(dict(desc, kind=kind)))
    fake = tmp_path / "fake"
    if toolkit:
        os.makedirs(fake / "rknn", exist_ok=True)
        (fake / "rknn" / "__init__.py").write_text("")
        (fake / "rknn" / "api.py").write_text(RKNN)
    log = tmp_path / "calls.jsonl"
    env = dict(os.environ, PYTHONPATH=str(fake), FAKE_RKNN_LOG=str(log), FAKE_BUILD_RC=str(build_rc))
    try:
        p = subprocess.run([sys.executable, str(folder / "convert.py")] + args, cwd="/", env=env,
                           capture_output=True, text=True, timeout=30)
    finally:
        (folder / "model.json").write_text(json.dumps(desc))
    calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return p, calls


@pytest.mark.parametrize("kind, std", [("yolox", 1), ("tagloom", 255)])
def test_the_rknn_script_converts_with_rknn_toolkit2(kits, tmp_path, kind, std):
    folder = kits / "rknn"
    p, calls = _convert(kits, tmp_path, ["--target", "rk3568"], kind=kind)
    assert p.returncode == 0, p.stdout + p.stderr
    assert calls == [
        ["init"],
        ["config", {"mean_values": [[0, 0, 0]], "std_values": [[std] * 3], "target_platform": "rk3568"}],
        ["load_onnx", str(folder / "model.onnx")],
        ["build", False, None],
        ["export_rknn", str(folder / "model.rknn")],
        ["release"],
    ]
    assert "Converting (target chip rk3568)" in p.stdout and ("%s is ready" % (folder / "model.rknn")) in p.stdout


def test_the_rknn_script_says_what_is_missing_or_went_wrong(kits, tmp_path):
    p, calls = _convert(kits, tmp_path, [], toolkit=False)
    assert p.returncode == 1 and "rknn-toolkit2 is not installed" in p.stdout and calls == []
    p, calls = _convert(kits, tmp_path, ["--quant", str(tmp_path / "missing.txt")])
    assert p.returncode == 1 and "The list of pictures for quantisation is not there" in p.stdout and calls == []
    pictures = tmp_path / "dataset.txt"
    pictures.write_text("/site/a.jpg\n")
    p, calls = _convert(kits, tmp_path, ["--quant", str(pictures)], build_rc=-1)
    assert p.returncode == 1 and "The conversion failed (build returned -1)" in p.stdout
    assert ["build", True, str(pictures)] in calls and calls[-1] == ["release"]


def test_every_language_has_the_kits_readmes_with_every_placeholder():
    import re
    from tloom_worker import messages
    kits = os.path.join(os.path.dirname(HERE), "tloom_worker", "kits")
    for kit in ("tensorrt", "rknn"):
        with open(os.path.join(kits, kit, "README.zh.md"), encoding="utf-8") as f:
            want = sorted(set(re.findall(r"\{\{\w+\}\}", f.read())))
        for lang in messages.LANGUAGES:
            with open(os.path.join(kits, kit, "README.%s.md" % lang), encoding="utf-8") as f:
                assert sorted(set(re.findall(r"\{\{\w+\}\}", f.read()))) == want, (kit, lang)
