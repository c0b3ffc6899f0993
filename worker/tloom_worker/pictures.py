"""Reading a picture the way the program shows it: RGB, turned upright by its EXIF orientation."""
import os

import numpy as np

from tloom_worker import messages


def read_rgb(path):
    """The picture at `path` as uint8 H x W x 3 RGB. A missing or undecodable file is a JobError
    that names the file, so a caller can answer with it and go on."""
    if not isinstance(path, str) or not path:
        messages.fail("没有给出图片路径")
    if not os.path.isfile(path):
        messages.fail("图片不存在：{path}", path=path)
    try:
        from PIL import Image, ImageOps
        with Image.open(path) as im:
            im = ImageOps.exif_transpose(im)
            arr = np.asarray(im.convert("RGB"))
    except Exception as e:  # noqa: BLE001 - whatever the decoder says, the file is unreadable
        messages.fail("读不了图片 {path}：{e}", path=path, e="%s: %s" % (type(e).__name__, e))
    if arr.ndim != 3 or arr.shape[0] == 0 or arr.shape[1] == 0:
        messages.fail("读不了图片 {path}：{e}", path=path, e="empty")
    return np.ascontiguousarray(arr)


def file_key(path):
    """What tells a changed file from the one read before: path, size and modification time."""
    st = os.stat(path)
    return (os.path.abspath(path), st.st_size, st.st_mtime_ns)
