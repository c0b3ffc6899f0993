# Shared by scripts/run and scripts/test.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
UI="$ROOT/apps/desktop/ui"
JOBS="$(nproc 2>/dev/null || echo 2)"

build_ui() {
  if [[ -f "$UI/package.json" ]]; then
    echo "== building the front end"
    (cd "$UI" && npm run --silent build)
  fi
}

# Starts Xvfb on a free display when there is no display; sets DISPLAY.
ensure_display() {
  if [[ -n "${DISPLAY:-}" ]]; then return 0; fi
  local n
  for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do
        [[ -e /tmp/.X11-unix/X$n ]] && return 0
        sleep 0.1
      done
      echo "Xvfb did not start on :$n" >&2
      return 1
    fi
  done
  return 1
}
