import json

from tloom_worker.jobs import emit


def _mask_ppm(data, regions, mode):
    # Binary PPM only: "P6 <w> <h> <max>\n" then RGB bytes. Other formats get a trailer instead.
    parts = data.split(maxsplit=4)
    if len(parts) < 5 or parts[0] != b"P6":
        return None
    w, h = int(parts[1]), int(parts[2])
    header_len = len(data) - len(parts[4])
    pixels = bytearray(data[header_len:])
    value = 0 if mode == "black" else 127
    for x, y, rw, rh in regions:
        if None in (x, y, rw, rh):
            continue
        x0, y0 = max(0, int(x)), max(0, int(y))
        x1, y1 = min(w, int(x + rw)), min(h, int(y + rh))
        for yy in range(y0, y1):
            for xx in range(x0, x1):
                i = (yy * w + xx) * 3
                pixels[i:i + 3] = bytes((value, value, value))
    return data[:header_len] + bytes(pixels)


def run(args):
    if len(args) != 1:
        emit({"type": "error", "msg": "anonymize needs one job file"})
        return 2
    with open(args[0], encoding="utf-8") as f:
        job = json.load(f)
    files = job["files"]
    for target in job["auto"]:
        emit({"type": "log", "msg": "searching: " + target})
    for i, item in enumerate(files):
        with open(item["path"], "rb") as f:
            data = f.read()
        masked = _mask_ppm(data, item["regions"], job["mode"])
        if masked is None:
            masked = data + b"\nMASKED " + json.dumps(item["regions"]).encode()
        with open(item["path"], "wb") as f:
            f.write(masked)
        emit({"type": "progress", "done": i + 1, "total": len(files)})
    emit({"type": "done", "count": len(files)})
    return 0
