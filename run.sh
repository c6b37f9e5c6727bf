#!/usr/bin/env bash
# ./run.sh demo   set up, build, start the local gateway and run the demo against it
# ./run.sh test   set up, build and run every test (plain, AddressSanitizer, ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")"

jobs=${LUMO_JOBS:-$(nproc)}  # LUMO_JOBS=3 on a shared machine

build() { # build <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

passed=0
failed=0
run_tests() { # run_tests <dir>: runs one build's suite and adds its counts to the totals
  local log status=0
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 120 | tee "$log" || status=$?
  local total fails
  total=$(sed -nE 's/.* tests failed out of ([0-9]+)$/\1/p' "$log" | tail -1)
  fails=$(sed -nE 's/.* ([0-9]+) tests failed out of [0-9]+$/\1/p' "$log" | tail -1)
  rm -f "$log"
  passed=$((passed + ${total:-0} - ${fails:-0}))
  failed=$((failed + ${fails:-0}))
  return $status
}

case "${1:-}" in
  demo)
    Tools/setup.sh
    build build
    if [ -x build/Tools/Demo/lumo-demo ]; then
      exec Tools/Demo/run-demo.sh build
    else
      echo "The demo is not there yet: this build only compiles the library."
    fi
    ;;
  test)
    Tools/setup.sh
    build build -DLUMO_WERROR=ON
    run_tests build
    build build-asan -DLUMO_WERROR=ON -DLUMO_SANITIZE=address -DLUMO_BUILD_BENCHMARKS=OFF
    run_tests build-asan
    build build-tsan -DLUMO_WERROR=ON -DLUMO_SANITIZE=thread -DLUMO_BUILD_BENCHMARKS=OFF
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan
    if [ -x Tools/run-fuzz.sh ]; then Tools/run-fuzz.sh; fi
    echo "tests: $passed passed, $failed failed"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
