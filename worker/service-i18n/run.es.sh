#!/bin/sh
# Inicia el servicio de inferencia: sh run.sh (ajustes en config.json, ver README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'No se encontró Python 3.8 o posterior; instala Python primero' >&2
exit 1
