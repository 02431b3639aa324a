"""Prints the benchmark table of bench/run.sh from the JSON files it wrote.

usage: report.py DIR   (DIR holds <name>.json per benchmark program, load-start, load-end)
"""
import json
import os
import platform
import sys


def load(folder, name):
    try:
        with open(os.path.join(folder, name + ".json")) as f:
            return {b["name"].split("/iterations")[0].split("/min_time")[0]: b for b in json.load(f)["benchmarks"]}
    except (OSError, ValueError, KeyError):
        return {}


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_gib = 0.0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_gib = int(line.split()[1]) / 1024 / 1024
    return f"{model}, {os.cpu_count()} cores, {mem_gib:.0f} GiB, {platform.system()} {platform.release()}"


def get(bench, key):
    return None if bench is None else bench.get(key)


def cameras_rows(cams, row, notes):
    """The multi-camera sweep: per camera count, each thread setting's medians over its rounds and
    the default's total rate over the others' in the same rounds."""
    one = cams.get("BM_Cameras/cameras:1")
    cpu_frame = get(one, "one_cpu_ms_per_frame")
    cores = int(get(one, "cores") or os.cpu_count())
    target_fps = get(one, "target_fps") or 10.0
    limit = None if not cpu_frame else cores / (cpu_frame / 1000.0 * target_fps)
    row("CPU of a frame on one thread, 1 camera x 1 thread (ms)", cpu_frame, "{:.1f}",
        f"<= {1000 / target_fps:.0f} (a camera on one core)", lambda v: v <= 1000 / target_fps, get(one, "one_load"))
    row(f"forward-bound limit: {cores} cores / (CPU per frame x {target_fps:g} fps) (cameras)", limit, "{:.1f}",
        ">= 1", lambda v: v >= 1)
    counts = [n for n in (1, 2, 4, 8) if f"BM_Cameras/cameras:{n}" in cams] or [1, 2, 4, 8]
    rounds = set()
    for n in counts:
        b = cams.get(f"BM_Cameras/cameras:{n}")
        shared = int(get(b, "shared_threads") or max(1, cores // n))
        rounds.add(int(get(b, "rounds") or 0))
        cams_text = f"{n} camera{'s' if n > 1 else ''}"
        settings = [("default", "default threads"), ("one", "1 thread")]
        if shared > 1:
            settings.append(("shared", f"{shared} threads (cores shared out)"))
        else:
            settings[1] = ("one", "1 thread (= cores shared out)")
        for key, label in settings:
            value = None if b is None else (b[key + "_min_ratio"], b[key + "_total_fps"], b[key + "_cpu_cores"])
            target, ok = "", None
            if limit is not None:
                # The share of its rate a camera can hold on its threads (the default's threads
                # are as many as it needs), and what the cores can carry in all.
                threads = {"default": None, "one": 1, "shared": shared}[key]
                share = 1.0 if threads is None else min(1.0, threads * 1000.0 / (cpu_frame * target_fps))
                if n <= limit and share >= 1.0:
                    # Every camera holds its rate while the cores can carry the forwards.
                    target, ok = "each >= 0.97", lambda v: v[0] >= 0.97
                else:
                    total = min(limit, n * share) * target_fps
                    target, ok = f"total >= {0.9 * total:.0f} fps", (lambda v, t=total: v[1] >= 0.9 * t)
            row(f"{cams_text}, {label}: lowest rate / target, total fps, CPU cores", value,
                "{0[0]:.2f}, {0[1]:.1f}, {0[2]:.1f}", target, ok, get(b, key + "_load"))
        # No setting more than 10 % ahead of the default: the default over it at least 1 / 1.1.
        others = ["one"] + (["shared"] if shared > 1 else [])
        names = " / ".join(["1 thread"] + ([f"{shared} threads"] if shared > 1 else []))
        value = None if b is None else tuple(b["default_over_" + k] for k in others)
        row(f"{cams_text}, total fps, default over {names}", value,
            ", ".join("{0[%d]:.2f}" % i for i in range(len(others))), ">= 0.91 each", lambda v: min(v) >= 1 / 1.1,
            get(b, "load"))
    rounds.discard(0)
    if rounds:
        notes.append(f"cameras: medians of {'/'.join(map(str, sorted(rounds)))} rounds, the settings taking turns "
                     "in each (so each setting's load is its own); 'default over' pairs runs of the same round")


def main(folder):
    rows = []  # (measure, measured, target, verdict, load)
    notes = []
    try:
        with open(os.path.join(folder, "steps")) as f:
            steps = set(f.read().split())
    except OSError:
        steps = None

    def ran(step):
        return steps is None or step in steps

    def row(measure, value, fmt, target="", ok=None, load=None):
        shown = "n/a" if value is None else fmt.format(value)
        verdict = "" if ok is None or value is None else ("ok" if ok(value) else "MISSED")
        rows.append((measure, shown, target, verdict, "" if load is None else f"{load:.1f}"))

    loop = load(folder, "loop")
    if ran("loop"):
        for n in (10, 50, 200):
            b = loop.get(f"BM_FrameOverhead/{n}")
            # 1 ms at 50 objects; fewer cost no more, four times as many at most four times as much.
            ceiling = 1000 if n <= 50 else 1000 * n // 50
            row(f"frame overhead outside inference, {n} objects, p50 / p99 (us)",
                None if b is None else (b["p50_us"], b["p99_us"]), "{0[0]:.0f} / {0[1]:.0f}",
                f"p99 <= {ceiling}", lambda v, c=ceiling: v[1] <= c)
    if ran("spatial"):
        spatial = load(folder, "spatial")
        b = spatial.get("BM_TrackerUpdate/steady/50")
        row("tracker update, 50 objects (us)", get(b, "real_time"), "{:.1f}", "<= 25", lambda v: v <= 25)
    if ran("loop"):
        for ms in (30, 60):
            b = loop.get(f"BM_ProcessingRate/{ms}")
            row(f"processing rate / target, model {ms} ms (10 fps)", get(b, "ratio_to_target"), "{:.3f}", ">= 0.97",
                lambda v: v >= 0.97)

    if ran("pipeline"):
        pipe = load(folder, "pipeline")
        b = pipe.get("BM_WholeFrameVsBareForward/600")
        pipe_load = get(b, "load")
        row("whole frame / bare forward, NanoDet, p50", get(b, "ratio_p50"), "{:.3f}", "<= 1.03", lambda v: v <= 1.03,
            pipe_load)
        row("whole frame / bare forward, NanoDet, p99", get(b, "ratio_p99"), "{:.3f}", "<= 1.10", lambda v: v <= 1.10,
            pipe_load)
        row("bare forward p50 / p99 (ms)", None if b is None else (b["forward_p50_ms"], b["forward_p99_ms"]),
            "{0[0]:.1f} / {0[1]:.1f}", "p99 <= 1.5 x p50", lambda v: v[1] <= 1.5 * v[0], pipe_load)
        for w, h in ((768, 576), (1920, 1080)):
            b = pipe.get(f"BM_ReportingFrameCost/{w}/{h}")
            row(f"a reporting frame adds to the frame loop, {w}x{h}, p50 (ms)", get(b, "added_p50_ms"), "{:.2f}",
                "<= 2", lambda v: v <= 2, get(b, "load"))

    if ran("memory"):
        mem = load(folder, "memory").get("BM_DetectionProcessMemory")
        if mem:
            row("detection process RSS, peak (MiB)", mem["rss_max_mib"], "{:.0f}", "<= 120 + the model",
                lambda v: v <= 120 + mem["model_added_mib"])
            # The NanoDet file is 15 MB: weights and the activations of one 416x416 forward.
            row("model loaded and run in a process (MiB)", mem["model_added_mib"], "{:.0f}", "<= 100",
                lambda v: v <= 100)
            row("detection process RSS without the model (MiB)", mem["rss_max_mib"] - mem["model_added_mib"], "{:.0f}",
                "<= 120", lambda v: v <= 120)
        else:
            row("detection process RSS without the model (MiB)", None, "", "<= 120")

    if ran("cameras"):
        cameras_rows(load(folder, "cameras"), row, notes)

    if ran("worker"):
        worker = load(folder, "worker")
        row("task queue: reports per second (test backend)",
            get(worker.get("BM_TaskQueueThroughput/0"), "tasks_per_s"), "{:.0f}", ">= 3000", lambda v: v >= 3000)
        row("task queue: 150 KB uploads per second (test backend)",
            get(worker.get("BM_TaskQueueThroughput/1"), "tasks_per_s"), "{:.0f}", ">= 150",
            lambda v: v >= 150)
        idle = worker.get("BM_IdleCpu")
        row("idle CPU, task-queue process (% of a core)", get(idle, "task_queue_cpu_pct"), "{:.2f}",
            "~0 (no busy wait)", lambda v: v < 2)
        row("idle CPU, UI broker process (% of a core)", get(idle, "ui_broker_cpu_pct"), "{:.2f}",
            "~0 (no busy wait)", lambda v: v < 2)

    if ran("dashboard"):
        dash = load(folder, "dashboard")
        for arg, frames in ((0, "frames of 20 MB"), (1, "frames at the size limit")):
            b = dash.get(f"BM_DashboardFlood/{arg}")
            row(f"dashboard flooded with {frames}: idle / peak RSS (MiB)",
                None if b is None else (b["baseline_mib"], b["peak_mib"]), "{0[0]:.0f} / {0[1]:.0f}",
                "peak <= idle + 40", lambda v: v[1] <= v[0] + 40)
            row(f"dashboard flooded with {frames}: quit key to exit (ms)", get(b, "quit_ms"), "{:.0f}", "<= 1000",
                lambda v: 0 <= v <= 1000)

    if ran("queue"):
        queue = load(folder, "queue").get("BM_MasterMemoryUnderQueuedEvents")
        if queue:
            before = queue["rss_before_mib"]
            row("master RSS idle, then peak with 40 queued 10 MB events (MiB)", (before, queue["rss_peak_mib"]),
                "{0[0]:.0f}, {0[1]:.0f}", "idle <= 200", lambda v: v[0] <= 200)
            row("master RSS above idle: at the peak / once handled (MiB)",
                (queue["rss_peak_mib"] - before, queue["rss_after_mib"] - before), "{0[0]:.0f} / {0[1]:.0f}",
                "<= 64 / <= 16", lambda v: v[0] <= 64 and v[1] <= 16)
        else:
            row("master RSS above idle: at the peak / once handled (MiB)", None, "", "<= 64 / <= 16")
        unique = load(folder, "queue").get("BM_MasterMemoryUnderUniqueIdEvents")
        row("master RSS above idle, peak with 40 unique-id 10 MB events (MiB)",
            None if unique is None else unique["rss_peak_mib"] - unique["rss_before_mib"], "{:.0f}", "<= 128",
            lambda v: v <= 128)

    header = ("measure", "measured", "target", "", "load")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
    print()
    print("machine: " + machine())
    for when in ("start", "end"):
        try:
            with open(os.path.join(folder, "load-" + when)) as f:
                print(f"load average at {when}: " + " ".join(f.read().split()[:3]))
        except OSError:
            pass
    print()
    print(line(header))
    print(line(tuple("-" * w for w in widths)))
    for r in rows:
        print(line(r))
    for n in notes:
        print()
        print(n)


if __name__ == "__main__":
    main(sys.argv[1])
