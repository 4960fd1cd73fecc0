#!/usr/bin/env python3
"""Writes json_vectors.txt: the value of every JSONTestSuite y_ file without
surrogate escapes, as Python's json module reads it, in the forms the VM
holds: numbers as single floats (rounded from the double, lowest bit cleared),
strings as their UTF-8 bytes, object pairs in text order, duplicates kept.

Each line is "<file> <value>", the value written as s:<hex> (a string),
f:<8 hex digits> (the float's bits), b:1 / b:0, null, [a,b] (an array) and
{k=v,...} (an object, keys in the string form).
Run: python3 gen_json_vectors.py > json_vectors.txt
"""
import json
import math
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, "JSONTestSuite", "test_parsing")


def single(d):
    """The float the VM keeps for a double: rounded to single precision
    (infinite past the largest single), lowest bit cleared."""
    try:
        bits = struct.unpack("<I", struct.pack("<f", d))[0]
    except OverflowError:
        bits = struct.unpack("<I", struct.pack("<f", math.copysign(math.inf, d)))[0]
    return bits & ~1


class Obj(list):
    """An object: its [key, value] pairs in text order."""


def form(v):
    if v is None:
        return "null"
    if v is True or v is False:
        return "b:%d" % v
    if isinstance(v, float):
        return "f:%08x" % single(v)
    if isinstance(v, str):
        return "s:" + v.encode("utf-8").hex()
    if isinstance(v, Obj):
        return "{" + ",".join(form(k) + "=" + form(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(form(x) for x in v) + "]"
    raise ValueError(v)


def main():
    for name in sorted(os.listdir(SUITE)):
        if not name.startswith("y_"):
            continue
        raw = open(os.path.join(SUITE, name), "rb").read()
        if re.search(rb"\\u[dD][89abcdefABCDEF]", raw):
            continue
        value = json.loads(raw.decode("utf-8"), parse_int=float, object_pairs_hook=Obj)
        print(name, form(value))


if __name__ == "__main__":
    main()
