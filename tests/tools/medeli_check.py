#!/usr/bin/python3
"""An independent reader of the Medeli files the writers make.

    medeli_check.py voi FILE
    medeli_check.py kit FILE

Reads the file from the format's tables alone (no code of the backend),
checks every rule a reader depends on and the conventions the writers keep,
and prints one JSON line describing the zones and waves. A broken rule ends
with exit status 1 and the rule on standard error.
"""
import hashlib
import json
import struct
import sys

VOI_MAGIC = b"VOI V01\x00"
KIT_MAGIC = b"DST V01\x00"
MAP_TAG = b"A5PP"
SECTION_PREFIX = b"A5SHMEDELI" + bytes(128)
RECORD, ENTRY, BLOCK, WAVE_ENTRY = 156, 8, 100, 16


class Broken(Exception):
    pass


def need(ok, text):
    if not ok:
        raise Broken(text)


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def s8(v):
    return v - 256 if v > 127 else v


def wave_table(data, base):
    need(base + 4 <= len(data), "wave table offset out of range")
    count = u32(data, base)
    need(count >= 1, "no waves")
    pcm0 = base + 4 + WAVE_ENTRY * count
    need(pcm0 <= len(data), "wave table runs past the end of the file")
    waves = []
    expected = 0
    for w in range(count):
        offset, size, rate, bits = struct.unpack_from("<IIII", data, base + 4 + WAVE_ENTRY * w)
        need(offset + size <= len(data) - pcm0, "wave %d runs past the PCM area" % w)
        need(offset == expected, "wave %d is not laid right after the one before it" % w)
        need(bits == 16, "wave %d: bits per sample %d" % (w, bits))
        need(size % 2 == 0, "wave %d: odd size" % w)
        pcm = data[pcm0 + offset:pcm0 + offset + size]
        waves.append({"offset": offset, "size": size, "rate": rate, "bits": bits,
                      "sha256": hashlib.sha256(pcm).hexdigest()})
        expected += size
    need(pcm0 + expected == len(data), "the file does not end with the last wave")
    return waves, pcm0


def side_of(block):
    right, left = block[44], block[45]
    if left > 0 and right == 0:
        return "L"
    if right > 0 and left == 0:
        return "R"
    return "silent" if left == 0 and right == 0 else "both"


def zone_table(data, origin, n, end_of_blocks_fn, waves, pcm0, where):
    """The n zones whose records start at origin; end_of_blocks_fn(n, e) is
    the position of the wave index table."""
    records = origin
    tag = records + RECORD * n
    need(data[tag:tag + 4] == MAP_TAG, "%s: zone table tag missing" % where)
    e = tag + 4
    index_at = end_of_blocks_fn(e)
    starts = []
    for i in range(n):
        entry = data[e + ENTRY * i:e + ENTRY * (i + 1)]
        starts.append(e + 4 * u32(entry, 4))
    need(n == 0 or starts[0] == e + ENTRY * n, "%s: first block does not follow the entries" % where)
    bounds = starts + [index_at]
    zones = []
    for i in range(n):
        entry = data[e + ENTRY * i:e + ENTRY * (i + 1)]
        record = data[records + RECORD * i:records + RECORD * (i + 1)]
        need(bounds[i + 1] - bounds[i] >= BLOCK, "%s zone %d: block shorter than 100 bytes" % (where, i))
        block = data[bounds[i]:bounds[i + 1]]
        last = i == n - 1
        need(bool(entry[2] & 0x80) == last, "%s zone %d: last-zone flag %s" % (where, i, "missing" if last else "set"))
        need(last or len(block) % 4 == 0, "%s zone %d: block length %d before the last" % (where, i, len(block)))
        w = u32(data, index_at + 4 * i)
        need(w < len(waves), "%s zone %d: wave index %d not in the table" % (where, i, w))
        start, ls, le = struct.unpack_from("<III", block, 8)
        wave = waves[w]
        need(start == wave["offset"], "%s zone %d: wave start is not its wave's offset" % (where, i))
        need(start % 2 == 0 and ls % 2 == 0 and le % 2 == 0, "%s zone %d: odd pointer" % (where, i))
        need(start <= ls <= le, "%s zone %d: pointers not rising" % (where, i))
        need(le - start <= wave["size"], "%s zone %d: loop end past its wave" % (where, i))
        rls, rle = struct.unpack_from("<II", record, 136)
        need(rls == (ls - start) // 2 and rle == (le - start) // 2,
             "%s zone %d: record and block loop points disagree" % (where, i))
        need(record[128:132] == b"wav\x02", "%s zone %d: record tag" % (where, i))
        name = record[:128].split(b"\x00", 1)[0].decode("latin-1")
        aeg = block[len(block) - 20:len(block) - 10]
        zones.append({
            "name": name,
            "lokey": 0 if entry[0] == 0 else entry[0] + 1,
            "hikey": entry[2] & 0x7F,
            "lovel": entry[1] + 1,
            "hivel": min(entry[3], 127),
            "layer": record[153],
            "record_rate": u32(record, 146),
            "release": bool(block[2] & 0x80),
            "level": block[25],
            "right": block[44],
            "left": block[45],
            "side": side_of(block),
            "pitch": s8(block[53]),
            "fine": s8(block[54]),
            "aeg_on": bool(block[71] & 0x80),
            "aeg": aeg.hex(),
            "block_len": len(block),
            "wave": w,
            "loop_start": rls,
            "loop_end": rle,
            "wave_sha256": hashlib.sha256(data[pcm0 + start:pcm0 + start + wave["size"]]).hexdigest(),
        })
    for i, z in enumerate(zones):
        if z["side"] == "L":
            need(i > 0 and zones[i - 1]["side"] == "R" and zones[i - 1]["layer"] + 1 == z["layer"],
                 "%s zone %d: a left zone not right after its right partner" % (where, i))
    return zones, index_at + 4 * n


def check_voi(data):
    need(len(data) >= 242 and data[:8] == VOI_MAGIC, "rule 1: not a VOI V01 file")
    n = u16(data, 240)
    need(n >= 1, "rule 2: no zones")
    need(data[242 + RECORD * n:246 + RECORD * n] == MAP_TAG, "rule 3: zone table tag")
    base = u32(data, 32)
    e = 246 + RECORD * n
    need(base <= len(data) and base - 4 * n >= e + n * (ENTRY + BLOCK), "rule 4: zone tables and B disagree")
    waves, pcm0 = wave_table(data, base)
    zones, end = zone_table(data, 242, n, lambda e_: base - 4 * n, waves, pcm0, "voice")
    need(end == base, "the wave index table does not end at B")
    return {"header": data[:240].hex(), "zones": zones, "waves": waves}


def check_kit(data):
    need(len(data) >= 102 and data[:8] == KIT_MAGIC, "invariant 1: not a DST V01 file")
    base = u32(data, 32)
    waves, pcm0 = wave_table(data, base)
    c = data[102]
    t = 103 + 5 * c
    sections = []
    previous_key = 0
    for k in range(c):
        key = data[103 + 5 * k]
        r = u32(data, 104 + 5 * k)
        need(key > previous_key, "keys not ascending at section %d" % k)
        previous_key = key
        at = t + r
        need(data[at:at + 138] == SECTION_PREFIX, "key %d: section prefix missing" % key)
        body = at + 138
        body_end = t + u32(data, 104 + 5 * (k + 1)) if k + 1 < c else base
        n = u16(data, body)
        where = "key %d" % key
        zones, end = zone_table(data, body + 2, n, lambda e_: body_end - 1 - 4 * n, waves, pcm0, where)
        need(end == body_end - 1, "%s: the body does not end with its key byte" % where)
        for z in zones:
            need(z["record_rate"] == 44100, "%s: record rate %d" % (where, z["record_rate"]))
            need(not z["aeg_on"], "%s: envelope switch set in a written kit zone" % where)
        sections.append({"key": key, "key_byte": data[body_end - 1], "zones": zones})
    need((t + (u32(data, 104 + 5 * (c - 1)) if c else 0)) <= base, "sections run past the wave table")
    return {"header": data[:102].hex(), "sections": sections, "waves": waves}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    try:
        result = check_voi(data) if kind == "voi" else check_kit(data)
    except (Broken, struct.error, IndexError) as e:
        sys.stderr.write("medeli_check: %s\n" % e)
        return 1
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
