"""Text-prompt detection: boxes for English class prompts, from an open-vocabulary detector.

`decode` is ours: per box the best-matching query, the threshold, the query's class, the boxes in
the picture's pixels and one non-maximum suppression per class. The network sits behind
`OwlBackend` (transformers' OWLv2); tests hand in a stand-in with the same `detect`.
"""
import numpy as np

from tloom_worker import messages
from tloom_worker.assist import hub

MODEL = hub.ModelFiles(
    "google/owlv2-base-patch16-ensemble",
    required=["config.json", "preprocessor_config.json", "tokenizer_config.json",
              "special_tokens_map.json", "vocab.json", "merges.txt"],
    optional=["tokenizer.json"],
    weights=["model.safetensors", "pytorch_model.bin"])
NMS_IOU = 0.5
MAX_DETECTIONS = 100


def model_name():
    return messages.tr("文本提示模型")


class OwlBackend:
    """transformers' OWLv2. `detect(image, texts)` gives the raw logits [P, Q] of P candidate boxes
    against the Q texts, the boxes [P, 4] as centre x, centre y, width, height relative to a frame,
    and that frame's (width, height) in the picture's pixels: OWLv2 pads the picture at the right
    and bottom to a square, so the frame is the square of the longer side."""

    def __init__(self, device="cpu", log=messages.log):
        transformers = hub.need_transformers()
        import torch
        folder = hub.fetch(MODEL, model_name(), log)
        log(messages.tr("正在加载 {what}…", what=model_name()))
        try:
            with messages.quiet_stdout():
                self.processor = transformers.Owlv2Processor.from_pretrained(folder, local_files_only=True)
                self.model = transformers.Owlv2ForObjectDetection.from_pretrained(
                    folder, local_files_only=True).to(device).eval()
        except Exception as e:  # noqa: BLE001 - a damaged download or a transformers without OWLv2
            messages.fail("{what} 模型加载失败：{e}", what=model_name(), e="%s: %s" % (type(e).__name__, e))
        self.torch = torch
        self.device = device

    def detect(self, image, texts):
        torch = self.torch
        inputs = self.processor(text=[list(texts)], images=image, return_tensors="pt", truncation=True)
        inputs = {k: v.to(self.device) for k, v in inputs.items()}
        with torch.no_grad():
            out = self.model(**inputs)
        side = float(max(image.shape[:2]))
        return (out.logits[0].float().cpu().numpy(), out.pred_boxes[0].float().cpu().numpy(), (side, side))


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -60, 60)))


def _iou(box, others):
    x1 = np.maximum(box[0], others[:, 0])
    y1 = np.maximum(box[1], others[:, 1])
    x2 = np.minimum(box[2], others[:, 2])
    y2 = np.minimum(box[3], others[:, 3])
    inter = np.clip(x2 - x1, 0, None) * np.clip(y2 - y1, 0, None)
    area = (box[2] - box[0]) * (box[3] - box[1])
    areas = (others[:, 2] - others[:, 0]) * (others[:, 3] - others[:, 1])
    return inter / np.maximum(area + areas - inter, 1e-9)


def nms(boxes, scores, iou=NMS_IOU):
    """Indexes of the boxes kept, best first."""
    order = list(np.argsort(-scores, kind="stable"))
    keep = []
    while order:
        i = order.pop(0)
        keep.append(i)
        if order:
            rest = np.array(order)
            order = [j for j, v in zip(rest, _iou(boxes[i], boxes[rest])) if v <= iou]
    return keep


def decode(logits, boxes, frame, query_labels, conf, width, height):
    """[[x1, y1, x2, y2, class, score]] best first: each candidate takes its best query, counts
    when that query's score reaches `conf`, and is named by the query's class."""
    logits = np.asarray(logits, dtype=np.float64)
    boxes = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    if logits.ndim != 2 or not logits.size or not len(boxes):
        return []
    scores = _sigmoid(logits)
    best = np.argmax(scores, axis=1)
    score = scores[np.arange(len(best)), best]
    fw, fh = frame
    cx, cy, bw, bh = boxes[:, 0] * fw, boxes[:, 1] * fh, boxes[:, 2] * fw, boxes[:, 3] * fh
    xyxy = np.stack([np.clip(cx - bw / 2, 0, width), np.clip(cy - bh / 2, 0, height),
                     np.clip(cx + bw / 2, 0, width), np.clip(cy + bh / 2, 0, height)], 1)
    ok = (score >= conf) & np.isfinite(xyxy).all(1) & (xyxy[:, 2] > xyxy[:, 0]) & (xyxy[:, 3] > xyxy[:, 1])
    labels = np.array([query_labels[q] for q in best], dtype=np.int64)
    out = []
    for c in sorted(set(labels[ok].tolist())):
        idx = np.nonzero(ok & (labels == c))[0]
        for k in nms(xyxy[idx], score[idx]):
            i = idx[k]
            out.append([float(v) for v in xyxy[i]] + [int(c), float(score[i])])
    out.sort(key=lambda d: -d[5])
    return out[:MAX_DETECTIONS]


def read_queries(v):
    """A request's "queries": [(class index, text)] in order."""
    if not isinstance(v, list):
        messages.fail("请求里没有提示词")
    out = []
    for q in v:
        if (not isinstance(q, list) or len(q) != 2 or not isinstance(q[0], int) or isinstance(q[0], bool)
                or q[0] < 0 or not isinstance(q[1], str)):
            messages.fail("提示词的格式不对")
        text = q[1].strip()
        if text:
            out.append((q[0], text))
    if not out:
        messages.fail("请求里没有提示词")
    return out
