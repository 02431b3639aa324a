#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
# With --sanitize first, the suite is built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ instead; the remaining arguments go to ctest either way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build=build-asan
  sanitize=address,undefined
fi
bash tools/install-deps.sh
[ -x tools/fetch-assets.sh ] && bash tools/fetch-assets.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE="$sanitize"
cmake --build "$build" -j"$(nproc)"
cd "$build"
if [ -z "$sanitize" ]; then
  exec ctest --output-on-failure -j"$(nproc)" "$@"
fi

# Every instrumented process (test programs, the tavik program and the peers they start) writes
# its report to a file here as well as failing with exit code 86, so a finding in a child whose
# exit status a test does not look at still fails the run. Leaks are looked for at a normal exit;
# processes that end by _exit (forked children, a process ending at a fatal signal) skip that.
reports=$PWD/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
common="exitcode=86:log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$common:halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$common:halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]}):"
  for f in "${found[@]}"; do
    echo "=== $f"
    head -n 60 "$f"
  done
  status=1
fi
exit "$status"
