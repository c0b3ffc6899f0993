#!/bin/sh
# 추론 서비스를 시작합니다: sh run.sh (설정은 config.json, 설명은 README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Python 3.8 이상을 찾을 수 없습니다. 먼저 Python을 설치하세요' >&2
exit 1
