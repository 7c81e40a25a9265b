#!/usr/bin/env bash
# Runs a command while a 440 Hz sine (amplitude 0.5, 48 kHz stereo float) plays into the test
# environment's default sink; the player is stopped afterwards. Exit code: the command's.
#   with_tone.sh <command> [args...]
set -u
sox -q -n -t raw -r 48000 -c 2 -e floating-point -b 32 - synth 60 sine 440 vol 0.5 |
  pacat --playback -d qv_speakers --format=float32le --rate=48000 --channels=2 &
player=$!
"$@"
rc=$?
kill "$player" 2>/dev/null
wait "$player" 2>/dev/null
exit $rc
