"""The Python package against the C programs: functions served by Python and called by the
`rpcwire` command, a C server called from Python, and `python -m rpcwire call` beside the
command, parameter for parameter."""

from __future__ import annotations

import subprocess
import sys
import time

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
    r = run([sys.executable, "-m", "rpcwire", "call", f"127.0.0.1:{free_port()}", "f",
             "--timeout", "300"], env=python_env())
    assert r.returncode == 3 and "cannot connect" in r.stderr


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
