#!/usr/bin/env python3
"""Reads a minidump file and prints what a crash report needs as JSON: the streams, the
crashing thread, the exception code, and the module holding the crashing instruction."""
import json
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    sig, version, count, dir_rva = struct.unpack_from("<IIII", data, 0)
    assert sig == 0x504D444D, "not a minidump"
    streams = {}
    for i in range(count):
        stype, size, rva = struct.unpack_from("<III", data, dir_rva + 12 * i)
        if stype:
            streams[stype] = (size, rva)
    out = {"version": version & 0xFFFF, "streams": sorted(streams)}

    size, rva = streams[7]
    arch, = struct.unpack_from("<H", data, rva)
    platform, = struct.unpack_from("<I", data, rva + 20)
    out["arch"] = arch
    out["platform"] = platform

    size, rva = streams[6]
    tid, _, code, flags, _, address = struct.unpack_from("<IIIIQQ", data, rva)
    ctx_size, ctx_rva = struct.unpack_from("<II", data, rva + 8 + 152)
    out["crashing_tid"] = tid
    out["exception_code"] = code
    rip, = struct.unpack_from("<Q", data, ctx_rva + 0xF8)
    rsp, = struct.unpack_from("<Q", data, ctx_rva + 0x98)
    out["context_size"] = ctx_size
    out["rip"] = rip

    size, rva = streams[3]
    n, = struct.unpack_from("<I", data, rva)
    threads = []
    for i in range(n):
        t_id, _, _, _, _, stack_start, stack_size, stack_rva, c_size, c_rva = struct.unpack_from(
            "<IIIIQQIIII", data, rva + 4 + 48 * i)
        threads.append({"tid": t_id, "stack_size": stack_size,
                        "rsp_in_stack": stack_start <= struct.unpack_from("<Q", data, c_rva + 0x98)[0]
                        < stack_start + stack_size + 4096})
    out["threads"] = threads

    size, rva = streams[4]
    n, = struct.unpack_from("<I", data, rva)
    modules = []
    for i in range(n):
        base, msize, _, _, name_rva = struct.unpack_from("<QIIII", data, rva + 4 + 108 * i)
        cv_size, cv_rva = struct.unpack_from("<II", data, rva + 4 + 108 * i + 24 + 52)
        name_len, = struct.unpack_from("<I", data, name_rva)
        name = data[name_rva + 4:name_rva + 4 + name_len].decode("utf-16-le")
        cv_sig, = struct.unpack_from("<I", data, cv_rva)
        modules.append({"name": name, "base": base, "size": msize,
                        "build_id": data[cv_rva + 4:cv_rva + cv_size].hex() if cv_sig == 0x4C457042 else ""})
    out["modules"] = len(modules)
    out["rip_module"] = next((m["name"] for m in modules if m["base"] <= rip < m["base"] + m["size"]), None)
    out["all_have_build_ids"] = all(m["build_id"] for m in modules)

    size, rva = streams[5]
    out["memory_ranges"] = struct.unpack_from("<I", data, rva)[0]
    size, rva = streams[0x47670009]
    out["maps_mentions_rip_module"] = out["rip_module"] is not None and out["rip_module"] in data[rva:rva + size].decode(
        "utf-8", "replace")
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
