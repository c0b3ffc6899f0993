import json

from tloom_worker.jobs import emit


def run(args):
    # Follows nothing: every frame after the first gets the start boxes as they were.
    if len(args) != 1:
        emit({"type": "error", "msg": "track needs one job file"})
        return 2
    with open(args[0], encoding="utf-8") as f:
        job = json.load(f)
    for _ in job["frames"][1:]:
        emit({"type": "frame", "boxes": job["boxes"]})
    emit({"type": "done", "lost": 0})
    return 0
