#!/usr/bin/env python3
"""Mesh importers against files written here and by reference tools.

STL: acceptance rules, "COLOR=" words and axes on fixtures written by python3;
the same mesh rewritten by admesh -b and assimp -fstlb reads back as the same
triangles, and admesh's text STL gives nil. OBJ: the Part's parsing cases, and
assimp's OBJ of an STL gives the same oriented triangles as the STL itself.
meshRange: bounds of the vertices, zeros when empty, nil on a partial vertex.
"""
import math, os, random, shutil, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest


def stl(triangles, header=b"zlk test", count=None, words=None):
    """A binary STL with real unit normals (admesh reads it as text otherwise)."""
    out = header.ljust(80, b" ")[:80] + struct.pack("<I", len(triangles) if count is None else count)
    for i, t in enumerate(triangles):
        u = [t[1][k] - t[0][k] for k in range(3)]
        v = [t[2][k] - t[0][k] for k in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        norm = math.sqrt(sum(x * x for x in n)) or 1.0
        out += struct.pack("<12fH", *[x / norm for x in n], *t[0], *t[1], *t[2], words[i] if words else 0)
    return out


def tetrahedron(scale=1.0, shift=(0, 0, 0)):
    p = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    p = [tuple(scale * c + s for c, s in zip(q, shift)) for q in p]
    return [(p[0], p[2], p[1]), (p[0], p[1], p[3]), (p[0], p[3], p[2]), (p[1], p[2], p[3])]


class Zlk:
    def __init__(self, a, cwd):
        self.a, self.cwd, self.n = a, cwd, 0

    def run(self, body):
        with open(os.path.join(self.cwd, "t.zlk"), "w") as f:
            f.write("fun main =\n%s;\n 0;;\n" % body)
        r = subprocess.run(self.a.runner + [self.a.zlk, "t.zlk"], cwd=self.cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300 * zlktest.SLOW)
        return r.stdout.decode("latin-1")

    def write(self, name, data):
        with open(os.path.join(self.cwd, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.cwd, name), "rb") as f:
            return f.read()

    # Cases go several to one program: a start of zlk costs more than a
    # parse in the sanitizer builds. Each case's output follows its own mark.
    def cases(self, items, ext, statement):
        for i, (data, _) in enumerate(items):
            self.write("in%d.%s" % (i, ext), data.encode("latin-1") if isinstance(data, str) else data)
        out = self.run(";\n".join('Secholn "=CASE %d"; %s' % (i, statement % {"i": i, "axis": axis})
                                   for i, (_, axis) in enumerate(items)) + ';\nSecholn "=CASE"')
        parts = out.split("=CASE")
        if len(parts) != len(items) + 2:
            raise RuntimeError("%d answers for %d cases: %r" % (len(parts) - 2, len(items), out[-500:]))
        return parts[1:-1]

    def stls(self, items):
        """For each (data, axis): (triangles as float tuples, colour words or None), or None for nil."""
        results = []
        for i, out in enumerate(self.cases(items, "stl",
                'let stlToFloats (load "in%(i)d.stl") (%(axis)d) -> r in if r == nil then Secholn "=NIL" else '
                'let r -> [t c] in (save floatsToS t "t%(i)d.bin"; if c == nil then Secholn "=NOCOLOUR" '
                'else (save c "c%(i)d.bin"; Secholn "=COLOUR"))')):
            if "=NIL" in out:
                results.append(None)
                continue
            if "=NOCOLOUR" not in out and "=COLOUR" not in out:
                raise RuntimeError("no answer: %r" % out[-500:])
            t = self.read("t%d.bin" % i)
            f = struct.unpack("<%df" % (len(t) // 4), t)
            tris = [tuple(tuple(f[i + 3 * j:i + 3 * j + 3]) for j in range(3)) for i in range(0, len(f), 9)]
            words = None
            if "=COLOUR" in out:
                c = self.read("c%d.bin" % i)
                words = list(struct.unpack("<%dH" % (len(c) // 2), c))
            results.append((tris, words))
        return results

    def stl(self, data, axis=0):
        return self.stls([(data, axis)])[0]

    def objs(self, items):
        """For each (text, axis): ((positions, textures, faces, mtllib, usemtl), its output) or (None, output)."""
        results = []
        for i, out in enumerate(self.cases(items, "obj",
                'let objParse (load "in%(i)d.obj") (%(axis)d) -> r in if r == nil then Secholn "=NIL" else '
                'let r -> [p t f l u] in (save floatsToS p "p%(i)d.bin"; save floatsToS t "x%(i)d.bin"; '
                'save f "f%(i)d.bin"; Secholn "=LIBS"; for i = 0; i < tablen l do Secholn strcat "=L:" l.i;'
                ' for i = 0; i < tablen u do Secholn strcat "=U:" u.i; Secholn "=END")')):
            if "=NIL" in out:
                results.append((None, out))
                continue
            if "=END" not in out:
                raise RuntimeError("no answer: %r" % out[-500:])
            p = self.read("p%d.bin" % i)
            x = self.read("x%d.bin" % i)
            fb = self.read("f%d.bin" % i)
            pos = struct.unpack("<%df" % (len(p) // 4), p)
            tex = struct.unpack("<%df" % (len(x) // 4), x)
            faces = struct.unpack("<%di" % (len(fb) // 4), fb)
            faces = [faces[i:i + 7] for i in range(0, len(faces), 7)]
            libs = [l[3:] for l in out.split("\n") if l.startswith("=L:")]
            mats = [l[3:] for l in out.split("\n") if l.startswith("=U:")]
            results.append(((pos, tex, faces, libs, mats), out))
        return results

    def obj(self, text, axis=0):
        return self.objs([(text, axis)])[0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rounded(tris):
    return [tuple(tuple(f32(c) for c in v) for v in t) for t in tris]


def canonical(t):
    """A triangle up to rotation of its corners (orientation kept)."""
    rots = [t, (t[1], t[2], t[0]), (t[2], t[0], t[1])]
    return min(rots)


def stl_cases(z):
    errors = []
    tet = tetrahedron(2.0, (0.5, -1.0, 3.25))
    data = stl(tet)
    rejected = [
        ("4 bytes", b"abcd"),
        ("83 bytes", data[:83]),
        ("84 bytes, count 0", stl([], count=0)),
        ("records past the data", stl(tet, count=5)),
        ("one byte short", data[:-1]),
        ("count above 2^24", stl(tet, count=0x1000001)),
        ("negative count", stl(tet, count=0xFFFFFFFF)),
        ("solid with byte 83 set", b"solid x" + data[7:83] + b"\x01" + data[84:]),
    ]
    for (name, _), r in zip(rejected, z.stls([(d, 0) for _, d in rejected])):
        if r is not None:
            errors.append("STL %s: accepted" % name)
    r = z.stl(b"solid" + data[5:])
    if r is None or r[0] != rounded(tet) or r[1] is not None:
        errors.append("STL with 'solid' header and byte 83 zero: %s" % (r,))
    # Colour words: kept, or with "COLOR=" their red and blue fields swapped and bit 15 dropped.
    words = [0x7C00, 0x8000, 0x03E0, 0xFFFF]
    headers = ((b"plain", [0x7C00, 0x8000, 0x03E0, 0xFFFF]),
               (b"x" * 68 + b"COLOR=", [0x001F, 0x0000, 0x03E0, 0x7FFF]),
               (b"x" * 74 + b"COLOR=", [0x7C00, 0x8000, 0x03E0, 0xFFFF]))
    for (header, want), r in zip(headers, z.stls([(stl(tet, header=h, words=words), 0) for h, _ in headers])):
        if r is None or r[1] != want:
            errors.append("STL colours with header %r: %s, want %s" % (header[-12:], r and r[1], want))
    # Axes: where x, y and z of the corner (1, 2, 3) land.
    one = [((1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 10.0))]
    axes = ((0, (1, 2, 3)), (1, (3, 1, 2)), (2, (2, 3, 1)), (4, (3, 1, 2)), (-1, (3, 2, 1)),
            (-2, (2, 1, 3)), (-3, (1, 3, 2)), (-4, (3, 2, 1)), (-5, (1, 2, 3)), (-1000, (1, 2, 3)))
    for (axis, want), r in zip(axes, z.stls([(stl(one), axis) for axis, _ in axes])):
        if r is None or r[0][0][0] != tuple(float(w) for w in want):
            errors.append("STL axis %d: %s, want %s" % (axis, r and r[0][0][0], want))
    # Reference tools rewrite a mesh; it reads back as the same triangles.
    rng = random.Random(7)
    tris = []
    for _ in range(40):
        tris += tetrahedron(rng.uniform(0.5, 3), (rng.uniform(-9, 9), rng.uniform(-9, 9), rng.uniform(-9, 9)))
    z.write("ref.stl", stl(tris))
    want = sorted(canonical(t) for t in rounded(tris))
    tools = []
    if shutil.which("admesh"):
        tools.append(("admesh -b", ["timeout", "60", "admesh", "-b", "out.stl", "ref.stl"], True))
        tools.append(("admesh -a", ["timeout", "60", "admesh", "-a", "out.stl", "ref.stl"], False))
    else:
        errors.append("admesh is missing")
    if shutil.which("assimp"):
        tools.append(("assimp -fstlb", ["timeout", "60", "assimp", "export", "ref.stl", "out.stl", "-fstlb"], True))
    else:
        errors.append("assimp is missing")
    for name, cmd, binary in tools:
        subprocess.run(cmd, cwd=z.cwd, capture_output=True, stdin=subprocess.DEVNULL)
        r = z.stl(z.read("out.stl"))
        if not binary:
            if r is not None:
                errors.append("%s: text STL accepted" % name)
            continue
        if r is None or sorted(canonical(t) for t in r[0]) != want:
            errors.append("%s: triangles differ" % name)
    return errors


OBJ_CASES = [
    # text, expected faces (p0 t0 p1 t1 p2 t2 material), or None with the expected message
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3 4\n", [(0, 0, 1, 0, 2, 0, 0), (0, 0, 2, 0, 3, 0, 0)]),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nf 1/2 2/3 3/4\n",
     [(0, 2, 1, 3, 2, 4, 0)]),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1//7 2//7 3//7\n", [(0, 0, 1, 0, 2, 0, 0)]),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 5 1 2\n", "obj error face 0.0 4/4 0/1"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3/9\n", "obj error face 0.2 2/3 9/1"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 1 1\nf 1/2 2 3\n", "obj error face 0.0 0/3 2/2"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf x 2 3\n", "obj error face 0.0 -1/3 0/1"),
    # a face ends at a corner that does not start with a digit, at index 0, at the line end
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3 x 4\nf 1 2 3 0 4\nf 1 2 3\n4\n",
     [(0, 0, 1, 0, 2, 0, 0)] * 3),
    # materials: first use order, a repeated name reuses its index
    ("mtllib a.mtl b.mtl\nmtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nusemtl red\nf 1 2 3\n"
     "usemtl blue\nf 1 2 3\nusemtl red\nf 1 2 3\nusemtl\nf 1 2 3\n",
     [(0, 0, 1, 0, 2, 0, 0), (0, 0, 1, 0, 2, 0, 0), (0, 0, 1, 0, 2, 0, 1), (0, 0, 1, 0, 2, 0, 0),
      (0, 0, 1, 0, 2, 0, 2)]),
]


def obj_cases(z):
    errors = []
    for (text, want), (r, out) in zip(OBJ_CASES, z.objs([(text, 0) for text, _ in OBJ_CASES])):
        if isinstance(want, str):
            if r is not None or want + "\n" not in out:
                errors.append("OBJ %r: %s, want message %r" % (text, r and r[2], want))
        elif r is None or [tuple(f) for f in r[2]] != want:
            errors.append("OBJ %r: %s, want %s" % (text, r and r[2], want))
    r, out = z.obj(OBJ_CASES[-1][0])
    if r is None or r[3] != ["a.mtl", "a.mtl"] or r[4] != ["red", "blue", ""]:
        errors.append("OBJ names: %s" % (r and (r[3], r[4]),))
    # Numbers: across line ends, signs, fractions only after a digit, ".5", exponents,
    # "7." stops before its point, which then reads as 0; comments' keywords count, NUL separates, digit strings saturate.
    text = ("v 1 2\n3\nv -1.5e1 +.5 2.e1\nv 1e-2 7. .25E+2\n# v 9 9 9\nvt 0.5\n0.25\nv\x001 1 1\n"
            "v 99999999999999999999999999 0 0\n")
    r, out = z.obj(text, 1)
    want = [(1, 2, 3), (-15, 0.5, 2), (0.01, 7, 0), (9, 9, 9), (1, 1, 1), (1e26, 0, 0)]
    got = r and [tuple(r[0][i:i + 3]) for i in range(0, len(r[0]), 3)]
    want = [(f32(c), f32(a), f32(b)) for a, b, c in want]
    if r is None or got != want or list(r[1]) != [0, 0, 0.5, 0.25]:
        errors.append("OBJ numbers: %s %s" % (got, r and r[1]))
    if z.obj("")[0] is None or z.obj("f\n")[0][2] != []:
        errors.append("OBJ empty texts")
    return errors


def obj_against_assimp(z):
    if not shutil.which("assimp"):
        return ["assimp is missing"]
    rng = random.Random(11)
    tris = []
    for _ in range(10):
        tris += tetrahedron(rng.randrange(1, 4), (rng.randrange(-9, 9), rng.randrange(-9, 9), rng.randrange(-9, 9)))
    z.write("m.stl", stl(tris))
    subprocess.run(["timeout", "60", "assimp", "export", "m.stl", "m.obj"], cwd=z.cwd, capture_output=True,
                   stdin=subprocess.DEVNULL)
    errors = []
    # python3's own OBJ of the same triangles, shared vertices and quads written as fans' first triangles.
    verts = sorted(set(v for t in tris for v in t))
    index = {v: i + 1 for i, v in enumerate(verts)}
    own = "o mesh\n" + "".join("v %r %r %r\n" % v for v in verts)
    own += "".join("f %d %d %d\n" % tuple(index[v] for v in t) for t in tris)
    want = sorted(canonical(t) for t in rounded(tris))
    for name, text in (("assimp", z.read("m.obj")), ("python3", own.encode())):
        r, out = z.obj(text)
        if r is None:
            errors.append("OBJ from %s: nil" % name)
            continue
        pos = r[0]
        got = sorted(canonical(tuple(tuple(pos[3 * f[2 * j]:3 * f[2 * j] + 3]) for j in range(3))) for f in r[2])
        if got != want:
            errors.append("OBJ from %s: triangles differ" % name)
    return errors


def range_cases(z):
    out = z.run('let meshRange tabToFloats {1.0 5.0 (-2.0) 3.0 (-4.0) 8.0 2.0 0.0 1.0} -> [a b c d e f] in '
                'listFecholn a :: b :: c :: d :: e :: f :: nil; '
                'let meshRange floatsNew 0 -> [a b c d e f] in listFecholn a :: b :: c :: d :: e :: f :: nil; '
                'Iecholn meshRange floatsNew 4; Iecholn meshRange nil')
    lines = [l for l in out.split("\n") if "::" in l or l == "nil"]
    errors = []
    if len(lines) < 4 or lines[2:4] != ["nil", "nil"] or lines[1] != "0::0::0::0::0::0::nil":
        errors.append("meshRange: %s" % lines)
    vals = [float(x) for x in lines[0].split("::")[:-1]] if lines else []
    if vals != [1.0, 3.0, -4.0, 5.0, -2.0, 8.0]:
        errors.append("meshRange bounds: %s" % vals)
    return errors


def main():
    def body(a, rng, cwd):
        z = Zlk(a, cwd)
        return stl_cases(z) + obj_cases(z) + obj_against_assimp(z) + range_cases(z)
    return zlktest.seeded_main(0, body)


if __name__ == "__main__":
    sys.exit(main())
