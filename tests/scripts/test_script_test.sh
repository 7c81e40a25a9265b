#!/usr/bin/env bash
# scripts/test's verdict for each way the Linux and Windows runs can end. scripts/test runs in a
# scratch copy of the tree whose build tools are stand-ins: `cmake` and `ctest` come first on
# PATH, and scripts/test-env and scripts/test-windows are replaced by scripted ones.
#   test_script_test.sh <repository root>
set -uo pipefail
root=$1
work=$(mktemp -d /tmp/qv-script-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root/scripts/test" "$root/scripts/parts.sh" "$work/tree/scripts/"

# The stand-ins read the case from the environment: LINUX_SUMMARY is the summary line of the
# Linux run's part without a server of its own (the sound and window parts pass one test each);
# WIN_OUTPUT and WIN_RC are what scripts/test-windows prints and how it exits;
# SAN_SUMMARY is each sanitizer run's summary line.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cat >"$work/bin/ctest" <<'STANDIN'
#!/bin/sh
case "$*" in
  *" -N"*) ;;
  *"-LE window|sound"*) printf '%s\n' "$LINUX_SUMMARY" ;;
  *) echo "100% tests passed, 0 tests failed out of 1" ;;
esac
STANDIN
printf '#!/bin/sh\nexec "$@"\n' >"$work/tree/scripts/test-env"
printf '#!/bin/sh\nprintf "%%b" "$WIN_OUTPUT"\nexit "$WIN_RC"\n' >"$work/tree/scripts/test-windows"
printf '#!/bin/sh\necho "run $1"\nprintf "%%s\\n" "$SAN_SUMMARY"\n' >"$work/tree/scripts/test-sanitizers"
chmod +x "$work/bin/"* "$work/tree/scripts/"*

fails=0
# check NAME LINUX_SUMMARY WIN_OUTPUT WIN_RC WANT_LAST_LINE WANT_EXIT [--default] [VAR=VALUE ...]
# The sanitizer runs are left out unless a case's VAR=VALUE arguments ask for them; --default
# leaves QV_SANITIZERS unset, as a plain run does.
out=
check() {
  local name=$1 linux=$2 win=$3 win_rc=$4 want_last=$5 want_rc=$6 last rc preset=(QV_SANITIZERS=0)
  shift 6
  if [ "${1-}" = --default ]; then preset=(); shift; fi
  # The switches of the run that started this test (a developer's QV_SKIP_WINDOWS=1, say) are
  # not the case's: each case sets its own.
  out=$(cd "$work" && env -u QV_SANITIZERS -u QV_SKIP_WINDOWS -u QV_SANITIZER_BUDGET \
        -u QV_TSAN_EXPECTED -u QV_ASAN_EXPECTED \
        PATH="$work/bin:$PATH" LINUX_SUMMARY="$linux" \
        WIN_OUTPUT="$win" WIN_RC="$win_rc" QV_JOBS=1 QV_SKIP_PIPEWIRE=1 QV_SKIP_FUZZ=1 \
        "${preset[@]}" "$@" bash tree/scripts/test 2>&1)
  rc=$?
  last=$(printf '%s\n' "$out" | tail -n1)
  if [ "$last" != "$want_last" ] || [ "$rc" != "$want_rc" ]; then
    echo "FAIL $name: last line '$last' exit $rc; want '$want_last' exit $want_rc"
    printf '%s\n' "$out" | sed 's/^/    /'
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
# saw NAME TEXT: the last case's output has a line with TEXT.
saw() {
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: no line with '$2'"; fails=$((fails + 1))
  fi
}

ok_linux='100% tests passed, 0 tests failed out of 5'
check "both runs pass" "$ok_linux" \
  '100% tests passed, 0 tests failed out of 3\n' 0 "10 passed, 0 failed, 0 skipped" 0
check "a Windows test fails" "$ok_linux" \
  '67% tests passed, 1 tests failed out of 3\n' 8 "9 passed, 1 failed, 0 skipped" 1
check "a Windows target no test uses fails to build" "$ok_linux" \
  'windows build failed\n100% tests passed, 0 tests failed out of 3\n' 1 "10 passed, 1 failed, 0 skipped" 1
check "the Windows build and one of its tests fail" "$ok_linux" \
  'windows build failed\n67% tests passed, 1 tests failed out of 3\n' 1 "9 passed, 2 failed, 0 skipped" 1
check "the Windows configure fails" "$ok_linux" 'windows configure failed\n' 1 \
  "7 passed, 1 failed, 0 skipped" 1
check "the Windows run fails without a failed test" "$ok_linux" \
  '100% tests passed, 0 tests failed out of 3\n' 1 "10 passed, 1 failed, 0 skipped" 1
check "a Linux test fails" '80% tests passed, 1 tests failed out of 5' \
  '100% tests passed, 0 tests failed out of 3\n' 0 "9 passed, 1 failed, 0 skipped" 1

ok_windows='100% tests passed, 0 tests failed out of 3\n'
check "both sanitizer runs pass" "$ok_linux" "$ok_windows" 0 "18 passed, 0 failed, 0 skipped" 0 \
  QV_SANITIZERS=1 SAN_SUMMARY='100% tests passed, 0 tests failed out of 4'
saw "ThreadSanitizer runs" "run tsan"
check "a sanitizer run fails" "$ok_linux" "$ok_windows" 0 "16 passed, 2 failed, 0 skipped" 1 \
  QV_SANITIZERS=1 SAN_SUMMARY='75% tests passed, 1 tests failed out of 4'
check "a sanitizer run that would pass the budget is not started" "$ok_linux" "$ok_windows" 0 \
  "14 passed, 0 failed, 1 skipped" 0 QV_SANITIZERS=1 QV_SANITIZER_BUDGET=600 QV_TSAN_EXPECTED=300 \
  QV_ASAN_EXPECTED=900 SAN_SUMMARY='100% tests passed, 0 tests failed out of 4'
saw "the skipped run is named" "sanitizer run asan not started"
saw "the skipped run has its stage line" "stage asan: not started"
saw "the run that did start has its stage line" "stage tsan: "
check "tests ctest skipped are counted apart" \
  "$(printf '%s\n' '100% tests passed, 0 tests failed out of 5' '' \
     'The following tests did not run:' $'\t 12 - Death.ThreadCap (Skipped)' \
     $'\t 13 - Death.OtherCap (Skipped)')" \
  "$ok_windows" 0 "8 passed, 0 failed, 2 skipped" 0
saw "the Linux build's time" "stage linux-build: "
saw "the Linux tests' time" "stage linux-tests: "
saw "the Windows side's time" "stage windows: "
saw "the whole run's time" "stage total: "
check "two sanitizer runs by default" "$ok_linux" "$ok_windows" 0 "18 passed, 0 failed, 0 skipped" 0 \
  --default SAN_SUMMARY='100% tests passed, 0 tests failed out of 4'

((fails == 0))
