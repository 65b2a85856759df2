"""Channels: one TCP connection to one peer, over which both ends call and serve."""

from __future__ import annotations

import atexit
import errno
import socket
import sys
import threading
import time
import traceback
import weakref
from typing import Callable, Dict, List, Optional, Set, TypeVar

from . import _lib
from ._records import Watch, pop_all, push_all, watchdog
from .codec import (
    ERR_FAILED,
    ERR_NOT_CONNECTED,
    ERR_PARSE,
    ERR_UNSUPPORTED,
    MAX_NAME,
    CallError,
    CallTimeout,
    ConnectError,
    ConnectionRefused,
    ConnectTimeout,
    Param,
    RpcwireError,
    as_i32,
    as_text,
    encode,
    encode_all,
    i32,
)

#: A served function: takes the request's parameters, returns the reply's (None, one parameter,
#: or a list or tuple of them; bytes as they are, int as i32, str as text with NUL).
Handler = Callable[..., object]
#: A subscriber to bridged messages: (text, value) -> int answer (None counts as 0).
MessageCallback = Callable[[str, int], Optional[int]]
F = TypeVar("F", bound=Handler)

# Every channel that is not closed, so that none is collected while the library may still call
# into it, and so that the interpreter's exit can release them before it tears down.
_open: Set["Channel"] = set()
_open_lock = threading.Lock()
_exiting = False


def reply_params(value: object) -> List[bytes]:
    """A handler's return value as the reply's parameters."""
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return encode_all(value)
    return [encode(value)]


def serve_record(rec: int, handler: Handler, what: str) -> int:
    """Runs a Python handler on a callee record; never lets an exception reach the library."""
    try:
        params = pop_all(rec)
        if params is None:
            return ERR_PARSE
        reply = reply_params(handler(*params))
        return push_all(rec, reply)
    except CallError as e:
        return e.code
    except BaseException:  # noqa: BLE001 - the library's pool thread must get a code back
        try:
            sys.stderr.write(f"rpcwire: handler of '{what}' raised:\n")
            traceback.print_exc()
            sys.stderr.flush()
        except BaseException:  # noqa: BLE001 - stderr may be gone at exit
            pass
        return ERR_FAILED


#: Before the address, asks for a channel over TLS (``"tls:10.0.0.5"``).
TLS_PREFIX = "tls:"


class Channel:
    """A channel to ``ip``:``port``: a client that connects to it, or a server that waits there
    for one peer (``server=True``).

    ``"tls:"`` before the address (``Channel("tls:127.0.0.1", 9999)``) asks for TLS: the channel
    is made over TLS or not at all, never in the clear. The library reads its material from
    section ``[tls]`` of the settings file (``KVSTORE_FILE``) when the channel is made: ``ca``
    (what the peer's certificate must chain to; a client needs it), ``cert`` and ``key`` (the
    own certificate: a server needs it, a client shows it when asked), ``name`` (what the
    peer's certificate must show, the address by default). Material that is missing or cannot
    be used raises :class:`RpcwireError` here; a refused handshake leaves the channel
    unconnected (:meth:`connect` raises :class:`ConnectTimeout`), and the library's traces say
    why.

    The channel connects in the background, retrying every 50 ms, and reconnects after a loss.
    ``resend_ms`` is the resend interval of outgoing calls in milliseconds (-1: never resend).
    Both ends call (:meth:`call`) and serve (:meth:`function`) at the same time. Close it with
    :meth:`close` or use it as a context manager; channels still open when the interpreter exits
    are closed then.
    """

    def __init__(
        self, ip: str = "127.0.0.1", port: int = 9999, *, server: bool = False, resend_ms: int = -1
    ) -> None:
        lib = _lib.lib()
        self.ip = ip
        self.port = int(port)
        self.server = bool(server)
        # Guards _inflight, _active and _closing; a plain lock, taken a few times per call.
        self._lock = threading.Lock()
        self._inflight = 0
        self._active: Set[Watch] = set()
        self._closing = False
        self._functions: Dict[str, Handler] = {}
        self._subscriber: Optional[MessageCallback] = None
        # The C callback holds only a weak reference: the channel stays alive through _open.
        me = weakref.ref(self)

        def on_call(rec: int, name: bytes, _user: int) -> int:
            ch = me()
            if ch is None or _exiting:
                return ERR_NOT_CONNECTED
            return ch._serve(rec, name)

        self._callback = _lib.PROCESS_FN(on_call)
        handle = lib.create_rpcwire(ip.encode(), self.port, 0 if server else 1, int(resend_ms))
        if not handle:
            if self.tls:
                raise RpcwireError(
                    f"cannot make a TLS channel {'at' if server else 'to'} {self.host}:{port}: its "
                    "material (section [tls] of the settings: ca, cert, key) is missing or "
                    "unusable, or the library has no TLS engine"
                )
            raise RpcwireError(f"cannot make a channel {'at' if server else 'to'} {ip}:{port}")
        self._handle: Optional[int] = handle
        # Before the peer can come, so that no call finds nobody answering.
        lib.regist_rpcwire_fun(handle, self._callback, None)
        with _open_lock:
            _open.add(self)

    def __repr__(self) -> str:
        role = "server at" if self.server else "client to"
        state = "closed" if self._handle is None else ("connected" if self.connected else "idle")
        return f"<rpcwire.Channel {role} {self.ip}:{self.port} {state}>"

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- State -------------------------------------------------------------------------------

    @property
    def tls(self) -> bool:
        """True for a channel over TLS (its address began with ``"tls:"``)."""
        return self.ip.startswith(TLS_PREFIX)

    @property
    def host(self) -> str:
        """The dotted address, without ``"tls:"``."""
        return self.ip[len(TLS_PREFIX) :] if self.tls else self.ip

    @property
    def connected(self) -> bool:
        """True while the channel is connected to its peer."""
        h = self._handle
        return bool(h) and _lib.lib().rpcwire_is_connected(h) == 1

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._closing or self._handle is None

    def wait_connected(self, timeout: Optional[float] = None) -> bool:
        """Waits until the channel is connected, at most ``timeout`` seconds (None: no limit).
        Returns whether it is."""
        end = None if timeout is None else time.monotonic() + timeout
        while not self.connected:
            if self.closed or (end is not None and time.monotonic() >= end):
                return False
            time.sleep(0.005)
        return True

    def connect(self, timeout: float = 5.0) -> None:
        """Waits until this client channel is connected, at most ``timeout`` seconds, and tells
        why when it is not: :class:`ConnectionRefused` as soon as nothing listens at the address
        (the channel would otherwise keep retrying every 50 ms until the deadline),
        :class:`ConnectTimeout` at the deadline, :class:`ConnectError` for another failure of
        the address (no route, say). A peer that is up is connected to long before
        ``PROBE_AFTER`` seconds; only then is the port itself tried once, with a connection of
        its own that is closed at once. On a server channel it only waits, and raises
        :class:`ConnectTimeout` at the deadline."""
        start = time.monotonic()
        end = start + max(0.0, timeout)
        probed = self.server
        while not self.connected:
            now = time.monotonic()
            if self.closed:
                raise ConnectError((self.ip, self.port), f"{self.ip}:{self.port}: the channel is closed")
            if not probed and now - start >= self.PROBE_AFTER:
                probed = True
                self._probe(max(0.001, min(self.PROBE_WAIT, end - now)))
                continue
            if now >= end:
                waited = now - start
                why = (
                    "; the TCP port answers, so the TLS handshake was refused or not answered "
                    "(the library's traces say why: unknown CA, name mismatch, expired, not TLS)"
                    if self.tls and probed and not self.server
                    else ""
                )
                raise ConnectTimeout(
                    (self.host, self.port),
                    f"cannot connect to {self.ip}:{self.port} (gave up after {waited * 1000:.0f} ms{why})",
                    waited,
                )
            time.sleep(0.005)

    #: Seconds :meth:`connect` waits for the channel before it tries the port itself.
    PROBE_AFTER = 0.1
    #: The longest wait of that one try.
    PROBE_WAIT = 1.0

    def _probe(self, wait: float) -> None:
        address = (self.host, self.port)
        try:
            with socket.create_connection(address, timeout=wait):
                pass
        except ConnectionRefusedError:
            raise ConnectionRefused(
                address, f"cannot connect to {self.ip}:{self.port}: connection refused (nothing listens there)"
            ) from None
        except socket.timeout:
            pass  # slow, not refused: the deadline decides
        except OSError as e:
            if e.errno in (errno.ECONNRESET, errno.EINTR):
                return
            raise ConnectError(address, f"cannot connect to {self.ip}:{self.port}: {e.strerror or e}") from None

    # ---- Calls -------------------------------------------------------------------------------

    def call(self, name: str, *params: Param, timeout: Optional[float] = None) -> List[bytes]:
        """Calls ``name`` on the peer and returns the reply's parameters.

        Parameters may be bytes-like (sent as they are), int (i32) or str (text with NUL); up to
        1280 of them. Blocks until the reply comes, the connection is lost, or ``timeout``
        seconds pass. Raises :class:`CallError` for a non-zero result (``ERR_NOT_CONNECTED`` when
        the channel is not connected or the connection is lost) and :class:`CallTimeout` at the
        deadline. Any thread may call, also a handler of this channel.
        """
        data = [p if type(p) is bytes else encode(p) for p in params]
        return self.call_raw(name, data, timeout)

    def call_raw(self, name: str, params: List[bytes], timeout: Optional[float] = None) -> List[bytes]:
        """:meth:`call` with parameters already encoded as bytes."""
        raw_name = name.encode()
        if not 0 < len(raw_name) <= MAX_NAME:
            raise ValueError(f"a function name has 1 to {MAX_NAME} bytes: {name!r}")
        lib = _lib.lib()
        with self._lock:
            if self._closing or self._handle is None:
                raise CallError(ERR_NOT_CONNECTED, name, f"'{name}': the channel is closed")
            handle = self._handle
            self._inflight += 1
        try:
            rec = lib.malloc_rpcwire(handle, raw_name)
            if not rec:
                raise CallError(ERR_NOT_CONNECTED, name)
            r = push_all(rec, params)
            if r != 0:
                lib.free_rpcwire(rec)
                raise CallError(r, name, f"'{name}': parameters cannot be sent: {CallError(r)}")
            watch = Watch(rec)
            with self._lock:
                if self._closing:
                    lib.free_rpcwire(rec)
                    raise CallError(ERR_NOT_CONNECTED, name, f"'{name}': the channel is closed")
                self._active.add(watch)
            if timeout is not None:
                watchdog.add(watch, max(0.0, timeout))
            result = lib.rpc_wire_run(rec)
            gone = watch.finish()
            with self._lock:
                self._active.discard(watch)
            if gone:
                if self._closing:
                    raise CallError(ERR_NOT_CONNECTED, name, f"'{name}': the channel was closed")
                raise CallTimeout(name, timeout if timeout is not None else 0.0)
            try:
                if result != 0:
                    raise CallError(result, name)
                reply = pop_all(rec)
                if reply is None:
                    raise CallError(ERR_PARSE, name, f"'{name}': the reply cannot be read")
                return reply
            finally:
                lib.free_rpcwire(rec)
        finally:
            # Only now: the record is the library's again, and close() may release the channel.
            with self._lock:
                self._inflight -= 1

    # ---- Serving -----------------------------------------------------------------------------

    def function(self, name: str) -> Callable[[F], F]:
        """Decorator: serves calls of ``name`` on this channel with the decorated function.

        The function receives the request's parameters as bytes and returns the reply's (see
        :data:`Handler`). It runs on one of the library's pool threads, several at once. Raising
        :class:`CallError` answers with its code; any other exception answers ``ERR_FAILED`` and
        prints its traceback on standard error. Names not served are answered with
        ``ERR_UNSUPPORTED``.
        """

        def register(fn: F) -> F:
            self.serve(name, fn)
            return fn

        return register

    def serve(self, name: str, handler: Optional[Handler]) -> None:
        """Serves ``name`` with ``handler`` (None stops serving it)."""
        if not 0 < len(name.encode()) <= MAX_NAME:
            raise ValueError(f"a function name has 1 to {MAX_NAME} bytes: {name!r}")
        if handler is None:
            self._functions.pop(name, None)
        else:
            self._functions[name] = handler

    def _serve(self, rec: int, raw_name: bytes) -> int:
        name = raw_name.decode("utf-8", "replace")
        if name == "send_messages" and self._subscriber is not None:
            return serve_record(rec, self._on_message, name)
        handler = self._functions.get(name)
        if handler is None:
            return ERR_UNSUPPORTED
        return serve_record(rec, handler, name)

    # ---- The proxy's message bridge ----------------------------------------------------------

    def subscribe(self, callback: MessageCallback, timeout: Optional[float] = 5.0) -> int:
        """Subscribes to the bridged messages of the proxy at the other end.

        ``callback(text, value)`` runs on a pool thread for every message of the proxy's process;
        its int result (None: 0) is the answer. Returns the proxy's result of subscribing.
        """
        self._subscriber = callback
        reply = self.call("regist_message", timeout=timeout)
        return as_i32(reply[0]) if reply else ERR_PARSE

    def unsubscribe(self, timeout: Optional[float] = 5.0) -> int:
        """Ends the subscription; returns the proxy's result."""
        try:
            reply = self.call("unregist_message", timeout=timeout)
        finally:
            self._subscriber = None
        return as_i32(reply[0]) if reply else ERR_PARSE

    def send_message(self, text: str, value: int, timeout: Optional[float] = None) -> int:
        """Sends a message into the proxy's process; returns the proxy's answer (the sum of its
        local callbacks' answers)."""
        reply = self.call("send_messages", text, i32(value), timeout=timeout)
        return as_i32(reply[0]) if reply else ERR_PARSE

    def describe(self, code: int, timeout: Optional[float] = None) -> str:
        """The proxy's description of a result code."""
        reply = self.call("get_err_descs", i32(code), timeout=timeout)
        if len(reply) < 2:
            raise CallError(ERR_PARSE, "get_err_descs")
        raw = reply[1].split(b"\0", 1)[0]
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            return raw.decode("gb18030", "replace")

    def _on_message(self, text: bytes, value: bytes) -> bytes:
        cb = self._subscriber
        answer = cb(as_text(text, "utf-8"), as_i32(value)) if cb is not None else 0
        return i32(int(answer or 0))

    # ---- Closing -----------------------------------------------------------------------------

    def close(self, timeout: float = 30.0) -> None:
        """Closes the channel: the calls in flight on it end with ``ERR_NOT_CONNECTED``, the
        incoming calls being served are waited for, and the connection is closed. Idempotent.

        Threads still inside :meth:`call` are woken; if they have not all returned within
        ``timeout`` seconds the channel is left unreleased (a warning is printed) rather than
        freed under them.
        """
        with self._lock:
            if self._handle is None or self._closing:
                return
            self._closing = True
            handle = self._handle
        end = time.monotonic() + timeout
        # Wake the callers still waiting (a caller that took a record meanwhile is woken on the
        # next turn) until none is left inside the library on this channel.
        while True:
            with self._lock:
                if self._inflight == 0:
                    break
                watches = list(self._active)
            for w in watches:
                w.fire()
            if time.monotonic() >= end:
                sys.stderr.write(
                    f"rpcwire: {self!r}: calls still running after {timeout:g} s; not released\n"
                )
                return
            time.sleep(0.005)
        # Waits for the handlers still running on the pool; they may take the GIL meanwhile,
        # since ctypes lets it go for the length of the C call.
        _lib.lib().release_rpcwire(handle)
        self._handle = None
        with _open_lock:
            _open.discard(self)


def _close_all() -> None:
    """Closes every open channel while the interpreter is still whole."""
    global _exiting
    with _open_lock:
        channels = list(_open)
    for ch in channels:
        try:
            ch.close(timeout=10.0)
        except Exception:  # noqa: BLE001 - exit goes on
            pass
    _exiting = True


atexit.register(_close_all)

__all__ = ["Channel", "Handler", "MessageCallback", "reply_params", "serve_record"]
