"""The job "onnx-info": the import form's guess of an ONNX file's layout, classes and size."""
import numpy as np
import pytest

import tiny

ULTRA = {"description": "Ultralytics YOLOv8n model trained on coco.yaml", "names": "{0: 'person', 1: 'car'}",
         "imgsz": "[64, 64]", "task": "detect"}
ANCHOR_POINTS_64 = 64 + 16 + 4  # strides 8, 16, 32 over 64 x 64


def z(*shape):
    return np.zeros(shape, dtype=np.float32)


# outputs, names, metadata -> kind, numClasses, classes
CASES = [
    ("ultralytics metadata", [z(1, 6, 84)], None, ULTRA, "yolov8", 2, ["person", "car"]),
    ("channels first", [z(1, 7, 84)], None, None, "yolov8", 3, []),
    ("three anchors per point", [z(1, 3 * ANCHOR_POINTS_64, 8)], None, None, "yolov5", 3, []),
    ("one per point", [z(1, ANCHOR_POINTS_64, 8)], None, None, "yolox", 3, []),
    ("nms inside", [z(1, 300, 6)], None, None, "yolo_e2e", None, []),
    ("queries", [z(1, 300, 9)], None, None, "rtdetr", 5, []),
    ("boxes and logits", [z(1, 100, 4), z(1, 100, 3)], ["pred_boxes", "pred_logits"], None, "detr", 3, []),
    ("rt-detr by its description", [z(1, 300, 6)], None,
     {"description": "Ultralytics RT-DETR-l model", "names": "{0: 'a', 1: 'b'}"}, "rtdetr", 2, ["a", "b"]),
    ("our own", [z(1, 5, 4), z(1, 5), z(1, 5)], ["boxes", "scores", "labels"],
     {"kind": "tagloom", "classes": '["猫", "狗"]', "imgSize": "64"}, "tagloom", 2, ["猫", "狗"]),
]


@pytest.mark.parametrize("name, outs, names, meta, kind, num, classes", CASES, ids=[c[0] for c in CASES])
def test_guess(tmp_path, name, outs, names, meta, kind, num, classes):
    path = tmp_path / "m.onnx"
    tiny.write_onnx(path, outs, names, meta=meta)
    r = tiny.run_job(["onnx-info", str(path)], stand_in=False)
    assert r.returncode == 0, r.stderr
    msg = tiny.messages_of(r.stdout)[-1]
    assert msg["type"] == "onnx" and msg["kind"] == kind and msg["classes"] == classes
    assert msg.get("numClasses") == num and msg["imgSize"] == 64
    assert [o["shape"] for o in msg["outputs"]] == [list(o.shape) for o in outs]


def test_not_a_model(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(b"\x00\x01 no protobuf here \xff" * 10)
    r = tiny.run_job(["onnx-info", str(path)], stand_in=False, lang="en")
    assert r.returncode == 1
    msgs = tiny.messages_of(r.stdout)
    assert [m["type"] for m in msgs] == ["error"] and msgs[0]["msg"].startswith("Cannot read the ONNX model")
