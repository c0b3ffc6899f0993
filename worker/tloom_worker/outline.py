"""From a mask to the outline the program stores: one polygon with a bounded number of vertices."""
import numpy as np

MAX_VERTICES = 64
MIN_AREA = 4  # pixels; a smaller blob is noise, not an object


def box_corners(x1, y1, x2, y2):
    """The four corners of a box, clockwise from the top left, as a flat list."""
    return [float(x1), float(y1), float(x2), float(y1), float(x2), float(y2), float(x1), float(y2)]


def mask_to_polygon(mask, max_vertices=MAX_VERTICES, min_area=MIN_AREA):
    """The outer outline of the largest connected region of `mask` (H x W, bool or 0/1) as a flat
    [x1, y1, x2, y2, ...] through the boundary pixels' centres (pixel i spans i..i+1), with at
    least three and at most max(4, `max_vertices`) points; None when no region has `min_area`
    pixels. Holes are not cut out: the program's polygons have none."""
    import cv2

    m = np.asarray(mask)
    if m.ndim != 2 or m.size == 0:
        return None
    m = np.ascontiguousarray(m > 0, dtype=np.uint8)
    n, lab, stats, _ = cv2.connectedComponentsWithStats(m, connectivity=8)
    if n <= 1:
        return None
    i = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    if stats[i, cv2.CC_STAT_AREA] < min_area:
        return None
    x0, y0 = int(stats[i, cv2.CC_STAT_LEFT]), int(stats[i, cv2.CC_STAT_TOP])
    w, h = int(stats[i, cv2.CC_STAT_WIDTH]), int(stats[i, cv2.CC_STAT_HEIGHT])
    # One pixel of margin, so the region never touches the crop's edge.
    crop = np.zeros((h + 2, w + 2), dtype=np.uint8)
    crop[1:-1, 1:-1] = lab[y0:y0 + h, x0:x0 + w] == i
    found = cv2.findContours(crop, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    contours = found[0] if len(found) == 2 else found[1]  # OpenCV 3 returned three values
    if not contours:
        return None
    c = max(contours, key=len)
    max_vertices = max(4, int(max_vertices))
    pts = c.reshape(-1, 2)
    if len(pts) > max_vertices:
        pts = _simplify(c, max_vertices)
    if len(pts) < 3 or abs(cv2.contourArea(pts.reshape(-1, 1, 2).astype(np.int32))) < 1:
        # A line or a dot: its bounding rectangle stands for it.
        return box_corners(x0, y0, x0 + w, y0 + h)
    pts = pts.astype(np.float64) + (x0 - 1 + 0.5, y0 - 1 + 0.5)
    return [float(v) for v in pts.reshape(-1)]


def _simplify(contour, max_vertices):
    """The contour with the least simplification (Douglas-Peucker tolerance, found by bisection)
    that leaves no more than `max_vertices` points."""
    import cv2

    lo, hi = 0.0, max(1.0, cv2.arcLength(contour, True))
    best = cv2.approxPolyDP(contour, hi, True).reshape(-1, 2)
    for _ in range(24):
        mid = (lo + hi) / 2
        pts = cv2.approxPolyDP(contour, mid, True).reshape(-1, 2)
        if len(pts) <= max_vertices:
            best, hi = pts, mid
        else:
            lo = mid
        if hi - lo < 0.05:
            break
    return best


def polygon_bounds(points):
    """[x1, y1, x2, y2] of a flat point list."""
    xs, ys = points[0::2], points[1::2]
    return [min(xs), min(ys), max(xs), max(ys)]
