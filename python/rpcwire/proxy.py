"""The proxy service of this process: a server of channels that dispatches calls by name.

There is one proxy per process (and, since discovery uses UDP port 30001, one per host). Its
settings come from section ``[proxy]`` of the settings file (``KVSTORE_FILE``; see the README).
"""

from __future__ import annotations

import atexit
import ctypes
import os
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple, TypeVar, Union

from . import _lib
from .channel import Handler, serve_record
from .codec import ERR_EXISTS, CallError, RpcwireError

F = TypeVar("F", bound=Handler)

# The C handlers registered with the proxy, by name: kept alive until proxy_deinit forgets them.
_handlers: Dict[str, object] = {}
_state = threading.Lock()
_running = False


@dataclass(frozen=True)
class ProxySettings:
    """What the proxy says of itself (``ProxyInfo``)."""

    desc: str
    ip: str
    port: int
    #: Resend interval in ms given to every accepted channel; 65535 means never.
    timeout: int


class ProxyError(RpcwireError):
    """The proxy could not start, or refused an operation; ``code`` is the result code."""

    def __init__(self, code: int, message: str) -> None:
        self.code = code
        super().__init__(message)


def _text(field: bytes) -> str:
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


class Proxy:
    """The process's proxy service, as a context manager (start on enter, stop on exit).

    ``config``, ``log`` and ``level`` set the environment variables ``KVSTORE_FILE`` (settings
    file), ``JOURNAL_FILE`` (trace log) and ``JOURNAL_LEVEL`` before the start, as the
    ``rpcwire proxy`` command's options do.
    """

    def __init__(
        self,
        config: Union[str, Path, None] = None,
        *,
        log: Union[str, Path, None] = None,
        level: Optional[int] = None,
    ) -> None:
        self.config = config
        self.log = log
        self.level = level

    def __enter__(self) -> "Proxy":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        """True between a successful :meth:`start` and :meth:`stop`."""
        return _running

    def start(self) -> None:
        """Starts the proxy: reads its settings, binds UDP port 30001 for discovery and accepts
        peers. Raises :class:`ProxyError` when it cannot (port 0, UDP port taken, a setting
        ``allow`` that is there but cannot be read, or a settings file too large or not a file
        to read, which may hold one: the log names the reason)."""
        global _running
        for var, value in (
            ("KVSTORE_FILE", self.config),
            ("JOURNAL_FILE", self.log),
            ("JOURNAL_LEVEL", self.level),
        ):
            if value is not None:
                os.environ[var] = str(value)
        with _state:
            r = _lib.lib().proxy_init()
            if r != 0:
                raise ProxyError(
                    r,
                    f"the proxy cannot start (result {r}): UDP 30001 taken, port 0, or a setting"
                    " allow that cannot be read (see the log)",
                )
            _running = True

    def stop(self) -> None:
        """Stops the proxy: disconnects every peer (waiting for the handlers still running) and
        forgets every registered function."""
        global _running
        with _state:
            _lib.lib().proxy_deinit()
            _running = False
            _handlers.clear()

    # ---- Functions ---------------------------------------------------------------------------

    def register(self, name: str, handler: Handler) -> None:
        """Serves calls of ``name`` from every peer with ``handler`` (as
        :meth:`Channel.function <rpcwire.Channel.function>`). Raises :class:`CallError` with
        ``ERR_EXISTS`` when the name is taken. Registrations last until :meth:`stop`."""

        def on_call(rec: int) -> int:
            return serve_record(rec, handler, name)

        c_handler = _lib.HANDLER_FN(on_call)
        with _state:
            r = _lib.lib().proxy_regist_fun(name.encode(), c_handler)
            if r == ERR_EXISTS:
                raise CallError(r, name, f"'{name}' is registered already")
            if r != 0:
                raise CallError(r, name, f"'{name}' cannot be registered (result {r})")
            _handlers[name] = c_handler

    def function(self, name: str) -> Callable[[F], F]:
        """Decorator form of :meth:`register`."""

        def deco(fn: F) -> F:
            self.register(name, fn)
            return fn

        return deco

    # ---- Peers -------------------------------------------------------------------------------

    def peers(self) -> List[Tuple[str, int]]:
        """The connected peers as (ip, port) pairs."""
        lib = _lib.lib()
        n = lib.get_connected_list(None, 0)
        if n <= 0:
            return []
        arr = (_lib.PeerAddrStruct * (n + 8))()
        got = lib.get_connected_list(arr, n + 8)
        return [(_text(arr[i].ip), int(arr[i].port)) for i in range(max(got, 0))]

    def disconnect(self, ip: str) -> None:
        """Disconnects every peer from ``ip`` and refuses that address until the proxy stops."""
        r = _lib.lib().proxy_disconnect(ip.encode())
        if r != 0:
            raise ProxyError(r, f"cannot disconnect {ip} (result {r})")

    # ---- Settings ----------------------------------------------------------------------------

    @property
    def settings(self) -> ProxySettings:
        """The current description, address, port and timeout."""
        info = _lib.ProxyInfoStruct()
        _lib.lib().proxy_get_info(ctypes.byref(info))
        return ProxySettings(_text(info.desc), _text(info.ip), int(info.port), int(info.timeout))

    def configure(
        self,
        *,
        desc: Optional[str] = None,
        ip: Optional[str] = None,
        port: Optional[int] = None,
        timeout: Optional[int] = None,
    ) -> ProxySettings:
        """Changes the settings (those not given stay). While the proxy runs they are written to
        the settings file too; a new port or address takes effect at the next start.
        Raises :class:`ProxyError`: port <= 1024, timeout <= 1000, or an invalid address."""
        for what, v in (("port", port), ("timeout", timeout)):
            if v is not None and not 0 <= v <= 0xFFFF:
                raise ValueError(f"{what} {v} does not fit in 16 bits")
        cur = self.settings
        info = _lib.ProxyInfoStruct()
        info.desc = (desc if desc is not None else cur.desc).encode()[:31]
        info.ip = (ip if ip is not None else cur.ip).encode()[:15]
        info.port = port if port is not None else cur.port
        info.timeout = timeout if timeout is not None else cur.timeout
        r = _lib.lib().proxy_set_info(ctypes.byref(info))
        if r != 0:
            raise ProxyError(r, f"settings refused (result {r})")
        return self.settings


def _stop_at_exit() -> None:
    if _running:
        try:
            Proxy().stop()
        except Exception:  # noqa: BLE001 - exit goes on
            pass


atexit.register(_stop_at_exit)

__all__ = ["Proxy", "ProxySettings", "ProxyError"]
