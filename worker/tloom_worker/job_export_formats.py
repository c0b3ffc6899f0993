"""The job "export-formats": a run's best.pt in the formats the devices need.

`python -m tloom_worker export-formats <job.json>`, the job file {"formats": [names], "out":
folder, "size": N, "weights": best.pt}. Each requested format is made, or fails, on its own: one
message {"type": "format", "format", "path", "ok", "note"} per name in the order asked (a name asked
twice is made once and reported twice), so a format that cannot be made never stops the others.
The job exits 0 once every format has been tried; "log" lines tell what it is doing.

What goes into "out":
  onnx         model.onnx, any input size (and any batch where the family allows), with
               model.json (classes, layout, input size: see job_export)
  onnx_static  model_static.onnx, input fixed to [1, 3, N, N]
  openvino     openvino/: model.xml and model.bin converted from the dynamic ONNX, run once on the
               CPU and checked against the PyTorch model
  tensorrt     tensorrt/: the fixed ONNX, model.json, build_engine.sh and build_engine.bat that
               turn it into an engine with NVIDIA's trtexec on the target device, README.md
  rknn         rknn/: the fixed ONNX, model.json, convert.py that converts it with Rockchip's
               rknn-toolkit2 (Linux), README.md
The kits' scripts and READMEs are templates under kits/, filled in here in TAGLOOM_LANG.
Everything is written under a temporary name and renamed into place when complete.
"""
import json
import os
import shutil
import sys
import tempfile
import traceback
import warnings

from tloom_worker import messages
from tloom_worker.messages import JobError, emit, log, tr

KITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kits")
FORMATS = ("onnx", "onnx_static", "openvino", "tensorrt", "rknn")


def _result(name, path, ok, note):
    return {"type": "format", "format": name, "path": path, "ok": bool(ok), "note": note}


def _reason(e):
    if isinstance(e, JobError):
        return str(e)
    return tr("导出失败：{e}", e="%s: %s" % (type(e).__name__, e))


def _mb(path):
    return "%.1f" % (os.path.getsize(path) / 1048576.0)


def _read_job(path):
    try:
        with open(path, encoding="utf-8") as f:
            job = json.load(f)
    except (OSError, ValueError) as e:
        messages.fail("任务文件读不出来：{e}", e="%s: %s" % (type(e).__name__, e))
    if not isinstance(job, dict):
        messages.fail("任务文件读不出来：{e}", e="not an object")
    for key in ("formats", "out", "weights"):
        if key not in job:
            messages.fail("任务文件缺少 {key}", key=key)
    formats = job["formats"]
    if not isinstance(formats, list) or not all(isinstance(f, str) for f in formats):
        messages.fail("任务文件读不出来：{e}", e="formats")
    size = job.get("size") or 0
    if not isinstance(size, int) or isinstance(size, bool) or size < 0:
        messages.fail("任务文件读不出来：{e}", e="size")
    return formats, str(job["out"]), size, str(job["weights"])


def _temp_dir(out, name):
    return tempfile.mkdtemp(prefix="." + name + ".", dir=out)


def _publish_dir(tmp, final):
    """Puts the finished folder `tmp` at `final`, where an earlier one may lie."""
    old = None
    if os.path.lexists(final):
        old = final + ".old"
        if os.path.lexists(old):
            shutil.rmtree(old, ignore_errors=True)
        os.replace(final, old)
    os.replace(tmp, final)
    if old:
        shutil.rmtree(old, ignore_errors=True)


def _copy_new(src, dst):
    tmp = dst + ".tmp"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dst)


def _fill(text, values):
    for key, value in values.items():
        text = text.replace("{{%s}}" % key, value)
    return text


def _template(kit, name):
    with open(os.path.join(KITS, kit, name), encoding="utf-8") as f:
        return f.read()


def _readme(kit, values):
    lang = messages.language()
    for candidate in (lang, "en", "zh"):
        path = os.path.join(KITS, kit, "README.%s.md" % candidate)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return _fill(f.read(), values)
    return ""


def _write(path, text, mode=0o644, crlf=False):
    if crlf:
        text = text.replace("\r\n", "\n").replace("\n", "\r\n")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.chmod(path, mode)


def _sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _bat_text(text):
    # For `echo` in cmd.exe: its metacharacters are escaped with ^, a percent sign is doubled.
    out = []
    for ch in text:
        if ch == "%":
            out.append("%%")
        elif ch in "^&|<>()":
            out.append("^" + ch)
        else:
            out.append(ch)
    return "".join(out)


class Export:
    """One export: the model loaded once, each ONNX form traced once and shared by the formats
    that need it."""

    def __init__(self, weights, out, size):
        self.weights, self.out, self.size = weights, out, size
        self._done = {}  # step -> (True, value) or (False, its failure)
        self.work = None
        self.asked = set()

    # --- shared steps -------------------------------------------------------------------------
    def model(self):
        return self._once("model", self._load)

    def _load(self):
        from tloom_worker import models
        log(tr("读取模型 {name}…", name=os.path.basename(self.weights)))
        with messages.quiet_stdout(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return models.load(self.weights, "cpu")

    def _once(self, key, make):
        """make() once; a failure is kept and raised again for every format that needs it."""
        if key not in self._done:
            try:
                self._done[key] = (True, make())
            except Exception as e:  # noqa: BLE001 - handed to each format that asks
                if not isinstance(e, JobError):
                    traceback.print_exc()
                self._done[key] = (False, JobError(_reason(e)))
        ok, value = self._done[key]
        if not ok:
            raise value
        return value

    def _work_dir(self):
        if self.work is None:
            self.work = _temp_dir(self.out, "export")
        return self.work

    def onnx(self, dynamic):
        """(path in the work folder, description, module) of the dynamic form or of the form fixed
        to the job's size, traced on first use."""
        return self._once("dynamic" if dynamic else "static", lambda: self._trace(dynamic))

    def _trace(self, dynamic):
        try:
            import onnx  # noqa: F401
        except ImportError:
            messages.fail("导出 ONNX 需要 onnx 包，请在「设置」里重新安装训练环境")
        from tloom_worker import job_export
        model = self.model()
        module = model.onnx_module(dynamic)
        size = job_export._input_size(model) if dynamic or not self.size else self.size
        fixed = job_export.fixed_size(module, size)
        if dynamic:
            log(tr("导出 ONNX（动态尺寸）…"))
        else:
            if fixed != size:
                log(tr("固定尺寸 {size} 不是 {step} 的倍数，按 {n} 导出", size=size,
                       step=getattr(module, "size_multiple", 1), n=fixed))
            log(tr("导出 ONNX（固定尺寸 {n}×{n}）…", n=fixed))
        path = os.path.join(self._work_dir(), "model_%s.onnx" % ("dynamic" if dynamic else "static"))
        held = None
        try:
            with messages.quiet_stdout(), job_export._held_stderr() as held:
                desc = job_export.export_onnx(model, path, dynamic=dynamic, size=fixed, module=module)
        except Exception:
            if held and held["text"].strip():
                sys.stderr.write(held["text"])
            raise
        return path, desc, module

    def model_json(self, onnx_path, desc, folder):
        """model.json for `onnx_path` (which lies in the work folder) written into `folder`."""
        from tloom_worker import job_export
        inputs, outputs = job_export._graph_io(onnx_path)
        doc = dict(desc, inputs=inputs, outputs=outputs)
        path = os.path.join(folder, "model.json")
        _write(path + ".tmp", json.dumps(doc, ensure_ascii=False, indent=2, sort_keys=True))
        os.replace(path + ".tmp", path)
        return doc

    def close(self):
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    # --- the formats --------------------------------------------------------------------------
    def make_onnx(self):
        src, desc, _ = self.onnx(True)
        final = os.path.join(self.out, "model.onnx")
        _copy_new(src, final)
        self.model_json(src, desc, self.out)
        return final, tr("任意输入尺寸，{mb} MB", mb=_mb(final))

    def make_onnx_static(self):
        src, desc, _ = self.onnx(False)
        n = desc["imgSize"]
        final = os.path.join(self.out, "model_static.onnx")
        _copy_new(src, final)
        if not os.path.exists(os.path.join(self.out, "model.json")) and "onnx" not in self.asked:
            self.model_json(src, desc, self.out)
        return final, tr("输入 1×3×{n}×{n}，{mb} MB", n=n, mb=_mb(final))

    def make_openvino(self):
        try:
            import openvino as ov
        except ImportError as e:
            messages.fail("没有安装 OpenVINO：{e}", e=str(e))
        log(tr("转换 OpenVINO…"))
        src, desc, module = self.onnx(True)
        tmp = _temp_dir(self.out, "openvino")
        try:
            xml = os.path.join(tmp, "model.xml")
            with messages.quiet_stdout():
                _openvino_convert(ov, src, xml)
                err = _openvino_check(ov, xml, module, desc["imgSize"])
            self.model_json(src, desc, tmp)
            final = os.path.join(self.out, "openvino")
            _publish_dir(tmp, final)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
        return final, tr("已在 CPU 上验证，和 PyTorch 模型的最大误差 {err}", err="%.2g" % err)

    def _kit(self, name, fill):
        """A conversion kit: the fixed ONNX with its model.json, what `fill(folder, values)`
        writes, and the README; returns its folder."""
        src, desc, _ = self.onnx(False)
        tmp = _temp_dir(self.out, name)
        try:
            shutil.copyfile(src, os.path.join(tmp, "model.onnx"))
            self.model_json(src, desc, tmp)
            values = _kit_values(desc)
            fill(tmp, values)
            _write(os.path.join(tmp, "README.md"), _readme(name, values))
            final = os.path.join(self.out, name)
            _publish_dir(tmp, final)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
        return final

    def make_tensorrt(self):
        log(tr("生成 TensorRT 转换包…"))

        def fill(folder, values):
            texts = _trt_texts()
            sh = _fill(_template("tensorrt", "build_engine.sh"), {k: _sh_quote(v) for k, v in texts.items()})
            bat = _fill(_template("tensorrt", "build_engine.bat"), {k: _bat_text(v) for k, v in texts.items()})
            _write(os.path.join(folder, "build_engine.sh"), sh, 0o755)
            _write(os.path.join(folder, "build_engine.bat"), bat, crlf=True)

        return self._kit("tensorrt", fill), tr("在目标设备上运行 build_engine.sh（Windows 用 build_engine.bat）生成引擎")

    def make_rknn(self):
        log(tr("生成 RKNN 转换包…"))

        def fill(folder, values):
            texts = json.dumps(_rknn_texts(), ensure_ascii=False, indent=4, sort_keys=True)
            _write(os.path.join(folder, "convert.py"), _fill(_template("rknn", "convert.py"), {"texts": texts}), 0o755)

        return self._kit("rknn", fill), tr("在 Ubuntu 上装好 rknn-toolkit2，运行 python3 convert.py 生成 model.rknn")


def _kit_values(desc):
    n = str(desc["imgSize"])
    if desc.get("kind") == "yolox":
        pixels = tr("BGR，0~255，不做归一化")
        outputs = tr("output [1, A, 5+C]：每个锚点的 cx、cy、w、h（输入像素）、目标分数和 C 个类别分数；分数 = 目标分数 × 类别分数，之后按类别做 NMS")
    else:
        pixels = tr("RGB，除以 255 到 0~1")
        outputs = tr("boxes [1, K, 4]（x1 y1 x2 y2，输入像素）、scores [1, K]、labels [1, K]（从 0 开始，-1 表示空位）；模型里已做 NMS")
    return {"size": n, "pixels": pixels, "outputs": outputs,
            "classes": ", ".join(str(c) for c in desc.get("classes") or [])}


def _trt_texts():
    return {
        "no_trtexec": tr("找不到 trtexec：请先装好 TensorRT（Jetson 上随 JetPack 安装），或把 trtexec 所在的文件夹加到 PATH"),
        "building": tr("正在生成 TensorRT 引擎，可能要几分钟…"),
        "built": tr("已生成 model.engine"),
        "failed": tr("生成引擎失败，原因见上面 trtexec 的输出"),
    }


def _rknn_texts():
    return {
        "no_toolkit": tr("没有安装 rknn-toolkit2：在 Ubuntu（x86_64 或 ARM64）上用 pip install rknn-toolkit2 安装"),
        "no_dataset": tr("找不到量化用的图片列表：{path}"),
        "step_load": tr("读取 model.onnx…"),
        "step_build": tr("转换中（目标芯片 {target}）…"),
        "step_export": tr("写出 {path}…"),
        "failed": tr("转换失败（{step}，返回 {code}），原因见上面 rknn-toolkit2 的输出"),
        "done": tr("已生成 {path}"),
    }


# --- OpenVINO ---------------------------------------------------------------------------------

def _openvino_convert(ov, onnx_path, xml_path):
    """The ONNX file as OpenVINO IR (model.xml and model.bin), full precision."""
    if hasattr(ov, "convert_model") and hasattr(ov, "save_model"):
        ov.save_model(ov.convert_model(onnx_path), xml_path, compress_to_fp16=False)
        return
    # Releases before 2023.1 have the reader and serialize in openvino.runtime.
    from openvino.runtime import Core, serialize
    serialize(Core().read_model(onnx_path), xml_path)


def _core(ov):
    core = getattr(ov, "Core", None)
    if core is None:
        from openvino.runtime import Core as core
    return core()


def _openvino_check(ov, xml_path, module, size):
    """Runs the converted model once on the CPU beside the PyTorch model; fails when they differ.
    Returns the largest difference."""
    import numpy as np
    import torch
    x = torch.rand(1, 3, size, size, generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        want = module(x)
    want = [t.numpy() for t in (want if isinstance(want, (tuple, list)) else (want,))]
    compiled = _core(ov).compile_model(xml_path, "CPU")
    res = compiled([x.numpy()])
    got = [np.asarray(res[o]) for o in compiled.outputs]
    err = outputs_differ(want, got)
    if err is None:
        messages.fail("OpenVINO 的结果和 PyTorch 模型对不上")
    return err


def outputs_differ(want, got, atol=1e-3, rtol=1e-3):
    """The largest difference between two runs' outputs, or None when they do not agree. Rows of
    detections that two runtimes order differently (near ties) are compared sorted."""
    import numpy as np
    if len(want) != len(got):
        return None
    worst = 0.0
    for a, b in zip(want, got):
        a, b = np.asarray(a), np.asarray(b)
        if a.shape != b.shape:
            return None
        if a.size == 0:
            continue
        if a.dtype.kind in "iub":
            if not (np.array_equal(a, b) or np.array_equal(np.sort(a, None), np.sort(b, None))):
                return None
            continue
        a, b = a.astype(np.float64), b.astype(np.float64)
        tol = atol + rtol * float(np.abs(a).max())
        d = float(np.abs(a - b).max())
        if d > tol:
            d = float(np.abs(np.sort(a, None) - np.sort(b, None)).max())
            if d > tol:
                return None
        worst = max(worst, d)
    return worst


# --- the job ----------------------------------------------------------------------------------

def run(args):
    if len(args) != 1:
        messages.fail("用法：export-formats <任务文件>", code=2)
    formats, out, size, weights = _read_job(args[0])
    if not os.path.isdir(out):
        messages.fail("找不到输出文件夹：{path}", path=out)
    export = Export(weights, out, size)
    export.asked = set(formats)
    done = {}
    try:
        if any(name in FORMATS for name in formats):
            try:
                export.model()
            except JobError:
                pass  # each format reports it
        for name in formats:
            if name not in done:
                done[name] = _make(export, name)
            emit(done[name])
    finally:
        export.close()
    return 0


def _make(export, name):
    maker = getattr(export, "make_" + name, None) if name in FORMATS else None
    if maker is None:
        return _result(name, "", False, tr("不认识的格式：{name}", name=name))
    try:
        path, note = maker()
        return _result(name, path, True, note)
    except Exception as e:  # noqa: BLE001 - one format's failure is its own result
        if not isinstance(e, JobError):
            traceback.print_exc()
        return _result(name, "", False, _reason(e))
