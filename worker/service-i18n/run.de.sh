#!/bin/sh
# Startet den Inferenzdienst: sh run.sh (Einstellungen in config.json, siehe README.md)
cd "$(dirname "$0")" || exit 1
for p in python3 python; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
    exec "$p" service.py "$@"
  fi
done
echo 'Python 3.8 oder neuer wurde nicht gefunden; bitte zuerst Python installieren' >&2
exit 1
