#!/usr/bin/env python3
"""Makes this directory's sample of the MC6809 single-step vectors: for each
opcode that metadata.json marks `normal`, the first N tests of its file, kept
in the same MOO format (header count set to N), gzip-compressed.

  subset.py SOURCE_DIR [N]     (SOURCE_DIR holds metadata.json and *.moo.gz)
"""
import gzip, json, os, struct, sys

def chunks(data, pos, end):
    while pos < end:
        cid = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        yield cid, pos, pos + 8 + size
        pos += 8 + size

def main():
    src = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    here = os.path.dirname(os.path.abspath(__file__))
    meta = json.load(open(os.path.join(src, "metadata.json")))
    with open(os.path.join(here, "metadata.json"), "w") as f:
        json.dump(meta, f, indent=4)
        f.write("\n")
    for stem, entry in sorted(meta["opcodes"].items()):
        if entry["status"] != "normal":
            continue
        data = gzip.open(os.path.join(src, stem + ".moo.gz")).read()
        out, tests = [], 0
        for cid, start, end in chunks(data, 0, len(data)):
            if cid == b"MOO ":
                header = bytearray(data[start:end])
                out.append(header)
            elif cid == b"TEST" and tests < n:
                out.append(data[start:end])
                tests += 1
        # The header's payload: version u8, 3 reserved bytes, test count u32, CPU name.
        struct.pack_into("<I", out[0], 12, tests)
        with gzip.GzipFile(os.path.join(here, stem + ".moo.gz"), "wb", 9, mtime=0) as f:
            f.write(b"".join(bytes(c) for c in out))

if __name__ == "__main__":
    main()
