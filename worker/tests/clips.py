"""Video clips for the tests, encoded by ffmpeg from frames drawn here: synth's shapes moving on a
fixed noise background, as a camera that does not move would see them."""
import shutil
import subprocess

import numpy as np

import synth

FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"


def background(size, seed=0):
    w, h = size
    rng = np.random.default_rng(seed)
    return rng.integers(60, 180, size=(h, w, 3), dtype=np.uint8)


def draw(img, cls, box):
    """synth's shape of class `cls` (0 square, 1 disc) filling box (x0, y0, x1, y1)."""
    import cv2
    x0, y0, x1, y1 = (int(v) for v in box)
    if cls == 0:
        img[y0:y1, x0:x1] = synth.COLOURS[0]
    else:
        r = (x1 - x0) // 2
        cv2.circle(img, ((x0 + x1) // 2, (y0 + y1) // 2), r, synth.COLOURS[1], -1)
    return img


def moving(n, size=(160, 160), cls=0, side=40, start=(10, 30), step=(8, 2), seed=0):
    """n frames (RGB) of one shape moving by `step` a frame, and its box (x, y, w, h) in each."""
    bg = background(size, seed)
    frames, boxes = [], []
    for i in range(n):
        x, y = start[0] + step[0] * i, start[1] + step[1] * i
        frames.append(draw(bg.copy(), cls, (x, y, x + side, y + side)))
        boxes.append((float(x), float(y), float(side), float(side)))
    return frames, boxes


def encode(path, frames, fps=25):
    """An H.264 clip of the RGB frames (all of one size) at `fps`."""
    h, w = frames[0].shape[:2]
    cmd = [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
           "-s", "%dx%d" % (w, h), "-r", str(fps), "-i", "-", "-c:v", "libx264", "-preset", "ultrafast",
           "-qp", "10", "-pix_fmt", "yuv420p", "-g", str(fps), str(path)]
    p = subprocess.run(cmd, input=b"".join(np.ascontiguousarray(f).tobytes() for f in frames),
                       capture_output=True, timeout=120)
    if p.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + p.stderr.decode("utf-8", "replace")[-2000:])
    return str(path)


def shape_clip(path, seconds, fps=25, size=(320, 240), shape=True, seed=0):
    """A clip of `seconds` of noise, with a red square wandering across it when `shape`."""
    n = int(round(seconds * fps))
    bg = background(size, seed)
    frames = []
    w, h = size
    for i in range(n):
        img = bg.copy()
        if shape:
            x = int(20 + (w - 110) * (0.5 + 0.5 * np.sin(i / n * 2 * np.pi)))
            draw(img, 0, (x, h // 2 - 35, x + 70, h // 2 + 35))
        frames.append(img)
    return encode(path, frames, fps)
