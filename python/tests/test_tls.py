"""Channels over TLS from Python: a "tls:" address passed through to the library, with material
from section [tls] of the settings file, to a TLS proxy run from Python on 127.0.0.1, with
certificates made by scripts/make-test-ca.sh.

The proxy binds the fixed discovery port (UDP 30001), so these tests take turns with the others."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import rpcwire
from conftest import REPO, free_port, python_env, run

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl: no certificates")


@pytest.fixture(scope="module")
def certs(tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("certs")
    subprocess.run(["bash", str(REPO / "scripts" / "make-test-ca.sh"), str(d)], check=True,
                   capture_output=True, timeout=120)
    return d


@pytest.fixture
def tls_proxy(tmp_path, certs, monkeypatch):
    """A TLS proxy serving echo on a free port of 127.0.0.1: (port, settings file)."""
    port = free_port()
    path = tmp_path / "proxy.ini"
    path.write_text(
        f"[proxy]\nip = 127.0.0.1\nport = {port}\ntimeout = -1\n"
        f"tls = on\ntls_cert = {certs}/server.pem\ntls_key = {certs}/server.key\n"
        f"[tls]\nca = {certs}/ca.pem\n"
    )
    # Restored after the test: the library reads the variable for every TLS channel it makes.
    monkeypatch.setenv("KVSTORE_FILE", str(path))
    p = rpcwire.Proxy(path, log=tmp_path / "proxy.log", level=5)
    p.start()
    p.register("echo", lambda *params: list(params))
    try:
        yield port, tmp_path
    finally:
        p.stop()


def use_material(tmp_path: Path, name: str, lines: str) -> None:
    """Points the settings at a file whose section [tls] holds `lines`, for the next channel."""
    path = tmp_path / name
    path.write_text("[tls]\n" + lines)
    os.environ["KVSTORE_FILE"] = str(path)


def test_a_tls_address_calls_through_the_tls_proxy(tls_proxy):
    port, tmp = tls_proxy
    with rpcwire.Channel("tls:127.0.0.1", port) as ch:
        assert ch.tls and ch.host == "127.0.0.1"
        ch.connect(10.0)
        assert ch.call("echo", b"over tls", 7, timeout=10) == [b"over tls", rpcwire.i32(7)]
    log = (tmp / "proxy.log").read_text()
    assert "peer 127.0.0.1: TLS without a client certificate, admitted" in log


def test_refused_and_plain_peers_never_get_a_call_through(tls_proxy, certs):
    port, tmp = tls_proxy
    # The proxy's certificate is not of this CA: the handshake fails, never a plain channel.
    use_material(tmp, "other.ini", f"ca = {certs}/other-ca.pem\n")
    with rpcwire.Channel("tls:127.0.0.1", port) as ch:
        start = time.monotonic()
        with pytest.raises(rpcwire.ConnectTimeout) as e:
            ch.connect(2.0)
        assert "TLS handshake was refused" in str(e.value)
        assert time.monotonic() - start < 10
        assert not ch.connected
    # A plain channel connects over TCP, but the proxy closes it at its first bytes.
    with rpcwire.Channel("127.0.0.1", port) as plain:
        plain.wait_connected(5.0)
        with pytest.raises(rpcwire.CallError) as e:
            plain.call("echo", b"in the clear", timeout=10)
        assert e.value.code == rpcwire.ERR_NOT_CONNECTED
    assert "not TLS on a TLS listener, closed" in (tmp / "proxy.log").read_text()


def test_a_tls_address_without_material_makes_no_channel(tls_proxy):
    port, tmp = tls_proxy
    use_material(tmp, "empty.ini", "")
    with pytest.raises(rpcwire.RpcwireError) as e:
        rpcwire.Channel("tls:127.0.0.1", port)
    assert "cannot make a TLS channel to 127.0.0.1" in str(e.value)


def test_python_m_rpcwire_calls_a_tls_address(tls_proxy, certs):
    port, tmp = tls_proxy
    env = python_env()
    env["KVSTORE_FILE"] = str(tmp / "proxy.ini")
    good = run([sys.executable, "-m", "rpcwire", "call", f"tls:127.0.0.1:{port}", "echo", "str:hi"],
               env=env)
    assert good.returncode == 0, good.stderr
    assert 'reply 1: text "hi"' in good.stdout
    (tmp / "none.ini").write_text("[tls]\n")
    env["KVSTORE_FILE"] = str(tmp / "none.ini")
    bad = run([sys.executable, "-m", "rpcwire", "call", f"tls:127.0.0.1:{port}", "echo"], env=env)
    assert bad.returncode == 4, bad.stderr
    assert "cannot make a TLS channel" in bad.stderr
