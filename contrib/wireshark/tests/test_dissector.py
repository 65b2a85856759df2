"""The Wireshark dissector against real traffic: a capture on the loopback interface of a proxy
and its callers (0, 1 and 1280 parameters, a 1 MiB parameter split across segments, an unknown
function, several frames in one segment, a frame split by hand, a bad check, discovery), dissected
with tshark and the Lua script, the decoded fields compared with what was sent."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent / "rpcwire.lua"
REPO = HERE.parents[2]
BIN = Path(os.environ.get("RPCWIRE_BUILD_BIN", REPO / "build" / "default" / "bin")).resolve()
os.environ.setdefault("RPCWIRE_LIBRARY", str(BIN / "librpcwire.so"))
sys.path.insert(0, str(REPO / "python"))

import rpcwire  # noqa: E402

ERR_UNSUPPORTED = rpcwire.ERR_UNSUPPORTED


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(name: str, params: List[bytes], *, id_: int = 5, stamp: int = 4242, active: int = 1,
          result: int = 0, bad_check: bool = False) -> bytes:
    """One frame as a caller writes it."""
    body = name.encode() + b"".join(struct.pack("<i", len(p)) + p for p in params)
    length = 20 + len(body)
    check = (length + len(params) + id_ + result) % 2**32
    if bad_check:
        check = (check + 1) % 2**32
    head = struct.pack("<HHHHIii", id_, len(name), active, len(params), length, result, stamp)
    return head + body + struct.pack("<I", check)


def read_frame(sock: socket.socket) -> Tuple[int, int, int, int]:
    """Reads one frame: (id, active, result, stamp)."""
    def exactly(n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            assert chunk, "connection closed while a frame was expected"
            data += chunk
        return data

    head = exactly(20)
    id_, _, active, _, length, result, stamp = struct.unpack("<HHHHIii", head)
    exactly(length - 20 + 4)
    return id_, active, result, stamp


class Capture:
    """dumpcap on the loopback interface with a capture filter, until stopped."""

    def __init__(self, path: Path, bpf: str) -> None:
        dumpcap = shutil.which("dumpcap") or "/usr/bin/dumpcap"
        # A large kernel buffer: the 1 MiB calls arrive in one burst.
        self.proc = subprocess.Popen([dumpcap, "-i", "lo", "-B", "64", "-f", bpf, "-w", str(path)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # dumpcap names the file once it captures.
        lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith("File:"):
                break
        else:
            self.proc.kill()
        if self.proc.poll() is not None or not lines or not lines[-1].startswith("File:"):
            self.proc.kill()
            pytest.fail("dumpcap did not start capturing on lo:\n" + "".join(lines))
        time.sleep(0.3)

    def stop(self) -> None:
        time.sleep(0.5)  # let the last packets reach the file
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        # "Packets received/dropped on interface 'lo': 123/0 (...)"
        for line in err.splitlines():
            m = re.search(r"received/dropped on interface .*?: (\d+)/(\d+)", line)
            if m:
                assert m.group(2) == "0", "the capture lost packets: " + line


def pairs_hook(pairs):
    return pairs  # keep duplicate keys and their order


def flatten(node, out: List[Tuple[str, object]]) -> None:
    """Every (field, value) of a JSON subtree, in order; subtrees by their label are descended."""
    for key, value in node:
        if isinstance(value, list) and value and isinstance(value[0], tuple):
            if not key.startswith("_ws."):
                out.append((key, None))
            flatten(value, out)
        else:
            out.append((key, value))


def tshark_env(home: Path) -> Dict[str, str]:
    """The environment of a tshark that sees none of the user's own folders: a copy of the script
    in the personal plugin folder would load it a second time beside -X lua_script (tshark then
    reports the protocol registered twice yet still exits 0), and a personal profile could change
    the preferences the test relies on."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["XDG_CONFIG_HOME"] = str(home / ".config")
    env.pop("WIRESHARK_CONFIG_DIR", None)
    env.pop("WIRESHARK_PLUGIN_DIR", None)
    return env


def dissect(capture: Path, *options: str) -> List[Dict]:
    """Every PDU of both protocols: {frame, proto, fields: [(name, value)...]} in capture order."""
    home = capture.parent / "tshark-home"
    home.mkdir(exist_ok=True)
    r = subprocess.run(["tshark", "-r", str(capture), "-X", f"lua_script:{SCRIPT}", "-2",
                        "-T", "json", *options], capture_output=True, text=True, timeout=300,
                       env=tshark_env(home))
    assert r.returncode == 0, r.stderr
    # tshark exits 0 after a Lua error too, so its words are checked.
    assert "Lua: Error" not in r.stderr and "lua_script" not in r.stderr, r.stderr
    assert "two protocols" not in r.stderr, r.stderr
    pdus = []
    for packet in json.loads(r.stdout, object_pairs_hook=pairs_hook):
        layers = dict(packet)["_source"]
        layer_pairs = dict(layers)["layers"]
        number = None
        for key, value in layer_pairs:
            if key == "frame":
                number = int(dict(value)["frame.number"])
            if key in ("rpcwire", "rpcwire_disc"):
                fields: List[Tuple[str, object]] = []
                flatten(value, fields)
                pdus.append({"frame": number, "proto": key, "fields": fields})
    return pdus


def first(pdu: Dict, name: str):
    for k, v in pdu["fields"]:
        if k == name:
            return v
    return None


def every(pdu: Dict, name: str) -> List:
    return [v for k, v in pdu["fields"] if k == name]


@pytest.fixture(scope="module")
def traffic(tmp_path_factory):
    """Makes the capture; returns (path, port, what was sent)."""
    tmp = tmp_path_factory.mktemp("capture")
    port = free_port()
    ini = tmp / "proxy.ini"
    ini.write_text(f"[proxy]\nport = {port}\ndesc = Dissected\nip = 127.0.0.1\ntimeout = -1\n")
    path = tmp / "rpcwire.pcapng"
    cap = Capture(path, f"tcp port {port} or udp port {rpcwire.DISCOVERY_PORT}")
    sent = {}
    big = bytes(range(256)) * 4096  # 1 MiB
    try:
        with rpcwire.Proxy(ini, log=tmp / "proxy.log", level=2) as proxy:
            proxy.register("echo", lambda *p: list(p))
            with rpcwire.Channel("127.0.0.1", port) as ch:
                assert ch.wait_connected(10)
                assert ch.call("echo", timeout=10) == []
                assert ch.call("echo", "hello", timeout=10) == [b"hello\0"]
                many = [rpcwire.i32(i) for i in range(1280)]
                assert ch.call("echo", *many, timeout=30) == many
                assert ch.call("echo", big, timeout=30) == [big]
                with pytest.raises(rpcwire.CallError):
                    ch.call("no_such_function", timeout=10)
            # Raw connections: two requests in one segment, then one split in two segments.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                time.sleep(0.2)  # accepted by the proxy's next turn
                s.sendall(frame("echo", [b"A"], id_=1, stamp=111)
                          + frame("echo", [b"B", b""], id_=2, stamp=222))
                replies = {read_frame(s)[0] for _ in range(2)}
                assert replies == {1, 2}
                split = frame("echo", [b"split in two"], id_=3, stamp=333)
                s.sendall(split[:9])
                time.sleep(0.2)
                s.sendall(split[9:])
                assert read_frame(s)[:3] == (3, 0, 0)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                time.sleep(0.2)
                s.sendall(frame("echo", [b"bad"], id_=4, stamp=444, bad_check=True))
                time.sleep(0.3)
            found = rpcwire.discover(timeout=3.0)
            assert [f.desc for f in found] == ["Dissected"]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(3)
                u.sendto(struct.pack("<I", 0x00010002), ("127.0.0.1", rpcwire.DISCOVERY_PORT))
                reply, _ = u.recvfrom(100)
                assert struct.unpack("<H", reply[50:52])[0] == 3
    finally:
        cap.stop()
    sent["big"] = big
    return path, port, sent


def test_call_frames(traffic):
    path, port, sent = traffic
    pdus = [p for p in dissect(path, "-o", f"rpcwire.tcp_port:{port}") if p["proto"] == "rpcwire"]
    requests = [p for p in pdus if first(p, "rpcwire.type") == "Request"]
    replies = [p for p in pdus if first(p, "rpcwire.type") == "Reply"]
    names = [first(p, "rpcwire.name") for p in requests]
    # Five calls of the channel, three raw requests and the bad one; the channel's own first
    # call may be preceded by nothing else.
    assert names == ["echo"] * 4 + ["no_such_function"] + ["echo"] * 4, names
    counts = [int(first(p, "rpcwire.paramcnt")) for p in requests]
    assert counts == [0, 1, 1280, 1, 0, 1, 2, 1, 1]

    # Every field of the one-parameter request.
    one = requests[1]
    assert first(one, "rpcwire.active") == "1" and first(one, "rpcwire.request") == "1"
    assert first(one, "rpcwire.name_len") == "4"
    assert first(one, "rpcwire.len") == str(20 + 4 + 4 + 6)
    assert every(one, "rpcwire.param.len") == ["6"]
    assert every(one, "rpcwire.param.text") == ["hello"]
    assert first(one, "rpcwire.check.status") == "1"

    # 1280 parameters, each an i32 of its index.
    assert every(requests[2], "rpcwire.param.i32") == [str(i) for i in range(1280)]
    assert every(requests[2], "rpcwire.param.index")[-1] == "1280"
    # The 1 MiB parameter, reassembled from many segments.
    assert every(requests[3], "rpcwire.param.len") == [str(1 << 20)]
    data = first(requests[3], "rpcwire.param.data")
    assert bytes.fromhex(data.replace(":", "")) == sent["big"]
    reassembled = [p["frame"] for p in pdus if p is requests[3]]
    assert reassembled

    # The raw frames: two in one segment, one split by hand, one with a bad check.
    a, b, split, bad = requests[5:]
    assert a["frame"] == b["frame"], "two frames of one segment are dissected from one packet"
    assert (first(a, "rpcwire.id"), first(a, "rpcwire.time_stamp")) == ("1", "111")
    assert (first(b, "rpcwire.id"), first(b, "rpcwire.time_stamp")) == ("2", "222")
    assert every(b, "rpcwire.param.len") == ["1", "0"]
    assert every(split, "rpcwire.param.text") == [] and first(split, "rpcwire.param.len") == "12"
    assert first(bad, "rpcwire.check.status") == "0"
    assert int(first(bad, "rpcwire.check"), 16) == int(first(bad, "rpcwire.check.computed"), 16) + 1
    assert all(first(p, "rpcwire.check.status") == "1" for p in pdus if p is not bad)

    # Replies: results by name, matched to their requests by slot id and time-stamp.
    by_frame = {}
    for r in requests:
        by_frame.setdefault(r["frame"], []).append(r)
    results = [first(p, "rpcwire.result_name") for p in replies]
    assert results.count("ERR_UNSUPPORTED") == 1 and results.count("OK") == len(replies) - 1
    assert len(replies) == 8  # every request but the bad one is answered
    for rep in replies:
        req_frame = int(first(rep, "rpcwire.request_in"))
        candidates = [r for r in by_frame.get(req_frame, [])
                      if first(r, "rpcwire.id") == first(rep, "rpcwire.id")
                      and first(r, "rpcwire.time_stamp") == first(rep, "rpcwire.time_stamp")]
        assert len(candidates) == 1
        req = candidates[0]
        assert first(req, "rpcwire.response_in") == str(rep["frame"])
        assert first(rep, "rpcwire.name") == first(req, "rpcwire.name")
        assert float(first(rep, "rpcwire.time")) >= 0
    unsupported = [p for p in replies if first(p, "rpcwire.result_name") == "ERR_UNSUPPORTED"][0]
    assert first(unsupported, "rpcwire.result") == str(ERR_UNSUPPORTED)
    assert first(unsupported, "rpcwire.name") == "no_such_function"
    echoed = [p for p in replies if first(p, "rpcwire.paramcnt") == "1280"]
    assert len(echoed) == 1
    assert first(bad, "rpcwire.response_in") is None


def test_discovery_datagrams(traffic):
    path, port, _ = traffic
    pdus = [p for p in dissect(path) if p["proto"] == "rpcwire_disc"]
    probes = [p for p in pdus if first(p, "rpcwire_disc.type") == "Probe"]
    replies = [p for p in pdus if first(p, "rpcwire_disc.type") == "Reply"]
    assert len(probes) == 2 and len(replies) == 2
    for rep in replies:
        assert first(rep, "rpcwire_disc.desc") == "Dissected"
        assert first(rep, "rpcwire_disc.ip") == "127.0.0.1"
        assert first(rep, "rpcwire_disc.port") == str(port)
        probe = [p for p in probes if str(p["frame"]) == first(rep, "rpcwire_disc.request_in")]
        assert len(probe) == 1
        assert first(probe[0], "rpcwire_disc.expected_echo") == first(rep, "rpcwire_disc.echo")
        assert first(probe[0], "rpcwire_disc.response_in") == str(rep["frame"])
    known = [p for p in probes if first(p, "rpcwire_disc.probe") == "0x00010002"]
    assert len(known) == 1 and first(known[0], "rpcwire_disc.expected_echo") == "3"


def test_decode_as_and_the_default_port(traffic):
    path, port, _ = traffic
    # Without the preference the proxy's port is not the default 9999: nothing decodes ...
    plain = [p for p in dissect(path) if p["proto"] == "rpcwire"]
    assert plain == []
    # ... and Decode As finds every frame the preference finds.
    decoded = [p for p in dissect(path, "-d", f"tcp.port=={port},rpcwire")
               if p["proto"] == "rpcwire"]
    by_pref = [p for p in dissect(path, "-o", f"rpcwire.tcp_port:{port}")
               if p["proto"] == "rpcwire"]
    assert len(decoded) == len(by_pref) == 17
