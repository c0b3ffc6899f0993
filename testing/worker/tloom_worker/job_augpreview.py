import json
import os

from tloom_worker import frames
from tloom_worker.jobs import emit


def run(args):
    # One "preview" per image and variant; the picture is the same, its comment names the pair.
    if len(args) != 1:
        emit({"type": "error", "msg": "augpreview needs one job file"})
        return 2
    with open(args[0], encoding="utf-8") as f:
        job = json.load(f)
    for image in job["images"]:
        if not os.path.isfile(image["path"]):
            emit({"type": "error", "msg": "no image at " + image["path"]})
            return 1
        for v in range(job["n"]):
            emit({"type": "preview", "img": frames.jpeg_b64(os.path.basename(image["path"]) + "#" + str(v))})
    return 0
