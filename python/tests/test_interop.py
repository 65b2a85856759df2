"""The Python package against the C programs: functions served by Python and called by the
`rpcwire` command, a C server called from Python, and `python -m rpcwire call` beside the
command, parameter for parameter."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
import time

import pytest

import rpcwire
from conftest import free_port, program, python_env, run


def test_python_serves_the_c_command(tmp_path):
    port = free_port()
    blob = bytes(range(256)) * 40
    (tmp_path / "blob.bin").write_bytes(blob)
    got = []
    with rpcwire.Channel("127.0.0.1", port, server=True) as server:

        @server.function("add")
        def add(a: bytes, b: bytes) -> int:
            return rpcwire.as_i32(a) + rpcwire.as_i32(b)

        @server.function("mix")
        def mix(n: bytes, s: bytes, h: bytes, f: bytes) -> list:
            got.append((n, s, h, f))
            return [rpcwire.as_i32(n) * 2, rpcwire.as_text(s).upper(), h[::-1], len(f)]

        @server.function("fail")
        def fail():
            raise rpcwire.CallError(rpcwire.ERR_STATE)

        rw = program("rpcwire")
        r = run([rw, "call", f"127.0.0.1:{port}", "add", "i32:2", "i32:40"])
        assert r.returncode == 0, r.stderr
        assert r.stdout == "result: 0 (OK)\nreply 1: i32 42\n"
        # The command's channel is gone; the server waits for the next peer.
        r = run([rw, "call", f"127.0.0.1:{port}", "mix", "i32:-21", "str:abcd", "hex:0a0b0c",
                 f"@{tmp_path / 'blob.bin'}", "--out", f"3:{tmp_path / 'out.bin'}"])
        assert r.returncode == 0, r.stderr
        assert got == [(rpcwire.i32(-21), b"abcd\0", b"\x0a\x0b\x0c", blob)]
        assert r.stdout.splitlines() == [
            "result: 0 (OK)", "reply 1: i32 -42", 'reply 2: text "ABCD"',
            "reply 3: hex 0c0b0a (3 bytes)", "reply 4: i32 10240",
        ]
        assert (tmp_path / "out.bin").read_bytes() == b"\x0c\x0b\x0a"
        r = run([rw, "call", f"127.0.0.1:{port}", "fail"])
        assert r.returncode == 1 and "-984 (ERR_STATE)" in r.stderr
        r = run([rw, "call", f"127.0.0.1:{port}", "nosuch"])
        assert r.returncode == 1 and "-1200 (ERR_UNSUPPORTED)" in r.stderr


def test_c_server_serves_python():
    port = free_port()
    calls = 3
    server = subprocess.Popen([program("echo_server"), str(port), str(calls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with rpcwire.Channel("127.0.0.1", port) as ch:
            assert ch.wait_connected(10.0)
            for word in ["one", "two words", "x" * 255]:
                assert ch.call("echo", word, timeout=10.0) == [word.encode() + b"\0"]
        out, err = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert server.returncode == 0, err
    assert f"served {calls} call(s)" in out


def test_module_call_prints_what_the_command_prints(tmp_path):
    port = free_port()
    (tmp_path / "f.bin").write_bytes(b"\x00\x01\x02" * 30)
    with rpcwire.Channel("127.0.0.1", port, server=True) as server:
        server.serve("echo", lambda *p: list(p))
        args = ["echo", "i32:0x10", "str:hi \"there\"", "hex:", "hex:ff00", f"@{tmp_path / 'f.bin'}"]
        outputs = []
        for cmd in ([program("rpcwire"), "call"], [sys.executable, "-m", "rpcwire", "call"]):
            r = run(cmd + [f"127.0.0.1:{port}"] + args, env=python_env())
            assert r.returncode == 0, r.stderr
            outputs.append(r.stdout)
            # The next peer can connect only after this one has gone.
            deadline = time.monotonic() + 10
            while server.connected and time.monotonic() < deadline:
                time.sleep(0.01)
        assert outputs[0] == outputs[1]
        assert 'reply 2: text "hi \\"there\\""' in outputs[1]
        r = run([sys.executable, "-m", "rpcwire", "call", f"127.0.0.1:{port}", "nosuch"],
                env=python_env())
        assert r.returncode == 1 and "-1200 (ERR_UNSUPPORTED)" in r.stderr
    for bad in (["call", "nohost", "f"], ["call", "127.0.0.1:1", "f", "i32:x"], ["call"]):
        r = run([sys.executable, "-m", "rpcwire"] + bad, env=python_env())
        assert r.returncode == 2, (bad, r.stderr)

def test_module_call_json_is_the_commands(tmp_path):
    port = free_port()
    with rpcwire.Channel("127.0.0.1", port, server=True) as server:
        server.serve("echo", lambda *p: list(p))
        server.serve("fail", lambda: (_ for _ in ()).throw(rpcwire.CallError(rpcwire.ERR_STATE)))
        cases = [  # (arguments, exit status)
            (["echo", "i32:-5", "str:hi", "hex:00ff", "hex:"], 0),
            (["echo"], 0),
            (["fail"], 1),
            (["nosuch"], 1),
        ]
        for args, status in cases:
            objects = []
            for cmd in ([program("rpcwire"), "call"], [sys.executable, "-m", "rpcwire", "call"]):
                r = run(cmd + [f"127.0.0.1:{port}"] + args + ["--json"], env=python_env())
                assert r.returncode == status, (cmd, args, r.stderr)
                lines = r.stdout.splitlines()
                assert len(lines) == 1, (cmd, args, r.stdout)
                objects.append(json.loads(lines[0]))
                deadline = time.monotonic() + 10
                while server.connected and time.monotonic() < deadline:
                    time.sleep(0.01)
            assert objects[0] == objects[1], args
        assert objects[0]["result_name"] == "ERR_UNSUPPORTED"


def listener_with_full_backlog():
    """A port whose listener takes no more connections and refuses none: its backlog is full,
    so the kernel drops further connection requests, as a peer too busy to accept does."""
    lsn = socket.socket()
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(0)
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(lsn.getsockname())
        fillers.append(s)
    time.sleep(0.2)
    return lsn, fillers


@pytest.mark.parametrize("how", ["command", "module"])
def test_closed_port_is_refused_at_once_and_a_busy_one_waits(how):
    cmd = [program("rpcwire"), "call"] if how == "command" else [sys.executable, "-m", "rpcwire", "call"]
    # A closed port: "connection refused", long before the 20 s the call was given.
    start = time.monotonic()
    r = run(cmd + [f"127.0.0.1:{free_port()}", "f", "--timeout", "20000"], env=python_env())
    took = time.monotonic() - start
    assert r.returncode == 3 and "connection refused" in r.stderr, r.stderr
    assert took < 5.0, f"{how}: refused after {took:.1f} s"
    # A port that takes no connection but refuses none: the whole timeout, then "gave up".
    lsn, fillers = listener_with_full_backlog()
    try:
        start = time.monotonic()
        r = run(cmd + ["127.0.0.1:%d" % lsn.getsockname()[1], "f", "--timeout", "1500"],
                env=python_env())
        took = time.monotonic() - start
    finally:
        for s in fillers:
            s.close()
        lsn.close()
    assert r.returncode == 3 and "gave up after" in r.stderr and "refused" not in r.stderr, r.stderr
    assert took >= 1.4, f"{how}: gave up after {took:.1f} s of 1.5"


def test_connect_tells_refused_from_slow():
    with rpcwire.Channel("127.0.0.1", free_port()) as ch:
        start = time.monotonic()
        with pytest.raises(rpcwire.ConnectionRefused) as refused:
            ch.connect(20.0)
        assert time.monotonic() - start < 5.0
        assert isinstance(refused.value, ConnectionRefusedError)
        assert isinstance(refused.value, rpcwire.ConnectError)
    lsn, fillers = listener_with_full_backlog()
    try:
        with rpcwire.Channel("127.0.0.1", lsn.getsockname()[1]) as ch:
            with pytest.raises(rpcwire.ConnectTimeout) as slow:
                ch.connect(1.0)
            assert isinstance(slow.value, TimeoutError)
            assert not isinstance(slow.value, ConnectionRefusedError)
            assert slow.value.waited >= 0.95
    finally:
        for s in fillers:
            s.close()
        lsn.close()
    # A peer that is there: connect returns, and calls go through.
    port = free_port()
    with rpcwire.Channel("127.0.0.1", port, server=True) as server, \
            rpcwire.Channel("127.0.0.1", port) as ch:
        server.serve("echo", lambda *p: list(p))
        ch.connect(10.0)
        assert ch.call("echo", 7, timeout=10.0) == [rpcwire.i32(7)]


def test_missing_library_says_where_it_looked(tmp_path):
    env = python_env()
    env["RPCWIRE_LIBRARY"] = str(tmp_path / "nowhere" / "librpcwire.so")
    env.pop("LD_LIBRARY_PATH", None)
    r = run([sys.executable, "-c", "import rpcwire; rpcwire.Channel('127.0.0.1', 1)"], env=env)
    assert r.returncode != 0
    assert "LibraryNotFound" in r.stderr and "beside the package" in r.stderr
    assert f"RPCWIRE_LIBRARY {tmp_path / 'nowhere' / 'librpcwire.so'}: no such file" in r.stderr
    assert "system library path" in r.stderr
    # A directory in the variable works as well as the file.
    env["RPCWIRE_LIBRARY"] = str(program("librpcwire.so")).rsplit("/", 1)[0]
    r = run([sys.executable, "-c", "import rpcwire; print(rpcwire.library_path())"], env=env)
    assert r.returncode == 0 and r.stdout.strip().endswith("librpcwire.so"), r.stderr
