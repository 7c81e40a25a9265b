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
cp "$root/scripts/test" "$work/tree/scripts/test"

# The stand-ins read the case from the environment: LINUX_SUMMARY is the Linux ctest run's
# summary line; WIN_OUTPUT and WIN_RC are what scripts/test-windows prints and how it exits.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\nprintf "%%s\\n" "$LINUX_SUMMARY"\n' >"$work/bin/ctest"
printf '#!/bin/sh\nexec "$@"\n' >"$work/tree/scripts/test-env"
printf '#!/bin/sh\nprintf "%%b" "$WIN_OUTPUT"\nexit "$WIN_RC"\n' >"$work/tree/scripts/test-windows"
chmod +x "$work/bin/"* "$work/tree/scripts/"*

fails=0
# check NAME LINUX_SUMMARY WIN_OUTPUT WIN_RC WANT_LAST_LINE WANT_EXIT
check() {
  local out last rc
  out=$(cd "$work" && PATH="$work/bin:$PATH" LINUX_SUMMARY=$2 WIN_OUTPUT=$3 WIN_RC=$4 \
        QV_JOBS=1 QV_SKIP_PIPEWIRE=1 QV_SKIP_FUZZ=1 bash tree/scripts/test 2>&1)
  rc=$?
  last=$(printf '%s\n' "$out" | tail -n1)
  if [ "$last" != "$5" ] || [ "$rc" != "$6" ]; then
    echo "FAIL $1: last line '$last' exit $rc; want '$5' exit $6"
    printf '%s\n' "$out" | sed 's/^/    /'
    fails=$((fails + 1))
  else
    echo "ok   $1"
  fi
}

ok_linux='100% tests passed, 0 tests failed out of 5'
check "both runs pass" "$ok_linux" \
  '100% tests passed, 0 tests failed out of 3\n' 0 "8 passed, 0 failed" 0
check "a Windows test fails" "$ok_linux" \
  '67% tests passed, 1 tests failed out of 3\n' 8 "7 passed, 1 failed" 1
check "a Windows target no test uses fails to build" "$ok_linux" \
  'windows build failed\n100% tests passed, 0 tests failed out of 3\n' 1 "8 passed, 1 failed" 1
check "the Windows build and one of its tests fail" "$ok_linux" \
  'windows build failed\n67% tests passed, 1 tests failed out of 3\n' 1 "7 passed, 2 failed" 1
check "the Windows configure fails" "$ok_linux" 'windows configure failed\n' 1 \
  "5 passed, 1 failed" 1
check "the Windows run fails without a failed test" "$ok_linux" \
  '100% tests passed, 0 tests failed out of 3\n' 1 "8 passed, 1 failed" 1
check "a Linux test fails" '80% tests passed, 1 tests failed out of 5' \
  '100% tests passed, 0 tests failed out of 3\n' 0 "7 passed, 1 failed" 1

((fails == 0))
