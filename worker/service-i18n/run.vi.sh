#!/bin/sh
# Khởi động dịch vụ suy luận: sh run.sh (cấu hình trong config.json, xem README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Không tìm thấy Python 3.8 trở lên; hãy cài Python trước' >&2
exit 1
