#!/usr/bin/env python3
"""The model writers on real meshBuild output, checked against the voxels.

Random coloured voxel sets become octrees (uniform blocks merged into bigger
leaves), which a generated program meshes with meshBuild and exports as STL,
OBJ+MTL and GLB. Each file is read here back into polygons with integer
corners, and every format must give: the exposed area per direction and
colour of the voxel lattice, outward winding, no vertex strictly inside an
edge, every vertex used, a closed surface (each directed edge meets its
reverse) and a signed volume of voxel count x scale^3. The STL and the OBJ
read back through stlToFloats and objParse (axis 2) give the integer corners
times the scale; the STL written at scale 1/edge and voxelised again gives
the original voxels (with enclosed cavities filled). On models without
edge-only contacts or cavities admesh counts as many parts as the voxels have
face-connected components.
"""
import collections, json, math, os, re, shutil, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

# Directions: 0 -X, 1 -Y, 2 -Z, 3 +X, 4 +Y, 5 +Z.
NORMAL = [(-1, 0, 0), (0, -1, 0), (0, 0, -1), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
PALETTE = [0xFF8000, 0x3366CC, None, 0x00F800, 0x7F7F7F, 0x010203]
UNIT_METER = [0.001, 0.01, 0.0254, 0.3048, 1.0]

WALK = """fun walk g x y z s =
  if g == nil then 0
  else if g.sonsG == nil then (listIecholn (-7) :: x :: y :: z :: s :: nil; 0)
  else let s / 2 -> h in
    (for k = 0; k < 8 do walk g.sonsG.k (x + h * (k / 4)) (y + h * ((k / 2) % 2)) (z + h * (k % 2)) h; 0);;
"""


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def grid_expr(vox, x, y, z, s):
    """The Grid of the voxels {cell: colour} as a program expression: uniform blocks are one leaf."""
    cells = [vox.get((i, j, k), "empty") for i in range(x, x + s) for j in range(y, y + s) for k in range(z, z + s)]
    if all(c == "empty" for c in cells):
        return "nil"
    if all(c == cells[0] for c in cells):
        return "[matG: %s]" % ("nil" if cells[0] is None else cells[0])
    h = s // 2
    kids = [grid_expr(vox, x + h * (k >> 2 & 1), y + h * (k >> 1 & 1), z + h * (k & 1), h) for k in range(8)]
    return "[sonsG: {%s}]" % " ".join(kids)


def random_voxels(rng, size):
    """Blocks of random edges and colours, some of them hollowed."""
    vox = {}
    for _ in range(rng.randrange(2, 8)):
        lo = [rng.randrange(0, size) for _ in range(3)]
        hi = [min(size, l + rng.randrange(1, size // 2 + 2)) for l in lo]
        colour = rng.choice(PALETTE)
        for x in range(lo[0], hi[0]):
            for y in range(lo[1], hi[1]):
                for z in range(lo[2], hi[2]):
                    vox[(x, y, z)] = colour
    for c in list(vox):
        if rng.random() < 0.15:
            del vox[c]
    return vox


def edge_only_pairs(vox):
    """Voxels meeting another along an edge with both cells beside that edge empty."""
    out = []
    for v in vox:
        for a in range(3):
            for b in range(a + 1, 3):
                for da in (-1, 1):
                    for db in (-1, 1):
                        w, m1, m2 = list(v), list(v), list(v)
                        w[a] += da
                        w[b] += db
                        m1[a] += da
                        m2[b] += db
                        if tuple(w) in vox and tuple(m1) not in vox and tuple(m2) not in vox:
                            out.append(v)
    return out


def without_edge_contacts(rng, vox):
    while True:
        bad = edge_only_pairs(vox)
        if not bad:
            return vox
        del vox[rng.choice(sorted(bad))]


def components(vox):
    seen, count = set(), 0
    for v in vox:
        if v in seen:
            continue
        count += 1
        stack = [v]
        seen.add(v)
        while stack:
            c = stack.pop()
            for d in NORMAL:
                w = (c[0] + d[0], c[1] + d[1], c[2] + d[2])
                if w in vox and w not in seen:
                    seen.add(w)
                    stack.append(w)
    return count


def filled(vox, size):
    """The voxels with the cavities that the outside cannot reach through faces."""
    outside = set()
    stack = [(x, y, z) for x in range(size) for y in range(size) for z in range(size)
             if (0 in (x, y, z) or size - 1 in (x, y, z)) and (x, y, z) not in vox]
    outside.update(stack)
    while stack:
        c = stack.pop()
        for d in NORMAL:
            w = (c[0] + d[0], c[1] + d[1], c[2] + d[2])
            if all(0 <= t < size for t in w) and w not in vox and w not in outside:
                outside.add(w)
                stack.append(w)
    return {(x, y, z) for x in range(size) for y in range(size) for z in range(size)} - outside


def export_program(vox, n, scale, unit):
    size = 1 << n
    sums = ["0"] + ["(%s)" % "+".join("c.%d" % j for j in range(i)) for i in range(1, 7)]
    return WALK + """fun main =
 let meshBuild %s %d {0 %d 0 %d 0 %d} nil -> [m c] in
 let {%s} -> off in (
  save meshStlExport %d m off %r 6 1 "m.stl";
  save meshStlExport %d m off %r 6 1 "u.stl";
  let meshObjExport %d m off %r 6 0 1 -> [o l] in (save o "m.obj"; save l "m.mtl");
  save meshGlbExport %d m off %r 6 0 %d "m.glb";
  let stlToFloats load "m.stl" 2 -> [t w] in save floatsToS t "stl.bin";
  let objParse load "m.obj" 2 -> [p uv f a b] in (save floatsToS p "objp.bin"; save f "objf.bin");
  let stlToFloats load "u.stl" 2 -> [t w] in walk meshOctoization t w 0 %d 0 0 0 %d);
 0;;
""" % (grid_expr(vox, 0, 0, 0, size), size, size, size, size, " ".join(sums), n, scale, n, 1.0 / size,
       n, scale, n, scale, unit, n, size)


def integer(v, scale, what, errors):
    k = round(v / scale)
    if f32(k * scale) != v:
        errors.append("%s: coordinate %r is not an integer times %r" % (what, v, scale))
    return k


def stl_polygons(data, scale, what, errors):
    count = struct.unpack_from("<I", data, 80)[0]
    if len(data) != 84 + 50 * count:
        errors.append("%s: %d bytes for %d facets" % (what, len(data), count))
        return [], []
    polys, floats = [], []
    for i in range(count):
        r = struct.unpack_from("<12fH", data, 84 + 50 * i)
        normal = (r[1], r[2], r[0])
        corners = []
        for c in range(3):
            z, x, y = r[3 + 3 * c:6 + 3 * c]
            floats += [x, y, z]
            corners.append(tuple(integer(v, scale, what, errors) for v in (x, y, z)))
        polys.append((corners, NORMAL.index(tuple(int(v) for v in normal)) if normal in NORMAL else -1, r[12]))
    return polys, floats


def colour_of(kd):
    return sum(round(c * 255) << s for c, s in zip(kd, (16, 8, 0)))


def obj_polygons(obj, mtl, scale, what, errors):
    kd, name = {}, None
    for line in mtl.split("\n"):
        w = line.split()
        if w and w[0] == "newmtl":
            name = w[1]
        elif w and w[0] == "Kd":
            kd[name] = colour_of(float(x) for x in w[1:4])
    verts, polys, used, mat = [], [], set(), None
    for line in obj.split("\n"):
        w = line.split()
        if not w:
            continue
        if w[0] == "v":
            z, x, y = (f32(float(t)) for t in w[1:4])
            verts.append(tuple(integer(v, scale, what, errors) for v in (x, y, z)))
        elif w[0] == "usemtl":
            mat = kd[w[1]]
        elif w[0] == "f":
            idx = [tuple(int(t) for t in c.split("//")) for c in w[1:]]
            dirs = {d for _, d in idx}
            used.update(i for i, _ in idx)
            polys.append(([verts[i - 1] for i, _ in idx], dirs.pop() - 1 if len(dirs) == 1 else -1, mat))
    if used != set(range(1, len(verts) + 1)):
        errors.append("%s: %d vertices, %d used" % (what, len(verts), len(used)))
    return polys, verts


def glb_polygons(data, scale, unit, what, errors):
    magic, version, length, jlen, jtype = struct.unpack_from("<4sIIII", data, 0)
    if magic != b"glTF" or version != 2 or length != len(data) or jlen % 4:
        errors.append("%s: header %r %d %d of %d bytes" % (what, magic, version, length, len(data)))
        return []
    doc = json.loads(data[20:20 + jlen])
    binary = b""
    if 20 + jlen < len(data):
        blen = struct.unpack_from("<I", data, 20 + jlen)[0]
        binary = data[28 + jlen:28 + jlen + blen]
        if 28 + jlen + blen != len(data):
            errors.append("%s: BIN chunk of %d bytes in %d" % (what, blen, len(data)))
    s = doc["nodes"][0].get("matrix", [1.0])[0]
    if abs(s - f32(scale * UNIT_METER[unit])) > 1e-6 * abs(s):
        errors.append("%s: node scale %r" % (what, s))

    def read(acc, fmt, width):
        a = doc["accessors"][acc]
        view = doc["bufferViews"][a["bufferView"]]
        stride = view.get("byteStride", struct.calcsize(fmt) * width)
        at = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        return [struct.unpack_from("<%d%s" % (width, fmt), binary, at + i * stride) for i in range(a["count"])]

    polys = []
    for mesh in doc.get("meshes", []):
        for prim in mesh["primitives"]:
            colour = colour_of(doc["materials"][prim["material"]]["pbrMetallicRoughness"]["baseColorFactor"][:3])
            pos = [tuple(integer(v, 1.0, what, errors) for v in p) for p in read(prim["attributes"]["POSITION"], "f", 3)]
            nor = read(prim["attributes"]["NORMAL"], "f", 3)
            idx = [i[0] for i in read(prim["indices"], "I", 1)]
            if set(idx) != set(range(len(pos))):
                errors.append("%s: %s uses %d of %d positions" % (what, mesh.get("name"), len(set(idx)), len(pos)))
            for t in range(0, len(idx), 3):
                tri = idx[t:t + 3]
                dirs = {NORMAL.index(tuple(int(v) for v in nor[i])) for i in tri}
                polys.append(([pos[i] for i in tri], dirs.pop() if len(dirs) == 1 else -1, colour))
    return polys


def check_surface(polys, vox, key, what):
    """Area per direction and colour key, winding, T-junctions, closure and volume."""
    errors = []
    want, got = collections.Counter(), collections.Counter()
    for v, c in vox.items():
        for d, nv in enumerate(NORMAL):
            if (v[0] + nv[0], v[1] + nv[1], v[2] + nv[2]) not in vox:
                want[(d, key(0xFFFFFF if c is None else c))] += 2
    edges = collections.Counter()
    points = {p for poly, _, _ in polys for p in poly}
    volume6 = 0
    for poly, d, colour in polys:
        if d < 0:
            errors.append("%s: a polygon without one direction" % what)
            continue
        # Twice the area vector (Newell); it must point along the outward normal.
        area = [0, 0, 0]
        for i in range(len(poly)):
            p, q = poly[i], poly[(i + 1) % len(poly)]
            area[0] += (p[1] - q[1]) * (p[2] + q[2])
            area[1] += (p[2] - q[2]) * (p[0] + q[0])
            area[2] += (p[0] - q[0]) * (p[1] + q[1])
            edges[(p, q)] += 1
        axis = d % 3
        if area[axis] * NORMAL[d][axis] <= 0 or any(area[a] for a in range(3) if a != axis) \
                or len({p[axis] for p in poly}) != 1:
            errors.append("%s: polygon %s of direction %d is not flat and outward" % (what, poly, d))
        got[(d, colour)] += abs(area[axis])
        for i in range(1, len(poly) - 1):
            a, b, c = poly[0], poly[i], poly[i + 1]
            volume6 += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) \
                + a[2] * (b[0] * c[1] - b[1] * c[0])
    if got != want:
        diff = {k: (got[k], want[k]) for k in set(got) | set(want) if got[k] != want[k]}
        errors.append("%s: twice the area per direction and colour differs: %s" % (what, sorted(diff.items())[:4]))
    if volume6 != 6 * len(vox):
        errors.append("%s: volume %g, voxels %d" % (what, volume6 / 6, len(vox)))
    for (p, q), k in edges.items():
        if edges[(q, p)] != k:
            errors.append("%s: edge %s-%s used %d times, its reverse %d" % (what, p, q, k, edges[(q, p)]))
            break
    for p, q in edges:
        d = [q[i] - p[i] for i in range(3)]
        g = math.gcd(math.gcd(abs(d[0]), abs(d[1])), abs(d[2]))
        inner = [tuple(p[i] + d[i] // g * s for i in range(3)) for s in range(1, g)]
        if any(x in points for x in inner):
            errors.append("%s: a vertex inside the edge %s-%s" % (what, p, q))
            break
    return errors


def word(c):
    return ((c >> 19) & 31) << 10 | ((c >> 11) & 31) << 5 | ((c >> 3) & 31)


def run_model(a, cwd, vox, n, scale, unit, what):
    with open(os.path.join(cwd, "t.zlk"), "w") as f:
        f.write(export_program(vox, n, scale, unit))
    r = subprocess.run(a.runner + [a.zlk, "t.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600 * zlktest.SLOW)
    out = r.stdout.decode("latin-1")

    def read(name, mode="rb"):
        path = os.path.join(cwd, name)
        if not os.path.exists(path):
            return None
        with open(path, mode) as f:
            return f.read()

    errors = []
    stl = read("m.stl")
    if stl is None or r.returncode:
        return ["%s: no STL, exit %d\n%s" % (what, r.returncode, (out + r.stderr.decode("latin-1"))[-2000:])]
    polys, floats = stl_polygons(stl, scale, what + " STL", errors)
    errors += check_surface(polys, vox, word, what + " STL")
    back = read("stl.bin")
    if polys and struct.unpack("<%df" % (len(back) // 4), back) != tuple(floats):
        errors.append("%s: stlToFloats does not give the STL's corners" % what)
    polys, verts = obj_polygons(read("m.obj", "r"), read("m.mtl", "r"), scale, what + " OBJ", errors)
    errors += check_surface(polys, vox, lambda c: c, what + " OBJ")
    back, faces = read("objp.bin"), read("objf.bin")
    if struct.unpack("<%df" % (len(back) // 4), back) != tuple(f32(c * scale) for v in verts for c in v):
        errors.append("%s: objParse does not give the OBJ's vertices" % what)
    # objParse fans every polygon into triangles (first, previous, next).
    tris = [t for poly, _, _ in polys for t in ((poly[0], poly[i], poly[i + 1]) for i in range(1, len(poly) - 1))]
    got = [tuple(verts[i] for i in struct.unpack_from("<7i", faces, 28 * t)[0:6:2]) for t in range(len(faces) // 28)]
    if got != tris:
        errors.append("%s: objParse's triangles differ from the OBJ's polygons" % what)
    polys = glb_polygons(read("m.glb"), scale, unit, what + " GLB", errors)
    errors += check_surface(polys, vox, lambda c: c, what + " GLB")
    cells = set()
    for line in out.split("\n"):
        if line.startswith("-7::"):
            x, y, z, s = (int(t) for t in line.split("::")[1:5])
            cells |= {(i, j, k) for i in range(x, x + s) for j in range(y, y + s) for k in range(z, z + s)}
    # The voxeliser fills enclosed cavities.
    want = filled(vox, 1 << n)
    if cells != want:
        errors.append("%s: voxelised again, %d voxels (%d missing, %d extra) of %d"
                      % (what, len(cells), len(want - cells), len(cells - want), len(want)))
    return errors


def admesh_parts(cwd, vox, what):
    out = subprocess.run(["admesh", os.path.join(cwd, "m.stl")], capture_output=True, text=True, timeout=120).stdout
    m = re.search(r"Number of parts\s*:\s*(\d+)", out)
    want = components(vox)
    errors = []
    if not m or int(m.group(1)) != want:
        errors.append("%s: admesh finds %s parts, the voxels have %d components" % (what, m and m.group(1), want))
    for name in ("Backwards edges", "Normals fixed", "Facets with 1 disconnected edge"):
        k = re.search(re.escape(name) + r"\s*:\s*(-?\d+)", out)
        if not k or k.group(1) != "0":
            errors.append("%s: admesh %s %s" % (what, name, k and k.group(1)))
    return errors


def models(a, rng, cwd):
    errors = []
    if not shutil.which("admesh"):
        errors.append("admesh is missing")
    for i in range(zlktest.rounds(a, 24, 4)):
        n = [2, 3, 4][i % 3]
        vox = random_voxels(rng, 1 << n)
        separate = i % 2 == 1
        if separate:
            # Without cavities too: the surface of a cavity is a part of its own.
            vox = without_edge_contacts(rng, vox)
            vox.update({c: 0x3366CC for c in filled(vox, 1 << n) - set(vox)})
        scale = [1.0, 0.5, 2.0, 0.25][i % 4]
        unit = i % 5
        what = "model %d (edge %d, %d voxels, scale %g)" % (i, 1 << n, len(vox), scale)
        errors += run_model(a, cwd, vox, n, scale, unit, what)
        if separate and shutil.which("admesh"):
            errors += admesh_parts(cwd, vox, what)
    return errors


def main():
    return zlktest.seeded_main(4101, models)


if __name__ == "__main__":
    sys.exit(main())
