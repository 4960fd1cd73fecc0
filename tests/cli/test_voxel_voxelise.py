#!/usr/bin/env python3
"""The triangle voxeliser and the interior fill against geometry computed here.

- Voxel-aligned closed boxes written by python3 give exactly their block.
- A closed icosphere (5,120 triangles, radius 40 voxels) is solid within
  r - 1.5, empty beyond r + 1, and holds within 2% of the unit cubes that meet
  a ball of the inset radius.
- The fill of random hollow shapes equals a 6-connected search from outside,
  cavities open only through an edge or a corner included.
- A grid meshed by meshBuild, written as STL, read back by stlToFloats and
  voxelised keeps its voxels.
- Argument rules, colour words and the default colour as a table.
"""
import math, os, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

WALK = """fun walk g x y z s =
  if g == nil then 0
  else if g.sonsG == nil then (listIecholn (-7) :: x :: y :: z :: s :: g.matG :: nil; 0)
  else let s / 2 -> h in
    (for k = 0; k < 8 do walk g.sonsG.k (x + h * (k / 4)) (y + h * ((k / 2) % 2)) (z + h * (k % 2)) h; 0);;
"""


def run(a, cwd, body):
    with open(os.path.join(cwd, "t.zlk"), "w") as f:
        f.write(WALK + "fun main =\n%s;\n 0;;\n" % body)
    r = subprocess.run(a.runner + [a.zlk, "t.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600 * zlktest.SLOW)
    return r.stdout.decode("latin-1")


def leaves(out):
    """{(x, y, z): colour} of unit voxels, from the walk's lines."""
    vox = {}
    for line in out.split("\n"):
        if line.startswith("-7::"):
            _, x, y, z, s, c = line.split("::")[:6]
            x, y, z, s = int(x), int(y), int(z), int(s)
            for i in range(x, x + s):
                for j in range(y, y + s):
                    for k in range(z, z + s):
                        vox[(i, j, k)] = None if c == "nil" else int(c)
    return vox


def box_triangles(lo, hi):
    """The 12 triangles of a box, counter-clockwise seen from outside."""
    x0, y0, z0 = lo
    x1, y1, z1 = hi
    c = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0), (x0, y0, z1), (x1, y0, z1), (x1, y1, z1),
         (x0, y1, z1)]
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]
    tris = []
    for a, b, cc, d in quads:
        tris += [(c[a], c[b], c[cc]), (c[a], c[cc], c[d])]
    return tris


def write_stl(cwd, name, tris, words=None):
    data = b"zlk voxel test".ljust(80, b" ") + struct.pack("<I", len(tris))
    for i, t in enumerate(tris):
        data += struct.pack("<12fH", 0, 0, 0, *[c for p in t for c in p], words[i] if words else 0)
    with open(os.path.join(cwd, name), "wb") as f:
        f.write(data)


def octoize(a, cwd, tris, n, colours=None, default=0):
    """Voxels of meshOctoization, the triangles read through stlToFloats."""
    if not tris:
        source = "let floatsNew 0 -> t in let nil -> c in"
    else:
        write_stl(cwd, "t.stl", tris, colours)
        source = 'let stlToFloats load "t.stl" 0 -> [t c] in'
    col = "c" if colours is not None else "nil"
    out = run(a, cwd, '%s let meshOctoization t %s %d %d -> g in '
                      '(if g == nil then Secholn "=NIL" else Secholn "=GRID"; walk g 0 0 0 %d)'
              % (source, col, default, n, 1 << n))
    return leaves(out), "=NIL" in out


def boxes(a, rng, cwd):
    errors = []
    for i in range(zlktest.rounds(a, 8, 3)):
        n = rng.choice([3, 4, 5])
        size = 1 << n
        lo = [rng.randrange(0, size - 1) for _ in range(3)]
        hi = [rng.randrange(l + 1, size + 1) for l in lo]
        tris = box_triangles([l / size for l in lo], [h / size for h in hi])
        vox, _ = octoize(a, cwd, tris, n, default=0x123456)
        want = {(x, y, z) for x in range(lo[0], hi[0]) for y in range(lo[1], hi[1]) for z in range(lo[2], hi[2])}
        if set(vox) != want or any(c != 0x123456 for c in vox.values()):
            errors.append("box %s-%s at n=%d: %d voxels, want %d" % (lo, hi, n, len(vox), len(want)))
    return errors


def icosphere(level):
    t = (1 + 5 ** 0.5) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
         (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    v = [tuple(c / math.sqrt(sum(x * x for x in p)) for c in p) for p in v]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
         (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
         (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(level):
        cache, nf = {}, []
        def mid(i, j):
            key = (min(i, j), max(i, j))
            if key not in cache:
                p = [(v[i][k] + v[j][k]) / 2 for k in range(3)]
                l = math.sqrt(sum(x * x for x in p))
                v.append(tuple(x / l for x in p))
                cache[key] = len(v) - 1
            return cache[key]
        for a, b, c in f:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            nf += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        f = nf
    return v, f


def sphere(a, cwd, n, r, level, tolerance):
    centre = float(1 << (n - 1))
    v, f = icosphere(level)
    size = 1 << n
    tris = [tuple(tuple((centre + r * c) / size for c in v[i]) for i in t) for t in f]
    vox, _ = octoize(a, cwd, tris, n)
    errors = []
    if len(f) < 5000 and level >= 4:
        errors.append("icosphere of %d triangles" % len(f))
    inner = outer = 0
    for x in range(size):
        for y in range(size):
            for z in range(size):
                d = math.sqrt((x + 0.5 - centre) ** 2 + (y + 0.5 - centre) ** 2 + (z + 0.5 - centre) ** 2)
                if d <= r - 1.5 and (x, y, z) not in vox:
                    inner += 1
                if d > r + 1 and (x, y, z) in vox:
                    outer += 1
    p = r - 0.125
    want = 1 + 6 * p + 3 * math.pi * p * p + 4 * math.pi * p ** 3 / 3
    if inner or outer or abs(len(vox) - want) > tolerance * want:
        errors.append("sphere: %d holes inside, %d voxels outside, %d voxels, expected about %d"
                      % (inner, outer, len(vox), want))
    return errors


def fill_cases(a, rng, cwd):
    """Hollow shapes of unit-voxel faces: the fill equals a search from outside."""
    errors = []
    for case in zlktest.sampled(range(6)):
        n = 3 if case < 4 else 4
        size = 1 << n
        solid = set()
        # A shell with cavities, and openings through an edge or corner only.
        lo = [rng.randrange(0, 3) for _ in range(3)]
        hi = [rng.randrange(l + 3, size + 1) for l in lo]
        for x in range(lo[0], hi[0]):
            for y in range(lo[1], hi[1]):
                for z in range(lo[2], hi[2]):
                    if x in (lo[0], hi[0] - 1) or y in (lo[1], hi[1] - 1) or z in (lo[2], hi[2] - 1):
                        solid.add((x, y, z))
        for _ in range(rng.randrange(0, 4)):
            solid.discard(rng.choice(sorted(solid)))
        # Faces between solid and empty voxels, as a voxel model exports them.
        tris = []
        for (x, y, z) in solid:
            for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)):
                if (x + d[0], y + d[1], z + d[2]) in solid:
                    continue
                axis = [i for i in range(3) if d[i]][0]
                u, w = [i for i in range(3) if i != axis]
                base = [x, y, z]
                if d[axis] > 0:
                    base[axis] += 1
                corners = []
                for du, dw in ((0, 0), (1, 0), (1, 1), (0, 1)):
                    p = list(base)
                    p[u] += du
                    p[w] += dw
                    corners.append(tuple(c / size for c in p))
                # Wound counter-clockwise seen from outside: e_u x e_w is +x, -y, +z.
                if (1 if axis != 1 else -1) * d[axis] < 0:
                    corners.reverse()
                tris += [(corners[0], corners[1], corners[2]), (corners[0], corners[2], corners[3])]
        vox, _ = octoize(a, cwd, tris, n)
        outside = set()
        stack = [(x, y, z) for x in range(size) for y in range(size) for z in range(size)
                 if (0 in (x, y, z) or size - 1 in (x, y, z)) and (x, y, z) not in solid]
        outside.update(stack)
        while stack:
            x, y, z = stack.pop()
            for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)):
                q = (x + d[0], y + d[1], z + d[2])
                if all(0 <= c < size for c in q) and q not in solid and q not in outside:
                    outside.add(q)
                    stack.append(q)
        want = {(x, y, z) for x in range(size) for y in range(size) for z in range(size)} - outside
        if set(vox) != want:
            errors.append("fill case %d: %d voxels, search gives %d" % (case, len(vox), len(want)))
    return errors


def round_trip(a, rng, cwd):
    """Grid -> meshBuild -> STL -> stlToFloats -> meshOctoization keeps the voxels."""
    errors = []
    size, n = 16, 4
    cells = set()
    for _ in range(5):
        lo = [rng.randrange(0, size - 2) for _ in range(3)]
        hi = [min(size, l + rng.randrange(2, 7)) for l in lo]
        cells |= {(x, y, z) for x in range(lo[0], hi[0]) for y in range(lo[1], hi[1]) for z in range(lo[2], hi[2])}
    def build(x, y, z, s):
        inside = [(i, j, k) in cells for i in range(x, x + s) for j in range(y, y + s) for k in range(z, z + s)]
        if not any(inside):
            return "nil"
        if all(inside):
            return "[matG: 0xF8F8F8]"
        h = s // 2
        kids = [build(x + h * (k >> 2 & 1), y + h * (k >> 1 & 1), z + h * (k & 1), h) for k in range(8)]
        return "[sonsG: {%s}]" % " ".join(kids)
    grid = build(0, 0, 0, size)
    out = run(a, cwd, 'let meshBuild %s %d {0 0 0 0 0 0} nil -> [m c] in '
                      '(save floatsToS m "m.bin"; listIecholn tabtolist c)' % (grid, size))
    counts = [l for l in out.split("\n") if l.endswith("::nil")][0]
    total = sum(int(x) for x in counts.split("::")[:-1])
    data = open(os.path.join(cwd, "m.bin"), "rb").read()[:4 * total]
    fl = struct.unpack("<%df" % (len(data) // 4), data)
    tris = []
    for i in range(0, len(fl), 18):
        p = [tuple(fl[i + 6 * j:i + 6 * j + 3]) for j in range(3)]
        tris.append((p[0], p[2], p[1]))   # outward for STL
    stl = b"grid".ljust(80, b" ") + struct.pack("<I", len(tris))
    for t in tris:
        stl += struct.pack("<12fH", 0, 0, 0, *[c / size for p in t for c in p], 0)
    with open(os.path.join(cwd, "m.stl"), "wb") as f:
        f.write(stl)
    out = run(a, cwd, 'let stlToFloats load "m.stl" 0 -> [t c] in let meshOctoization t c 0 %d -> g in '
                      'walk g 0 0 0 %d' % (n, size))
    vox = leaves(out)
    if set(vox) != cells:
        errors.append("round trip: %d voxels back, %d written" % (len(vox), len(cells)))
    return errors


def argument_table(a, cwd):
    errors = []
    one = [((0.1, 0.1, 0.1), (0.9, 0.2, 0.3), (0.4, 0.8, 0.6))]
    cases = [
        # triangles, colours, default, n, expected {colour of every voxel} or None for nil
        ([], None, 0, 3, None),
        (one, [0x7FFF], 0, 0, {0xF8F8F8}),
        (one, [0x001F], 0, 0, {0x0000F8}),
        (one, [0x7C00], 0, 0, {0xF80000}),
        (one, None, 0, 0, {0xFFFFFF}),
        (one, None, 0x1ABCDEF, 0, {0xABCDEF}),
    ]
    for tris, colours, default, n, want in cases:
        vox, is_nil = octoize(a, cwd, tris, n, colours, default)
        got = None if is_nil else set(vox.values())
        if got != want:
            errors.append("meshOctoization %s %s %x %d: %s, want %s" % (tris[:1], colours, default, n, got, want))
    write_stl(cwd, "t.stl", one)
    out = run(a, cwd, 'let stlToFloats load "t.stl" 0 -> [t c] in '
                      'listIecholn (meshOctoization t "a" 0 1) :: (meshOctoization t nil 0 30) :: '
                      '(meshOctoization t nil 0 (-1)) :: (meshOctoization floatsNew 5 nil 0 1) :: '
                      '(meshOctoization nil nil 0 1) :: nil')
    if "nil::nil::nil::nil::nil::nil" not in out:
        errors.append("meshOctoization argument rules: %r" % out[-300:])
    return errors


def cases(a, rng, cwd):
    errors = argument_table(a, cwd) + boxes(a, rng, cwd) + fill_cases(a, rng, cwd) + round_trip(a, rng, cwd)
    # The collector's stress mode runs a smaller sphere.
    if zlktest.SLOW == 1:
        return errors + sphere(a, cwd, 7, 40.0, 4, 0.02)
    return errors + sphere(a, cwd, 5, 12.0, 3, 0.05)


def main():
    return zlktest.seeded_main(4104, cases)


if __name__ == "__main__":
    sys.exit(main())
