#!/usr/bin/env python3
"""meshFbxExport: the ASCII FBX 6.1 writer.

No Debian package reads FBX 6.1, so the oracle is our own reader of the text
grammar (tests/tools/fbxascii.py). Goldens written by hand: one unit face,
two faces of two colours where vertex 0 ends a polygon, the empty model; the
reader must reject each of a table of broken copies. Random octrees go
through meshBuild and both meshFbxExport and meshObjExport with the same
flags: the file reads back with counts that agree, indices below the vertex
count, one normal and one material per polygon; the polygons form a closed
surface (each directed edge meets its reverse; with loose edges, each unit
segment), each polygon's normal is its geometric one, the area per direction
and colour is the lattice's, the signed volume is the voxel count times the
cube of the scale, and the polygons equal those of the OBJ model.
"""
import collections, os, struct, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import fbxascii, zlktest
import test_voxel_mesh as vm

HEAD = ('; FBX 6.1.0 project file\n'
        'FBXHeaderExtension:  {\n'
        '\tFBXHeaderVersion: 1003\n'
        '\tFBXVersion: 6100\n'
        '\tCreator: "3D Vexel"\n'
        '}\n'
        'Definitions:  {\n'
        '\tVersion: 100\n')


def definitions(count, materials):
    return ('\tCount: %d\n'
            '\tObjectType: "Model" {\n'
            '\t\tCount: 1\n'
            '\t}\n'
            '\tObjectType: "Material" {\n'
            '\t\tCount: %d\n'
            '\t}\n'
            '\tObjectType: "GlobalSettings" {\n'
            '\t\tCount: 1\n'
            '\t}\n'
            '}\n' % (count, materials))


def mesh(vertices, indices, normals, materials):
    return ('Objects:  {\n'
            '\tModel: "Model::default", "Mesh" {\n'
            '\t\tVersion: 232\n'
            '\t\tMultiLayer: 0\n'
            '\t\tMultiTake: 0\n'
            '\t\tShading: Y\n'
            '\t\tCulling: "CullingOff"\n'
            '\t\tVertices: ' + vertices + '\n'
            '\t\tPolygonVertexIndex: ' + indices + '\n'
            '\t\tGeometryVersion: 124\n'
            '\t\tLayerElementNormal: 0 {\n'
            '\t\t\tVersion: 101\n'
            '\t\t\tName: ""\n'
            '\t\t\tMappingInformationType: "ByPolygon"\n'
            '\t\t\tReferenceInformationType: "Direct"\n'
            '\t\t\tNormals: ' + normals + '\n'
            '\t\t}\n'
            '\t\tLayerElementMaterial: 0 {\n'
            '\t\t\tVersion: 101\n'
            '\t\t\tName: ""\n'
            '\t\t\tMappingInformationType: "ByPolygon"\n'
            '\t\t\tReferenceInformationType: "IndexToDirect"\n'
            '\t\t\tMaterials: ' + materials + '\n'
            '\t\t}\n'
            '\t\tLayer: 0 {\n'
            '\t\t\tVersion: 100\n'
            '\t\t\tLayerElement:  {\n'
            '\t\t\t\tType: "LayerElementNormal"\n'
            '\t\t\t\tTypedIndex: 0\n'
            '\t\t\t}\n'
            '\t\t\tLayerElement:  {\n'
            '\t\t\t\tType: "LayerElementMaterial"\n'
            '\t\t\t\tTypedIndex: 0\n'
            '\t\t\t}\n'
            '\t\t}\n'
            '\t\tNodeAttributeName: "Geometry::default_ncl1_1"\n'
            '\t}\n')


def material(mid, ambient, diffuse):
    return ('\tMaterial: "Material::mat%d", "" {\n'
            '\t\tVersion: 102\n'
            '\t\tShadingModel: "phong"\n'
            '\t\tMultiLayer: 0\n'
            '\t\tProperties60:  {\n'
            '\t\t\tProperty: "ShadingModel", "KString", "", "Phong"\n'
            '\t\t\tProperty: "MultiLayer", "bool", "",0\n'
            '\t\t\tProperty: "EmissiveColor", "Color", "A",0,0,0\n'
            '\t\t\tProperty: "EmissiveFactor", "Number", "A",1\n'
            '\t\t\tProperty: "AmbientColor", "Color", "A",%s\n'
            '\t\t\tProperty: "AmbientFactor", "Number", "A",1\n'
            '\t\t\tProperty: "DiffuseColor", "Color", "A",%s\n'
            '\t\t\tProperty: "DiffuseFactor", "Number", "A",1\n'
            '\t\t\tProperty: "Bump", "Vector3D", "",0,0,0\n'
            '\t\t\tProperty: "NormalMap", "Vector3D", "",0,0,0\n'
            '\t\t\tProperty: "BumpFactor", "double", "",1\n'
            '\t\t\tProperty: "TransparentColor", "Color", "A",0,0,0\n'
            '\t\t\tProperty: "TransparencyFactor", "Number", "A",0\n'
            '\t\t\tProperty: "DisplacementColor", "ColorRGB", "",0,0,0\n'
            '\t\t\tProperty: "DisplacementFactor", "double", "",1\n'
            '\t\t\tProperty: "VectorDisplacementColor", "ColorRGB", "",0,0,0\n'
            '\t\t\tProperty: "VectorDisplacementFactor", "double", "",1\n'
            '\t\t\tProperty: "SpecularColor", "Color", "A",0,0,0\n'
            '\t\t\tProperty: "SpecularFactor", "Number", "A",1\n'
            '\t\t\tProperty: "ShininessExponent", "Number", "A",20\n'
            '\t\t\tProperty: "ReflectionColor", "Color", "A",0,0,0\n'
            '\t\t\tProperty: "ReflectionFactor", "Number", "A",1\n'
            '\t\t\tProperty: "Emissive", "Vector3D", "",0,0,0\n'
            '\t\t\tProperty: "Ambient", "Vector3D", "",%s\n'
            '\t\t\tProperty: "Diffuse", "Vector3D", "",%s\n'
            '\t\t\tProperty: "Specular", "Vector3D", "",0,0,0\n'
            '\t\t\tProperty: "Shininess", "double", "",20\n'
            '\t\t\tProperty: "Opacity", "double", "",1\n'
            '\t\t\tProperty: "Reflectivity", "double", "",0\n'
            '\t\t}\n'
            '\t}\n' % (mid, ambient, diffuse, ambient, diffuse))


def settings(unit_scale):
    return ('\tGlobalSettings:  {\n'
            '\t\tVersion: 1000\n'
            '\t\tProperties60:  {\n'
            '\t\t\tProperty: "UpAxis", "int", "",1\n'
            '\t\t\tProperty: "UpAxisSign", "int", "",1\n'
            '\t\t\tProperty: "FrontAxis", "int", "",2\n'
            '\t\t\tProperty: "FrontAxisSign", "int", "",1\n'
            '\t\t\tProperty: "CoordAxis", "int", "",0\n'
            '\t\t\tProperty: "CoordAxisSign", "int", "",1\n'
            '\t\t\tProperty: "OriginalUpAxis", "int", "",-1\n'
            '\t\t\tProperty: "OriginalUpAxisSign", "int", "",1\n'
            '\t\t\tProperty: "UnitScaleFactor", "double", "",' + unit_scale + '\n'
            '\t\t\tProperty: "OriginalUnitScaleFactor", "double", "",1\n'
            '\t\t\tProperty: "AmbientColor", "ColorRGB", "",0,0,0\n'
            '\t\t\tProperty: "DefaultCamera", "KString", "", "Producer Perspective"\n'
            '\t\t\tProperty: "TimeMode", "enum", "",0\n'
            '\t\t\tProperty: "TimeSpanStart", "KTime", "",0\n'
            '\t\t\tProperty: "TimeSpanStop", "KTime", "",46186158000\n'
            '\t\t\tProperty: "CustomFrameRate", "double", "",-1\n'
            '\t\t}\n'
            '\t}\n'
            '}\n'
            'Connections:  {\n'
            '\tConnect: "OO", "Model::default", "Model::Scene"\n')


CONNECT = '\tConnect: "OO", "Material::mat%d", "Model::default"\n'

# One +Z unit face at z = 1 of 0xFF8000, centimetres: corners c0 (0,0,1),
# c1 (0,1,1), c2 (1,1,1), c3 (1,0,1) are vertices 0 to 3, written p0 p3 p2 ~p1.
ONE_FACE = (HEAD + definitions(4, 1)
            + mesh("0,0,1,0,1,1,1,1,1,1,0,1", "0,3,2,-2", "0,0,1", "0")
            + material(0, "0.5,0.25098,0", "1,0.501961,0")
            + settings("1") + CONNECT % 0 + '}\n')

# Two +Z unit faces, 0xFF00FF at y 1..2 imported first, then 0x00FF00 at
# y 0..1; scale 0.5, loose edges, unit index 7 (metres). The merge lists the
# second face first, so it owns material 0; the first face's corners are
# vertices 0 to 3, the second's (0,0,1) c0 = 4, c1 = vertex 0, c2 = 3, c3 = 5:
# written newest first, the second polygon ends with ~0 = -1.
TWO_FACES = (HEAD + definitions(5, 2)
             + mesh("0,0.5,0.5,0,1,0.5,0.5,1,0.5,0.5,0.5,0.5,0,0,0.5,0.5,0,0.5", "4,5,3,-1,0,3,2,-2",
                    "0,0,1,0,0,1", "0,1")
             + material(1, "0.5,0,0.5", "1,0,1") + material(0, "0,0.5,0", "0,1,0")
             + settings("100") + CONNECT % 0 + CONNECT % 1 + '}\n')

# The empty model (offsets all equal), feet: 100 x 0.3048 in single precision.
EMPTY = HEAD + definitions(3, 0) + mesh("", "", "", "") + settings("30.48") + '}\n'


def face(p, c, rgb):
    """The six vertices of a face: P first, C third, the others unread."""
    vs = [p, (0, 0, 0), c, (0, 0, 0), (0, 0, 0), (0, 0, 0)]
    return " ".join("%r %r %r %s" % (v[0] * 1.0, v[1] * 1.0, v[2] * 1.0, rgb) for v in vs)


GOLDEN_PROGRAM = """fun main =
  let tabToFloats {%s} -> one in
  let tabToFloats {%s %s} -> two in (
  save meshFbxExport 1 one {0 0 0 0 0 0 36} 1.0 6 0 1 "one.fbx";
  save meshFbxExport 1 two {0 0 0 0 0 0 72} 0.5 6 1 7 "two.fbx";
  save meshFbxExport 1 one {36 36 36 36 36 36 36} 1.0 6 0 3 "empty.fbx";
  Secholn meshFbxExport 1 nil {0 0 0 0 0 0 36} 1.0 6 0 1;
  Secholn meshFbxExport 1 one {0 0 0 0 0 0} 1.0 6 0 1;
  Secholn meshFbxExport 30 one {0 0 0 0 0 0 36} 1.0 6 0 1;
  Secholn meshFbxExport 29 one {0 0 0 0 0 0 36} 1000000000000000000000000000000.0 6 0 1;
  0);
  0;;
""" % (face((0, 0, 1), (1, 1, 1), "1.0 0.50196081 0.0"),
       face((0, 1, 1), (1, 2, 1), "1.0 0.0 1.0"), face((0, 0, 1), (1, 1, 1), "0.0 1.0 0.0"))

# Broken copies of ONE_FACE that the reader must refuse.
BROKEN = [
    ("a block left open", "\t\tLayer: 0 {\n\t\t\tVersion: 100\n", "\t\tLayer: 0 {\n\t\t\tVersion: 100 {\n"),
    ("a closing brace too many", "\t\tGeometryVersion: 124\n", "\t\tGeometryVersion: 124\n}\n"),
    ("the total count", "\tCount: 4\n", "\tCount: 3\n"),
    ("the material count", "\t\tCount: 1\n\t}\n\tObjectType: \"GlobalSettings\"",
     "\t\tCount: 2\n\t}\n\tObjectType: \"GlobalSettings\""),
    ("an index past the vertices", "0,3,2,-2", "0,4,2,-2"),
    ("a polygon not ended", "0,3,2,-2", "0,3,2,1"),
    ("a normal missing", "Normals: 0,0,1", "Normals: 0,0"),
    ("a material slot past the materials", "Materials: 0", "Materials: 1"),
    ("a material not connected", CONNECT % 0, ""),
    ("a value without its comma", "0,3,2,-2", "0,3 2,-2"),
    ("an unterminated string", '"3D Vexel"', '"3D Vexel'),
]


def golden_cases(a, cwd):
    errors = []
    with open(os.path.join(cwd, "g.zlk"), "w") as f:
        f.write(GOLDEN_PROGRAM)
    r = subprocess.run(a.runner + [a.zlk, "g.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120 * zlktest.SLOW)
    out = r.stdout.decode("latin-1")
    if "nil\nnil\nnil\nnil\n" not in out:
        errors.append("bad arguments must give nil: %r" % out[-400:])
    for name, want in (("one.fbx", ONE_FACE), ("two.fbx", TWO_FACES), ("empty.fbx", EMPTY)):
        path = os.path.join(cwd, name)
        got = open(path, "rb").read().decode("latin-1") if os.path.exists(path) else None
        if got != want:
            errors.append("%s differs from its golden:\n%s" % (name, first_difference(got, want)))
        try:
            fbxascii.read_mesh(want)
        except fbxascii.FbxError as e:
            errors.append("the reader refuses the golden %s: %s" % (name, e))
    for name, old, new in BROKEN:
        if old not in ONE_FACE:
            errors.append("broken copy %s: %r is not in the golden" % (name, old))
            continue
        try:
            fbxascii.read_mesh(ONE_FACE.replace(old, new, 1))
            errors.append("the reader accepts %s" % name)
        except fbxascii.FbxError:
            pass
    return errors


def first_difference(got, want):
    if got is None:
        return "  (no file)"
    g, w = got.split("\n"), want.split("\n")
    for i in range(max(len(g), len(w))):
        if i >= len(g) or i >= len(w) or g[i] != w[i]:
            return "  line %d: got %r, want %r" % (i + 1, g[i] if i < len(g) else None, w[i] if i < len(w) else None)
    return "  (same lines)"


# ---------------------------------------------------------------- random models

def read_obj(model, library):
    """Polygons of an OBJ model as (positions (x, y, z), normal, colour)."""
    kd, current = {}, None
    for line in library.split("\n"):
        w = line.split()
        if w and w[0] == "newmtl":
            current = w[1]
        elif w and w[0] == "Kd":
            kd[current] = tuple(float(x) for x in w[1:])
    vs, ns, out, colour = [], [], [], None
    for line in model.split("\n"):
        w = line.split()
        if not w:
            continue
        # OBJ lines hold (z, x, y).
        if w[0] in ("v", "vn"):
            z, x, y = (float(t) for t in w[1:])
            (vs if w[0] == "v" else ns).append((x, y, z))
        elif w[0] == "usemtl":
            colour = kd[w[1]]
        elif w[0] == "f":
            refs = [t.split("//") for t in w[1:]]
            out.append((tuple(vs[int(v) - 1] for v, _ in refs), ns[int(refs[0][1]) - 1], colour))
    return out


def canonical(polygon):
    """The rotation of a vertex cycle that starts at its least vertex."""
    k = polygon.index(min(polygon))
    return tuple(polygon[k:] + polygon[:k])


def rgb(colour):
    return tuple(round(c * 255) for c in colour)


def newell(points):
    n = [0.0, 0.0, 0.0]
    for i, p in enumerate(points):
        q = points[(i + 1) % len(points)]
        n[0] += (p[1] - q[1]) * (p[2] + q[2])
        n[1] += (p[2] - q[2]) * (p[0] + q[0])
        n[2] += (p[0] - q[0]) * (p[1] + q[1])
    return n


def colours_of(root, size):
    """Colour of every voxel; a leaf without one is white."""
    c = {}
    for leaf, o, s, _ in vm.leaves(root, (0, 0, 0), size):
        for x in range(o[0], o[0] + s):
            for y in range(o[1], o[1] + s):
                for z in range(o[2], o[2] + s):
                    c[(x, y, z)] = 0xFFFFFF if leaf.mat is None else leaf.mat
    return c


def check_model(m, cells, colour, scale, loose, obj, what):
    errors = []
    pts = m["vertices"]
    grid = []
    for p in pts:
        k = tuple(round(c / scale) for c in p)
        if any(abs(c - kc * scale) > 1e-5 * max(1.0, abs(c)) for c, kc in zip(p, k)):
            return ["%s: vertex %s is not on the grid" % (what, p)]
        grid.append(k)
    edges, area, volume = collections.Counter(), collections.Counter(), 0.0
    polys = []
    for poly, normal, slot in zip(m["polygons"], m["normals"], m["materials"]):
        g = [grid[i] for i in poly]
        n = newell(g)
        axis = max(range(3), key=lambda i: abs(n[i]))
        d = axis + (3 if n[axis] > 0 else 0)
        if any(n[i] for i in range(3) if i != axis) or tuple(normal) != tuple(vm.SIGN_OF[d] * (i == axis)
                                                                              for i in range(3)):
            errors.append("%s: polygon %s has the normal %s, its winding gives %s" % (what, g, normal, n))
            break
        c = rgb(m["colours"][slot])
        area[(d, c)] += abs(n[axis]) / 2
        volume += sum(g[0][i] * vm.cross(vm.sub(g[j], g[0]), vm.sub(g[j + 1], g[0]))[i]
                      for j in range(1, len(g) - 1) for i in range(3)) / 6
        for j in range(len(g)):
            p, q = g[j], g[(j + 1) % len(g)]
            if loose:
                edges.update(vm.unit_segments(p, q) or [(p, q)])
            else:
                edges[(p, q)] += 1
        polys.append((canonical([pts[i] for i in poly]), tuple(normal), c))
    open_edges = [e for e, k in edges.items() if edges[(e[1], e[0])] != k]
    if open_edges:
        errors.append("%s: not closed at %s" % (what, open_edges[:3]))
    if abs(volume - len(cells)) > 1e-6 * max(1, len(cells)):
        errors.append("%s: volume %g, voxels %d" % (what, volume, len(cells)))
    want = collections.Counter()
    for v in cells:
        for d in range(6):
            nb = list(v)
            nb[vm.AXIS_OF[d]] += vm.SIGN_OF[d]
            if tuple(nb) not in cells:
                c = colour[v]
                want[(d, (c >> 16, c >> 8 & 255, c & 255))] += 1
    if area != want:
        errors.append("%s: area by direction and colour %s, lattice %s" % (what, sorted(area.items())[:4],
                                                                           sorted(want.items())[:4]))
    theirs = collections.Counter((canonical(list(p)), n, rgb(c)) for p, n, c in obj)
    if collections.Counter(polys) != theirs:
        diff = (collections.Counter(polys) - theirs) + (theirs - collections.Counter(polys))
        errors.append("%s: %d polygons differ from the OBJ model, e.g. %s" % (what, sum(diff.values()),
                                                                               list(diff)[:2]))
    return errors


UNITS = [0.001, 0.01, 0.0254, 0.3048, 1.0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def random_case(a, rng, cwd, number):
    size = rng.choice([4, 8, 16, 32])
    root = vm.random_tree(rng, size)
    if root is None or root.sons is None:
        root = vm.Node(sons=[vm.random_tree(rng, size >> 1, 1) for _ in range(8)])
    box = [0, size, 0, size, 0, size]
    if rng.random() < 0.3:
        box = []
        for _ in range(3):
            lo = rng.randrange(-1, size)
            box += [lo, rng.randrange(lo + 1, size + 2)]
    scale = rng.choice([1.0, 0.5, 2.0, 0.25, 0.3])
    loose = rng.choice([0, 1])
    unit = rng.randrange(-1, 6)
    p = vm.Program()
    expr = p.emit(root)
    sums = ["0"] + ["(%s)" % "+".join("c.%d" % j for j in range(i + 1)) for i in range(6)]
    lines = p.lines + [
        "let meshBuild %s %d {%s} nil -> [m c] in let {%s} -> o in (" % (
            expr, size, " ".join("(%d)" % b for b in box), " ".join(sums)),
        " save meshFbxExport %d m o %r 6 %d (%d) \"m.fbx\";" % (size.bit_length() - 1, scale, loose, unit),
        " let meshObjExport %d m o %r 6 %d 1 -> [obj lib] in (save obj \"m.obj\"; save lib \"m.mtl\"));" % (
            size.bit_length() - 1, scale, loose)]
    for name in ("m.fbx", "m.obj", "m.mtl"):
        if os.path.exists(os.path.join(cwd, name)):
            os.remove(os.path.join(cwd, name))
    _, r = vm.run(a, lines, p.count, cwd)
    what = "case %d (edge %d, box %s, scale %g, loose %d, unit %d)" % (number, size, box, scale, loose, unit)
    try:
        text, obj, lib = (open(os.path.join(cwd, n), "rb").read().decode("latin-1")
                          for n in ("m.fbx", "m.obj", "m.mtl"))
    except OSError:
        return ["%s: no files\n%s" % (what, r.stderr.decode("latin-1")[-2000:])]
    try:
        m = fbxascii.read_mesh(text)
    except fbxascii.FbxError as e:
        return ["%s: %s" % (what, e)]
    errors = []
    want_unit = float("%g" % f32(100 * f32(UNITS[unit] if 0 <= unit < 5 else 1.0)))
    if m["unit_scale"] != want_unit:
        errors.append("%s: unit scale %r, want %r" % (what, m["unit_scale"], want_unit))
    cells = vm.part_cells(vm.voxels(root, size), box, True)
    errors += check_model(m, cells, colours_of(root, size), scale, loose, read_obj(obj, lib), what)
    return errors


def main():
    return zlktest.seeded_main(4107, lambda a, rng, cwd: golden_cases(a, cwd) + [
        e for i in range(zlktest.rounds(a, 30, 6)) for e in random_case(a, rng, cwd, i)])


if __name__ == "__main__":
    sys.exit(main())
