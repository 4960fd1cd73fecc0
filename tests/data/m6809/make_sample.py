#!/usr/bin/env python3
"""Makes this folder's sample of the MC6809 single-step vectors.

    make_sample.py SOURCE_V1_DIR [TESTS_PER_OPCODE]

Keeps, for every opcode that metadata.json marks "normal", the first tests of its
file (100 by default), in the same MOO format with the header's count set to the
number kept, and copies metadata.json."""
import gzip, json, os, shutil, struct, sys

src = sys.argv[1]
keep = int(sys.argv[2]) if len(sys.argv) > 2 else 100
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'v1')
os.makedirs(out, exist_ok=True)
meta = json.load(open(os.path.join(src, 'metadata.json')))
shutil.copy(os.path.join(src, 'metadata.json'), out)
for stem, info in sorted(meta['opcodes'].items()):
    if info['status'] != 'normal':
        continue
    data = gzip.open(os.path.join(src, stem + '.moo.gz')).read()
    pos, chunks = 0, []
    while pos + 8 <= len(data):
        cid, n = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        chunks.append((cid, data[pos + 8:pos + 8 + n]))
        pos += 8 + n
    header = [c for c in chunks if c[0] == b'MOO ']
    tests = [c for c in chunks if c[0] == b'TEST'][:keep]
    body = bytearray(header[0][1])
    body[4:8] = struct.pack('<I', len(tests))
    blob = b'MOO ' + struct.pack('<I', len(body)) + bytes(body)
    for cid, b in tests:
        blob += cid + struct.pack('<I', len(b)) + b
    with open(os.path.join(out, stem + '.moo.gz'), 'wb') as f:
        f.write(gzip.compress(blob, 9, mtime=0))
