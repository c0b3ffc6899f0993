import cv2
import numpy as np
import pytest

from tloom_worker import outline


def _mask(h=120, w=160):
    return np.zeros((h, w), bool)


def _area(pts):
    xs, ys = np.array(pts[0::2]), np.array(pts[1::2])
    return 0.5 * abs(np.dot(xs, np.roll(ys, -1)) - np.dot(ys, np.roll(xs, -1)))


def _iou_with(mask, pts):
    drawn = np.zeros(mask.shape, np.uint8)
    cv2.fillPoly(drawn, [np.round(np.array(pts).reshape(-1, 2) - 0.5).astype(np.int32)], 1)
    inter = np.logical_and(drawn > 0, mask).sum()
    return inter / np.logical_or(drawn > 0, mask).sum()


def _star(h, w):
    # A jagged outline: 24 spikes, 48 corners, hundreds of boundary pixels.
    m = np.zeros((h, w), np.uint8)
    a = np.linspace(0, 2 * np.pi, 48, endpoint=False)
    r = np.where(np.arange(48) % 2 == 0, 55, 30)
    pts = np.stack([w / 2 + r * np.cos(a), h / 2 + r * np.sin(a)], 1).astype(np.int32)
    cv2.fillPoly(m, [pts], 1)
    return m > 0


def test_a_rectangle_is_its_four_corners():
    m = _mask()
    m[10:50, 20:100] = True
    assert outline.mask_to_polygon(m) == [20.5, 10.5, 20.5, 49.5, 99.5, 49.5, 99.5, 10.5]


@pytest.mark.parametrize("limit", [64, 12, 4])
def test_a_jagged_outline_is_bounded_and_still_covers_the_shape(limit):
    m = _star(120, 160)
    pts = outline.mask_to_polygon(m, max_vertices=limit)
    assert 3 <= len(pts) // 2 <= limit
    if limit >= 64:
        assert _iou_with(m, pts) > 0.9


def test_the_largest_region_wins_and_holes_are_not_cut():
    m = _mask()
    m[5:15, 5:15] = True          # 100 pixels
    m[40:100, 60:140] = True      # 4800 pixels, with a hole
    m[60:80, 90:110] = False
    pts = outline.mask_to_polygon(m)
    x1, y1, x2, y2 = outline.polygon_bounds(pts)
    assert (x1, y1, x2, y2) == (60.5, 40.5, 139.5, 99.5)
    assert len(pts) == 8


@pytest.mark.parametrize("fill, expect", [
    (lambda m: None, None),                                    # empty
    (lambda m: m.__setitem__((slice(3, 4), slice(3, 5)), True), None),  # 2 pixels: noise
    (lambda m: m.__setitem__((slice(10, 11), slice(10, 40)), True), [10.0, 10.0, 40.0, 10.0, 40.0, 11.0, 10.0, 11.0]),
])
def test_nothing_noise_and_lines(fill, expect):
    m = _mask()
    fill(m)
    assert outline.mask_to_polygon(m) == expect


def test_a_region_at_the_picture_edge_is_outlined_to_the_edge():
    m = _mask(50, 60)
    m[:, 30:] = True
    pts = outline.mask_to_polygon(m)
    assert outline.polygon_bounds(pts) == [30.5, 0.5, 59.5, 49.5]
    assert _area(pts) > 0.9 * 29 * 49
