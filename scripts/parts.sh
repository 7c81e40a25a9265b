# Sourced by the test scripts: runs a build's tests in parts at once, each part in a private test
# environment of its own (scripts/test-env: display, session bus, sound server), so that tests
# which must run one at a time on a shared system (RUN_SERIAL) wait only for the tests of their
# own part. A part is a set of ctest labels: "sound" (the sound server), "window" (a real web
# view), "program" (the Windows program in a wine prefix), and the rest.
#
#   parts_discover CTEST...        lists the build's tests once with CTEST -N, before the parts
#                                  start: ctest writes each program's list of cases on first
#                                  use, and parts that start together would write the same files
#   parts_start LOG NAME CMD...    starts CMD in the background, its output in LOG.NAME
#   parts_wait                     waits for every part started, then prints each part's output
#                                  in the order they were started, adds up its summary
#                                  (parts_tally) and notes "part NAME: N s" (its wall clock) in
#                                  parts_times; fails when any part failed
#   parts_tally LOG                reads ctest's summary in LOG into parts_passed, parts_failed
#                                  and parts_skipped (no summary, as when a part finds no test:
#                                  one failure)

parts_pids=() parts_names=() parts_logs=() parts_times=()
parts_passed=0 parts_failed=0 parts_skipped=0

parts_discover() {
  "$@" -N >/dev/null 2>&1
}

parts_start() {
  local log=$1 name=$2
  shift 2
  (
    t0=$SECONDS
    "$@"
    rc=$?
    echo "part $name: $((SECONDS - t0)) s" >"$log.$name.time"
    exit $rc
  ) >"$log.$name" 2>&1 &
  parts_pids+=($!) parts_names+=("$name") parts_logs+=("$log.$name")
}

parts_wait() {
  local i rc=0
  for i in "${!parts_pids[@]}"; do
    wait "${parts_pids[$i]}" || rc=1
  done
  for i in "${!parts_pids[@]}"; do
    echo "--- part ${parts_names[$i]}"
    cat "${parts_logs[$i]}"
    parts_tally "${parts_logs[$i]}"
    parts_times+=("$(cat "${parts_logs[$i]}.time" 2>/dev/null || echo "part ${parts_names[$i]}: ?")")
    rm -f "${parts_logs[$i]}.time"
  done
  parts_pids=() parts_names=() parts_logs=()
  return $rc
}

parts_tally() {
  local line bad total skip
  line=$(grep -oE '[0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1)
  if [ -z "$line" ]; then
    parts_failed=$((parts_failed + 1)); return
  fi
  read -r bad _ _ _ _ total <<<"$line"
  # ctest counts a skipped test among the M, as neither failed nor passed: it lists it under
  # "The following tests did not run:" with "(Skipped)".
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)[[:space:]]*$' "$1")
  parts_passed=$((parts_passed + total - bad - skip))
  parts_failed=$((parts_failed + bad)) parts_skipped=$((parts_skipped + skip))
}
