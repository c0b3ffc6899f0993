#!/bin/sh
# Inicia o serviço de inferência: sh run.sh (configurações em config.json, veja README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Python 3.8 ou mais novo não encontrado; instale o Python primeiro' >&2
exit 1
