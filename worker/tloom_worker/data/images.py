"""Reading pictures: RGB uint8 arrays, turned the way the program shows them (EXIF orientation)."""
import numpy as np
from PIL import Image, ImageOps

# A decompression bomb is refused by Pillow's own limit; the program imports no larger pictures.
Image.MAX_IMAGE_PIXELS = 30000 * 30000


class UnreadableImage(Exception):
    pass


def _to_rgb(im):
    if im.mode in ("I;16", "I;16B", "I;16L", "I"):
        # 16-bit grey: scale to 8 bits instead of clipping everything above 255 to white.
        a = np.asarray(im, dtype=np.float32)
        top = float(a.max()) or 1.0
        return np.repeat((a * (255.0 / max(top, 255.0))).astype(np.uint8)[..., None], 3, axis=2)
    if im.mode in ("RGBA", "LA", "P", "PA"):
        im = im.convert("RGBA")
        back = Image.new("RGBA", im.size, (255, 255, 255, 255))
        im = Image.alpha_composite(back, im)
    return np.asarray(im.convert("RGB"), dtype=np.uint8)


def read_rgb(path):
    """H x W x 3 uint8 RGB; UnreadableImage when the file cannot be decoded."""
    try:
        with Image.open(path) as im:
            im = ImageOps.exif_transpose(im)
            arr = _to_rgb(im)
    except Exception as e:  # noqa: BLE001 - any decoder failure means the same to training
        arr = _read_cv2(path)
        if arr is None:
            raise UnreadableImage("%s: %s" % (type(e).__name__, e)) from e
    if arr.ndim != 3 or arr.shape[0] < 1 or arr.shape[1] < 1:
        raise UnreadableImage("empty picture")
    return np.ascontiguousarray(arr)


def _read_cv2(path):
    # OpenCV reads a few files Pillow refuses (some TIFF and JPEG variants).
    try:
        import cv2
        data = np.fromfile(path, dtype=np.uint8)
        img = cv2.imdecode(data, cv2.IMREAD_COLOR) if data.size else None  # turned by its EXIF
        return cv2.cvtColor(img, cv2.COLOR_BGR2RGB) if img is not None else None
    except Exception:  # noqa: BLE001
        return None


def probe(path):
    """(width, height) as shown, from the header only; None when the file does not open as a
    picture. A picture whose data is damaged past its header is found later, when it is read."""
    try:
        with Image.open(path) as im:
            w, h = im.size
            try:
                orientation = im.getexif().get(0x0112, 1)
            except Exception:  # noqa: BLE001 - a broken EXIF block only loses the turn
                orientation = 1
            if orientation in (5, 6, 7, 8):
                w, h = h, w
            return (w, h) if w > 0 and h > 0 else None
    except Exception:  # noqa: BLE001
        img = _read_cv2(path)
        return (img.shape[1], img.shape[0]) if img is not None else None
