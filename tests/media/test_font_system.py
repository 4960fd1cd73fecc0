#!/usr/bin/env python3
"""The built-in font, read by python3 from the compiled-in array itself:
size, header, the widths of the layout, ink where there should be ink,
distinct glyphs, letters without descenders above row 9, and the array being
what scripts/gen_font_system.py makes from the glyph text."""
import os
import re
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


source = open(os.path.join(ROOT, 'host', 'host_font_system.cpp')).read()
data = bytes(int(v) for v in re.findall(r'\b(\d+),', source.split('{', 1)[1]))
check(len(data) == 17856, 'size %d' % len(data))
check(data[:4] == b'FNT0', 'magic')
n = struct.unpack_from('<i', data, 4)[0]
offsets = struct.unpack_from('<%di' % (n + 1), data, 8)
W, H = struct.unpack_from('<ii', data, 12 + 4 * n)
check((n, W, H) == (224, 1540, 11), 'n W H %r' % ((n, W, H),))
strip = data[20 + 4 * n:]
check(len(strip) == W * H, 'strip length')
check(offsets[0] == 0 and offsets[-1] == W, 'offsets span the strip')


def want_width(code):
    return 4 if code == 127 else 2 if code in (129, 141, 143, 144, 157) else 7


glyphs = {}
for i in range(n):
    code = 32 + i
    w = offsets[i + 1] - offsets[i]
    check(w == want_width(code), 'width of %d: %d' % (code, w))
    glyphs[code] = tuple(tuple(strip[r * W + offsets[i]:r * W + offsets[i + 1]]) for r in range(H))

blank = {32, 160}
for code, g in glyphs.items():
    ink = any(any(row) for row in g)
    check(ink == (code not in blank), 'ink of %d' % code)
# Distinct but for the blanks, the soft hyphen (a hyphen) and the five bars.
same = {}
for code, g in glyphs.items():
    same.setdefault(g, []).append(code)
groups = sorted(sorted(c) for c in same.values() if len(c) > 1)
check(groups == [[32, 160], [45, 173], [129, 141, 143, 144, 157]], 'identical glyphs %r' % groups)
# Letters without descenders stay in rows 0-8 (the baseline is row 8).
descenders = set(map(ord, 'gjpqy')) | {0xB5, 0xE7, 0xFE, 0xFD, 0xFF}   # µ ç þ ý ÿ
for code in list(range(65, 91)) + list(range(97, 123)) + list(range(192, 256)):
    if code in descenders or code in (0xC7, 0xD7, 0xF7):   # Ç has its cedilla; × and ÷ are signs
        continue
    low = any(any(g) for g in glyphs[code][9:])
    check(not low, 'letter %d below the baseline' % code)
for code in map(ord, 'gjpqy'):
    check(any(any(r) for r in glyphs[code][9:]), 'descender of %d' % code)
# The cell of an upper-case letter holds it in rows 2-8; of digits too.
for code in list(range(65, 91)) + list(range(48, 58)):
    rows = [r for r in range(H) if any(glyphs[code][r])]
    check(rows and rows[0] == 2 and rows[-1] == 8, 'rows of %d: %r' % (code, rows))
# Regenerating gives the committed array.
# The sheet of all glyphs, for review, goes where the test runs.
made = subprocess.run([sys.executable, os.path.join(ROOT, 'scripts', 'gen_font_system.py'), '--print',
                       '--sheet', os.path.join(os.getcwd(), 'font_system_sheet.pgm')],
                      capture_output=True, text=True, check=True).stdout
check(made == source, 'the committed array differs from the generated one')

for f in failures:
    print('FAIL', f)
print('%d passed, %d failed' % (1 if not failures else 0, 1 if failures else 0))
sys.exit(1 if failures else 0)
