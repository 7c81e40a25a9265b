#!/usr/bin/env bash
# Resident memory of a long tap: `quorvane-capture record --frames` on a sink playing a tone,
# VmRSS read at minute 1 and at the last minute. Starts its own sound server (scripts/test-env)
# unless PULSE_SERVER is already set.
#   bench/pulse/tap_rss.sh [CLI] [MINUTES]     (defaults: build/linux/capture/cli/quorvane-capture, 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
cli=${1:-build/linux/capture/cli/quorvane-capture}
minutes=${2:-10}
[ -x "$cli" ] || { echo "tap_rss: no executable $cli (build it first)" >&2; exit 1; }
if [ -z "${PULSE_SERVER:-}" ]; then exec scripts/test-env "$0" "$cli" "$minutes"; fi

sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - synth $((minutes * 60 + 30)) sine 440 vol 0.5 |
  pacat -d qv_speakers --format=float32le --rate=48000 --channels=2 --latency-msec=200 --raw &
player=$!
"$cli" record --target qv_speakers --frames --seconds $((minutes * 60 + 5)) /dev/null &
tap=$!
trap 'kill $player $tap 2>/dev/null || true' EXIT

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$tap/status"; }
sleep 60
first=$(rss)
echo "minute 1: VmRSS ${first} KiB"
sleep $(((minutes - 1) * 60))
last=$(rss)
echo "minute ${minutes}: VmRSS ${last} KiB"
echo "growth: $((last - first)) KiB (goal: under 1024 KiB)"
wait $tap
