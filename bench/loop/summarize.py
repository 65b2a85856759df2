#!/usr/bin/env python3
"""Medians (with min-max) of bench/loop/run.sh's result lines, as a Markdown table."""
import statistics
import sys
from collections import OrderedDict

COLUMNS = [
    ("calls_per_s", "calls/s", 0),
    ("p50_us", "p50 µs", 1),
    ("p99_us", "p99 µs", 1),
    ("srv_cpu_us_per_call", "server CPU µs/call", 2),
    ("srv_threads_idle", "server threads", 0),
    ("srv_rss_idle_kib", "server RSS KiB (all conns open)", 0),
    ("rss_per_conn", "RSS B/conn", 0),
    ("srv_vm_idle_kib", "server VM KiB", 0),
]
# Only under Wine: an upper bound of wineserver's CPU per call (setup included).
WINESERVER = ("wineserver_cpu_us_per_call_max", "wineserver CPU µs/call (≤)", 1)


def fmt(v, digits):
    return f"{v:,.{digits}f}"


def main(path, ref_server):
    groups = OrderedDict()
    failed = []
    with open(path) as f:
        if WINESERVER[0] in f.read():
            COLUMNS.append(WINESERVER)
        f.seek(0)
        for line in f:
            kv = dict(p.split("=", 1) for p in line.split() if "=" in p)
            if "FAILED" in line:
                failed.append(line.strip())
                continue
            if "calls_per_s" not in kv:
                continue
            conns = int(kv["conns"])
            row = {k: float(kv[k]) for k, _, _ in COLUMNS if k in kv}
            row["rss_per_conn"] = (
                (float(kv["srv_rss_idle_kib"]) - float(kv["srv_rss_base_kib"])) * 1024 / conns)
            row["run"] = kv.get("run", "")
            groups.setdefault((conns, kv["server"]), []).append(row)
    print("| conns (active) | server | runs | " + " | ".join(h for _, h, _ in COLUMNS) + " |")
    print("|---" * (len(COLUMNS) + 3) + "|")
    for (conns, server), rows in sorted(groups.items(), key=lambda g: g[0][0]):
        cells = []
        for key, _, digits in COLUMNS:
            vals = [r[key] for r in rows]
            med = statistics.median(vals)
            cell = fmt(med, digits)
            if len(vals) > 1 and key in ("calls_per_s", "p50_us", "p99_us", "srv_cpu_us_per_call"):
                cell += f" ({fmt(min(vals), digits)}–{fmt(max(vals), digits)})"
            cells.append(cell)
        print(f"| {conns:,} ({min(conns, 64)}) | {server} | {len(rows)} | " + " | ".join(cells) + " |")
    ratios(groups, ref_server)
    for line in failed:
        print(f"\nFAILED: {line}")


def ratios(groups, ref_server):
    """Each server against ref_server in the same run at the same connection count, then the
    median of those ratios: the machine's load changes between runs, far less within one."""
    firsts = OrderedDict()
    for conns, server in groups:
        firsts.setdefault(conns, server)
    for conns, server in groups:
        if server == ref_server:
            firsts[conns] = server
    keys = [("calls_per_s", "calls/s"), ("p99_us", "p99"), ("srv_cpu_us_per_call", "CPU/call")]
    print()
    print("| conns | server | " + " | ".join(f"{h} ratio" for _, h in keys) + " |")
    print("|---" * (len(keys) + 2) + "|")
    for (conns, server), rows in sorted(groups.items(), key=lambda g: g[0][0]):
        ref = {r["run"]: r for r in groups[(conns, firsts[conns])]}
        cells = []
        for key, _ in keys:
            rs = [r[key] / ref[r["run"]][key] for r in rows if r["run"] in ref and ref[r["run"]][key]]
            cells.append(f"{statistics.median(rs):.2f}×" if rs else "–")
        print(f"| {conns:,} | {server} ÷ {firsts[conns]} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "epoll")
