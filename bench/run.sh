#!/usr/bin/env bash
# Runs the benchmarks that have targets and prints one table of measured figures against them,
# with the machine and its load. Builds them in build/ (or BUILD_DIR; -DTAVIK_BUILD_BENCH=ON) and
# needs tools/fetch-assets.sh.
#
#   bash bench/run.sh                  # everything (about 30 minutes on 8 cores, 14 of them cameras,
#                                      # 8 the rtsp step)
#   bash bench/run.sh --quick          # cameras 1 and 2 only in the multi-camera sweep (about 21 minutes)
#   bash bench/run.sh --only cameras   # one step (loop, spatial, pipeline, memory, worker,
#                                      # dashboard, queue, rtsp, pings, parse, cameras); combines with --quick
#
# BENCH_OUT=DIR keeps the programs' JSON there (the cameras step's every round included).
#
# As root it runs in a private network namespace of its own, so the loopback peers' ports and
# the UI feed's fixed port never meet another run's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
args=("$@")
quick=0
only=
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1 ;;
        --only) only=${2:?--only needs a step}; shift ;;
        *) echo "usage: bench/run.sh [--quick] [--only STEP]" >&2; exit 2 ;;
    esac
    shift
done
case ${only:-all} in
    all|loop|spatial|pipeline|memory|worker|dashboard|queue|rtsp|pings|parse|cameras) ;;
    *) echo "bench/run.sh: no step named $only" >&2; exit 2 ;;
esac

if [ -z "${TAVIK_BENCH_INNER:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    exec env TAVIK_BENCH_INNER=1 unshare -n -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "${args[@]}"
fi

# The default and CI builds leave the benchmarks out: turn them on in this build.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DTAVIK_BUILD_BENCH=ON >/dev/null
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_BENCH=ON >/dev/null
fi
targets=(detector_loop_bench detector_pipeline_bench detector_memory_bench detector_cameras_bench
         runtime_worker_bench spatial_bench cli_dashboard_bench listener_queue_memory_bench
         detector_camera_cost_bench listener_ping_flood_bench common_parse_bench)
cmake --build "$build" --target "${targets[@]}" >/dev/null

if [ -n "${BENCH_OUT:-}" ]; then
    out=$BENCH_OUT
    mkdir -p "$out"
    rm -f "$out/steps"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi
export TAVIK_BIN_DIR=$build
cat /proc/loadavg >"$out/load-start"

run() {  # name program [filter]
    local name=$1 program=$2 filter=${3:-.}
    [ -z "$only" ] || [ "$only" = "$name" ] || return 0
    echo "$name" >>"$out/steps"
    printf 'bench: %s\n' "$name" >&2
    "$build/bench/$program" --benchmark_filter="$filter" --benchmark_out="$out/$name.json" \
        --benchmark_out_format=json >/dev/null 2>"$out/$name.err" || {
        echo "bench: $name failed:" >&2
        tail -5 "$out/$name.err" >&2
    }
}
run loop detector/detector_loop_bench
run spatial spatial/spatial_bench 'BM_TrackerUpdate/steady/50'
run pipeline detector/detector_pipeline_bench
run memory detector/detector_memory_bench
run worker runtime/runtime_worker_bench
run dashboard cli/cli_dashboard_bench
run queue listener/listener_queue_memory_bench
if [ -z "$only" ] || [ "$only" = rtsp ]; then
    # The 1080p25 camera's footage: the same 100 frames of vtest.avi, scaled, made here.
    export TAVIK_BENCH_1080P=$out/vtest-1080p.avi
    ffmpeg -v error -y -i assets/video/vtest.avi -vf 'select=between(n\,440\,539),scale=1920:1080' \
        -fps_mode passthrough -frames:v 100 -c:v mjpeg -q:v 3 "$TAVIK_BENCH_1080P" ||
        echo "bench: ffmpeg made no 1080p footage; that camera is left out" >&2
    run rtsp detector/detector_camera_cost_bench
    rm -f "$TAVIK_BENCH_1080P"
fi
run pings listener/listener_ping_flood_bench
run parse common/common_parse_bench
if [ "$quick" -eq 0 ]; then
    run cameras detector/detector_cameras_bench
else
    run cameras detector/detector_cameras_bench 'BM_Cameras/cameras:(1|2)/'
fi

cat /proc/loadavg >"$out/load-end"
/usr/bin/python3 bench/report.py "$out"
