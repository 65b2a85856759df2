"""Fixtures of the Python package's tests: the built library and programs, free ports, channel
pairs on 127.0.0.1.

The tests run against a build of the library: ``RPCWIRE_BUILD_BIN`` names its ``bin`` directory
(``build/default/bin`` by default), which holds ``librpcwire.so`` and the ``rpcwire`` command.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, Tuple

import pytest

HERE = Path(__file__).resolve().parent
PACKAGE_ROOT = HERE.parent
REPO = PACKAGE_ROOT.parent
BIN = Path(os.environ.get("RPCWIRE_BUILD_BIN", REPO / "build" / "default" / "bin")).resolve()

os.environ.setdefault("RPCWIRE_LIBRARY", str(BIN / "librpcwire.so"))
sys.path.insert(0, str(PACKAGE_ROOT))

import rpcwire  # noqa: E402


def free_port() -> int:
    """A TCP port that nothing on 127.0.0.1 listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program(name: str) -> str:
    path = BIN / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the default preset first")
    return str(path)


def run(args: List[str], timeout: float = 60.0, **kw) -> subprocess.CompletedProcess:
    """Runs a program to its end (bounded), capturing its text output."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def python_env() -> dict:
    """The environment for a child Python that imports this source tree's package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PACKAGE_ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    return env


@pytest.fixture
def pair() -> Iterator[Tuple[rpcwire.Channel, rpcwire.Channel]]:
    """A connected (server, client) pair of channels on a free port."""
    port = free_port()
    server = rpcwire.Channel("127.0.0.1", port, server=True)
    client = rpcwire.Channel("127.0.0.1", port)
    try:
        assert client.wait_connected(10.0), "the pair did not connect within 10 s"
        assert server.wait_connected(10.0)
        yield server, client
    finally:
        client.close()
        server.close()


@pytest.fixture
def proxy_config(tmp_path: Path) -> Tuple[Path, int]:
    """A settings file for a proxy on 127.0.0.1 at a free port: (path, port)."""
    port = free_port()
    path = tmp_path / "proxy.ini"
    path.write_text(f"[proxy]\nport = {port}\ndesc = PyTest proxy\nip = 127.0.0.1\ntimeout = -1\n")
    return path, port
