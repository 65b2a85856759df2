#!/usr/bin/env python3
"""Small-call latency from Python against the C client, in one run.

Both clients call the same C echo server (`bench_server_rpcwire`, started afresh for each
measurement) with 16-byte parameters: 2,000 warm-up calls, then 20,000 timed sequential calls.
The C figure comes from `e2e_driver --system rpcwire --case latency`; the Python figure from
`rpcwire.Channel.call`. Three rounds, alternating; the median of each is reported, with the range.

Usage: bench/python_latency.py [--bin build/bench/bin] [--quick] [--markdown]
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def c_client(bin_dir: Path, quick: bool) -> tuple:
    args = [str(bin_dir / "e2e_driver"), "--system", "rpcwire", "--case", "latency",
            "--bin", str(bin_dir)] + (["--quick"] if quick else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=180, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if parts[:3] == ["RESULT", "rpcwire", "latency"] and len(parts) == 5:
            found[parts[3]] = float(parts[4])
    if "p50_us" not in found or "p99_us" not in found:
        raise RuntimeError("e2e_driver printed no p50 and p99:\n" + out)
    return found["p50_us"], found["p99_us"]


def python_client(bin_dir: Path, quick: bool) -> tuple:
    import rpcwire

    port = free_port()
    server = subprocess.Popen([str(bin_dir / "bench_server_rpcwire"), str(port)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        if server.stdout.readline().strip() != "READY":
            raise RuntimeError("the echo server did not start")
        warmup, calls = (500, 5000) if quick else (2000, 20000)
        payload = bytes(range(16))
        with rpcwire.Channel("127.0.0.1", port) as ch:
            if not ch.wait_connected(15):
                raise RuntimeError("no connection to the echo server")
            for _ in range(warmup):
                ch.call("echo", payload)
            if ch.call("echo", payload) != [payload]:
                raise RuntimeError("echo differs")
            us = []
            clock = time.perf_counter
            call = ch.call
            for _ in range(calls):
                t0 = clock()
                call("echo", payload)
                us.append((clock() - t0) * 1e6)
        us.sort()
        return us[len(us) // 2], us[min(len(us) - 1, int(len(us) * 0.99))]
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


def fmt(values: list) -> str:
    return f"{statistics.median(values):.1f} ({min(values):.1f}–{max(values):.1f})"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", type=Path, default=ROOT / "build" / "bench" / "bin")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--markdown", action="store_true", help="print the RESULTS.md section")
    args = ap.parse_args()
    bin_dir = args.bin.resolve()
    os.environ.setdefault("RPCWIRE_LIBRARY", str(bin_dir / "librpcwire.so"))
    sys.path.insert(0, str(ROOT / "python"))

    c, c99, py, py99, ratio = [], [], [], [], []
    for _ in range(3):
        c50, cp99 = c_client(bin_dir, args.quick)
        c.append(c50)
        c99.append(cp99)
        p50, p99 = python_client(bin_dir, args.quick)
        py.append(p50)
        py99.append(p99)
        ratio.append(p50 / c[-1])
    if args.markdown:
        print("\n## Python binding\n")
        print("16-byte echo calls to the C echo server, 20,000 sequential calls after 2,000 warm-up"
              " calls; C client (`e2e_driver`) and Python client (`rpcwire.Channel.call`, ctypes)"
              " alternate in the same run (`bench/python_latency.py`), median of 3 (min–max).\n")
        print("| Figure | C client | Python client | Python ÷ C |")
        print("|---|---|---|---|")
        print(f"| Small call p50 round trip (µs) | {fmt(c)} | {fmt(py)} | "
              f"{statistics.median(ratio):.2f}× ({min(ratio):.2f}–{max(ratio):.2f}) |")
        r99 = [p / q for p, q in zip(py99, c99)]
        print(f"| Small call p99 round trip (µs) | {fmt(c99)} | {fmt(py99)} | "
              f"{statistics.median(r99):.2f}× ({min(r99):.2f}–{max(r99):.2f}) |")
    else:
        print(f"C client p50 {fmt(c)} us; Python client p50 {fmt(py)} us, p99 {fmt(py99)} us; "
              f"Python/C {statistics.median(ratio):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
