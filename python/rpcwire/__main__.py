"""``python -m rpcwire``: the ``call`` and ``discover`` commands of the ``rpcwire`` command.

Exit status: 0 success, 1 a non-zero result or no proxy answered, 2 usage, 3 cannot connect (a
closed port at once, as "connection refused") or no reply in time, 4 a local file. ``--json``
prints the outcome as the ``rpcwire`` command does: for ``call`` one object (also for a non-zero
result), for ``discover`` one per proxy.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Optional, Sequence, Tuple

from . import CallError, CallTimeout, Channel, ConnectError, as_i32, discover, i32
from .channel import TLS_PREFIX
from .codec import CODE_NAMES, ERR_NOT_CONNECTED, ERR_SEND, MAX_NAME, RpcwireError

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_UNREACHABLE, EXIT_FILE = 0, 1, 2, 3, 4
HEX_SHOWN = 64


class _Fail(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # usage errors exit 2 with one line, as the command
        raise _Fail(EXIT_USAGE, message)


def parse_address(text: str) -> Tuple[str, int]:
    host, sep, port = text.rpartition(":")
    parts = host.split(".")
    ok = sep and len(parts) == 4 and all(p.isdigit() and int(p) < 256 for p in parts)
    if not ok or not port.isdigit() or not 0 < int(port) < 65536:
        raise _Fail(EXIT_USAGE, f"bad address '{text}': expected A.B.C.D:PORT, e.g. 127.0.0.1:9999")
    return host, int(port)


def parse_param(arg: str) -> bytes:
    """``i32:N``, ``str:TEXT``, ``hex:BYTES`` or ``@FILE``."""
    if arg.startswith("@"):
        try:
            return Path(arg[1:]).read_bytes()
        except OSError:
            raise _Fail(EXIT_FILE, f"cannot read '{arg[1:]}'") from None
    kind, sep, value = arg.partition(":")
    usage = f"bad parameter '{arg}': use i32:N, str:TEXT, hex:BYTES or @FILE"
    if not sep:
        raise _Fail(EXIT_USAGE, usage)
    if kind == "i32":
        try:
            v = int(value, 0)
        except ValueError:
            raise _Fail(EXIT_USAGE, usage) from None
        if not -(2**31) <= v < 2**32:
            raise _Fail(EXIT_USAGE, usage)
        return i32(v)
    if kind == "str":
        return value.encode() + b"\0"
    if kind == "hex":
        if len(value) % 2:
            raise _Fail(EXIT_USAGE, usage + " (odd number of hex digits)")
        try:
            return bytes.fromhex(value)
        except ValueError:
            raise _Fail(EXIT_USAGE, usage) from None
    raise _Fail(EXIT_USAGE, usage)


def _is_text(p: bytes) -> bool:
    if not p or p[-1] != 0:
        return False
    return all(0x20 <= c <= 0x7E or c in (9, 10, 13) for c in p[:-1])


def _quote(t: str) -> str:
    t = t.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + t.replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r") + '"'


def describe_param(p: bytes) -> str:
    """One reply parameter as the command prints it."""
    if len(p) == 4:
        return f"i32 {as_i32(p)}"
    if _is_text(p):
        return "text " + _quote(p[:-1].decode("ascii"))
    if not p:
        return "empty"
    shown = p[:HEX_SHOWN].hex() + ("..." if len(p) > HEX_SHOWN else "")
    return f"hex {shown} ({len(p)} bytes)"


DESCRIBE = "get_err_descs"
DESCRIPTION_PARAM = 1  # get_err_descs answers i32 0, then the description


def _description(p: bytes) -> Optional[str]:
    """The description get_err_descs answers with, decoded: GBK text with its NUL and no control
    character, as the proxy sends it; None for anything else."""
    if not p or p[-1] != 0 or any((c < 0x20 or c == 0x7F) and c not in (9, 10, 13) for c in p[:-1]):
        return None
    try:
        return p[:-1].decode("gbk")
    except UnicodeDecodeError:
        return None


def describe_reply(name: str, i: int, p: bytes) -> str:
    """Reply parameter ``i`` (from 0) of a call of ``name``, as the command prints it."""
    if name == DESCRIBE and i == DESCRIPTION_PARAM and not _is_text(p):
        text = _description(p)
        if text is not None:
            return "text " + _quote(text)
    return describe_param(p)


def cmd_call(args: argparse.Namespace) -> int:
    # "tls:" before the address: over TLS, with the material of section [tls] of the settings.
    tls = args.address.startswith(TLS_PREFIX)
    ip, port = parse_address(args.address[len(TLS_PREFIX) :] if tls else args.address)
    if not 0 < len(args.name.encode()) <= MAX_NAME:
        raise _Fail(EXIT_USAGE, f"function name '{args.name}' must have 1 to {MAX_NAME} characters")
    params = [parse_param(p) for p in args.params]
    out_index, out_path = 1, args.out
    if args.out is not None:
        head, sep, rest = args.out.partition(":")
        if sep and head.isdigit() and 1 <= int(head) <= 1280:
            out_index, out_path = int(head), rest
        if not out_path:
            raise _Fail(EXIT_USAGE, "--out needs a file name")
    timeout = args.timeout / 1000.0
    result, description, reply = 0, "", []
    try:
        channel = Channel(TLS_PREFIX + ip if tls else ip, port)
    except RpcwireError as e:
        raise _Fail(EXIT_FILE if tls else EXIT_USAGE, str(e)) from None
    with channel as ch:
        start = time.monotonic()
        try:
            ch.connect(timeout)
        except ConnectError as e:
            raise _Fail(EXIT_UNREACHABLE, str(e)) from None
        left = max(0.001, timeout - (time.monotonic() - start))
        try:
            reply = ch.call_raw(args.name, params, timeout=left)
        except CallTimeout:
            raise _Fail(EXIT_UNREACHABLE, f"no reply from {ip}:{port} to '{args.name}' in time (see --timeout)") from None
        except CallError as e:
            if e.code in (ERR_NOT_CONNECTED, ERR_SEND):
                raise _Fail(EXIT_UNREACHABLE, f"connection to {ip}:{port} lost during '{args.name}': {e.code} ({e.name})") from None
            result = e.code
            try:
                description = ch.describe(e.code, timeout=1.0)
            except CallError:
                pass
    if args.json:
        print(json_outcome(f"{ip}:{port}", args.name, result, description, reply), flush=True)
    if result != 0:
        message = f"'{args.name}' on {ip}:{port} failed with result {result} ({result_name(result)})"
        raise _Fail(EXIT_FAILED, message + (": " + description if description else ""))
    if not args.json:
        print("result: 0 (OK)")
        if not reply:
            print("(no reply parameters)")
        for i, p in enumerate(reply):
            print(f"reply {i + 1}: {describe_reply(args.name, i, p)}")
    if out_path is not None and args.out is not None:
        if out_index > len(reply):
            raise _Fail(EXIT_FAILED, f"--out: the reply has no parameter {out_index}")
        try:
            Path(out_path).write_bytes(reply[out_index - 1])
        except OSError:
            raise _Fail(EXIT_FILE, f"cannot write '{out_path}'") from None
    return EXIT_OK


def result_name(code: int) -> str:
    """A result code's name as the command prints it."""
    if code == 0:
        return "OK"
    return CODE_NAMES.get(code, "positive result" if code > 0 else "unknown code")


def json_outcome(peer: str, name: str, result: int, description: str, reply: Sequence[bytes]) -> str:
    """One call's outcome as one line of JSON, with the fields of ``rpcwire call --json``."""
    replies = []
    for i, p in enumerate(reply):
        item: dict = {"size": len(p), "hex": p.hex()}
        if len(p) == 4:
            item["i32"] = as_i32(p)
        if _is_text(p):
            item["text"] = p[:-1].decode("ascii")
        elif name == DESCRIBE and i == DESCRIPTION_PARAM and _description(p) is not None:
            item["text"] = _description(p)
        replies.append(item)
    outcome: dict = {"peer": peer, "function": name, "result": result, "result_name": result_name(result)}
    if description:
        outcome["description"] = description
    outcome["replies"] = replies
    return json.dumps(outcome, separators=(",", ":"))


def cmd_discover(args: argparse.Namespace) -> int:
    if args.broadcast and args.to is not None:
        raise _Fail(EXIT_USAGE, "use either --to or --broadcast")
    target = args.to or "127.0.0.1"
    parts = target.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 for p in parts):
        raise _Fail(EXIT_USAGE, f"bad address '{target}': expected A.B.C.D, e.g. 127.0.0.1")
    try:
        found = discover(target, args.timeout / 1000.0, broadcast=args.broadcast)
    except OSError as e:
        raise _Fail(EXIT_UNREACHABLE, f"cannot send the probe to {target}: {e}") from None
    if not found:
        where = "255.255.255.255" if args.broadcast else target
        raise _Fail(EXIT_FAILED, f"no proxy answered at {where} within {args.timeout} ms")
    if args.json:
        for f in found:
            print(json.dumps({"desc": f.desc, "address": f.ip, "port": f.port,
                              "rtt_ms": round(f.rtt_ms, 3)}, separators=(",", ":")))
        return EXIT_OK
    print(f"{'DESCRIPTION':<32} {'ADDRESS':<15} {'PORT':>5} {'RTT(ms)':>9}")
    for f in found:
        print(f"{f.desc:<32} {f.ip:<15} {f.port:>5} {f.rtt_ms:>9.2f}")
    return EXIT_OK


def _positive_ms(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise _Fail(EXIT_USAGE, f"--timeout needs milliseconds, not '{text}'") from None
    if not 0 < v <= 24 * 3600 * 1000:
        raise _Fail(EXIT_USAGE, f"--timeout {v} out of range")
    return v


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python -m rpcwire", description="Call rpcwire functions and find proxies.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    c = sub.add_parser("call", help="call NAME on the peer at HOST:PORT")
    c.add_argument("address", metavar="[tls:]HOST:PORT",
                   help="tls: calls over TLS, with ca, cert and key of section [tls] of the settings")
    c.add_argument("name", metavar="NAME")
    c.add_argument("params", metavar="PARAM", nargs="*",
                   help="i32:N, str:TEXT, hex:BYTES or @FILE")
    c.add_argument("--timeout", type=_positive_ms, default=5000, metavar="MS",
                   help="bounds connecting and the call together (default 5000)")
    c.add_argument("--out", metavar="[N:]FILE", help="write reply parameter N (default 1) to FILE")
    c.add_argument("--json", action="store_true",
                   help="print the outcome as one JSON object on one line (also for a non-zero "
                        "result): peer, function, result, result_name, description, replies")
    c.set_defaults(run=cmd_call)
    d = sub.add_parser("discover", help="probe UDP 30001 for proxies")
    d.add_argument("--to", metavar="ADDR", help="host to probe (default 127.0.0.1)")
    d.add_argument("--broadcast", action="store_true", help="probe every host on the network")
    d.add_argument("--timeout", type=_positive_ms, default=1000, metavar="MS")
    d.add_argument("--json", action="store_true",
                   help="print one JSON object per proxy: desc, address, port, rtt_ms")
    d.set_defaults(run=cmd_discover)
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = build_parser().parse_args(list(argv) if argv is not None else None)
        return int(args.run(args))
    except _Fail as f:
        print(f"rpcwire: {f}", file=sys.stderr)
        return f.status


if __name__ == "__main__":
    sys.exit(main())
