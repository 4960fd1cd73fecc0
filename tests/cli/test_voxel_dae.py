#!/usr/bin/env python3
"""meshDaeExport checked against what nobody here wrote.

Hand-made face soups give hand-written documents (tests/data/collada) byte
for byte, their export time masked and checked to lie inside the run; with
SOURCE_DATE_EPOCH a count of seconds, two exports are those documents dated
then, and any other value leaves the clock. Every document passes xmllint
with the COLLADA 1.4.1 schema that python3-collada ships. Random meshBuild models are read back by assimp: one mesh per colour,
the triangles of the OBJ export, each face's diffuse colour that of the voxel
behind it, no material at opacity 0, polygons wound counter-clockwise from
outside around a closed surface of volume voxel count x scale^3.
"""
import calendar, collections, os, re, subprocess, sys, time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import zlktest
import test_voxel_mesh as vm

DATA = os.path.join(HERE, "..", "data", "collada")
SCHEMA = "/usr/lib/python3/dist-packages/collada/resources/schema-1.4.1.xml"

A, B = (0, 0, 0), (1, 0, 0)   # the two voxels' origins


def voxel_faces(origin, dirs, colour):
    """The faces of a unit voxel in the given directions: (d, P, C, colour)."""
    out = []
    for d in dirs:
        axis = d % 3
        p = list(origin)
        if d >= 3:
            p[axis] += 1
        c = [p[i] + (i != axis) for i in range(3)]
        out.append((d, tuple(p), tuple(c), colour))
    return out


# name, n, faces (in import order within each direction), offsets or None, scale, loose, unit index
GOLDENS = [
    ("one_face", 1, [(5, (0, 0, 1), (1, 1, 1), 0xFF8000)], None, 1.0, 0, 1),
    ("two_voxels", 1, voxel_faces(A, [0, 1, 2, 4, 5], 0xFF0000) + voxel_faces(B, [1, 2, 3, 4, 5], 0x0000FF),
     None, 0.5, 0, 4),
    # Seven equal offsets: an empty model.
    ("empty", 1, [(5, (0, 0, 1), (1, 1, 1), 0xFF8000)], [0] * 7, 1.0, 0, 0),
]

# Arguments after the mesh that give nil: (what, n, offsets, scale).
NILS = [
    ("n = 30", "30", "{0 0 0 0 0 0 36}", "1.0"),
    ("n = -1", "(-1)", "{0 0 0 0 0 0 36}", "1.0"),
    ("six offsets", "1", "{0 0 0 0 0 36}", "1.0"),
    ("nil offsets", "1", "nil", "1.0"),
    ("scale times G infinite", "1", "{0 0 0 0 0 0 36}", '(atof "3e38")'),
    ("scale NaN", "1", "{0 0 0 0 0 0 36}", "(sqrt -1.0)"),
]


def mesh_literal(faces):
    """A zlk expression for the face soup (stride 6) and its offsets table."""
    floats, counts = [], [0] * 6
    for d in range(6):
        for fd, p, c, colour in faces:
            if fd != d:
                continue
            rgb = [(colour >> s & 255) / 255 for s in (16, 8, 0)]
            for v in range(6):
                floats += list(c if v in (2, 4) else p) + rgb
            counts[d] += 36
    offsets = [sum(counts[:i]) for i in range(7)]
    return "tabToFloats {%s}" % " ".join("%.9f" % x for x in floats), offsets


def schema_check(paths):
    """xmllint's complaints about the documents against the COLLADA 1.4.1 schema."""
    if not os.path.exists(SCHEMA):
        return ["%s is missing: scripts/install-deps installs python3-collada" % SCHEMA]
    env = dict(os.environ, XML_CATALOG_FILES=os.path.join(DATA, "catalog.xml"))
    r = subprocess.run(["xmllint", "--nonet", "--noout", "--schema", SCHEMA] + paths, env=env,
                       capture_output=True, text=True, timeout=300)
    if r.returncode or r.stderr.count(" validates") != len(paths):
        return ["xmllint (%d): %s" % (r.returncode, r.stderr[-3000:])]
    return []


DATE = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"


def goldens(a, cwd):
    lines = []
    for name, n, faces, offsets, scale, loose, unit in GOLDENS:
        mesh, offs = mesh_literal(faces)
        lines.append('save meshDaeExport %d %s {%s} %s 6 %d %d "%s.dae";'
                     % (n, mesh, " ".join(map(str, offsets or offs)), repr(scale), loose, unit, name))
    mesh = mesh_literal(GOLDENS[0][2])[0]
    lines.append("listIecholn %s nil;" % " ".join("(nil == meshDaeExport %s %s %s %s 6 0 1) ::" % (n, mesh, o, s)
                                                 for _, n, o, s in NILS))
    lines.append("listIecholn (nil == meshDaeExport 1 nil {0 0 0 0 0 0 36} 1.0 6 0 1) :: nil;")
    before = int(time.time())
    counts, r = vm.run(a, lines, 1, cwd)
    after = time.time()
    errors = []
    if counts != [[1] * len(NILS), [1]]:
        errors.append("nil cases (%s, nil mesh): %s" % (", ".join(c[0] for c in NILS), counts))
    for name, *_ in GOLDENS:
        path = os.path.join(cwd, name + ".dae")
        if not os.path.exists(path):
            errors.append("%s: no document\n%s" % (name, r.stdout.decode("latin-1")[-2000:]))
            continue
        got = open(path, "rb").read().decode("ascii")
        m = re.search(r"    <created>%s</created>\n    <modified>%s</modified>\n" % (DATE, DATE), got)
        if not m or m.group(1) != m.group(2):
            errors.append("%s: no export time" % name)
            continue
        t = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ"))
        if not before <= t <= after:
            errors.append("%s: export time %s outside the run" % (name, m.group(1)))
        got = got.replace(m.group(1), "@DATE@")
        want = open(os.path.join(DATA, name + ".dae"), "rb").read().decode("ascii")
        if got != want:
            errors.append("%s: differs from the golden:\n%s" % (name, got))
        errors += schema_check([path])
    return errors


def new_year(year):
    """Seconds from 1970 to the first of January of year, Gregorian."""
    leaps = lambda y: y // 4 - y // 100 + y // 400
    return (365 * (year - 1970) + leaps(year - 1) - leaps(1969)) * 86400


# SOURCE_DATE_EPOCH and the date it gives both elements, None where the value
# is not a decimal count of seconds that gmtime places in a year, and the
# clock dates the document. gmtime's years end with 2^31 - 1 + 1900.
LAST = 2 ** 31 - 1 + 1900
EPOCHS = [
    ("86400", "1970-01-02T00:00:00Z"),
    ("0", "1970-01-01T00:00:00Z"),
    (str(new_year(LAST + 1) - 1), "%d-12-31T23:59:59Z" % LAST),
    ("", None),
    ("-86400", None),
    ("+86400", None),
    (" 86400", None),
    ("86400s", None),
    ("0x15180", None),
    (str(2 ** 63), None),   # past 64 bits
    (str(2 ** 64 + 86400), None),   # 86400 once cut to 64 bits
    (str(new_year(LAST + 1)), None),
]


def source_date_epoch(a, cwd):
    """Each value of EPOCHS in a run of its own that exports one model twice."""
    errors = []
    name, n, faces, _, scale, loose, unit = GOLDENS[0]
    mesh, offsets = mesh_literal(faces)
    export = 'save meshDaeExport %d %s {%s} %s 6 %d %d "%%s.dae";' % (
        n, mesh, " ".join(map(str, offsets)), repr(scale), loose, unit)
    golden = open(os.path.join(DATA, name + ".dae"), "rb").read().decode("ascii")
    for value, date in EPOCHS:
        what = "SOURCE_DATE_EPOCH=%r" % value
        paths = [os.path.join(cwd, "epoch%d.dae" % i) for i in range(2)]
        for p in paths:
            if os.path.exists(p):
                os.remove(p)
        before = int(time.time())
        _, r = vm.run(a, [export % "epoch0", export % "epoch1"], 1, cwd,
                      env=dict(os.environ, SOURCE_DATE_EPOCH=value))
        after = time.time()
        if not all(os.path.exists(p) for p in paths):
            errors.append("%s: no documents\n%s" % (what, r.stdout.decode("latin-1")[-2000:]))
            continue
        docs = [open(p, "rb").read().decode("ascii") for p in paths]
        if date is not None:
            if docs != [golden.replace("@DATE@", date)] * 2:
                errors.append("%s: not the golden dated %s, twice:\n%s\n%s" % (what, date, docs[0], docs[1]))
            errors += schema_check(paths[:1])
            continue
        for doc in docs:
            m = re.search(r"<created>%s</created>\n    <modified>%s</modified>" % (DATE, DATE), doc)
            t = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ")) if m else None
            if t is None or m.group(2) != m.group(1) or not before <= t <= after:
                errors.append("%s: dated %s, not by the clock during the run" % (what, m and m.group(1)))
                break
    return errors


# Random models through meshBuild ------------------------------------------------

def assimp(args, cwd):
    return subprocess.run(["assimp"] + args, cwd=cwd, capture_output=True, text=True, timeout=300).stdout


def info_field(text, key):
    m = re.search(r"^%s\s*(\d+)" % re.escape(key), text, re.M)
    return int(m.group(1)) if m else None


def read_dump(path):
    """Materials (key -> values) and meshes (material index, faces, positions, normals) of an assimp dump."""
    root = ET.parse(path).getroot()
    mats = [{p.get("key"): p.text.split() for p in m.iter("MatProperty")} for m in root.iter("Material")]
    meshes = []
    for mesh in root.iter("Mesh"):
        faces = [list(map(int, f.text.split())) for f in mesh.find("FaceList")]
        def triples(tag):
            v = list(map(float, mesh.find(tag).text.split()))
            return [tuple(v[i:i + 3]) for i in range(0, len(v), 3)]
        meshes.append((int(mesh.get("material_index")), faces, triples("Positions"), triples("Normals")))
    return mats, meshes


def check_model(what, model, dump, info, triangles):
    vox, colour, scale, loose = model["voxels"], model["colour"], model["scale"], model["loose"]
    errors = []
    exposed = set()
    for v in vox:
        for d in range(6):
            w = list(v)
            w[d % 3] += 1 if d >= 3 else -1
            if tuple(w) not in vox:
                exposed.add(colour[v])
    mats, meshes = read_dump(dump)
    if info_field(info, "Meshes:") != len(exposed) or len(mats) != len(exposed) or len(meshes) != len(exposed):
        errors.append("%s: %s meshes, %d materials for %d colours" % (what, info_field(info, "Meshes:"), len(mats),
                                                                       len(exposed)))
    if info_field(info, "Faces:") != triangles:
        errors.append("%s: assimp counts %s triangles, the OBJ export %d" % (what, info_field(info, "Faces:"),
                                                                             triangles))
    for m in mats:
        if float(m.get("$mat.opacity", ["1"])[0]) <= 0:
            errors.append("%s: a material at opacity 0" % what)
    edges = collections.Counter()
    volume = 0.0
    for index, faces, pos, nor in meshes:
        diffuse = [float(x) for x in mats[index]["$clr.diffuse"][:3]]
        for f in faces:
            p = [pos[i] for i in f]
            n = nor[f[0]]
            axis = [i for i in range(3) if n[i]]
            if len(f) < 3 or len(axis) != 1 or any(nor[i] != n for i in f):
                errors.append("%s: face %s has normals %s" % (what, p, [nor[i] for i in f]))
                return errors
            for k in range(1, len(p) - 1):
                c = vm.cross(vm.sub(p[k], p[0]), vm.sub(p[k + 1], p[0]))
                if c[axis[0]] * n[axis[0]] <= 0:
                    errors.append("%s: face %s is not counter-clockwise around %s" % (what, p, n))
                    return errors
                volume += sum(x * y for x, y in zip(p[0], vm.cross(p[k], p[k + 1]))) / 6
            key = [tuple(round(x / scale) for x in q) for q in p]
            for i in range(len(key)):
                edges[(key[i], key[(i + 1) % len(key)])] += 1
            # The voxel behind the first triangle's centre.
            centre = [sum(q[i] for q in p[:3]) / 3 / scale - n[i] / 2 for i in range(3)]
            behind = tuple(int(x // 1) for x in centre)
            want = colour.get(behind)
            if want is None or any(abs(diffuse[i] - (want >> s & 255) / 255) > 1e-6
                                   for i, s in enumerate((16, 8, 0))):
                errors.append("%s: face %s coloured %s, voxel %s has %s" % (what, p, diffuse, behind, want))
                return errors
    if abs(volume - len(vox) * scale ** 3) > 1e-3 * max(1, len(vox)):
        errors.append("%s: volume %g, voxels %d x %g^3" % (what, volume, len(vox), scale))
    if not loose:
        open_edges = [e for e, k in edges.items() if edges[(e[1], e[0])] != k]
        if open_edges:
            errors.append("%s: not closed at %s" % (what, open_edges[:3]))
    return errors


def random_models(a, rng, cwd, count):
    p = vm.Program()
    models, exports = [], []
    sums = " ".join(["0"] + ["(%s)" % "+".join("c.%d" % j for j in range(i)) for i in range(1, 7)])
    for i in range(count):
        size = rng.choice([4, 8, 16])
        root = vm.random_tree(rng, size)
        if root is None or root.sons is None:
            root = vm.Node(sons=[vm.random_tree(rng, size >> 1, 1) for _ in range(8)])
        colour = {}
        for leaf, o, s, _ in vm.leaves(root, (0, 0, 0), size):
            for x in range(o[0], o[0] + s):
                for y in range(o[1], o[1] + s):
                    for z in range(o[2], o[2] + s):
                        colour[(x, y, z)] = 0xFFFFFF if leaf.mat is None else leaf.mat
        model = {"voxels": set(colour), "colour": colour, "scale": rng.choice([0.5, 1.0, 2.0]),
                 "loose": i % 3 == 2, "unit": rng.randrange(5)}
        n = size.bit_length() - 1
        exports.append('let meshBuild %s %d {0 %d 0 %d 0 %d} nil -> [m c] in let {%s} -> o in '
                       '(save meshDaeExport %d m o %r 6 %d %d "r%d.dae"; let meshObjExport %d m o %r 6 %d 1 -> [obj _] in save obj "r%d.obj");'
                       % (p.emit(root), size, size, size, size, sums, n, model["scale"], model["loose"],
                          model["unit"], i, n, model["scale"], model["loose"], i))
        models.append(model)
    _, r = vm.run(a, p.lines + exports, p.count, cwd)
    paths = [os.path.join(cwd, "r%d.dae" % i) for i in range(count)]
    missing = [q for q in paths if not os.path.exists(q)]
    if missing:
        return ["no documents %s\n%s" % (missing, r.stdout.decode("latin-1")[-2000:])]
    errors = schema_check(paths)
    for i, model in enumerate(models):
        what = "model %d (%d voxels, scale %g, loose %d)" % (i, len(model["voxels"]), model["scale"], model["loose"])
        if not model["voxels"]:
            continue   # assimp refuses a scene without meshes; the schema has checked it
        obj = open(os.path.join(cwd, "r%d.obj" % i)).read().split("\n")
        triangles = sum(len(l.split()) - 3 for l in obj if l.startswith("f "))
        info = assimp(["info", "r%d.dae" % i], cwd)
        assimp(["dump", "r%d.dae" % i, "r%d.xml" % i], cwd)
        if not os.path.exists(os.path.join(cwd, "r%d.xml" % i)):
            errors.append("%s: assimp could not read it:\n%s" % (what, info[-2000:]))
            continue
        errors += check_model(what, model, os.path.join(cwd, "r%d.xml" % i), info, triangles)
    return errors


def main():
    # The runs without the variable read the clock, whatever the caller's
    # environment says.
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    return zlktest.seeded_main(4107, lambda a, rng, cwd: goldens(a, cwd) + source_date_epoch(a, cwd) +
                               random_models(a, rng, cwd, zlktest.rounds(a, 9, 4)))


if __name__ == "__main__":
    sys.exit(main())
