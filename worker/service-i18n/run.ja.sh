#!/bin/sh
# 推論サービスを起動します：sh run.sh（設定は config.json、説明は README.md）
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Python 3.8 以降が見つかりません。先に Python をインストールしてください' >&2
exit 1
