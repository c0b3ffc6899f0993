#!/usr/bin/env python3
"""Converts model.onnx in this folder to model.rknn with Rockchip's rknn-toolkit2.

Run it on a Linux computer (Ubuntu, x86_64 or ARM64) where rknn-toolkit2 is installed
(pip install rknn-toolkit2); then copy model.rknn to the board and run it there with
rknn-toolkit-lite2 or the RKNN runtime.

  python3 convert.py                        for RK3588, in half precision
  python3 convert.py --target rk3568        for another chip
  python3 convert.py --quant dataset.txt    8-bit, calibrated on the pictures listed in
                                            dataset.txt (one path per line)
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = ("rk3588", "rk3576", "rk3568", "rk3566", "rk3562", "rv1103", "rv1106", "rk2118")
TEXTS = {{texts}}


def say(key, **values):
    text = TEXTS[key]
    for k, v in values.items():
        text = text.replace("{" + k + "}", str(v))
    print(text, flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", default="rk3588", choices=TARGETS)
    ap.add_argument("--quant", metavar="DATASET_TXT")
    ap.add_argument("--out", default=os.path.join(HERE, "model.rknn"))
    args = ap.parse_args(argv)
    with open(os.path.join(HERE, "model.json"), encoding="utf-8") as f:
        desc = json.load(f)
    # The board feeds 8-bit pictures: a graph that takes 0..1 gets the division by 255 here.
    scale = 1 if desc.get("kind") == "yolox" else 255
    if args.quant and not os.path.isfile(args.quant):
        say("no_dataset", path=args.quant)
        return 1
    try:
        from rknn.api import RKNN
    except ImportError:
        say("no_toolkit")
        return 1
    rknn = RKNN(verbose=False)
    try:
        rknn.config(mean_values=[[0, 0, 0]], std_values=[[scale] * 3], target_platform=args.target)
        say("step_load")
        code = rknn.load_onnx(model=os.path.join(HERE, "model.onnx"))
        if code != 0:
            say("failed", step="load_onnx", code=code)
            return 1
        say("step_build", target=args.target)
        code = rknn.build(do_quantization=bool(args.quant), dataset=args.quant)
        if code != 0:
            say("failed", step="build", code=code)
            return 1
        say("step_export", path=args.out)
        code = rknn.export_rknn(args.out)
        if code != 0:
            say("failed", step="export_rknn", code=code)
            return 1
        say("done", path=args.out)
        return 0
    finally:
        rknn.release()


if __name__ == "__main__":
    sys.exit(main())
