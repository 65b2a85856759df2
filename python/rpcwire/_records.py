"""Pushing parameters into a call record and popping them out, and bounded waits for calls."""

from __future__ import annotations

import ctypes
import heapq
import itertools
import threading
import time
from typing import List, Optional, Sequence, Tuple

from . import _lib
from .codec import ERR_FAILED, ERR_OVER_LIMIT, MAX_PARAMS

_EMPTY = ctypes.create_string_buffer(1)  # an empty parameter still needs a non-null pointer
_NULLS = (None, 0) * 6


def push_all(rec: int, params: Sequence[bytes]) -> int:
    """Pushes every parameter; returns 0 or the first failure's code."""
    n = len(params)
    if n > MAX_PARAMS:
        return ERR_OVER_LIMIT
    push = _push()
    for i in range(0, n, 6):
        # Six at a time: the C function takes six pairs and stops at the first null pointer.
        args: List[object] = []
        for p in params[i : i + 6]:
            size = len(p)
            args.append(p if size else _EMPTY)
            args.append(size)
        args.extend(_NULLS[: 12 - len(args)])
        r = push(rec, *args)
        if r != 0:
            return r
    return 0


def pop_all(rec: int) -> Optional[List[bytes]]:
    """Pops every parameter the record holds; None when a pop fails."""
    lib = _lib.lib()
    count = lib.rpcwire_get_param_count(rec)
    if count == 0:
        return []
    size_of = lib.rpcwire_get_cur_param_size
    pop = lib.rpcwire_pop_param
    out: List[bytes] = []
    for _ in range(count):
        n = size_of(rec)
        if n < 0:
            return None
        # A pop into a destination of size 0 is refused: an empty parameter pops into 1 byte.
        buf = (ctypes.c_char * (n or 1))()
        if pop(rec, buf, n or 1, *_NULLS[:10]) != 0:
            return None
        out.append(buf.raw if n else b"")
    return out


def _push():
    return _lib.lib().rpcwire_push_param


class Watch:
    """One outgoing call in flight: lets a deadline or a closing channel give up on it.

    The library's wait for a reply has no time limit while the channel stays connected; releasing
    the record from another thread wakes it. ``done`` and ``fired`` are guarded by ``lock``, so
    the record is released by exactly one side and never touched after the other let it go.
    """

    __slots__ = ("rec", "lock", "done", "fired")

    def __init__(self, rec: int) -> None:
        self.rec = rec
        self.lock = threading.Lock()
        self.done = False
        self.fired = False

    def fire(self) -> None:
        with self.lock:
            if self.done or self.fired:
                return
            self.fired = True
            _lib.lib().free_rpcwire(self.rec)

    def finish(self) -> bool:
        """Marks the call as returned; True when it had been given up on (record gone)."""
        with self.lock:
            self.done = True
            return self.fired


class _Watchdog:
    """One thread for the whole process that fires watches at their deadlines."""

    def __init__(self) -> None:
        self._cv = threading.Condition()
        self._heap: List[Tuple[float, int, Watch]] = []
        self._seq = itertools.count()
        self._thread: Optional[threading.Thread] = None

    def add(self, watch: Watch, timeout: float) -> None:
        with self._cv:
            heapq.heappush(self._heap, (time.monotonic() + timeout, next(self._seq), watch))
            if self._thread is None:
                self._thread = threading.Thread(
                    target=self._run, name="rpcwire-watchdog", daemon=True
                )
                self._thread.start()
            self._cv.notify()

    def _run(self) -> None:
        while True:
            with self._cv:
                # Drop the calls that came back in time.
                while self._heap and self._heap[0][2].done:
                    heapq.heappop(self._heap)
                if not self._heap:
                    self._cv.wait(1.0)
                    continue
                deadline = self._heap[0][0]
                now = time.monotonic()
                if now < deadline:
                    self._cv.wait(min(deadline - now, 1.0))
                    continue
                _, _, watch = heapq.heappop(self._heap)
            watch.fire()


watchdog = _Watchdog()

__all__ = ["push_all", "pop_all", "Watch", "watchdog", "ERR_FAILED"]
