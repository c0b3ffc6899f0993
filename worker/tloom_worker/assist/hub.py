"""Model files from the Hugging Face hub, fetched once into HF_HOME and read from there after.

The program sets HF_HOME under its environment root and HF_ENDPOINT when the user picked the
domestic mirror; both are honoured here. Files are fetched by their plain "resolve" address, with
progress lines while they come, each under a temporary name until it is whole; a folder counts as
ready only once every file is in. Weights are taken in the safetensors form where the model has
one, which loads without running anything from the file.
"""
import json
import os
import time
import urllib.error
import urllib.parse
import urllib.request

from tloom_worker import messages
from tloom_worker.messages import tr

OFFICIAL = "https://huggingface.co"
CHUNK = 1 << 20
TIMEOUT = 30
READY = ".tloom-complete"


def endpoint():
    return (os.environ.get("HF_ENDPOINT") or OFFICIAL).rstrip("/")


def cache_root():
    home = os.environ.get("HF_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "huggingface")
    return os.path.join(home, "tloom")


class ModelFiles:
    """What one model needs: `required` files, `optional` ones (fetched when the hub has them) and
    `weights`, alternatives in order of preference of which one is needed."""

    def __init__(self, repo, required, weights, optional=()):
        self.repo = repo
        self.required = list(required)
        self.weights = list(weights)
        self.optional = list(optional)


def folder_of(files):
    return os.path.join(cache_root(), files.repo.replace("/", "--"))


def fetch(files, what, log=messages.log):
    """The local folder holding every file of `files`, fetched where missing. `what` names the
    model in progress lines and messages."""
    folder = folder_of(files)
    if os.path.isfile(os.path.join(folder, READY)):
        return folder
    os.makedirs(folder, exist_ok=True)
    log(tr("正在准备 {what}（首次使用要下载模型）…", what=what))
    for name in files.required:
        _get(files.repo, name, folder, what, log, optional=False)
    for name in files.optional:
        _get(files.repo, name, folder, what, log, optional=True)
    for i, name in enumerate(files.weights):
        last = i == len(files.weights) - 1
        if _get(files.repo, name, folder, what, log, optional=not last):
            break
    _write_atomic(os.path.join(folder, READY), json.dumps({"repo": files.repo, "endpoint": endpoint()}))
    return folder


def _url(repo, name):
    return "%s/%s/resolve/main/%s" % (endpoint(), repo, urllib.parse.quote(name))


def _get(repo, name, folder, what, log, optional):
    """Fetches one file unless it is there already; True when the file is in the folder. A file
    the hub does not have is False when optional, an error otherwise."""
    final = os.path.join(folder, name)
    if os.path.isfile(final):
        return True
    part = final + ".part"
    have = os.path.getsize(part) if os.path.isfile(part) else 0
    req = urllib.request.Request(_url(repo, name), headers={"User-Agent": "tagloom"})
    if have:
        req.add_header("Range", "bytes=%d-" % have)
    try:
        resp = urllib.request.urlopen(req, timeout=TIMEOUT)
    except urllib.error.HTTPError as e:
        if e.code == 416 and have:  # the part is already whole
            os.replace(part, final)
            return True
        if e.code in (404, 401) and optional:
            return False
        _failed(what, name, "HTTP %d" % e.code)
    except (urllib.error.URLError, OSError) as e:
        _failed(what, name, getattr(e, "reason", None) or e)
    with resp:
        resumed = resp.status == 206
        if not resumed:
            have = 0
        total = resp.headers.get("Content-Length")
        total = int(total) + have if total and total.isdigit() else None
        done, last = have, 0.0
        try:
            with open(part, "ab" if resumed else "wb") as out:
                while True:
                    chunk = resp.read(CHUNK)
                    if not chunk:
                        break
                    out.write(chunk)
                    done += len(chunk)
                    now = time.monotonic()
                    if now - last >= 1.0:
                        last = now
                        log(_progress(what, name, done, total))
        except (urllib.error.URLError, OSError) as e:
            _failed(what, name, getattr(e, "reason", None) or e)
    if total is not None and done < total:
        _failed(what, name, tr("下载不完整"))
    log(_progress(what, name, done, total))
    os.replace(part, final)
    return True


def _progress(what, name, done, total):
    mb = lambda n: "%.1f" % (n / 1e6)  # noqa: E731
    if total:
        return tr("正在下载 {what}：{name} {done} / {total} MB", what=what, name=name, done=mb(done),
                  total=mb(total))
    return tr("正在下载 {what}：{name} {done} MB", what=what, name=name, done=mb(done))


def _failed(what, name, why):
    messages.fail("下载 {what} 失败（{name}）：{e}。请检查网络，或在「设置」里把下载源换成国内镜像后重试",
                  what=what, name=name, e=str(why))


def _write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def need_transformers():
    """The transformers module, or the clear message that it is missing."""
    try:
        import transformers
    except Exception as e:  # noqa: BLE001 - a broken install reads like a missing one
        messages.fail("SAM 和文本提示需要组件 {package}，当前环境里没有装好：{e}", package="transformers",
                      e="%s: %s" % (type(e).__name__, e))
    return transformers
