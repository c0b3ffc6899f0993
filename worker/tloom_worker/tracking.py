"""Following one box from frame to frame with plain OpenCV (no contrib trackers).

Each frame: pyramidal Lucas-Kanade flow of corner points inside the box, kept only where the flow
back to the previous frame lands within a pixel of where the point started, predicts where the
box went (without such points, the box's last motion does). Normalised template matching around
that prediction, at three sizes, then places the box: against the box as it looked in the start
frame (so the box does not drift) and as it looked lately (so a slow change of look is followed).
A best match below LOST means the object is gone (out of view, covered) and it stays lost.

Large boxes are worked on at a reduced scale (the longer side WORK pixels), which keeps a frame's
cost about the same whatever the box's size. Boxes are [x, y, w, h] in the frame's pixels.
"""
import cv2
import numpy as np

WORK = 96.0          # longer side of a box at the working scale
MARGIN = 0.15        # context around the box in its templates, of its longer side
SCALES = (0.93, 1.0, 1.075)
SIZE_BIAS = 0.02
LOST = 0.5           # best normalised correlation below which the object is lost
REFRESH = 0.8        # a match at least this good renews the recent look
MIN_VISIBLE = 0.5    # share of the box that must lie inside the frame
FB_ERROR = 1.0       # forward-backward error allowed for a flow point, in working pixels
MIN_POINTS = 4


def _clip_region(x0, y0, x1, y1, w, h):
    return max(0, int(np.floor(x0))), max(0, int(np.floor(y0))), min(w, int(np.ceil(x1))), min(h, int(np.ceil(y1)))


def _window(frame, x0, y0, x1, y1):
    """frame[y0:y1, x0:x1] for a region that may reach past the frame: the outside is the edge
    repeated. Integer corners."""
    h, w = frame.shape[:2]
    cx0, cy0, cx1, cy1 = max(0, x0), max(0, y0), min(w, x1), min(h, y1)
    if cx1 <= cx0 or cy1 <= cy0:
        return None
    crop = frame[cy0:cy1, cx0:cx1]
    pads = (cy0 - y0, y1 - cy1, cx0 - x0, x1 - cx1)
    if any(pads):
        crop = cv2.copyMakeBorder(crop, *pads, cv2.BORDER_REPLICATE)
    return crop


def _visible(box, w, h):
    x, y, bw, bh = box
    ix = max(0.0, min(x + bw, w) - max(x, 0.0))
    iy = max(0.0, min(y + bh, h) - max(y, 0.0))
    return ix * iy / max(bw * bh, 1e-9)


class Look:
    """The box as it appeared once: a patch of the frame around it, and where the box sits in it."""

    def __init__(self, frame, box):
        x, y, w, h = box
        m = max(2.0, MARGIN * max(w, h))
        x0, y0 = int(np.floor(x - m)), int(np.floor(y - m))
        x1, y1 = int(np.ceil(x + w + m)), int(np.ceil(y + h + m))
        self.patch = _window(frame, x0, y0, x1, y1)
        self.offset = (x - x0, y - y0)
        self.size = (w, h)

    def template(self, w, h, f):
        """The patch scaled so that its box measures w x h, at working scale f."""
        sx, sy = w / self.size[0] * f, h / self.size[1] * f
        ph, pw = self.patch.shape[:2]
        tw, th = max(3, int(round(pw * sx))), max(3, int(round(ph * sy)))
        interp = cv2.INTER_AREA if sx < 1 else cv2.INTER_LINEAR
        t = cv2.resize(self.patch, (tw, th), interpolation=interp)
        return t, (self.offset[0] * tw / pw, self.offset[1] * th / ph)


def _match(window, template):
    """(best score, (u, v)) of the template in the window; a flat template is compared by its
    squared difference instead (its correlation is undefined)."""
    if template.shape[0] > window.shape[0] or template.shape[1] > window.shape[1]:
        return -1.0, (0, 0)
    if float(template.std()) < 2.0:
        r = cv2.matchTemplate(window, template, cv2.TM_SQDIFF_NORMED)
        least, _, (u, v), _ = cv2.minMaxLoc(r)
        return 1.0 - float(least), (u, v)
    r = cv2.matchTemplate(window, template, cv2.TM_CCOEFF_NORMED)
    r = np.nan_to_num(r, nan=-1.0, posinf=-1.0, neginf=-1.0)
    _, best, _, (u, v) = cv2.minMaxLoc(r)
    return float(best), (u, v)


class ObjectTracker:
    def __init__(self, frame, box):
        x, y, w, h = (float(v) for v in box)
        self.box = (x, y, max(w, 1.0), max(h, 1.0))
        self.alive = _visible(self.box, frame.shape[1], frame.shape[0]) > 0
        self.first = Look(frame, self.box) if self.alive else None
        self.recent = self.first
        self.velocity = (0.0, 0.0)
        self.prev = frame
        self.score = 1.0

    def step(self, frame):
        """The box in `frame`, or None once the object is lost."""
        if not self.alive:
            return None
        fh, fw = frame.shape[:2]
        x, y, w, h = self.box
        f = min(1.0, WORK / max(w, h))
        moved = self._flow(frame, f)
        if moved is None:
            moved = self.velocity
        px, py = x + moved[0], y + moved[1]
        pad = 0.5 * max(w, h) + 8.0 / f
        x0, y0 = int(np.floor(px - pad)), int(np.floor(py - pad))
        x1, y1 = int(np.ceil(px + w + pad)), int(np.ceil(py + h + pad))
        window = _window(frame, x0, y0, x1, y1)
        best = (-1.0, None)
        if window is not None and _visible((px, py, w, h), fw, fh) >= MIN_VISIBLE * 0.5:
            small = cv2.resize(window, (max(1, int(round((x1 - x0) * f))), max(1, int(round((y1 - y0) * f)))),
                               interpolation=cv2.INTER_AREA) if f < 1 else window
            for s in SCALES:
                cw, ch = w * s, h * s
                for look in {id(self.first): self.first, id(self.recent): self.recent}.values():
                    t, (bx, by) = look.template(cw, ch, f)
                    score, (u, v) = _match(small, t)
                    # A change of size must match clearly better than the size kept.
                    if s != 1.0:
                        score -= SIZE_BIAS
                    if score > best[0]:
                        best = (score, (x0 + (u + bx) / f, y0 + (v + by) / f, cw, ch))
        self.score = best[0]
        if best[1] is None or best[0] < LOST or _visible(best[1], fw, fh) < MIN_VISIBLE:
            self.alive = False
            return None
        nx, ny, nw, nh = best[1]
        self.velocity = (nx - x, ny - y)
        self.box = (nx, ny, nw, nh)
        if best[0] >= REFRESH:
            self.recent = Look(frame, self.box)
        self.prev = frame
        return self.box

    def _flow(self, frame, f):
        """The box's motion (dx, dy) from the flow of points inside it, or None without enough
        points that flow there and back."""
        x, y, w, h = self.box
        pad = 0.5 * max(w, h) + 8.0 / f
        x0, y0, x1, y1 = _clip_region(x - pad, y - pad, x + w + pad, y + h + pad, frame.shape[1], frame.shape[0])
        if x1 - x0 < 8 or y1 - y0 < 8:
            return None
        a = cv2.cvtColor(self.prev[y0:y1, x0:x1], cv2.COLOR_RGB2GRAY)
        b = cv2.cvtColor(frame[y0:y1, x0:x1], cv2.COLOR_RGB2GRAY)
        if f < 1:
            size = (max(8, int(round((x1 - x0) * f))), max(8, int(round((y1 - y0) * f))))
            a = cv2.resize(a, size, interpolation=cv2.INTER_AREA)
            b = cv2.resize(b, size, interpolation=cv2.INTER_AREA)
        sx, sy = a.shape[1] / (x1 - x0), a.shape[0] / (y1 - y0)
        mask = np.zeros_like(a)
        bx0, by0 = int((x - x0) * sx), int((y - y0) * sy)
        bx1, by1 = int(np.ceil((x + w - x0) * sx)), int(np.ceil((y + h - y0) * sy))
        mask[max(0, by0):max(0, by1), max(0, bx0):max(0, bx1)] = 255
        pts = cv2.goodFeaturesToTrack(a, maxCorners=60, qualityLevel=0.02, minDistance=3, mask=mask)
        if pts is None or len(pts) < MIN_POINTS:
            return None
        pts = pts.astype(np.float32)
        lk = dict(winSize=(15, 15), maxLevel=3,
                  criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 20, 0.03))
        fwd, st1, _ = cv2.calcOpticalFlowPyrLK(a, b, pts, None, **lk)
        back, st2, _ = cv2.calcOpticalFlowPyrLK(b, a, fwd, None, **lk)
        err = np.linalg.norm((back - pts).reshape(-1, 2), axis=1)
        ok = (st1.reshape(-1) == 1) & (st2.reshape(-1) == 1) & (err < FB_ERROR)
        if ok.sum() < MIN_POINTS:
            return None
        d = (fwd - pts).reshape(-1, 2)[ok]
        return float(np.median(d[:, 0]) / sx), float(np.median(d[:, 1]) / sy)


def track(frames, boxes, on_frame=None):
    """Follows `boxes` (one per object, None for one that cannot be followed) from frames[0]
    through the rest. frames: an iterable of RGB arrays, the first the start frame. Calls
    on_frame with the list of boxes (None where the object is not found) for each later frame;
    returns the number of objects not followed to the last frame."""
    it = iter(frames)
    first = next(it)
    trackers = [ObjectTracker(first, b) if b is not None else None for b in boxes]
    for frame in it:
        out = [t.step(frame) if t is not None else None for t in trackers]
        if on_frame is not None:
            on_frame(out)
    return sum(1 for t in trackers if t is None or not t.alive)
