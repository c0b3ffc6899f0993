"""The program's class-folder export: <split>/<folder>/<file>, annotations/<split>.json
{classes, images: [{file, id, label}]} and classes.txt."""
import json
import os

from tloom_worker import messages
from tloom_worker.data.coco import check_classes
from tloom_worker.models.base import Sample


def annotation_file(root, split):
    return os.path.join(root, "annotations", split + ".json")


def read_class_list(root):
    path = os.path.join(root, "classes.txt")
    try:
        with open(path, encoding="utf-8") as f:
            return [l.rstrip("\r") for l in f.read().split("\n") if l.strip()]
    except OSError:
        return None


def read(root, split, classes):
    """Samples of one split, or None when the split was not exported."""
    path = annotation_file(root, split)
    if not os.path.exists(path):
        return None
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        messages.fail("读不了数据集的标注文件 {path}：{e}", path=path, e=str(e))
    if not isinstance(doc, dict):
        messages.fail("读不了数据集的标注文件 {path}：{e}", path=path, e="not an object")
    if "classes" in doc:
        check_classes(doc.get("classes") or [], classes, os.path.basename(path))
    listed = read_class_list(root)
    if listed is not None:
        check_classes(listed, classes, "classes.txt")
    samples = []
    for e in doc.get("images") or []:
        if not isinstance(e, dict) or not isinstance(e.get("file"), str):
            continue
        label = e.get("label")
        if not isinstance(label, int) or not 0 <= label < len(classes):
            messages.fail("标注里的类别编号 {id} 不在类别表里（{path}）", id=label, path=os.path.basename(path))
        samples.append(Sample(path=os.path.join(root, e["file"]), width=0, height=0, label=label,
                              image_id=int(e.get("id") or 0)))
    return samples
