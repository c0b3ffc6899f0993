#!/bin/sh
# Builds model.engine from model.onnx with NVIDIA's trtexec. Run it on the device that will run
# the engine: an engine only runs on the GPU model and TensorRT version it was built with.
#   sh build_engine.sh            half precision where the GPU has it (--fp16)
#   sh build_engine.sh --fp32     full precision
# Further options are handed to trtexec; TRTEXEC=/path/to/trtexec picks another trtexec.
cd "$(dirname "$0")" || exit 1
if [ -z "$TRTEXEC" ]; then
  if command -v trtexec >/dev/null 2>&1; then
    TRTEXEC=trtexec
  elif [ -x /usr/src/tensorrt/bin/trtexec ]; then
    TRTEXEC=/usr/src/tensorrt/bin/trtexec
  fi
fi
if [ -z "$TRTEXEC" ]; then
  echo {{no_trtexec}} >&2
  exit 1
fi
PRECISION=--fp16
if [ "$1" = "--fp32" ]; then
  PRECISION=
  shift
fi
echo {{building}}
if "$TRTEXEC" --onnx=model.onnx --saveEngine=model.engine $PRECISION "$@"; then
  echo {{built}}
else
  echo {{failed}} >&2
  exit 1
fi
