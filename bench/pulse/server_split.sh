#!/usr/bin/env bash
# Where a record stream's cost goes in the sound server: a tone plays into qv_speakers through
# pacat, then, in rounds, 10 s with the player alone and 10 s with `parec` on the sink's monitor
# at the requested latency; prints the CPU ticks (10 ms each) every server process used in each
# span. Under PipeWire the processes are pipewire, wireplumber and pipewire-pulse. Starts its own
# test environment unless PULSE_SERVER is already set.
#   bench/pulse/server_split.sh [LATENCY_MS] [ROUNDS]     (defaults: 100, 3)
#   QV_SOUND_SERVER=pipewire bench/pulse/server_split.sh 25
set -euo pipefail
cd "$(dirname "$0")/../.."
latency=${1:-100}
rounds=${2:-3}
if [ -z "${PULSE_SERVER:-}" ]; then exec scripts/test-env "$0" "$latency" "$rounds"; fi

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
pids=$(pgrep -x -u "$(id -u)" 'pulseaudio|pipewire|wireplumber|pipewire-pulse' | while read -r p; do
  tr '\0' '\n' <"/proc/$p/environ" | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && echo "$p"
done)
sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - synth $((rounds * 30 + 30)) sine 440 vol 0.5 |
  pacat -d qv_speakers --format=float32le --rate=48000 --channels=2 --latency-msec=200 --raw &
player=$!
trap 'kill $player 2>/dev/null || true' EXIT
sleep 3
span() {
  local label=$1 line p
  declare -A before
  for p in $pids; do before[$p]=$(ticks "$p"); done
  sleep 10
  line="$label:"
  for p in $pids; do line+=" $(cat "/proc/$p/comm")=$(($(ticks "$p") - ${before[$p]}))"; done
  echo "$line (ticks in 10 s)"
}
for _ in $(seq "$rounds"); do
  span "player alone"
  parec -d qv_speakers.monitor --latency-msec="$latency" --format=float32le --raw >/dev/null &
  recorder=$!
  sleep 2
  span "with parec at $latency ms"
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
done
