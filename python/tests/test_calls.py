"""Calls between two Python channels over 127.0.0.1: both directions, parameters at the limits,
results and errors, timeouts, and the parameter helpers."""

from __future__ import annotations

import threading
import time

import pytest

import rpcwire
from conftest import free_port


def test_calls_both_ways_on_one_channel(pair):
    server, client = pair

    @server.function("add")
    def add(a: bytes, b: bytes) -> int:
        return rpcwire.as_i32(a) + rpcwire.as_i32(b)

    @client.function("greet")
    def greet(name: bytes) -> str:
        return "hello " + rpcwire.as_text(name)

    # The server's handler calls back into the client over the same connection while it serves.
    @server.function("relay")
    def relay(name: bytes) -> bytes:
        return server.call("greet", name)[0]

    assert rpcwire.as_i32(client.call("add", 2, 40)[0]) == 42
    assert rpcwire.as_i32(client.call("add", -7, 3)[0]) == -4
    assert rpcwire.as_text(server.call("greet", "ada")[0]) == "hello ada"
    assert client.call("relay", "bob") == [b"hello bob\0"]


@pytest.mark.parametrize(
    "params, expected",
    [
        ((), []),
        ((b"",), [b""]),
        ((7,), [b"\x07\0\0\0"]),
        ((-1,), [b"\xff\xff\xff\xff"]),
        ((0xFFFFFFFF,), [b"\xff\xff\xff\xff"]),
        (("hi",), [b"hi\0"]),
        ((b"\0\1\2", "", bytearray(b"xy"), memoryview(b"z")), [b"\0\1\2", b"\0", b"xy", b"z"]),
        (tuple(range(7)), [rpcwire.i32(i) for i in range(7)]),  # more than the six slots of C
    ],
)
def test_parameters_arrive_as_sent(pair, params, expected):
    server, client = pair
    server.serve("echo", lambda *p: list(p))
    assert client.call("echo", *params) == expected


def test_1280_parameters_and_one_more(pair):
    server, client = pair
    seen = []
    server.serve("echo", lambda *p: (seen.append(len(p)), list(p))[1])
    params = [i.to_bytes(2, "little") * (i % 5) for i in range(1280)]
    assert client.call("echo", *params) == params
    assert seen == [1280]
    with pytest.raises(rpcwire.CallError) as e:
        client.call("echo", *params, b"x")
    assert e.value.code == rpcwire.ERR_OVER_LIMIT and e.value.name == "ERR_OVER_LIMIT"
    assert seen == [1280], "the 1281st parameter must not leave this process"


def test_64_mib_parameter(pair):
    server, client = pair
    big = bytes(range(256)) * (256 * 1024)  # 64 MiB of a pattern
    assert len(big) == 64 << 20
    sizes = []

    @server.function("digest")
    def digest(p: bytes) -> list:
        sizes.append(len(p))
        return [p[:16], p[-16:], len(p)]

    head, tail, n = client.call("digest", big, timeout=60.0)
    assert (head, tail, rpcwire.as_i32(n)) == (big[:16], big[-16:], 64 << 20)
    server.serve("echo", lambda p: p)
    assert client.call("echo", big, timeout=60.0) == [big]
    assert sizes == [64 << 20]


def test_results_and_errors(pair, capfd):
    server, client = pair

    @server.function("boom")
    def boom():
        raise RuntimeError("handler failure for the test")

    @server.function("refuse")
    def refuse():
        raise rpcwire.CallError(-5)

    @server.function("bad_reply")
    def bad_reply():
        return object()

    cases = [
        ("nosuch", rpcwire.ERR_UNSUPPORTED, "ERR_UNSUPPORTED"),
        ("boom", rpcwire.ERR_FAILED, "ERR_FAILED"),
        ("refuse", -5, "code -5"),
        ("bad_reply", rpcwire.ERR_FAILED, "ERR_FAILED"),
    ]
    for name, code, code_name in cases:
        with pytest.raises(rpcwire.CallError) as e:
            client.call(name)
        assert (e.value.code, e.value.name, e.value.function) == (code, code_name, name)
        assert str(code) in str(e.value)
    err = capfd.readouterr().err
    assert "handler of 'boom' raised" in err and "RuntimeError: handler failure for the test" in err
    assert "Traceback" in err
    # The channel still serves after its handlers failed.
    server.serve("ping", lambda: b"pong")
    assert client.call("ping") == [b"pong"]


def test_bad_names_and_parameters_are_refused_locally(pair):
    _, client = pair
    for name in ["", "x" * 32]:
        with pytest.raises(ValueError):
            client.call(name)
    with pytest.raises(TypeError):
        client.call("echo", 1.5)
    with pytest.raises(ValueError):
        client.call("echo", 2**32)
    with pytest.raises(ValueError):
        rpcwire.text("a\0b")


def test_timeout_gives_up_and_the_channel_keeps_working(pair):
    server, client = pair
    release = threading.Event()

    @server.function("stall")
    def stall():
        release.wait(10.0)
        return 1

    server.serve("ping", lambda: b"pong")
    t0 = time.monotonic()
    with pytest.raises(rpcwire.CallTimeout) as e:
        client.call("stall", timeout=0.2)
    assert e.value.code == rpcwire.ERR_WAIT_REPLY
    assert isinstance(e.value, TimeoutError)
    assert 0.15 <= time.monotonic() - t0 < 5.0
    release.set()
    for _ in range(100):  # more calls than the channel has records: none leaked
        assert client.call("ping", timeout=5.0) == [b"pong"]


def test_not_connected_and_closed():
    port = free_port()
    lonely = rpcwire.Channel("127.0.0.1", port)
    try:
        assert not lonely.connected
        assert lonely.wait_connected(0.2) is False
        with pytest.raises(rpcwire.CallError) as e:
            lonely.call("anything")
        assert e.value.code == rpcwire.ERR_NOT_CONNECTED
    finally:
        lonely.close()
    assert lonely.closed
    lonely.close()  # again: nothing happens
    with pytest.raises(rpcwire.CallError) as e:
        lonely.call("anything")
    assert e.value.code == rpcwire.ERR_NOT_CONNECTED


def test_close_wakes_callers_in_flight(pair):
    server, client = pair
    release = threading.Event()
    server.serve("stall", lambda: release.wait(20.0) and None)
    outcomes = []

    def caller():
        try:
            client.call("stall")
            outcomes.append("returned")
        except rpcwire.CallError as e:
            outcomes.append(e.code)

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    t0 = time.monotonic()
    client.close()
    assert time.monotonic() - t0 < 10.0
    for t in threads:
        t.join(10.0)
        assert not t.is_alive()
    release.set()
    assert outcomes == [rpcwire.ERR_NOT_CONNECTED] * 4


def test_reconnects_after_the_peer_comes_back():
    port = free_port()
    client = rpcwire.Channel("127.0.0.1", port)
    try:
        for round_ in range(2):
            with rpcwire.Channel("127.0.0.1", port, server=True) as server:
                server.serve("round", lambda: round_)
                assert client.wait_connected(10.0)
                assert rpcwire.as_i32(client.call("round", timeout=10.0)[0]) == round_
            deadline = time.monotonic() + 10.0
            while client.connected and time.monotonic() < deadline:
                time.sleep(0.01)
            assert not client.connected
    finally:
        client.close()


def test_helpers():
    assert rpcwire.i32(1) == b"\1\0\0\0" and rpcwire.i32(-2) == b"\xfe\xff\xff\xff"
    assert rpcwire.as_i32(rpcwire.i32(-123456)) == -123456
    assert rpcwire.as_i32(rpcwire.u32(0x80000000)) == -(2**31)
    assert rpcwire.text("héllo") == "héllo".encode() + b"\0"
    assert rpcwire.as_text(b"abc\0junk") == "abc" and rpcwire.as_text(b"abc") == "abc"
    with pytest.raises(ValueError):
        rpcwire.as_i32(b"\0\0\0")
    assert rpcwire.code_name(-1200) == "ERR_UNSUPPORTED" and rpcwire.code_name(0) == "OK"
    assert rpcwire.code_name(-1) == "code -1"
    assert len(rpcwire.CODE_NAMES) == 13
