"""Outlines with SAM: from clicked points and/or a box, or from the boxes of a detector.

`Segmenter` is ours: prompt checking and scaling, the picture's embedding kept for the next click on
the same picture, the choice among SAM's masks and the outline. The network sits behind
`SamBackend` (transformers' SamModel); tests hand in a stand-in with the same two methods.
"""
import math

import numpy as np

from tloom_worker import messages, outline, pictures
from tloom_worker.assist import hub

MODEL = hub.ModelFiles("facebook/sam-vit-base", required=["config.json", "preprocessor_config.json"],
                       weights=["model.safetensors", "pytorch_model.bin"])
LONGEST_SIDE = 1024  # SAM's input: the longer side scaled to this
BOX_BATCH = 16       # boxes of one picture sent through the mask decoder together
KEEP_EMBEDDINGS = 2


def input_size(height, width, longest=LONGEST_SIDE):
    """The size SAM scales a picture to before padding: (h, w) with the longer side `longest`."""
    scale = longest / max(height, width)
    return int(height * scale + 0.5), int(width * scale + 0.5)


def prompt_arrays(points, boxes, height, width):
    """SAM's prompt tensors, as numpy, in the scaled input's pixels: points [P, N, 2] and labels
    [P, N] (the same points for each of the P boxes, or P = 1 without boxes) and boxes [P, 4];
    None for what is not given."""
    nh, nw = input_size(height, width)
    sx, sy = nw / width, nh / height
    pts = labels = bx = None
    if boxes:
        bx = np.array([[b[0] * sx, b[1] * sy, b[2] * sx, b[3] * sy] for b in boxes], dtype=np.float32)
    if points:
        p = np.array([[x * sx, y * sy] for x, y, _ in points], dtype=np.float32)
        lab = np.array([int(v) for _, _, v in points], dtype=np.int64)
        reps = len(boxes) if boxes else 1
        pts = np.repeat(p[None], reps, axis=0)
        labels = np.repeat(lab[None], reps, axis=0)
    return pts, labels, bx


class SamBackend:
    """transformers' SAM. `embed` runs the image encoder once per picture; `masks` the prompt
    decoder, giving bool masks [P, M, H, W] at the picture's size and their scores [P, M]."""

    def __init__(self, device="cpu", log=messages.log):
        transformers = hub.need_transformers()
        import torch
        folder = hub.fetch(MODEL, "SAM", log)
        log(messages.tr("正在加载 {what}…", what="SAM"))
        try:
            with messages.quiet_stdout():
                self.processor = transformers.SamProcessor.from_pretrained(folder, local_files_only=True)
                self.model = transformers.SamModel.from_pretrained(folder, local_files_only=True).to(device).eval()
        except Exception as e:  # noqa: BLE001 - a damaged download or a transformers without SAM
            messages.fail("{what} 模型加载失败：{e}", what="SAM", e="%s: %s" % (type(e).__name__, e))
        self.torch = torch
        self.device = device

    def embed(self, image):
        torch = self.torch
        inputs = self.processor(images=image, return_tensors="pt")
        with torch.no_grad():
            return self.model.get_image_embeddings(inputs["pixel_values"].to(self.device))

    def masks(self, image, embedding, points, labels, boxes, multimask):
        torch = self.torch
        h, w = image.shape[:2]
        nh, nw = input_size(h, w)
        kw = {}
        if points is not None:
            kw["input_points"] = torch.from_numpy(points)[None].to(self.device)
            kw["input_labels"] = torch.from_numpy(labels)[None].to(self.device)
        if boxes is not None:
            kw["input_boxes"] = torch.from_numpy(boxes)[None].to(self.device)
        with torch.no_grad():
            out = self.model(image_embeddings=embedding, multimask_output=multimask, **kw)
        masks = self.processor.image_processor.post_process_masks(
            out.pred_masks.cpu(), [[h, w]], [[nh, nw]])[0]
        return masks.numpy().astype(bool), out.iou_scores[0].float().cpu().numpy()


class Segmenter:
    def __init__(self, backend):
        self.backend = backend
        self._embeddings = []  # [(file key, embedding)], newest last

    def _embedding(self, path, image):
        key = pictures.file_key(path)
        for k, e in self._embeddings:
            if k == key:
                return e
        e = self.backend.embed(image)
        self._embeddings = (self._embeddings + [(key, e)])[-KEEP_EMBEDDINGS:]
        return e

    def prompt(self, path, points, box):
        """One outline from points [[x, y, label]] and/or a box [x1, y1, x2, y2]: the "sam"
        message (points, box as x, y, w, h, score)."""
        image = pictures.read_rgb(path)
        h, w = image.shape[:2]
        points = [_clip_point(p, w, h) for p in points]
        boxes = [_clip_box(box, w, h)] if box is not None else None
        pts, labels, bx = prompt_arrays(points, boxes, h, w)
        # One click is ambiguous (a part or the whole): SAM offers three masks, the best is taken.
        multimask = boxes is None and len(points) == 1
        masks, scores = self.backend.masks(image, self._embedding(path, image), pts, labels, bx, multimask)
        order = np.argsort(-np.asarray(scores[0], dtype=np.float64), kind="stable")
        for m in order:
            poly = outline.mask_to_polygon(masks[0][m])
            if poly is not None:
                x1, y1, x2, y2 = outline.polygon_bounds(poly)
                return {"type": "sam", "points": [round(v, 2) for v in poly],
                        "box": [round(x1, 2), round(y1, 2), round(x2 - x1, 2), round(y2 - y1, 2)],
                        "score": round(_finite_or(scores[0][m], 0.0), 4)}
        # Nothing there: an empty outline, which the editor reads as "no object here".
        return {"type": "sam", "points": [], "box": [], "score": 0.0}

    def outline_boxes(self, path, boxes, image=None):
        """Polys [class, score, x1, y1, ...] for boxes [x1, y1, x2, y2, class, score], one each in
        their order; a box SAM finds no region in keeps its four corners."""
        if image is None:
            image = pictures.read_rgb(path)
        h, w = image.shape[:2]
        if not boxes:
            return []
        emb = self._embedding(path, image)
        polys = []
        for start in range(0, len(boxes), BOX_BATCH):
            part = boxes[start:start + BOX_BATCH]
            clipped = [_clip_box(b[:4], w, h) for b in part]
            _, _, bx = prompt_arrays([], clipped, h, w)
            masks, _ = self.backend.masks(image, emb, None, None, bx, False)
            for b, c, m in zip(part, clipped, masks):
                poly = outline.mask_to_polygon(m[0])
                if poly is None:
                    poly = outline.box_corners(*c)
                polys.append([int(b[4]), round(float(b[5]), 4)] + [round(v, 2) for v in poly])
        return polys


def _finite_or(v, default):
    try:
        v = float(v)
    except (TypeError, ValueError):
        return default
    return v if math.isfinite(v) else default


def _clip_point(p, w, h):
    return [min(max(p[0], 0.0), w - 1.0), min(max(p[1], 0.0), h - 1.0), p[2]]


def _clip_box(b, w, h):
    x1, x2 = sorted((min(max(b[0], 0.0), float(w)), min(max(b[2], 0.0), float(w))))
    y1, y2 = sorted((min(max(b[1], 0.0), float(h)), min(max(b[3], 0.0), float(h))))
    return [x1, y1, x2, y2]


def read_points(v):
    """A request's "points": [[x, y, label]] with finite numbers and label 0 or 1."""
    if v is None:
        return []
    if not isinstance(v, list):
        messages.fail("提示点的格式不对")
    out = []
    for p in v:
        if (not isinstance(p, list) or len(p) != 3 or not all(_is_num(x) for x in p)
                or not all(math.isfinite(x) for x in p)):
            messages.fail("提示点的格式不对")
        out.append([float(p[0]), float(p[1]), 1 if p[2] >= 0.5 else 0])
    return out


def read_box(v):
    """A request's "box": [x1, y1, x2, y2] of finite numbers, or None."""
    if v is None:
        return None
    if not isinstance(v, list) or len(v) != 4 or not all(_is_num(x) and math.isfinite(x) for x in v):
        messages.fail("框的格式不对")
    return [float(x) for x in v]


def _is_num(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)
