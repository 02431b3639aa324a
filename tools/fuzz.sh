#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan, in build-fuzz/), replays each
# target's corpus (fuzz/corpus/<target>/), then fuzzes each target for a bounded time, the
# targets in parallel. A crash, an input that runs past a second or memory past the bound fails.
#
#   bash tools/fuzz.sh [--time SECONDS] [--jobs N] [--replay-only] [TARGET...]
#
# New inputs found meanwhile stay out of the tree (a scratch folder); a failing input is kept in
# the scratch folder and named with the line that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=$(nproc)
replay_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --replay-only) replay_only=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(ls fuzz/corpus)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVIK_FUZZ=ON -DTAVIK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavik-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# -close_fd_mask=1: the readers' console lines would only slow the run.
common=(-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1)

# run <target> <log> <libFuzzer arguments...>: 0 when the run found nothing.
run() {
  local target=$1 log=$2
  shift 2
  mkdir -p "$scratch/$target/new" "$scratch/$target/found"
  if "build-fuzz/fuzz/fuzz_$target" "${common[@]}" -artifact_prefix="$scratch/$target/found/" "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "FAIL fuzz_$target: see $log"
  grep -E 'ERROR|SUMMARY|Test unit written|deadly signal|timeout|out-of-memory' "$log" | head -n 8 || true
  for input in "$scratch/$target"/found/*; do
    [ -e "$input" ] && echo "  reproduce: build-fuzz/fuzz/fuzz_$target ${common[*]} $input"
  done
  return 1
}

status=0
echo "== replaying the corpora"
for t in "${targets[@]}"; do
  run "$t" "$scratch/$t.replay.log" -runs=0 "fuzz/corpus/$t" || status=1
done
[ $status -eq 0 ] && echo "every corpus replays cleanly"

if [ $replay_only -eq 0 ] && [ $status -eq 0 ]; then
  echo "== fuzzing each target for ${seconds} s, ${jobs} at a time"
  for t in "${targets[@]}"; do
    # Holds the number of running targets at the bound.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    { rc=0; run "$t" "$scratch/$t.fuzz.log" -max_total_time="$seconds" "$scratch/$t/new" "fuzz/corpus/$t" || rc=$?; echo $rc >"$scratch/$t.status"; } &
  done
  wait
  for t in "${targets[@]}"; do
    if [ "$(cat "$scratch/$t.status")" = 0 ]; then
      echo "ok fuzz_$t: $(grep -Eo 'number_of_executed_units: *[0-9]+' "$scratch/$t.fuzz.log" | grep -Eo '[0-9]+$' || echo '?') runs"
    else
      status=1
    fi
  done
fi

if [ $status -eq 0 ]; then
  rm -rf "$scratch"
else
  echo "fuzz: failures kept in $scratch"
fi
exit $status
