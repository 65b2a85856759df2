"""Threads: many Python threads on one channel, handlers on the library's pool threads, channels
that outlive their last reference, and the interpreter exiting with channels connected."""

from __future__ import annotations

import gc
import subprocess
import sys
import threading
import time

import rpcwire
from conftest import free_port, python_env


def test_64_threads_call_one_channel(pair):
    server, client = pair
    running = 0
    peak = 0
    lock = threading.Lock()

    @server.function("mul")
    def mul(a: bytes, b: bytes) -> int:
        nonlocal running, peak
        with lock:
            running += 1
            peak = max(peak, running)
        time.sleep(0.001)
        with lock:
            running -= 1
        return rpcwire.as_i32(a) * rpcwire.as_i32(b)

    calls_each = 50
    failures = []
    done = [0] * 64

    def caller(k: int) -> None:
        try:
            for i in range(calls_each):
                r = client.call("mul", k, i, timeout=60.0)
                if rpcwire.as_i32(r[0]) != k * i:
                    failures.append((k, i, r))
                done[k] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append((k, repr(e)))

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120.0)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert done == [calls_each] * 64
    assert peak > 1, "handlers ran one at a time: they should share the pool"


def test_a_channel_without_references_keeps_serving():
    port = free_port()

    def make_server() -> None:
        server = rpcwire.Channel("127.0.0.1", port, server=True)
        server.serve("alive", lambda: b"yes")

    make_server()
    gc.collect()
    with rpcwire.Channel("127.0.0.1", port) as client:
        assert client.wait_connected(10.0)
        for _ in range(20):
            gc.collect()
            assert client.call("alive", timeout=10.0) == [b"yes"]
    leftover = [ch for ch in rpcwire.channel._open if ch.port == port]
    assert len(leftover) == 1
    leftover[0].close()


EXIT_SCRIPT = r"""
import sys, threading, time
import rpcwire
port = int(sys.argv[1])
# A client whose functions the test keeps calling while this interpreter goes away.
ch = rpcwire.Channel("127.0.0.1", port)
called = threading.Event()
count = [0]
@ch.function("work")
def work(n):
    count[0] += 1
    if count[0] >= 5:
        called.set()
    time.sleep(0.002)
    return n
pair_port = int(sys.argv[2])
server = rpcwire.Channel("127.0.0.1", pair_port, server=True)
local = rpcwire.Channel("127.0.0.1", pair_port)
inside = threading.Event()
@server.function("hold")
def hold():
    inside.set()
    time.sleep(0.3)
    with open(sys.argv[3], "w") as f:  # the exit waits for handlers still running
        f.write("finished")
    return 1
assert ch.wait_connected(10) and local.wait_connected(10)
def caller():
    try:
        local.call("hold")
    except rpcwire.CallError:
        pass
threading.Thread(target=caller, daemon=True).start()
assert inside.wait(10) and called.wait(10)
print("exiting", flush=True)
"""


def test_interpreter_exits_with_channels_connected_and_busy(tmp_path):
    port = free_port()
    script = tmp_path / "exit_busy.py"
    script.write_text(EXIT_SCRIPT)
    served = 0
    refused = 0
    with rpcwire.Channel("127.0.0.1", port, server=True) as server:
        marker = tmp_path / "handler_finished"
        child = subprocess.Popen([sys.executable, str(script), str(port), str(free_port()),
                                  str(marker)],
                                 env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            assert server.wait_connected(20.0)
            # Call the child's handler until the child has gone.
            deadline = time.monotonic() + 30
            while child.poll() is None and time.monotonic() < deadline:
                try:
                    r = server.call("work", served, timeout=5.0)
                    assert rpcwire.as_i32(r[0]) == served
                    served += 1
                except rpcwire.CallError:
                    refused += 1
                    time.sleep(0.01)
            out, err = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert child.returncode == 0, err
    assert out == "exiting\n"
    assert "Fatal" not in err and "Segmentation" not in err and "Traceback" not in err, err
    assert served > 0
    assert marker.read_text() == "finished"


def test_handlers_run_on_pool_threads_and_may_call_out(pair):
    server, client = pair
    names = []

    @server.function("where")
    def where() -> bytes:
        names.append(threading.current_thread().name)
        return server.call("pong", timeout=10)[0]  # a call back to the caller, from a handler

    client.serve("pong", lambda: b"pong\0")
    assert client.call("where", timeout=10) == [b"pong\0"]
    assert names and names[0] != threading.main_thread().name
