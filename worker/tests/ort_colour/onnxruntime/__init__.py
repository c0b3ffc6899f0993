"""A scripted stand-in for Python's onnxruntime, for the service's rule tests: instead of running
the graph it "detects" by colour, so what each frame yields is known from the clip the test made.

It answers in the YOLOX export's layout (one output [1, A, 5 + C], cx cy w h in input pixels,
objectness, class scores) for a model.json beside the file with kind "yolox". On the BGR 0..255
input: a red blob is class 0, a blue blob class 1; its score is how strongly coloured it is
(the median over the blob of (main channel - mean of the other two) / 200, at most 1). Pure
red (200, 40, 40) scores 0.8; a faded red (150, 90, 90) 0.3.
"""
import json
import os

import numpy as np

__version__ = "colour"
STRIDES = (8, 16, 32)


def get_available_providers():
    return ["CPUExecutionProvider"]


class _Arg:
    def __init__(self, name, type="tensor(float)"):
        self.name, self.type, self.shape = name, type, None


def blobs(bgr):
    """[(class, score, (x1, y1, x2, y2))] for the red and blue blobs of a BGR picture."""
    import cv2
    img = bgr.astype(np.float32)
    b, g, r = img[..., 0], img[..., 1], img[..., 2]
    out = []
    for cls, strength in ((0, r - (g + b) / 2), (1, b - (g + r) / 2)):
        mask = (strength > 40).astype(np.uint8)
        n, lab, stats, _ = cv2.connectedComponentsWithStats(mask)
        for i in range(1, n):
            x, y, w, h, area = stats[i]
            if area < 60:
                continue
            score = min(1.0, float(np.median(strength[lab == i])) / 200.0)
            out.append((cls, score, (float(x), float(y), float(x + w), float(y + h))))
    return out


class InferenceSession:
    def __init__(self, path, sess_options=None, providers=None, **kwargs):
        with open(os.path.join(os.path.dirname(os.path.abspath(path)), "model.json"), encoding="utf-8") as f:
            self.desc = json.load(f)
        self.classes = len(self.desc["classes"])

    def get_inputs(self):
        return [_Arg("images")]

    def get_outputs(self):
        return [_Arg("output")]

    def get_providers(self):
        return ["CPUExecutionProvider"]

    def run(self, output_names, input_feed, run_options=None):
        x = next(iter(input_feed.values()))
        size = x.shape[-1]
        bgr = np.clip(x[0].transpose(1, 2, 0), 0, 255).astype(np.uint8)
        rows = sum((size // s) ** 2 for s in STRIDES)
        out = np.zeros((1, rows, 5 + self.classes), dtype=np.float32)
        for i, (cls, score, (x1, y1, x2, y2)) in enumerate(blobs(bgr)):
            out[0, i, :4] = ((x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1)
            out[0, i, 4] = 1.0
            out[0, i, 5 + cls] = score
        return [out]
