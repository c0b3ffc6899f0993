"""Messages to the program and the texts they carry.

stdout carries one JSON object per line; nothing else may be printed there (libraries that print
go to stderr: see quiet_stdout). Texts are written in Simplified Chinese and are their own key in
the tables under i18n/; TAGLOOM_LANG picks the table, with English and then the source as fallback.
"""
import contextlib
import json
import os
import sys
import threading

_lock = threading.Lock()
_out = sys.stdout
_tables = {}

LANGUAGES = ("zh", "zh-TW", "en", "ja", "ko", "es", "pt", "ru", "de", "fr", "vi", "id")


class JobError(Exception):
    """A failure the job foresaw; its text is already translated."""

    def __init__(self, text, code=1):
        super().__init__(text)
        self.code = code


def emit(obj):
    line = json.dumps(obj, ensure_ascii=False, allow_nan=False, default=_plain)
    with _lock:
        _out.write(line + "\n")
        _out.flush()


def _plain(v):
    # numpy scalars and arrays reach messages often enough to accept them here.
    if hasattr(v, "tolist"):
        return v.tolist()
    raise TypeError("not JSON: %r" % type(v))


def log(text):
    emit({"type": "log", "msg": text})


def emit_error(text, trace=None):
    msg = {"type": "error", "msg": text}
    if trace:
        msg["trace"] = trace
    emit(msg)


def fail(zh, code=1, **params):
    """Raise a JobError with the translated text."""
    raise JobError(tr(zh, **params), code)


def read_job_file(path):
    """The job file's JSON object; the job fails, saying why, when it cannot be read as one."""
    try:
        with open(path, encoding="utf-8") as f:
            job = json.load(f)
    except (OSError, ValueError) as e:
        fail("任务文件读不出来：{e}", e=str(e))
    if not isinstance(job, dict):
        fail("任务文件读不出来：{e}", e="not an object")
    return job


def language():
    lang = os.environ.get("TAGLOOM_LANG") or "zh"
    return lang if lang in LANGUAGES else "en"


def _table(lang):
    if lang not in _tables:
        path = os.path.join(os.path.dirname(__file__), "i18n", lang + ".json")
        try:
            with open(path, encoding="utf-8") as f:
                _tables[lang] = json.load(f)
        except (OSError, ValueError):
            _tables[lang] = {}
    return _tables[lang]


def tr(zh, **params):
    """The text for the Chinese source `zh` in the user's language, placeholders filled once."""
    lang = language()
    text = zh
    if lang != "zh":
        text = _table(lang).get(zh) or _table("en").get(zh) or zh
    if params:
        text = _fill(text, params)
    return text


def _fill(text, params):
    # One pass, so a value that contains "{x}" is never filled again.
    out, i = [], 0
    while i < len(text):
        if text[i] == "{":
            j = text.find("}", i)
            if j > i and text[i + 1:j] in params:
                out.append(str(params[text[i + 1:j]]))
                i = j + 1
                continue
        out.append(text[i])
        i += 1
    return "".join(out)


@contextlib.contextmanager
def quiet_stdout():
    """Send what libraries print to stderr while the block runs, so stdout stays JSON only."""
    with _lock:
        saved = sys.stdout
        sys.stdout = sys.stderr
    try:
        yield
    finally:
        with _lock:
            sys.stdout = saved
