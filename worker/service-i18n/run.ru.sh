#!/bin/sh
# Запуск службы распознавания: sh run.sh (настройки в config.json, описание в README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Не найден Python 3.8 или новее; сначала установите Python' >&2
exit 1
