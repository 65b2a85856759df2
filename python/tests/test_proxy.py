"""The proxy service run from Python: registered functions called from Python and from the C
command, discovery, the peer list and disconnecting, settings, and the message bridge.

The discovery port (UDP 30001) is fixed, so these tests run one at a time."""

from __future__ import annotations

import socket
import json
import struct
import subprocess
import sys
import threading
import time

import pytest

import rpcwire
from conftest import program, python_env, run


@pytest.fixture
def proxy(proxy_config):
    path, port = proxy_config
    p = rpcwire.Proxy(path, log=path.with_suffix(".log"), level=2)
    p.start()
    try:
        yield p, port, path
    finally:
        p.stop()


def client(port: int) -> rpcwire.Channel:
    ch = rpcwire.Channel("127.0.0.1", port)
    assert ch.wait_connected(10.0), "no connection to the proxy within 10 s"
    return ch


def test_registered_functions_from_python_and_from_c(proxy, capfd):
    p, port, _ = proxy

    @p.function("add")
    def add(a: bytes, b: bytes) -> int:
        return rpcwire.as_i32(a) + rpcwire.as_i32(b)

    @p.function("boom")
    def boom():
        raise ValueError("proxy handler failure for the test")

    with pytest.raises(rpcwire.CallError) as e:
        p.register("add", lambda: None)
    assert e.value.code == rpcwire.ERR_EXISTS

    with client(port) as ch:
        assert rpcwire.as_i32(ch.call("add", 20, 22, timeout=10)[0]) == 42
        for name, code in [("boom", rpcwire.ERR_FAILED), ("ADD", rpcwire.ERR_UNSUPPORTED)]:
            with pytest.raises(rpcwire.CallError) as e:
                ch.call(name, timeout=10)
            assert e.value.code == code
        # The proxy's own description of a code, through its built-in function.
        assert len(ch.describe(rpcwire.ERR_UNSUPPORTED, timeout=10)) > 0
    assert "ValueError: proxy handler failure for the test" in capfd.readouterr().err

    rw = program("rpcwire")
    r = run([rw, "call", f"127.0.0.1:{port}", "add", "i32:5", "i32:-8"])
    assert r.returncode == 0 and r.stdout.endswith("reply 1: i32 -3\n"), r.stderr
    r = run([rw, "call", f"127.0.0.1:{port}", "nosuch"])
    assert r.returncode == 1 and "-1200 (ERR_UNSUPPORTED)" in r.stderr

    # A restart forgets the registrations.
    p.stop()
    assert not p.running
    p.start()
    with client(port) as ch, pytest.raises(rpcwire.CallError) as e:
        ch.call("add", 1, 2, timeout=10)
    assert e.value.code == rpcwire.ERR_UNSUPPORTED


def test_discovery(proxy):
    p, port, _ = proxy
    found = rpcwire.discover("127.0.0.1", timeout=3.0)
    assert [(f.desc, f.ip, f.port) for f in found] == [("PyTest proxy", "127.0.0.1", port)]
    assert 0 <= found[0].rtt_ms < 3000

    # The echo: low half + high half of the probe, modulo 2**16.
    assert rpcwire.discovery.echo_of(0x00010002) == 3
    assert rpcwire.discovery.echo_of(0xFFFF0001) == 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3.0)
        for probe in (0x00010002, 0xFFFF0001, 0x12345678):
            s.sendto(struct.pack("<I", probe), ("127.0.0.1", rpcwire.DISCOVERY_PORT))
            data, _ = s.recvfrom(512)
            assert len(data) == 52
            assert struct.unpack("<H", data[50:])[0] == rpcwire.discovery.echo_of(probe)
            assert rpcwire.discovery.parse_reply(data, probe) == ("PyTest proxy", "127.0.0.1", port)
            assert rpcwire.discovery.parse_reply(data, probe + 1) is None

    # The module's discover prints the command's table.
    tables = []
    for cmd in ([program("rpcwire"), "discover"], [sys.executable, "-m", "rpcwire", "discover"]):
        r = run(cmd + ["--timeout", "3000"], env=python_env())
        assert r.returncode == 0, r.stderr
        tables.append([line[:55] for line in r.stdout.splitlines()])  # all but the RTT column
    assert tables[0] == tables[1]
    assert tables[1][1].split() == ["PyTest", "proxy", "127.0.0.1", str(port)]
    # --json: the same fields from both, one object per proxy.
    objects = []
    for cmd in ([program("rpcwire"), "discover"], [sys.executable, "-m", "rpcwire", "discover"]):
        r = run(cmd + ["--timeout", "3000", "--json"], env=python_env())
        assert r.returncode == 0, r.stderr
        found = [json.loads(line) for line in r.stdout.splitlines()]
        assert len(found) == 1 and found[0]["rtt_ms"] >= 0, r.stdout
        objects.append({k: v for k, v in found[0].items() if k != "rtt_ms"})
    assert objects[0] == objects[1] == {"desc": "PyTest proxy", "address": "127.0.0.1", "port": port}

    p.configure(desc="Renamed")
    assert [f.desc for f in rpcwire.discover(timeout=3.0)] == ["Renamed"]
    p.stop()
    assert rpcwire.discover(timeout=0.5) == []
    r = run([sys.executable, "-m", "rpcwire", "discover", "--timeout", "300"], env=python_env())
    assert r.returncode == 1 and "no proxy answered" in r.stderr


def test_module_and_command_decode_the_gbk_description(proxy):
    _, port, _ = proxy
    text = "不支持的接口或指令."
    env = dict(python_env(), PYTHONIOENCODING="utf-8")
    for cmd in ([program("rpcwire"), "call"], [sys.executable, "-m", "rpcwire", "call"]):
        r = subprocess.run(cmd + [f"127.0.0.1:{port}", "get_err_descs", "i32:-1200"],
                           capture_output=True, timeout=60, env=env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode() == f'result: 0 (OK)\nreply 1: i32 0\nreply 2: text "{text}"\n'
        r = subprocess.run(cmd + [f"127.0.0.1:{port}", "get_err_descs", "i32:-1200", "--json"],
                           capture_output=True, timeout=60, env=env)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["replies"][1] == {
            "size": 20, "hex": text.encode("gbk").hex() + "00", "text": text}
        r = subprocess.run(cmd + [f"127.0.0.1:{port}", "nosuch", "--json"],
                           capture_output=True, timeout=60, env=env)
        assert r.returncode == 1
        assert json.loads(r.stdout)["description"] == text
        assert r.stderr.decode().endswith(f"-1200 (ERR_UNSUPPORTED): {text}\n")


def test_settings(proxy):
    p, port, path = proxy
    assert p.settings == rpcwire.ProxySettings("PyTest proxy", "127.0.0.1", port, 65535)
    s = p.configure(desc="Other", timeout=2000)
    assert s == rpcwire.ProxySettings("Other", "127.0.0.1", port, 2000)
    text = path.read_text()
    assert "Other" in text and "2000" in text, "settings are written to the settings file"
    for bad in (dict(port=1024), dict(timeout=1000), dict(ip="1.2.3")):
        with pytest.raises(rpcwire.ProxyError):
            p.configure(**bad)
    with pytest.raises(ValueError):
        p.configure(port=70000)
    assert p.settings == s


def test_peers_and_disconnect(proxy):
    p, port, _ = proxy
    a, b = client(port), client(port)
    try:
        deadline = time.monotonic() + 10
        while len(p.peers()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        peers = p.peers()
        assert len(peers) == 2 and all(ip == "127.0.0.1" and port_ > 0 for ip, port_ in peers)
        p.disconnect("127.0.0.1")
        deadline = time.monotonic() + 10
        while p.peers() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert p.peers() == []
        # The address stays refused: the clients keep retrying without being served.
        for ch in (a, b):
            with pytest.raises(rpcwire.CallError):
                ch.call("get_err_descs", 0, timeout=1.0)
        assert p.peers() == []
        with pytest.raises(rpcwire.ProxyError):
            p.disconnect("not an address")
    finally:
        a.close()
        b.close()


def test_start_fails_while_udp_30001_is_taken(proxy_config):
    path, _ = proxy_config
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", rpcwire.DISCOVERY_PORT))
        with pytest.raises(rpcwire.ProxyError):
            rpcwire.Proxy(path, log=path.with_suffix(".log")).start()
    with rpcwire.Proxy(path, log=path.with_suffix(".log"), level=2) as p:
        assert p.running


@pytest.mark.parametrize(
    "allow",
    [
        b"allow = 127.0.0.1\x01\n",  # a control character: the library cannot read the line
        b"allow = 127.0.0.1\n" + b"#" * (1 << 20),  # a file over 1 MiB: the list may be in it
    ],
    ids=["control character", "file over 1 MiB"],
)
def test_start_refuses_an_allow_setting_it_cannot_read(proxy_config, allow):
    path, port = proxy_config
    path.write_bytes(path.read_bytes() + allow)
    log = path.with_suffix(".log")
    p = rpcwire.Proxy(path, log=log, level=2)
    with pytest.raises(rpcwire.ProxyError, match="allow"):
        p.start()
    assert not p.running
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2.0).close()
    assert "setting allow cannot be read" in log.read_text(errors="replace")
    # The same file without the unreadable list starts.
    path.write_text(f"[proxy]\nport = {port}\nip = 127.0.0.1\nallow = 127.0.0.1\n")
    with rpcwire.Proxy(path, log=log, level=2) as started:
        assert started.running


def test_bridge(proxy):
    p, port, _ = proxy
    received = []
    got = threading.Event()

    def on_message(text: str, value: int) -> int:
        received.append((text, value))
        got.set()
        return 5

    with client(port) as sub, client(port) as sender:
        assert sub.subscribe(on_message) >= 0
        assert sender.send_message("hello", 7, timeout=10) == 5  # the subscriber's answer
        assert got.wait(10) and received == [("hello", 7)]
        got.clear()
        assert sender.send_message("", -3, timeout=10) == 5
        assert got.wait(10) and received[-1] == ("", -3)

        # A C subscriber receives what Python sends, beside the Python one.
        c_sub = subprocess.Popen(
            [program("rpcwire"), "subscribe", f"127.0.0.1:{port}", "--count", "1",
             "--timeout", "20000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert "subscribed" in c_sub.stdout.readline()
            assert sender.send_message("both", 42, timeout=10) == 5  # C answers 0
            out, err = c_sub.communicate(timeout=30)
        finally:
            if c_sub.poll() is None:
                c_sub.kill()
                c_sub.wait()
        assert c_sub.returncode == 0, err
        assert "message: both 42" in out
        assert received[-1] == ("both", 42)

        # And the C command's message reaches the Python subscriber.
        r = run([program("rpcwire"), "send-message", f"127.0.0.1:{port}", "from C", "9"])
        assert r.returncode == 0, r.stderr
        assert received[-1] == ("from C", 9)

        assert sub.unsubscribe() >= 0
        count = len(received)
        assert sender.send_message("after", 1, timeout=10) == 0  # nobody answers any more
        time.sleep(0.2)
        assert len(received) == count


EXIT_SCRIPT = r"""
import sys, threading, time
import rpcwire
port = int(sys.argv[1])
p = rpcwire.Proxy(sys.argv[2], log=sys.argv[2] + ".log", level=2)
p.start()
started = threading.Event()
@p.function("slow")
def slow():
    started.set()
    time.sleep(0.5)
    return 1
ch = rpcwire.Channel("127.0.0.1", port)
assert ch.wait_connected(10)
sub = rpcwire.Channel("127.0.0.1", port)
assert sub.wait_connected(10)
sub.subscribe(lambda t, v: 0)
# A daemon thread is inside a call when the interpreter exits.
def caller():
    try:
        ch.call("slow")
    except rpcwire.CallError as e:  # woken by the exit: the channel is closed under it
        assert e.code == rpcwire.ERR_NOT_CONNECTED
threading.Thread(target=caller, daemon=True).start()
assert started.wait(10)
print("exiting", flush=True)
"""


def test_interpreter_exits_with_a_proxy_and_channels_open(proxy_config, tmp_path):
    path, port = proxy_config
    script = tmp_path / "exit_with_proxy.py"
    script.write_text(EXIT_SCRIPT)
    r = run([sys.executable, str(script), str(port), str(path)], env=python_env(), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "exiting\n"
    assert "Fatal" not in r.stderr and "Traceback" not in r.stderr, r.stderr
