#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid frames, probes, records and settings files."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(fid, name, active, params, result=0, stamp=0, paramcnt=None, length=None):
    body = b"".join(struct.pack("<i", len(p)) + p for p in params)
    name = name.encode()
    n = 20 + len(name) + len(body) if length is None else length
    cnt = len(params) if paramcnt is None else paramcnt
    head = struct.pack("<HHHHIii", fid, len(name), active, cnt, n, result, stamp)
    check = (n + cnt + fid + (result & 0xFFFFFFFF)) & 0xFFFFFFFF
    return head + name + body + struct.pack("<I", check)


def recv_input(sizes, stream):
    return bytes([len(sizes)]) + bytes(s - 1 for s in sizes) + stream


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    req = frame(3, "echo", 1, [b"hi!", b""], stamp=1000)
    reply0 = frame(0, "echo", 0, [b"answer"], stamp=1)
    reply_fail = frame(1, "echo", 0, [], result=-5, stamp=2)
    write("fuzz_recv", "request_whole", recv_input([], req))
    write("fuzz_recv", "request_bytewise", recv_input([1], req))
    write("fuzz_recv", "reply_and_request", recv_input([7, 13], reply0 + req + reply_fail))
    write("fuzz_recv", "fail_named", recv_input([64], frame(9, "fail", 1, [b"x" * 40])))
    write("fuzz_recv", "garbage_between", recv_input([5], req + b"\xff" * 9 + reply0))
    write("fuzz_recv", "paramcnt_lies", recv_input([], frame(0, "echo", 0, [b"a"], stamp=1,
                                                             paramcnt=2)))

    info = struct.pack("<32s16sHH", b"Local", b"127.0.0.1", 9999, 5000)
    write("fuzz_probe", "probe", info + struct.pack("<I", 0x00010002))
    write("fuzz_probe", "long_datagram", info + b"\x01\x02\x03\x04\x05")
    write("fuzz_probe", "short_datagram", info + b"\x01")
    write("fuzz_probe", "bad_ip", struct.pack("<32s16sHH", b"x" * 32, b"300.1.1.1", 80, 1) + b"abcd")

    def params(*ps):
        return b"".join(bytes([len(p)]) + p for p in ps)
    write("fuzz_bridge", "send_messages", b"\x00" + params(b"hello\0", struct.pack("<i", 42)))
    write("fuzz_bridge", "get_err_descs", b"\x01" + params(struct.pack("<i", -1200)))
    write("fuzz_bridge", "regist", b"\x02")
    write("fuzz_bridge", "unregist", b"\x03" + params(b"extra"))

    # fuzz_params: op streams (op byte, then its arguments).
    write("fuzz_params", "push_pop", bytes([1, 0, 5]) + b"hello" + bytes([3, 16, 3, 16]))
    write("fuzz_params", "six_slots", bytes([2, 4, 3, 2, 0x61, 0x62, 0, 1, 0x63, 0, 0, 0, 5, 3, 8, 8, 8]))
    write("fuzz_params", "strings", bytes([3, 6, 2, 3]) + b"abc" + bytes([2]) + b"de" + bytes([7, 2]))
    write("fuzz_params", "count_limit", bytes([4, 2, 0x05, 0x05, 3, 1]))
    write("fuzz_params", "size_limit", bytes([5, 1, 0x05, 0x00, 1, 0x00, 0x40, 8, 0, 1, 0x41]))

    def kv(section, key, value, text):
        return bytes([len(section), len(key), len(value)]) + text + section + key + value
    ini = b"; settings\n[proxy]\nport = 9999\ndesc = Local\n\n[other]\nk=v\n"
    write("fuzz_kvstore", "set_existing", kv(b"proxy", b"port", b"1234", ini))
    write("fuzz_kvstore", "set_new_section", kv(b"new", b"key", b"value", ini))
    write("fuzz_kvstore", "crlf_bom", kv(b"proxy", b"ip", b"1.2.3.4",
                                         b"\xef\xbb\xbf[proxy]\r\nport=1\r\n"))
    write("fuzz_kvstore", "junk", kv(b"", b"top", b"1", b"[broken\n\x00\x01=\n = x\n[a] junk\n"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
