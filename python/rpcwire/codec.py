"""Result codes, errors, and the encodings of parameters.

A parameter on the wire is a run of bytes. The helpers here give the three forms that the
library's own functions use: a 4-byte little-endian integer (``i32``), a text with its
terminating NUL, and raw bytes.
"""

from __future__ import annotations

import struct
from typing import Dict, Iterable, List, Union

ERR_FAILED = -1000
ERR_WAIT_REPLY = -997
ERR_INVALID_HANDLE = -996
ERR_NOT_CONNECTED = -993
ERR_NO_CALLBACK = -992
ERR_OVER_LIMIT = -990
ERR_BAD_ID = -988
ERR_EXISTS = -985
ERR_STATE = -984
ERR_BAD_IP = -955
ERR_SEND = -952
ERR_PARSE = -950
ERR_UNSUPPORTED = -1200

#: Code -> name, for every code of the C interface.
CODE_NAMES: Dict[int, str] = {
    v: k for k, v in sorted(globals().items()) if k.startswith("ERR_") and isinstance(v, int)
}

#: The most parameters one call carries, and the most bytes of one frame.
MAX_PARAMS = 1280
MAX_FRAME = 200_000_000
MAX_NAME = 31

#: What a call or a reply accepts as one parameter: bytes as they are, an int as i32, a str as
#: text with NUL.
Param = Union[bytes, bytearray, memoryview, int, str]


def code_name(code: int) -> str:
    """The name of a result code (``"OK"`` for 0, ``"code N"`` for one outside the table)."""
    if code == 0:
        return "OK"
    return CODE_NAMES.get(code, f"code {code}")


class RpcwireError(Exception):
    """Base of the errors raised by this package."""


class CallError(RpcwireError):
    """A call whose result was not 0.

    ``code`` is the result code, ``name`` its name (``"ERR_UNSUPPORTED"``, ...) and ``function``
    the called function. A handler may raise it to answer its caller with that code.
    """

    def __init__(self, code: int, function: str = "", message: str = "") -> None:
        self.code = int(code)
        self.name = code_name(self.code)
        self.function = function
        text = message or (
            f"'{function}' failed with result {self.code} ({self.name})"
            if function
            else f"result {self.code} ({self.name})"
        )
        super().__init__(text)


class ConnectError(RpcwireError, ConnectionError):
    """A client channel that could not connect: ``address`` is ``(ip, port)``. Raised by
    :meth:`Channel.connect`; its two kinds tell a peer that is not there from one that is slow."""

    def __init__(self, address: "tuple[str, int]", message: str) -> None:
        self.address = address
        super().__init__(message)


class ConnectionRefused(ConnectError, ConnectionRefusedError):
    """Nothing listens at the address: the peer's host refused the connection."""


class ConnectTimeout(ConnectError, TimeoutError):
    """The channel was not connected within the time given; the peer may be slow or busy (a
    server channel with a peer already, a full backlog) or the address may drop packets."""

    def __init__(self, address: "tuple[str, int]", message: str, waited: float) -> None:
        self.waited = waited
        super().__init__(address, message)


class CallTimeout(CallError, TimeoutError):
    """A call that did not finish within its ``timeout``; its code is ``ERR_WAIT_REPLY``."""

    def __init__(self, function: str, timeout: float) -> None:
        super().__init__(
            ERR_WAIT_REPLY, function, f"no reply to '{function}' within {timeout:g} s"
        )


def i32(value: int) -> bytes:
    """Encodes a signed 32-bit integer, little-endian (values are taken modulo 2**32)."""
    return struct.pack("<I", value & 0xFFFFFFFF)


def u32(value: int) -> bytes:
    """Encodes an unsigned 32-bit integer, little-endian."""
    return struct.pack("<I", value)


def text(value: str, encoding: str = "utf-8") -> bytes:
    """Encodes a text with its terminating NUL."""
    data = value.encode(encoding)
    if b"\0" in data:
        raise ValueError("a text parameter cannot hold a NUL of its own")
    return data + b"\0"


def as_i32(param: bytes) -> int:
    """Decodes a 4-byte little-endian signed integer."""
    if len(param) != 4:
        raise ValueError(f"an i32 parameter has 4 bytes, not {len(param)}")
    return struct.unpack("<i", bytes(param))[0]


def as_text(param: bytes, encoding: str = "utf-8") -> str:
    """Decodes a text parameter: its bytes up to the first NUL (or all of them without one)."""
    data = bytes(param)
    end = data.find(b"\0")
    return (data if end < 0 else data[:end]).decode(encoding)


def encode(param: Param) -> bytes:
    """One parameter as bytes: bytes-like as they are, int as i32, str as text with NUL."""
    if isinstance(param, (bytes, bytearray, memoryview)):
        return param if isinstance(param, bytes) else bytes(param)
    if isinstance(param, bool):
        return i32(int(param))
    if isinstance(param, int):
        if not -(2**31) <= param < 2**32:
            raise ValueError(f"{param} does not fit in 32 bits")
        return i32(param)
    if isinstance(param, str):
        return text(param)
    raise TypeError(f"a parameter is bytes, int or str, not {type(param).__name__}")


def encode_all(params: Iterable[Param]) -> List[bytes]:
    """Every parameter as bytes (see :func:`encode`)."""
    return [encode(p) for p in params]
