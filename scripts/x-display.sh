# Sourced by scripts/test and scripts/screenshots: a private X display (Xvfb)
# for the windows, on a free display number, optionally with a tray host
# (trayer). stop_x_display ends exactly the processes started here.

x_display_pids=()

# start_x_display [tray]: exports DISPLAY.
start_x_display() {
  local ready
  ready=$(mktemp)
  # Xvfb writes its display number to the descriptor once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
  local xvfb=$!
  x_display_pids+=("$xvfb")
  local number=""
  for _ in $(seq 200); do
    number=$(head -n 1 "$ready" 2>/dev/null || true)
    [[ -n "$number" ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$ready"
  if [[ -z "$number" ]]; then
    echo "x-display: Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$number"
  if [[ "${1:-}" == tray ]]; then
    trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
    x_display_pids+=("$!")
  fi
  echo "x-display: DISPLAY=$DISPLAY${1:+ with trayer}"
}

stop_x_display() {
  local pid
  # Newest first: the tray host before its display.
  for ((i = ${#x_display_pids[@]} - 1; i >= 0; i--)); do
    pid=${x_display_pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  x_display_pids=()
}
