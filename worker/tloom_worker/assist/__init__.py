"""The predictor's assisted-labelling requests: "sam", "sam_boxes" and "text".

Their models (SAM, the open-vocabulary detector) come from the Hugging Face hub through
transformers, which the program installs on first use; each is loaded at its first request and
kept. A model that cannot be had fails that request with a clear message and is tried again at
the next one.
"""
from tloom_worker import messages, pictures
from tloom_worker.assist import sam, textdet
from tloom_worker.messages import emit


class Assist:
    """`sam_backend` / `text_backend`: ready models, or None to load the real ones when needed."""

    def __init__(self, device="cpu", sam_backend=None, text_backend=None):
        self.device = device
        self._segmenter = sam.Segmenter(sam_backend) if sam_backend is not None else None
        self._text = text_backend

    def segmenter(self):
        if self._segmenter is None:
            self._segmenter = sam.Segmenter(sam.SamBackend(self.device))
        return self._segmenter

    def text_backend(self):
        if self._text is None:
            self._text = textdet.OwlBackend(self.device)
        return self._text

    def handle(self, req):
        cmd = req["cmd"]
        if cmd == "sam":
            return self.sam(req)
        if cmd == "sam_boxes":
            return self.sam_boxes(req)
        return self.text(req)

    def sam(self, req):
        path = _path(req.get("path"))
        points = sam.read_points(req.get("points"))
        box = sam.read_box(req.get("box"))
        if not points and box is None:
            messages.fail("请先在图上点一下目标，或者框选")
        emit(self.segmenter().prompt(path, points, box))
        return {"type": "done"}

    def sam_boxes(self, req):
        images = _images(req.get("images"))
        seg = self.segmenter()
        for img in images:
            boxes = _boxes(img.get("boxes"))
            polys = seg.outline_boxes(img["path"], boxes) if boxes else []
            emit({"type": "pred", "id": img.get("id"), "polys": polys})
        return {"type": "done"}

    def text(self, req):
        queries = textdet.read_queries(req.get("queries"))
        images = _images(req.get("images"))
        conf = _conf(req.get("conf"))
        want_outlines = req.get("seg") is True
        backend = self.text_backend()
        texts = [t for _, t in queries]
        labels = [c for c, _ in queries]
        segmenter = None
        if want_outlines:
            try:
                segmenter = self.segmenter()
            except messages.JobError as e:
                # Boxes still help: the program turns them into four-corner outlines.
                messages.log(messages.tr("SAM 用不了，先给出矩形框：{e}", e=str(e)))
        skipped, answered = [], 0
        for img in images:
            try:
                image = pictures.read_rgb(img["path"])
            except messages.JobError as e:
                skipped.append(str(e))
                continue
            h, w = image.shape[:2]
            logits, boxes, frame = backend.detect(image, texts)
            found = textdet.decode(logits, boxes, frame, labels, conf, w, h)
            msg = {"type": "pred", "id": img.get("id"),
                   "boxes": [[round(x1, 2), round(y1, 2), round(x2 - x1, 2), round(y2 - y1, 2), c, round(s, 4)]
                             for x1, y1, x2, y2, c, s in found]}
            if segmenter is not None:
                msg["polys"] = segmenter.outline_boxes(img["path"], [list(d) for d in found], image=image)
            emit(msg)
            answered += 1
        report_skipped(skipped, answered)
        return {"type": "done"}


def _path(v):
    if not isinstance(v, str) or not v:
        messages.fail("没有给出图片路径")
    return v


def _images(v):
    if not isinstance(v, list) or not v:
        messages.fail("请求里没有图片")
    out = []
    for img in v:
        if not isinstance(img, dict):
            messages.fail("没有给出图片路径")
        _path(img.get("path"))
        out.append(img)
    return out


def _boxes(v):
    """A "sam_boxes" image's boxes [x1, y1, x2, y2, class, score]; malformed ones are skipped."""
    out = []
    for b in v if isinstance(v, list) else []:
        if (isinstance(b, list) and len(b) == 6 and all(sam._is_num(x) for x in b)
                and all(sam._finite_or(x, None) is not None for x in b) and b[4] >= 0):
            out.append([float(b[0]), float(b[1]), float(b[2]), float(b[3]), int(b[4]), float(b[5])])
    return out


def _conf(v):
    from tloom_worker.job_serve import read_conf
    return read_conf(v)


def report_skipped(skipped, answered):
    from tloom_worker.job_serve import _report_skipped
    _report_skipped(skipped, answered)
