"""rpcwire for Python: named remote calls over TCP channels, the proxy service, discovery and the
message bridge, over the shared library ``librpcwire.so`` / ``rpcwire.dll`` through ctypes.

>>> import rpcwire
>>> with rpcwire.Channel("127.0.0.1", 9999) as ch:          # doctest: +SKIP
...     ch.connect(2.0)   # ConnectionRefused at once when nothing listens
...     print(rpcwire.as_i32(ch.call("add", 2, 40)[0]))
"""

from ._lib import ENV_VAR, LibraryNotFound, library_path
from .channel import Channel, Handler, MessageCallback
from .codec import (
    CODE_NAMES,
    ERR_BAD_ID,
    ERR_BAD_IP,
    ERR_EXISTS,
    ERR_FAILED,
    ERR_INVALID_HANDLE,
    ERR_NO_CALLBACK,
    ERR_NOT_CONNECTED,
    ERR_OVER_LIMIT,
    ERR_PARSE,
    ERR_SEND,
    ERR_STATE,
    ERR_UNSUPPORTED,
    ERR_WAIT_REPLY,
    MAX_FRAME,
    MAX_NAME,
    MAX_PARAMS,
    CallError,
    CallTimeout,
    ConnectError,
    ConnectionRefused,
    ConnectTimeout,
    Param,
    RpcwireError,
    as_i32,
    as_text,
    code_name,
    encode,
    i32,
    text,
    u32,
)
from .discovery import DISCOVERY_PORT, Found, discover
from .proxy import Proxy, ProxyError, ProxySettings

__version__ = "0.1.0"

__all__ = [
    "Channel", "Handler", "MessageCallback", "Proxy", "ProxyError", "ProxySettings",
    "discover", "Found", "DISCOVERY_PORT",
    "CallError", "CallTimeout", "ConnectError", "ConnectionRefused", "ConnectTimeout",
    "RpcwireError", "LibraryNotFound", "library_path", "ENV_VAR",
    "i32", "u32", "text", "as_i32", "as_text", "encode", "code_name", "Param", "CODE_NAMES",
    "MAX_PARAMS", "MAX_FRAME", "MAX_NAME",
    "ERR_FAILED", "ERR_WAIT_REPLY", "ERR_INVALID_HANDLE", "ERR_NOT_CONNECTED", "ERR_NO_CALLBACK",
    "ERR_OVER_LIMIT", "ERR_BAD_ID", "ERR_EXISTS", "ERR_STATE", "ERR_BAD_IP", "ERR_SEND",
    "ERR_PARSE", "ERR_UNSUPPORTED",
]
