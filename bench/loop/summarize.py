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


def fmt(v, digits):
    return f"{v:,.{digits}f}"


def main(path):
    groups = OrderedDict()
    failed = []
    with open(path) as f:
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
    for line in failed:
        print(f"\nFAILED: {line}")


if __name__ == "__main__":
    main(sys.argv[1])
