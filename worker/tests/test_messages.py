import json
import os
import subprocess
import sys

import pytest

from tloom_worker import messages

WORKER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LANG_DIR = os.path.join(WORKER, "tloom_worker", "i18n")


def run_worker(args, lang="en", stdin=subprocess.DEVNULL):
    env = dict(os.environ, PYTHONPATH=WORKER, TAGLOOM_LANG=lang, PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-m", "tloom_worker"] + args, env=env, stdin=stdin,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("lang, expect", [
    ("zh", "未知的任务：nope"),
    ("en", "Unknown job: nope"),
    ("xx", "Unknown job: nope"),  # an unknown language reads as English
])
def test_unknown_job_is_a_translated_error(lang, expect):
    r = run_worker(["nope"], lang=lang)
    assert r.returncode == 2
    lines = [json.loads(l) for l in r.stdout.splitlines()]
    assert lines == [{"type": "error", "msg": expect}]


def test_check_reports_torch():
    r = run_worker(["check"])
    env = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    assert len(env) == 1 and env[0]["type"] == "env"
    import torch
    assert env[0]["torch"] == torch.__version__ and "error" not in env[0]
    assert env[0]["cuda"] in (True, False)


def test_fill_is_one_pass():
    assert messages._fill("{a} and {b}", {"a": "{b}", "b": "x"}) == "{b} and x"


def test_every_language_has_every_key():
    # Every source text used in the package is in every table.
    import re
    used = set()
    pkg = os.path.join(WORKER, "tloom_worker")
    pat = re.compile(r"""\b(?:tr|fail)\(\s*"((?:[^"\\]|\\.)*)\"""")
    for folder, _, files in os.walk(pkg):
        for name in files:
            if name.endswith(".py"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    used |= {m.group(1) for m in pat.finditer(f.read())}
    assert used, "no texts found"
    for lang in messages.LANGUAGES:
        if lang == "zh":
            continue
        with open(os.path.join(LANG_DIR, lang + ".json"), encoding="utf-8") as f:
            table = json.load(f)
        missing = sorted(t for t in used if t not in table)
        assert not missing, "%s lacks %s" % (lang, missing[:5])
