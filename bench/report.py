#!/usr/bin/env python3
"""Turns the raw RESULT lines of bench/run.sh and the micro benchmark JSON into RESULTS.md."""
import datetime
import json
import os
import platform
import statistics
import sys
from collections import defaultdict

PEERS = ["grpc", "zmq", "nng"]
SYSTEMS = ["rpcwire", "tcp"] + PEERS


def load_raw(path):
    """{(system, case, metric): {rep: value}} and the sharing notes."""
    data = defaultdict(dict)
    sharing = {}
    rep = 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "REP":
                rep = int(parts[1])
            elif parts[0] == "RESULT" and len(parts) == 5:
                data[(parts[1], parts[2], parts[3])][rep] = float(parts[4])
            elif parts[0] == "SHARING":
                sharing.setdefault(parts[1], set()).add(" ".join(parts[2:]))
    return data, sharing


def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    if a >= 1e6:
        return f"{v / 1e6:.2f} M"
    if a >= 1e4:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def med_cell(values):
    """'median (min–max)' over the runs."""
    if not values:
        return "–"
    vs = sorted(values)
    m = statistics.median(vs)
    if len(vs) == 1:
        return fmt(m) + " [1 run]"
    runs = "" if len(vs) >= 3 else f" [{len(vs)} runs]"
    return f"{fmt(m)} ({fmt(vs[0])}–{fmt(vs[-1])}){runs}"


def ratios(data, case, metric, higher_better):
    """Per-run ratios of rpcwire to raw TCP and to the best peer of that same run."""
    rw = data.get(("rpcwire", case, metric), {})
    tcp = data.get(("tcp", case, metric), {})
    to_tcp, to_best, best_names = [], [], []
    for rep, v in rw.items():
        if rep in tcp and tcp[rep]:
            to_tcp.append(v / tcp[rep])
        peers = {p: data.get((p, case, metric), {}).get(rep) for p in PEERS}
        peers = {p: x for p, x in peers.items() if x}
        if peers:
            pick = max if higher_better else min
            name = pick(peers, key=peers.get)
            to_best.append(v / peers[name])
            best_names.append(name)
    best = max(set(best_names), key=best_names.count) if best_names else ""
    return to_tcp, to_best, best


def ratio_cell(values):
    if not values:
        return "–"
    vs = sorted(values)
    return f"{statistics.median(vs):.2f}× ({vs[0]:.2f}–{vs[-1]:.2f})"


ROWS = [
    ("Small call p50 round trip (µs)", "latency", "p50_us", False),
    ("Small call p99 round trip (µs)", "latency", "p99_us", False),
    ("1 caller, calls/s", "tput1", "calls_per_s", True),
    ("8 callers, one connection, calls/s", "tput8", "calls_per_s", True),
    ("64 callers, one connection, calls/s", "tput64", "calls_per_s", True),
    ("1 MiB echo, MB/s one way", "bulk1m", "mb_s", True),
    ("1 MiB echo, round trip (ms)", "bulk1m", "rtt_ms", False),
    ("64 MiB echo, MB/s one way", "bulk64m", "mb_s", True),
    ("64 MiB echo, round trip (ms)", "bulk64m", "rtt_ms", False),
    ("Client peak RSS, small calls (KiB)", "latency", "client_maxrss_kb", False),
    ("Server peak RSS, small calls (KiB)", "latency", "server_maxrss_kb", False),
    ("Client peak RSS, 64 callers (KiB)", "tput64", "client_maxrss_kb", False),
    ("Server peak RSS, 64 callers (KiB)", "tput64", "server_maxrss_kb", False),
    ("Client peak RSS, 64 MiB echo (KiB)", "bulk64m", "client_maxrss_kb", False),
    ("Server peak RSS, 64 MiB echo (KiB)", "bulk64m", "server_maxrss_kb", False),
    ("Client heap allocations per small call", "latency", "client_allocs_per_call", False),
    ("Client heap allocations per call, 64 callers", "tput64", "client_allocs_per_call", False),
]


def values(data, system, case, metric):
    return list(data.get((system, case, metric), {}).values())


def median_of(data, system, case, metric):
    v = values(data, system, case, metric)
    return statistics.median(v) if v else None


def main():
    raw, micro_path, findings_path = sys.argv[1], sys.argv[2], sys.argv[3]
    quick = "--quick" in sys.argv
    data, sharing = load_raw(raw)
    systems = [s for s in SYSTEMS if any(k[0] == s for k in data)]
    out = []
    w = out.append

    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    w("# rpcwire benchmark results")
    w("")
    w(f"- Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}")
    w(f"- Machine: {os.cpu_count()} cores, CPU model \"{model}\", Linux {platform.release()}")
    w("- Build: RelWithDebInfo (`cmake --preset default`), `bench/run.sh`"
      + (" --quick (short loops: figures are indicative only)" if quick else ""))
    w("- Every figure: median of 3 runs, (min–max) behind it. Ratios are taken within each run "
      "(rpcwire ÷ raw TCP, rpcwire ÷ the best of gRPC/ZeroMQ/NNG in that run) and their median "
      "is shown. All traffic on 127.0.0.1; server and client are separate processes.")
    w("- MB = 10⁶ bytes. \"MB/s one way\" = 2 × payload ÷ round trip (the payload crosses once "
      "each way). Small calls: 16 bytes each way, 20,000 sequential calls after 2,000 warm-up "
      "calls. Throughput: 3 s after 200 warm-up calls per thread.")
    w("")
    w("## End to end")
    w("")
    header = "| Figure | " + " | ".join(systems) + " | rpcwire ÷ TCP | rpcwire ÷ best peer |"
    w(header)
    w("|" + "---|" * (len(systems) + 3))
    for label, case, metric, higher in ROWS:
        cells = [med_cell(values(data, s, case, metric)) for s in systems]
        if all(c == "–" for c in cells):
            continue
        to_tcp, to_best, best = ratios(data, case, metric, higher)
        bc = ratio_cell(to_best) + (f" ({best})" if best else "")
        w(f"| {label} | " + " | ".join(cells) + f" | {ratio_cell(to_tcp)} | {bc} |")
    w("")
    w("How each system shares its one connection between caller threads:")
    w("")
    for s in systems:
        for note in sorted(sharing.get(s, [])):
            w(f"- {s}: {note}")
    w("")

    w("## rpcwire memory and allocations")
    w("")
    w("| Figure | value |")
    w("|---|---|")
    mem_rows = [
        ("Client: heap allocated from before create_rpcwire to connected (bytes)", "latency",
         "idle_channel_heap_bytes"),
        ("Client: allocations in that span", "latency", "idle_channel_allocs"),
        ("Server: heap allocated from before create_rpcwire to connected (bytes)", "latency",
         "server_idle_channel_heap_bytes"),
        ("Client: heap added by the first call (live bytes)", "latency", "first_call_live_bytes"),
        ("Client: live heap after 64 callers' run (bytes)", "tput64", "client_live_heap_bytes"),
        ("Client: allocations per call, 1 caller, warm", "latency", "client_allocs_per_call"),
        ("Server: allocations per call, 1 caller, warm", "latency", "server_allocs_per_call"),
        ("Client: allocations per call, 64 callers, warm", "tput64", "client_allocs_per_call"),
        ("Server: allocations per call, 64 callers, warm", "tput64", "server_allocs_per_call"),
    ]
    for label, case, metric in mem_rows:
        w(f"| {label} | {med_cell(values(data, 'rpcwire', case, metric))} |")
    w("")

    w("## Proxy")
    w("")
    w("N peers (threads of one process, one channel each) connect at once and call the proxy's "
      "registered echo function (16 bytes) in a loop for 3 s. Journal level 2 (errors and "
      "warnings) unless marked; the `_trace6` row journals every trace line (the journal's "
      "default level) to a file.")
    w("")
    w("| Case | calls/s | proxy threads (peak) | proxy RSS (KiB) | RSS per peer (KiB) | "
      "connect → first served call, median (ms) | same, slowest peer (ms) |")
    w("|---|---|---|---|---|---|---|")
    cases = sorted({k[1] for k in data if k[0] == "proxy"},
                   key=lambda c: (len(c), c))
    for c in cases:
        cells = [med_cell(values(data, "proxy", c, m)) for m in
                 ["calls_per_s", "proxy_threads_max", "proxy_rss_kb", "proxy_rss_per_peer_kb",
                  "connect_first_call_ms_median", "connect_first_call_ms_max"]]
        w(f"| {c} | " + " | ".join(cells) + " |")
    w("")

    w("## Micro benchmarks (one thread, `micro_bench`)")
    w("")
    try:
        with open(micro_path) as f:
            micro = json.load(f)
        runs = defaultdict(list)
        for b in micro.get("benchmarks", []):
            if b.get("run_type") == "iteration":
                runs[b["run_name"]].append(b)
        w("| Benchmark | time per iteration (ns) | throughput |")
        w("|---|---|---|")
        for name, bs in runs.items():
            t = [b["real_time"] for b in bs]
            tp = ""
            if "items_per_second" in bs[0]:
                tp = med_cell([b["items_per_second"] for b in bs]) + " frames/s"
            elif "bytes_per_second" in bs[0]:
                tp = med_cell([b["bytes_per_second"] / 1e6 for b in bs]) + " MB/s"
            w(f"| {name} | {med_cell(t)} | {tp} |")
    except (OSError, ValueError):
        w("(micro benchmarks did not run)")
    w("")

    w("## Targets")
    w("")

    def rmed(case, metric, higher, which):
        to_tcp, to_best, _ = ratios(data, case, metric, higher)
        v = to_tcp if which == "tcp" else to_best
        return statistics.median(v) if v else None

    checks = []
    p50_tcp = rmed("latency", "p50_us", False, "tcp")
    p50_best = rmed("latency", "p50_us", False, "best")
    if p50_tcp is not None and p50_best is not None:
        checks.append(("Small-call p50 ≤ 1.5× raw TCP and below every peer",
                       p50_tcp <= 1.5 and p50_best < 1.0,
                       f"{p50_tcp:.2f}× TCP, {p50_best:.2f}× best peer"))
    t64 = rmed("tput64", "calls_per_s", True, "best")
    if t64 is not None:
        checks.append(("64 callers on one channel: more calls/s than every peer", t64 > 1.0,
                       f"{t64:.2f}× best peer"))
    b64 = rmed("bulk64m", "mb_s", True, "tcp")
    if b64 is not None:
        checks.append(("64 MiB echo ≥ 60 % of raw TCP's MB/s", b64 >= 0.6, f"{b64 * 100:.0f} %"))
    ca = median_of(data, "rpcwire", "latency", "client_allocs_per_call")
    sa = median_of(data, "rpcwire", "latency", "server_allocs_per_call")
    if ca is not None and sa is not None:
        checks.append(("0 heap allocations per call, warm", ca == 0 and sa == 0,
                       f"client {ca:.3g}, server {sa:.3g} per call"))
    idle = median_of(data, "rpcwire", "latency", "idle_channel_heap_bytes")
    if idle is not None:
        checks.append(("Idle connected channel ≤ 64 KiB heap", idle <= 65536,
                       f"{idle / 1024:.1f} KiB"))
    w("| Target | met | measured |")
    w("|---|---|---|")
    for label, ok, text in checks:
        w(f"| {label} | {'yes' if ok else 'NO'} | {text} |")
    w("")

    w("## What limits it")
    w("")
    try:
        with open(findings_path) as f:
            w(f.read().rstrip())
    except OSError:
        w("(no findings written yet)")
    w("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
