#!/usr/bin/env bash
# ./run.sh demo   set up, build, start the local gateway and run the demo against it
# ./run.sh test   set up, build and run every test (plain, ASan+UBSan, TSan), the fuzz targets and a short
#                 fault soak in each build; the plain build is also installed, and the examples are built
#                 against that install and run
set -euo pipefail
cd "$(dirname "$0")"

jobs=${LUMO_JOBS:-$(nproc)}  # LUMO_JOBS=3 on a shared machine
# The tests spend most of their time waiting on sockets and timers: twice as many test programs
# as build jobs keep the cores busy.
test_jobs=$((jobs * 2))

# ccache, when the machine has it, shares its cache between checkouts of the project in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

build() { # build <dir> [cmake args...]
  local dir=$1; shift
  # A folder configured for another generator (an older checkout's Makefiles) is configured anew.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

stages=()
stage() { # stage <name> <command> [args...]: runs one stage and records its wall time
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stages+=("$name $((SECONDS - start)) s")
  echo "== $name: $((SECONDS - start)) s"
  return $status
}
print_stages() {
  [ ${#stages[@]} -eq 0 ] || printf 'stage times: %s\n' "$(IFS=,; echo "${stages[*]}" | sed 's/,/, /g')"
}

passed=0
failed=0
run_tests() { # run_tests <dir>: runs one build's suite and adds its counts to the totals
  # Each shard of a test program writes its gtest results to <dir>/test-results; a shard that
  # crashed or hung wrote none and counts as one failed test.
  local log status=0 results="$1/test-results"
  rm -rf "$results"
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$test_jobs" | tee "$log" || status=$?
  local counts lost
  counts=$(cat "$results"/*.xml 2>/dev/null | sed -nE 's/^<testsuites tests="([0-9]+)" failures="([0-9]+)" disabled="([0-9]+)" errors="([0-9]+)".*/\1 \2 \3 \4/p' |
    awk '{t+=$1; f+=$2+$4; d+=$3} END {print t-f-d+0, f+0}')
  lost=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" || true)
  rm -f "$log"
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
  # a failed shard without a failed test in its results crashed, hung or reported a sanitizer finding
  if [ "$status" -ne 0 ] && [ "${counts#* }" -eq 0 ]; then failed=$((failed + ${lost:-1})); fi
  return $status
}

run_soak() { # run_soak <dir> <seconds>: the fault soak with a fixed seed, then with a random one it prints and an
  # outage with token updates, then the removal mix with notifications held back, resubscriptions and reopens,
  # then clients shutting down with work in flight
  local status=0 seed
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  for args in "--seed 1" "--seed $seed --outages 1 --retry-period 2 --request-timeout 2" \
              "--seed $seed --removal-mix 4 --slow-notification 0.5 --least-notification-delay 300 --resubscribe 0.02 --reopen 0.02" \
              "--seed $seed --shutdown-in-flight 1"; do
    # shellcheck disable=SC2086
    if "$1/Tools/Soak/lumo-soak" $args --duration "$2" --clients 3; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1)); status=1
    fi
  done
  return $status
}

run_examples() { # run_examples <dir>: the examples built against <dir>'s install, run against its gateway
  if Examples/run-examples.sh "$1"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); return 1
  fi
}

case "${1:-}" in
  demo)
    Tools/setup.sh
    build build
    if [ -x build/Tools/Demo/lumo-objc-demo ]; then
      exec Tools/Demo/run-demo.sh build
    else
      echo "The demo is not built: this build leaves out the Objective-C layer." >&2
      exit 1
    fi
    ;;
  test)
    trap print_stages EXIT
    Tools/setup.sh
    # Plain: GCC with warnings as errors, benchmarks built too.
    stage "plain build" build build -DLUMO_WERROR=ON -DLUMO_TEST_SHARDS=ON
    stage "examples" run_examples build
    stage "plain tests" run_tests build
    stage "plain soak" run_soak build 12
    # ASan+UBSan and TSan with clang, at -O1. The ASan build also links the fuzz targets.
    clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMO_WERROR=ON -DLUMO_BUILD_BENCHMARKS=OFF
           -DLUMO_TEST_SHARDS=ON)
    stage "asan build" build build-asan "${clang[@]}" -DLUMO_SANITIZE=address -DLUMO_BUILD_FUZZERS=ON
    UBSAN_OPTIONS=print_stacktrace=1 stage "asan tests" run_tests build-asan
    UBSAN_OPTIONS=print_stacktrace=1 stage "asan soak" run_soak build-asan 6
    stage "fuzz run" Tools/run-fuzz.sh build-asan
    stage "tsan build" build build-tsan "${clang[@]}" -DLUMO_SANITIZE=thread
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" stage "tsan tests" run_tests build-tsan
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" stage "tsan soak" run_soak build-tsan 6
    trap - EXIT
    print_stages
    echo "tests: $passed passed, $failed failed"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
