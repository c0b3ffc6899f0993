#!/bin/sh
# 启动推理服务：sh run.sh（配置在 config.json，说明见 README.md）
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo '找不到 Python 3.8 或更新的版本，请先安装 Python' >&2
exit 1
