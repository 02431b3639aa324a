#!/usr/bin/env bash
# The local demo: installs what is needed, builds, and runs the whole agent on this machine
# against local stand-ins of everything it talks to:
#   - the test backend and object storage, seeded with a demo organisation (its user, the NanoDet
#     weight converted from the models package, and a camera whose rules count people crossing
#     the walkway, report people on the lawn and report people in the car park with a clip);
#   - the loopback camera, serving vtest.avi (people walking) in a loop: as an MJPEG stream over
#     HTTP, or with `rtsp-tcp` / `rtsp-udp` as H.264 over RTSP behind a user name and password
#     (GStreamer's RTSP server), which the camera reads over interleaved TCP or over UDP;
#   - the push test server, which delivers the camera's "added" event to the agent;
# then `tavik listen -x`, and prints what reaches the backend as it comes. `tavik ui` in a
# second terminal shows the agent's dashboard. Ctrl-C stops everything.
#
#   bash tools/demo.sh [mjpeg | rtsp-tcp | rtsp-udp]      (mjpeg when none is given)
#
# Run as root (`listen -x` requires it). The agent's console goes to a log file (its path is
# printed). DEMO_SKIP_SETUP=1 skips installing, fetching and building.
set -euo pipefail
camera=${1:-mjpeg}
case "$camera" in
    mjpeg | rtsp-tcp | rtsp-udp) ;;
    *)
        echo "usage: bash tools/demo.sh [mjpeg | rtsp-tcp | rtsp-udp]" >&2
        exit 2
        ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build
PY=/usr/bin/python3
SEED=tools/testbackend/demo-seed.json

step() { printf '\n\033[94m== %s\033[0m\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
    echo "Run the demo as root: the agent's 'listen -x' (the dashboard feed) requires it." >&2
    exit 1
fi

if [ -z "${DEMO_SKIP_SETUP:-}" ]; then
    step "Installing dependencies"
    bash tools/install-deps.sh
    step "Fetching the model and the footage"
    bash tools/fetch-assets.sh
    step "Configuring and building"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target tavik tavik_testbackend tavik_teststream \
        $([ "$camera" = mjpeg ] || echo tavik_rtspstream)
fi

work=$(mktemp -d /tmp/tavik-demo.XXXXXX)
chmod 755 "$work"
pids=()       # peers and helpers, stopped in reverse order
agent_pid=""
watch_pid=""
seen=()       # every process seen below the agent and every peer, as "PID:START"
. tools/procs.sh

# Every process below `pid` (children, theirs, ...), as "PID:START".
descendants() {
    local pid=$1 child
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
        proc_ids "$child"
        descendants "$child"
    done
}

stopping=""
cleanup() {
    [ -n "$stopping" ] && return
    stopping=1
    trap '' INT TERM
    step "Stopping"
    if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
        seen+=($(descendants "$agent_pid"))
        kill -INT "$agent_pid" 2>/dev/null || true
        # The agent's cameras render the clips they reported before they end (a minute at most).
        # The agent's stop takes as long as its camera renders and uploads what it reported
        # (it ends by itself what makes no progress); this bound, as the service unit's, only
        # ends a wedged stop.
        for _ in $(seq 1 18000); do
            kill -0 "$agent_pid" 2>/dev/null || break
            seen+=($(descendants "$agent_pid"))
            sleep 0.1
        done
        if kill -0 "$agent_pid" 2>/dev/null; then
            echo "the agent did not stop within 30 minutes; ending it"
            kill -KILL "$agent_pid" 2>/dev/null || true
        fi
    fi
    if [ -n "$agent_pid" ]; then
        status=0
        wait "$agent_pid" 2>/dev/null || status=$?
        echo "agent stopped (exit status $status)"
        [ "$status" -eq 0 ] || tail -20 "$work/agent.log"
    fi
    [ -n "$watch_pid" ] && kill -TERM "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null || true
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    # A process counts as left behind only while it is the one seen (its start time too): a
    # number seen earlier may name someone else's process by now.
    local left=() p
    for p in $(printf '%s\n' "${seen[@]}" | sort -t: -k1,1n -k2,2n -u); do
        if proc_alive "$p"; then
            left+=("${p%%:*} $(tr '\0' ' ' <"/proc/${p%%:*}/cmdline" 2>/dev/null)")
        fi
    done
    if [ ${#left[@]} -eq 0 ]; then
        echo "no process left behind"
    else
        echo "still running:"
        printf '  %s\n' "${left[@]}"
    fi
    echo "the agent's console: $work/agent.log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a peer that prints "PORT <n>" first; sets $port. Peers run in sessions of their own, so
# a Ctrl-C in this terminal reaches only the agent, and they serve it while it stops.
start_peer() {  # name logfile command...
    local name=$1 log=$2
    shift 2
    setsid "$@" >"$log" 2>&1 </dev/null &
    pids+=($!)
    seen+=($(proc_ids $!))
    port=""
    for _ in $(seq 1 600); do
        port=$(awk '/^PORT /{print $2; exit}' "$log" 2>/dev/null)
        [ -n "$port" ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || { echo "$name did not start:"; cat "$log"; exit 1; }
        sleep 0.1
    done
    [ -n "$port" ] || { echo "$name printed no port"; exit 1; }
}

if [ "$camera" = mjpeg ]; then
    step "Starting the loopback camera (vtest.avi in a loop, MJPEG over HTTP)"
    start_peer "the loopback camera" "$work/camera.log" \
        "$build/tools/teststream/tavik-teststream" --video assets/video/vtest.avi --fps 10
    camera_url="http://127.0.0.1:$port/cam.mjpg"
    camera_user="" camera_password="" camera_protocol=udp
else
    camera_protocol=${camera#rtsp-}
    step "Starting the RTSP camera (vtest.avi in a loop, H.264 over RTSP, read over $camera_protocol)"
    camera_user=demo camera_password='demo@pass:w/rd'
    start_peer "the RTSP camera" "$work/camera.log" \
        "$build/tools/teststream/tavik-rtspstream" --video assets/video/vtest.avi --fps 10 \
        --user "$camera_user" --password "$camera_password"
    camera_url="rtsp://127.0.0.1:$port/cam"
fi
echo "camera stream at $camera_url"

step "Starting the test backend with $SEED"
CAMERA_URL=$camera_url CAMERA_USER=$camera_user CAMERA_PASSWORD=$camera_password CAMERA_PROTOCOL=$camera_protocol \
    "$PY" - "$SEED" "$work/seed.json" <<'EOF'
import json, os, sys
seed = json.load(open(sys.argv[1]))
camera = seed["cameras"][0]
camera["stream_url"] = os.environ["CAMERA_URL"]
camera["stream_username"] = os.environ["CAMERA_USER"]
camera["stream_password"] = os.environ["CAMERA_PASSWORD"]
camera["stream_protocol"] = os.environ["CAMERA_PROTOCOL"]
json.dump(seed, open(sys.argv[2], "w"))
EOF
start_peer "the test backend" "$work/backend.log" \
    "$build/tools/testbackend/tavik-testbackend" --seed "$work/seed.json" --static-dir assets/models
backend="http://127.0.0.1:$port"
echo "backend at $backend"

step "Starting the push test server"
push_key=demo-key
push_secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
start_peer "the push test server" "$work/push.log" \
    node tools/pushserver/server.js --app-id demo-app --key "$push_key" --secret "$push_secret"
push_port=$port
echo "push server at 127.0.0.1:$push_port"

step "Starting the agent: tavik listen -x"
email=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["users"][0]["email"])' "$SEED")
password=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["users"][0]["password"])' "$SEED")
mkdir -p "$work/agent" "$work/tmp"
(
    cd "$work/agent"
    exec env API_ENDPOINT="$backend" API_USERNAME="$email" API_PASSWORD="$password" \
        PUSHER_KEY="$push_key" PUSHER_SECRET="$push_secret" PUSHER_HOST=127.0.0.1 PUSHER_PORT="$push_port" \
        PUSHER_SSL=false PUSHER_APP_ID=demo-app TMPDIR="$work/tmp" \
        "$build/cli/tavik" listen -x
) >"$work/agent.log" 2>&1 </dev/null &
agent_pid=$!
echo "agent console: tail -f $work/agent.log     dashboard: $build/cli/tavik ui (in another terminal)"

# The agent subscribes its instance's private channel once it has signed in and registered.
channel=""
for _ in $(seq 1 600); do
    channel=$(curl -fsS "http://127.0.0.1:$push_port/__control/log?kind=subscribe" 2>/dev/null |
        "$PY" -c 'import json,sys; d=json.load(sys.stdin); print(d[0]["channel"] if d else "")' 2>/dev/null || true)
    [ -n "$channel" ] && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended:"; tail -20 "$work/agent.log"; exit 1; }
    sleep 0.1
done
[ -n "$channel" ] || { echo "the agent did not subscribe its channel"; tail -20 "$work/agent.log"; exit 1; }
echo "subscribed: $channel"

step "Camera event \"added\" for cam-demo; what reaches the backend (Ctrl-C stops):"
setsid "$PY" tools/demo_watch.py "$backend" &
watch_pid=$!
event=$(CHANNEL=$channel "$PY" -c 'import json,os; print(json.dumps({"channel": os.environ["CHANNEL"],
    "event": "App\\Events\\CameraEvent",
    "data": json.dumps({"cameraId": "cam-demo", "eventType": "added", "cameraStatus": True})}))')
curl -fsS -H 'Content-Type: application/json' --data "$event" "http://127.0.0.1:$push_port/__control/send" >/dev/null

# Runs until Ctrl-C (which reaches the agent too) or until the agent ends by itself.
while kill -0 "$agent_pid" 2>/dev/null; do
    seen+=($(descendants "$agent_pid"))
    sleep 0.5
done
