#!/bin/sh
# Menjalankan layanan inferensi: sh run.sh (pengaturan di config.json, lihat README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Python 3.8 atau yang lebih baru tidak ditemukan; pasang Python dulu' >&2
exit 1
