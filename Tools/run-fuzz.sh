#!/usr/bin/env bash
# Runs every libFuzzer target (Fuzz/*.cpp) for a bounded time on a temporary copy of its seed corpus
# (Fuzz/corpus/<name>/), so the repository stays clean.
#   Tools/run-fuzz.sh [DIR]   DIR: a build configured with LUMO_BUILD_FUZZERS=ON (run.sh's build-asan);
#                             without it, a clang build is configured in build-fuzz
# Exits non-zero when any target crashes or reports a sanitizer error; the crashing input is kept in
# DIR/artifacts/ to be added to the corpus as a regression case once fixed.
#   LUMO_FUZZ_SECONDS   run time per target (default 30)
#   LUMO_FUZZ_MAX_LEN   longest input tried (default 8192: room for the deep-nesting seeds, whose
#                       nesting is past the JSON depth limit)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${LUMO_FUZZ_SECONDS:-30}
max_len=${LUMO_FUZZ_MAX_LEN:-8192}
jobs=${LUMO_JOBS:-$(nproc)}
dir=${1:-build-fuzz}

if [ $# -eq 0 ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMO_BUILD_FUZZERS=ON -DLUMO_BUILD_BENCHMARKS=OFF >/dev/null
fi

names=()
for src in Fuzz/*.cpp; do
  names+=("$(basename "$src" .cpp)")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$dir" -j "$jobs" --target "${names[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/$dir/artifacts"
mkdir -p "$artifacts"

# The targets run side by side, $jobs at a time: each still gets its full time. Each one's output is
# shown once it is done, so the reports do not interleave.
fuzz() { # fuzz <name>: runs one target on a copy of its corpus; its output goes to $work/<name>.log
  local name=$1 corpus="$work/$1"
  mkdir -p "$corpus"
  if [ -d "Fuzz/corpus/$name" ]; then
    cp -R "Fuzz/corpus/$name/." "$corpus/"
  fi
  UBSAN_OPTIONS=print_stacktrace=1 "$dir"/fuzz_"$name" -max_total_time="$seconds" -max_len="$max_len" \
    -artifact_prefix="$artifacts/$name-" -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1
}
report() { # report <name> <status>
  echo "== fuzz_$1 for ${seconds} s"
  cat "$work/$1.log"
  [ "$2" -eq 0 ] || failed+=("$1")
}

failed=()
pids=()
running=()
for name in "${names[@]}"; do
  if [ ${#pids[@]} -ge "$jobs" ]; then
    status=0
    wait "${pids[0]}" || status=$?
    report "${running[0]}" "$status"
    pids=("${pids[@]:1}")
    running=("${running[@]:1}")
  fi
  fuzz "$name" &
  pids+=($!)
  running+=("$name")
done
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  report "${running[$i]}" "$status"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${names[*]}"
