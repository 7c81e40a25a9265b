#!/usr/bin/env bash
# The whole cost of a long tap in the program's real window (bench/pulse/tap_cost.cpp), with a
# 440 Hz tone playing into the default sink from sox | pacat. Starts its own test environment
# unless PULSE_SERVER is already set.
#   bench/pulse/tap_cost.sh [SECONDS] [REPORT_EVERY] [OPTIONS...]    (defaults: 3600, 300)
# OPTIONS go to tap_cost as they are, e.g. `--rounds 10 --span 30` for the tap started and stopped
# in interleaved rounds (SECONDS then only bounds how long the tone plays).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/linux/bench/pulse/tap_cost
seconds=${1:-3600}
report=${2:-300}
[ -x "$bin" ] || { echo "tap_cost: no executable $bin (build it first)" >&2; exit 1; }
if [ -z "${PULSE_SERVER:-}" ]; then exec scripts/test-env "$0" "$seconds" "$report" "${@:3}"; fi

sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - synth "$((${seconds%.*} + 300))" sine 440 vol 0.5 |
  pacat -d qv_speakers --format=float32le --rate=48000 --channels=2 --latency-msec=200 --raw &
player=$!
trap 'kill $player 2>/dev/null || true' EXIT
sleep 3
"$bin" --seconds "$seconds" --report "$report" "${@:3}"
