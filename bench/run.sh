#!/usr/bin/env bash
# Builds the benchmarks (the default and CI builds leave them out: -DTAVIK_BUILD_BENCH=ON turns
# them on in build/) and runs them.
# Usage: bash bench/run.sh [name ...] [-- benchmark options], e.g.
#   bash bench/run.sh rules_bench -- --benchmark_repetitions=5
# Without names every benchmark program runs.
set -euo pipefail
cd "$(dirname "$0")/.."
names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(find build/bench -type f -executable -name '*_bench' -printf '%f\n' | sort)
for name in "${names[@]}"; do
  program=$(find build/bench -type f -executable -name "$name" | head -n 1)
  [ -n "$program" ] || { echo "no benchmark program named $name" >&2; exit 1; }
  echo "== $name"
  TAVIK_SOURCE_DIR="$PWD" "$program" "$@"
done
