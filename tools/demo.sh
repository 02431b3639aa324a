#!/usr/bin/env bash
# The local demo: installs what is needed, builds, starts the bundled test backend with the demo
# seed, talks to it the way the agent will (health check, sign-in, a few fetches), shows what the
# backend recorded, and stops it again. Ctrl-C stops it cleanly at any point.
set -euo pipefail
cd "$(dirname "$0")/.."

SEED=tools/testbackend/demo-seed.json
BACKEND=build/tools/testbackend/tavik-testbackend
PY=/usr/bin/python3

step() { printf '\n\033[94m== %s\033[0m\n' "$*"; }

step "Installing dependencies"
bash tools/install-deps.sh

step "Configuring and building"
cmake -S . -B build -G Ninja
cmake --build build

work=$(mktemp -d)
backend_pid=""
stop_backend() {
  if [ -n "$backend_pid" ]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    status=0
    wait "$backend_pid" || status=$?
    backend_pid=""
    echo "test backend stopped (exit status $status)"
  fi
}
trap 'stop_backend; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

step "Starting the test backend with $SEED"
"$BACKEND" --host 127.0.0.1 --port 0 --seed "$SEED" >"$work/backend.out" </dev/null &
backend_pid=$!
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$work/backend.out" 2>/dev/null && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "the test backend did not start"; exit 1; }
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/backend.out")
[ -n "$port" ] || { echo "the test backend printed no port"; exit 1; }
base="http://127.0.0.1:$port"
echo "listening at $base"

# JSON in, one value out: reads stdin, prints the value at the given Python expression.
json_get() { "$PY" -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

step "Health check: GET /health"
curl -fsS "$base/health"
echo

email=$(json_get 'd["users"][0]["email"]' <"$SEED")
password=$(json_get 'd["users"][0]["password"]' <"$SEED")
step "Sign-in as $email: POST /admin/token/generate"
credentials=$(EMAIL="$email" PASSWORD="$password" "$PY" -c \
  'import json,os; print(json.dumps({"email": os.environ["EMAIL"], "password": os.environ["PASSWORD"]}))')
token=$(curl -fsS -H 'X-Requested-With: XMLHttpRequest' -H 'Content-Type: application/json' \
  --data "$credentials" "$base/admin/token/generate" | json_get 'd["token"]')
echo "got a token (${#token} characters)"

auth="Authorization: Bearer $token"
step "Fetches with the token"
echo "organisation: $(curl -fsS -H "$auth" "$base/user" | json_get 'd["organization_id"]')"
echo "weights:      $(curl -fsS -H "$auth" "$base/organizations/weights" | json_get '", ".join(w["name"] + " (" + w["type"] + ")" for w in d)')"
echo "camera:       $(curl -fsS -H "$auth" "$base/cameras/cam-demo" | json_get 'd["name"] + ", " + str(len(d["rules_sets"])) + " rule set(s)"')"
echo "without a token the backend answers $(curl -s -o /dev/null -w '%{http_code}' "$base/user")"

step "What the backend recorded (GET /__control/requests)"
curl -fsS "$base/__control/requests" | json_get '"\n".join("%3d  %-5s %-32s -> %s" % (r["seq"], r["method"], r["target"], r["route"] or "(no route)") for r in d)'

step "Stopping the test backend"
stop_backend
