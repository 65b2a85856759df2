"""Loading the shared library and declaring its C interface for ctypes.

The library is looked for, in this order: beside this package (``librpcwire.so`` /
``rpcwire.dll`` copied into the package directory), at the path named by the environment
variable ``RPCWIRE_LIBRARY`` (a file, or a directory that holds it), and on the system's library
path. The first that loads is used; when none does, :class:`LibraryNotFound` lists every place
tried and why it failed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List, Optional, Tuple

ENV_VAR = "RPCWIRE_LIBRARY"

if sys.platform == "win32":
    _FILE_NAMES = ["rpcwire.dll"]
    _SYSTEM_NAMES = ["rpcwire.dll"]
elif sys.platform == "darwin":
    _FILE_NAMES = ["librpcwire.dylib"]
    _SYSTEM_NAMES = ["librpcwire.dylib"]
else:
    _FILE_NAMES = ["librpcwire.so", "librpcwire.so.0"]
    _SYSTEM_NAMES = ["librpcwire.so.0", "librpcwire.so"]


class LibraryNotFound(OSError):
    """No copy of the rpcwire shared library could be loaded; ``tried`` lists each attempt."""

    def __init__(self, tried: List[Tuple[str, str]]) -> None:
        self.tried = tried
        lines = "\n".join(f"  {where}: {why}" for where, why in tried)
        super().__init__(
            "cannot load the rpcwire shared library; tried, in order:\n"
            + lines
            + f"\nSet {ENV_VAR} to the library file (or its directory), or install it on the"
            " system's library path."
        )


def _candidates() -> List[Tuple[str, str]]:
    """(label, path-or-name) pairs in search order."""
    out: List[Tuple[str, str]] = []
    here = Path(__file__).resolve().parent
    for name in _FILE_NAMES:
        out.append(("beside the package", str(here / name)))
    env = os.environ.get(ENV_VAR, "")
    if env:
        p = Path(env)
        if p.is_dir():
            for name in _FILE_NAMES:
                out.append((f"{ENV_VAR} directory", str(p / name)))
        else:
            out.append((ENV_VAR, env))
    else:
        out.append((ENV_VAR, ""))
    found = ctypes.util.find_library("rpcwire")
    names = ([found] if found else []) + [n for n in _SYSTEM_NAMES if n != found]
    for name in names:
        out.append(("system library path", name))
    return out


def load() -> Tuple[ctypes.CDLL, str]:
    """Loads the library; returns it and the path or name that loaded."""
    tried: List[Tuple[str, str]] = []
    for label, target in _candidates():
        if not target:
            tried.append((label, "not set"))
            continue
        if label != "system library path" and not Path(target).exists():
            tried.append((f"{label} {target}", "no such file"))
            continue
        try:
            return ctypes.CDLL(target), target
        except OSError as e:
            tried.append((f"{label} {target}", str(e)))
    raise LibraryNotFound(tried)


# ---- Types of the C interface ---------------------------------------------------------------

#: int (*rpcwire_process_fn)(CNetFun* rec, const char* name, void* user_data)
PROCESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
#: int (*proxy_handler_fn)(CNetFun* rec)
HANDLER_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class ProxyInfoStruct(ctypes.Structure):
    """``ProxyInfo``: 52 bytes, as it lies in memory."""

    _fields_ = [
        ("desc", ctypes.c_char * 32),
        ("ip", ctypes.c_char * 16),
        ("port", ctypes.c_uint16),
        ("timeout", ctypes.c_uint16),
    ]


class PeerAddrStruct(ctypes.Structure):
    """``PeerAddr``: 18 bytes without gaps."""

    _pack_ = 1
    _fields_ = [("ip", ctypes.c_char * 16), ("port", ctypes.c_uint16)]


assert ctypes.sizeof(ProxyInfoStruct) == 52
assert ctypes.sizeof(PeerAddrStruct) == 18

_vp = ctypes.c_void_p
_i = ctypes.c_int
_SIX_DATA = [_vp, _i] * 6


def _declare(lib: ctypes.CDLL) -> None:
    table = {
        "create_rpcwire": (_vp, [ctypes.c_char_p, ctypes.c_uint16, _i, _i]),
        "release_rpcwire": (_i, [_vp]),
        "rpcwire_is_connected": (_i, [_vp]),
        "regist_rpcwire_fun": (_i, [_vp, PROCESS_FN, _vp]),
        "malloc_rpcwire": (_vp, [_vp, ctypes.c_char_p]),
        "rpc_wire_run": (_i, [_vp]),
        "free_rpcwire": (_i, [_vp]),
        "get_rpcwire": (_vp, [_vp]),
        "rpcwire_push_param": (_i, [_vp] + _SIX_DATA),
        "rpcwire_pop_param": (_i, [_vp] + _SIX_DATA),
        "rpcwire_get_cur_param_size": (_i, [_vp]),
        "rpcwire_get_param_size": (_i, [_vp]),
        "rpcwire_get_param_count": (_i, [_vp]),
        "proxy_init": (_i, []),
        "proxy_deinit": (_i, []),
        "proxy_set_info": (_i, [ctypes.POINTER(ProxyInfoStruct)]),
        "proxy_get_info": (_i, [ctypes.POINTER(ProxyInfoStruct)]),
        "proxy_regist_fun": (_i, [ctypes.c_char_p, HANDLER_FN]),
        "get_connected_list": (_i, [ctypes.POINTER(PeerAddrStruct), _i]),
        "proxy_disconnect": (_i, [ctypes.c_char_p]),
    }
    for name, (restype, argtypes) in table.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def lib() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    global _lib, _path
    if _lib is None:
        loaded, path = load()
        _declare(loaded)
        _lib, _path = loaded, path
    return _lib


def library_path() -> str:
    """The file or name from which the library was loaded (loads it if needed)."""
    lib()
    assert _path is not None
    return _path
