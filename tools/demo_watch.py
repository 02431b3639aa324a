"""Follows the test backend's record and prints what the agent reports as it arrives.

usage: demo_watch.py BACKEND_URL

Events, violations and object counts (from their forms), images and clips stored through the
presigned uploads, heartbeats, the instance registration and shipped log records; a request the
backend refused shows its status. Ends on SIGINT, on SIGTERM once it has shown what the backend
recorded until then, or when the backend goes away.
"""
import http.client
import json
import signal
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

GREEN, YELLOW, BLUE, CYAN, RED, RESET = "\x1b[92m", "\x1b[93m", "\x1b[94m", "\x1b[96m", "\x1b[91m", "\x1b[0m"


def control(base, path):
    with urllib.request.urlopen(base + path, timeout=10) as reply:
        return json.load(reply)


def form(record):
    return {k: v for k, v in record.get("form", [])}


def size_text(n):
    return f"{n / 1024 / 1024:.1f} MB" if n >= 1024 * 1024 else f"{n / 1024:.0f} KB"


def rules_of(data_text):
    try:
        data = json.loads(data_text)
    except ValueError:
        return "?", 0
    names = []
    for p in data.get("predictions", []):
        if p.get("rule_name") not in names:
            names.append(p.get("rule_name"))
    return ", ".join(str(n) for n in names), len(data.get("predictions", []))


def describe(record):
    route, status = record.get("route", ""), record.get("status")
    f = form(record)
    ms = record.get("time_ms", 0)
    stamp = time.strftime("%H:%M:%S", time.localtime(ms / 1000)) + ".%03d" % (ms % 1000)
    refused = "" if status == 200 else f"  {RED}(answered {status}){RESET}"
    if route == "POST /event-logs":
        rules, n = rules_of(f.get("_data", ""))
        return f"{stamp}  {GREEN}event{RESET}      {n} prediction(s): {rules}{refused}"
    if route == "POST /violation-logs":
        rules, n = rules_of(f.get("_data", ""))
        clip = f.get("footage_preview") or "(no clip)"
        return f"{stamp}  {RED}violation{RESET}  {n} prediction(s): {rules}; clip {clip}{refused}"
    if route == "POST /object-count-logs":
        return (f"{stamp}  {YELLOW}count{RESET}      {f.get('object_count')} {f.get('object_name')} "
                f"{f.get('direction')}{refused}")
    if route == "PUT /storage/{rest}":
        key = urllib.parse.unquote(record.get("path", "")[len("/storage/"):])
        kind = "clip " if key.endswith(".mp4") else "image"
        return f"{stamp}  {CYAN}stored{RESET}     {kind} {size_text(record.get('size', 0))}  {key}{refused}"
    if route == "POST /cameras/ping/{id}":
        return f"{stamp}  {BLUE}heartbeat{RESET}  {urllib.parse.unquote(record.get('path', '').rsplit('/', 1)[-1])}{refused}"
    if route == "POST /instances":
        return f"{stamp}  {BLUE}instance{RESET}   registered{refused}"
    if route == "POST /app-logs":
        return f"{stamp}  {RED}log{RESET}        {f.get('level', '')} {f.get('message', '')[:120]}{refused}"
    if status not in (200, None):
        return f"{stamp}  {route or record.get('target')}{refused}"
    return None


def main(base):
    # A stop comes once the agent has ended: what reached the backend last is still shown.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    since = 0
    while True:
        last = bool(stopping)
        query = urllib.parse.urlencode({"since": since, "count": 1, "timeout_ms": 0 if last else 1000})
        try:
            records = control(base, "/__control/wait?" + query)
        except urllib.error.HTTPError as e:
            records = json.load(e) if e.code == 408 else []
        except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError):
            return
        for r in records:
            since = max(since, r["seq"])
            line = describe(r)
            if line:
                print(line, flush=True)
        if last and not records:
            return


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except KeyboardInterrupt:
        pass
