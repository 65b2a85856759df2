"""Finding proxies: a 4-byte probe to UDP port 30001, answered with a 52-byte description."""

from __future__ import annotations

import os
import socket
import struct
import time
from dataclasses import dataclass
from typing import List, Optional

DISCOVERY_PORT = 30001
REPLY_SIZE = 52


@dataclass(frozen=True)
class Found:
    """One proxy that answered a probe."""

    desc: str
    #: The address it accepts peers on; for one accepting on all (0.0.0.0), the address that
    #: answered.
    ip: str
    port: int
    #: Round trip of the probe, in milliseconds.
    rtt_ms: float
    #: The address the reply came from.
    source: str


def echo_of(probe: int) -> int:
    """The echo that a proxy puts in its reply to ``probe``: low half + high half, mod 2**16."""
    return ((probe & 0xFFFF) + (probe >> 16)) & 0xFFFF


def parse_reply(data: bytes, probe: int) -> Optional[tuple]:
    """(desc, ip, port) of a reply to ``probe``, or None when it is not one."""
    if len(data) != REPLY_SIZE:
        return None
    desc_raw, ip_raw, port, echo = struct.unpack("<32s16sHH", data)
    if echo != echo_of(probe):
        return None
    desc = desc_raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    ip = ip_raw.split(b"\0", 1)[0].decode("ascii", "replace")
    return desc, ip, port


def discover(
    to: str = "127.0.0.1",
    timeout: float = 1.0,
    *,
    broadcast: bool = False,
    port: int = DISCOVERY_PORT,
) -> List[Found]:
    """Probes for proxies and returns those that answered.

    A probe to one host (``to``) returns at its first good answer; with ``broadcast`` the probe
    goes to 255.255.255.255 and every answer within ``timeout`` seconds is collected. Replies
    whose echo does not match the probe are ignored.
    """
    probe = struct.unpack("<I", os.urandom(4))[0]
    target = "255.255.255.255" if broadcast else to
    found: List[Found] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        start = time.monotonic()
        end = start + timeout
        s.sendto(struct.pack("<I", probe), (target, port))
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data, (src, _) = s.recvfrom(512)
            except socket.timeout:
                break
            except (ConnectionRefusedError, ConnectionResetError):
                # An ICMP "port unreachable" from a host without a proxy (Linux: refused,
                # Windows: reset).
                break
            parsed = parse_reply(data, probe)
            if parsed is None:
                continue
            desc, ip, tcp_port = parsed
            rtt = (time.monotonic() - start) * 1000.0
            found.append(Found(desc, src if ip == "0.0.0.0" else ip, tcp_port, rtt, src))
            if not broadcast:
                break
    return found


__all__ = ["discover", "Found", "echo_of", "parse_reply", "DISCOVERY_PORT"]
