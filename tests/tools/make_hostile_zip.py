#!/usr/bin/python3
"""Writes a zip archive byte by byte, so the tests can make archives that no
well-behaved writer would: sizes that lie, wrong CRCs, link modes, names with
control characters, duplicate names, Zip64 sizes over 4 GiB.

Usage: make_hostile_zip.py OUT SPEC_JSON   (or @FILE holding it)

SPEC_JSON: {"members": [MEMBER...], "filler": N}
MEMBER keys:
  name      the member name (text; the UTF-8 flag is set when it is not ASCII)
  data      the content as text, or
  zeros     the content as this many zero bytes
  random    the content as this many pseudo-random bytes (seeded by the name)
  method    "store" (default) or "deflate"
  declared  the uncompressed size to declare instead of the real one
  bad_crc   true: store a CRC that does not match
  mode      the Unix mode for the upper 16 bits of the attributes (default
            0o100644); null leaves the attributes zero (made on no Unix)
"filler" appends N empty stored members "filler/<n>", "filler_dirs" N folder
entries "filler/<n>/".
"""
import json
import random
import struct
import sys
import zlib

DOS_TIME = (12 << 11) | (0 << 5)
DOS_DATE = ((2020 - 1980) << 9) | (1 << 5) | 1


def member_bytes(spec):
    if "random" in spec:
        return random.Random(spec["name"]).randbytes(int(spec["random"]))
    if "zeros" in spec:
        return b"\0" * int(spec["zeros"])
    return spec.get("data", "").encode("utf-8")


def build(spec):
    out = bytearray()
    central = bytearray()
    members = list(spec.get("members", []))
    members += [{"name": "filler/%d" % i} for i in range(int(spec.get("filler", 0)))]
    members += [{"name": "filler/%d/" % i, "mode": 0o40755} for i in range(int(spec.get("filler_dirs", 0)))]
    for m in members:
        name = m["name"].encode("utf-8")
        flags = 0 if m["name"].isascii() else 0x800
        content = member_bytes(m)
        crc = zlib.crc32(content) & 0xFFFFFFFF
        if m.get("bad_crc"):
            crc ^= 0x5A5A5A5A
        if m.get("method", "store") == "deflate":
            packer = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = packer.compress(content) + packer.flush()
            method = 8
        else:
            payload = content
            method = 0
        usize = int(m.get("declared", len(content)))
        csize = len(payload)
        zip64 = usize >= 0xFFFFFFFF or csize >= 0xFFFFFFFF
        extra = b""
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, usize, csize)
            usize32 = csize32 = 0xFFFFFFFF
        else:
            usize32, csize32 = usize, csize
        version = 45 if zip64 else 20
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, DOS_TIME, DOS_DATE, crc, csize32,
                           usize32, len(name), len(extra))
        out += name + extra + payload
        mode = m.get("mode", 0o100644)
        attributes = 0 if mode is None else (int(mode) << 16)
        made_by = (3 << 8) | version if mode is not None else version
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, version, flags, method, DOS_TIME, DOS_DATE,
                               crc, csize32, usize32, len(name), len(extra), 0, 0, 0, attributes, offset)
        central += name + extra
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), cd_offset, 0)
    return bytes(out)


def main():
    with open(sys.argv[1], "wb") as f:
        spec = sys.argv[2]
        if spec.startswith("@"):
            with open(spec[1:], encoding="utf-8") as held:
                spec = held.read()
        f.write(build(json.loads(spec)))


if __name__ == "__main__":
    main()
