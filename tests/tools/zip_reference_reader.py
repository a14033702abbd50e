"""Reads a zip archive with Python's own zipfile module, the independent
reader that the package tests compare our writer against.

Prints one JSON object: the members in archive order (name, compression,
external attributes, date and time, flag bits, size and SHA-256 of the
content, each read in full so that zipfile checks its CRC), the raw text of
"project.json" and that text parsed (NaN words accepted, as json.loads does).
Exits 1 with the error on standard error when the archive cannot be read.
"""
import hashlib
import json
import sys
import zipfile


def main(path):
    out = {"members": []}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            data = archive.read(info)
            out["members"].append({
                "name": info.filename,
                "compress_type": info.compress_type,
                "external_attr": info.external_attr,
                "date_time": list(info.date_time),
                "flag_bits": info.flag_bits,
                "file_size": info.file_size,
                "sha256": hashlib.sha256(data).hexdigest(),
            })
        text = archive.read("project.json").decode("utf-8")
        out["document_text"] = text
        out["document"] = json.loads(text)
    json.dump(out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as error:  # noqa: BLE001 - any failure is the answer
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
