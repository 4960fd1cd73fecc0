#!/usr/bin/env python3
"""meshBuild against the test's own voxel arrays.

A table of small cases gives exact buffer counts. Random octrees (edge up to
32, random subdivision, merged regions, colours, cut boxes) are built by a
generated program; their meshes are checked against a brute-force lattice:
the exposed area per direction and part, closed surfaces (every unit edge
used once in each direction), inward winding (negated signed volume equals
the voxel count of each part), and an edit with its ancestors and neighbours
dirtied equals a fresh build of the edited tree. Unit-leaf grids, written as
binary STL, pass admesh: no disconnected edges, volume = voxel count.
"""
import collections, os, re, shutil, struct, subprocess, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

# Directions: 0 -X, 1 -Y, 2 -Z, 3 +X, 4 +Y, 5 +Z.
AXIS_OF = [0, 1, 2, 0, 1, 2]
SIGN_OF = [-1, -1, -1, 1, 1, 1]


class Node:
    def __init__(self, sons=None, mat=None):
        self.sons, self.mat = sons, mat


def random_tree(rng, s, depth=0):
    if s > 1 and rng.random() < (0.75 if depth < 2 else 0.45):
        return Node(sons=[random_tree(rng, s >> 1, depth + 1) if rng.random() < 0.7 else None for _ in range(8)])
    if rng.random() < 0.25 and depth > 0:
        return None
    return Node(mat=rng.choice([None, rng.randrange(1 << 24)]))


def leaves(node, origin, s, path=()):
    """(node, origin, edge, path of child indices) for every leaf."""
    if node is None or s <= 0:
        return
    if node.sons is None:
        yield node, origin, s, path
        return
    h = s >> 1
    for k, c in enumerate(node.sons):
        o = (origin[0] + h * (k >> 2 & 1), origin[1] + h * (k >> 1 & 1), origin[2] + h * (k & 1))
        yield from leaves(c, o, h, path + (k,))


def voxels(root, size):
    v = set()
    for _, o, s, _ in leaves(root, (0, 0, 0), size):
        for x in range(o[0], o[0] + s):
            for y in range(o[1], o[1] + s):
                for z in range(o[2], o[2] + s):
                    v.add((x, y, z))
    return v


class Program:
    """Zelk statements that build trees into a node table."""

    def __init__(self):
        self.lines, self.count = [], 0

    def emit(self, node):
        if node is None:
            return "nil"
        if node.sons is None:
            mat = "nil" if node.mat is None else str(node.mat)
            expr = "[matG: %s]" % mat
        else:
            expr = "[sonsG: {%s}]" % " ".join(self.emit(c) for c in node.sons)
        i = self.count
        self.count += 1
        node.index = i
        self.lines.append("set n.%d = %s;" % (i, expr))
        return "n.%d" % i


def run(a, lines, count, cwd, env=None):
    src = "fun main =\n let newtab %d nil -> n in (\n%s\n 0);\n 0;;\n" % (max(count, 1), "\n".join(lines))
    with open(os.path.join(cwd, "t.zlk"), "w") as f:
        f.write(src)
    r = subprocess.run(a.runner + [a.zlk, "t.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       env=env, timeout=600 * zlktest.SLOW)
    out = r.stdout.decode("latin-1").split("\n")
    counts = [list(map(int, l.split("::")[:-1])) for l in out if l.endswith("::nil")]
    return counts, r


def run_many(a, cases, cwd):
    """Runs the cases, each (lines, node count), as one program: a start of zlk
    costs more than a case in the sanitizer builds. Gives each case's counts
    (None when its output is missing) and the run."""
    funs = ["fun case%d =\n let newtab %d nil -> n in (\n%s\n 0);;\n" % (k, max(count, 1), "\n".join(lines))
            for k, (lines, count) in enumerate(cases)]
    calls = " ".join('Secholn "=CASE"; case%d;' % k for k in range(len(cases)))
    with open(os.path.join(cwd, "t.zlk"), "w") as f:
        f.write("%sfun main =\n %s\n Secholn \"=CASE\"; 0;;\n" % ("".join(funs), calls))
    r = subprocess.run(a.runner + [a.zlk, "t.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600 * zlktest.SLOW)
    parts = r.stdout.decode("latin-1").split("=CASE\n")[1:]
    out = [[list(map(int, l.split("::")[:-1])) for l in part.split("\n") if l.endswith("::nil")]
           for part in parts[:-1]]
    return out + [None] * (len(cases) - len(out)), r


def build_lines(var, root_expr, size, box, previous, name):
    return ["let meshBuild %s %d {%s} %s -> [m c] in (set %s = m; save floatsToS m \"%s\"; listIecholn tabtolist c);"
            % (root_expr, size, " ".join("(%d)" % b for b in box), previous, var, name)]


def read_mesh(path, counts):
    data = open(path, "rb").read()
    floats = struct.unpack("<%df" % (len(data) // 4), data)
    runs, at = [], 0
    for c in counts:
        runs.append(floats[at:at + c])
        at += c
    return runs


def triangles(run):
    for i in range(0, len(run), 18):
        yield [tuple(run[i + 6 * j:i + 6 * j + 3]) for j in range(3)]


def cross(u, v):
    return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])


def sub(u, v):
    return tuple(a - b for a, b in zip(u, v))


def unit_segments(p, q):
    """The directed unit segments of an axis-aligned edge, or None for a diagonal."""
    d = [i for i in range(3) if p[i] != q[i]]
    if len(d) != 1:
        return None
    i = d[0]
    step = 1 if q[i] > p[i] else -1
    out, cur = [], list(p)
    while cur[i] != q[i]:
        nxt = list(cur)
        nxt[i] += step
        out.append((tuple(cur), tuple(nxt)))
        cur = nxt
    return out


def part_cells(vox, box, inside):
    x0, x1, y0, y1, z0, z1 = box
    def inbox(c):
        return x0 <= c[0] and c[0] + 1 <= x1 and y0 <= c[1] and c[1] + 1 <= y1 and z0 <= c[2] and c[2] + 1 <= z1
    return {c for c in vox if inbox(c) == inside}


def check_mesh(runs, vox, box, what):
    """Area per direction, closure and inward volume of each part."""
    errors = []
    for part in (0, 1):
        cells = part_cells(vox, box, part == 0)
        edges = collections.Counter()
        volume = 0.0
        for d in range(6):
            run = runs[d + 6 * part]
            axis, sign = AXIS_OF[d], SIGN_OF[d]
            want = 0
            for c in cells:
                n = list(c)
                n[axis] += sign
                if tuple(n) not in cells:
                    want += 1
            area = 0.0
            for t in triangles(run):
                n = cross(sub(t[1], t[0]), sub(t[2], t[0]))
                area += sum(x * x for x in n) ** 0.5 / 2
                # Inward: the normal points against the face's direction.
                if n[axis] * sign > 0 or any(n[i] for i in range(3) if i != axis):
                    errors.append("%s: buffer %d has a triangle wound outward or off-axis" % (what, d + 6 * part))
                    break
                volume += sum(a * b for a, b in zip(t[0], cross(t[1], t[2]))) / 6
                for p, q in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                    segs = unit_segments(p, q)
                    if segs is not None:
                        edges.update(segs)
            if abs(area - want) > 1e-6:
                errors.append("%s: buffer %d area %g, lattice %d" % (what, d + 6 * part, area, want))
        if abs(-volume - len(cells)) > 1e-3:
            errors.append("%s: part %d volume %g, voxels %d" % (what, part, -volume, len(cells)))
        open_edges = [e for e, n in edges.items() if edges[(e[1], e[0])] != n]
        if open_edges:
            errors.append("%s: part %d not closed at %s" % (what, part, open_edges[:3]))
    return errors


def neighbours_of(root, size, cube):
    """Leaves sharing part of a face with the cube (origin, edge)."""
    o, s = cube
    out = []
    for leaf, lo, ls, path in leaves(root, (0, 0, 0), size):
        touch = 0
        for a in range(3):
            if lo[a] + ls == o[a] or o[a] + s == lo[a]:
                others = [b for b in range(3) if b != a]
                if all(lo[b] < o[b] + s and o[b] < lo[b] + ls for b in others):
                    touch = 1
        if touch:
            out.append(path)
    return out


def node_at(root, path):
    n = root
    for k in path:
        n = n.sons[k]
    return n


def random_case(rng, cwd, number):
    """A random tree, its program lines and node count, and what checks the
    run's counts (given the run) for a list of errors."""
    size = rng.choice([4, 8, 16, 32])
    root = random_tree(rng, size)
    if root is None or root.sons is None:
        root = Node(sons=[random_tree(rng, size >> 1, 1) for _ in range(8)])
    vox = voxels(root, size)
    box = []
    for _ in range(3):
        lo = rng.randrange(-2, size)
        box += [lo, rng.randrange(lo + 1, size + 3)]
    if rng.random() < 0.2:
        box = [0, size, 0, size, 0, size]
    p = Program()
    root_expr = p.emit(root)
    lines = list(p.lines) + ["let nil -> mesh in ("]
    files = ["%s%d.bin" % (x, number) for x in "abc"]
    lines += build_lines("mesh", root_expr, size, box, "nil", files[0])

    # An edit: a leaf removed or recoloured, or an empty octant filled.
    all_leaves = list(leaves(root, (0, 0, 0), size))
    leaf, lo, ls, path = rng.choice(all_leaves)
    parent = node_at(root, path[:-1])
    kind = rng.choice(["remove", "colour", "add"])
    if kind == "add":
        holes = []
        def find(n, o, s, pth):
            if n is None or n.sons is None:
                return
            h = s >> 1
            for k, c in enumerate(n.sons):
                co = (o[0] + h * (k >> 2 & 1), o[1] + h * (k >> 1 & 1), o[2] + h * (k & 1))
                if c is None:
                    holes.append((n, k, co, h, pth))
                else:
                    find(c, co, h, pth + (k,))
        find(root, (0, 0, 0), size, ())
        if not holes:
            kind = "colour"
    edit = []
    if kind == "remove":
        cube = (lo, ls)
        dirty = neighbours_of(root, size, cube)
        edit.append("set n.%d .sonsG .%d = nil;" % (parent.index, path[-1]))
        parent.sons[path[-1]] = None
        anc = path[:-1]
    elif kind == "colour":
        cube = (lo, ls)
        dirty = [path]
        leaf.mat = rng.randrange(1 << 24)
        edit.append("set n.%d .matG = %d;" % (leaf.index, leaf.mat))
        anc = path
    else:
        host, k, co, h, pth = rng.choice(holes)
        cube = (co, h)
        dirty = neighbours_of(root, size, cube)
        new = Node(mat=rng.randrange(1 << 24))
        host.sons[k] = new
        edit.append("set n.%d .sonsG .%d = [matG: %d];" % (host.index, k, new.mat))
        anc = pth + (k,)
    for pth in [anc] + dirty:
        for i in range(len(pth) + 1):
            n = node_at(root, pth[:i])
            if n is not None and hasattr(n, "index"):
                edit.append("set n.%d .tabsG = nil;" % n.index)
    lines += edit
    lines += build_lines("mesh", root_expr, size, box, "mesh", files[1])
    # A fresh copy of the edited tree.
    q = Program()
    q.count = p.count
    fresh = q.emit(root)
    lines += q.lines
    lines += build_lines("mesh", fresh, size, box, "nil", files[2])
    lines.append(");")
    what = "case %d (edge %d, box %s, %s)" % (number, size, box, kind)
    after = voxels(root, size)

    def check(counts, r):
        if counts is None or len(counts) != 3:
            return ["%s: %s results\n%s" % (what, counts and len(counts), r.stderr.decode("latin-1")[-2000:])]
        errors = check_mesh(read_mesh(os.path.join(cwd, files[0]), counts[0]), vox, box, what + " first")
        edited = read_mesh(os.path.join(cwd, files[1]), counts[1])
        errors += check_mesh(edited, after, box, what + " edited")
        if counts[1] != counts[2] or edited != read_mesh(os.path.join(cwd, files[2]), counts[2]):
            errors.append("%s: the edited rebuild differs from a fresh build" % what)
        return errors
    return lines, q.count, check


def random_cases(a, rng, cwd):
    cases = [random_case(rng, cwd, i) for i in range(zlktest.rounds(a, 40, 8))]
    results, r = run_many(a, [(lines, count) for lines, count, _ in cases], cwd)
    return [e for (_, _, check), counts in zip(cases, results) for e in check(counts, r)]


# The exact cases: a tree as a program expression, edge, box, expected counts.
L = "[matG: 0x336699]"
EXACT = [
    ("leaf, box on its faces", L, 4, [0, 4, 0, 4, 0, 4], [36] * 6 + [0] * 6),
    ("leaf, box missing it", L, 4, [9, 10, 9, 10, 9, 10], [0] * 6 + [36] * 6),
    ("leaf, box cutting x at s/2", L, 4, [2, 4, 0, 4, 0, 4], [36] * 12),
    ("two leaves in x, no cut between", "[sonsG: {%s nil nil nil %s nil nil nil}]" % (L, L), 4,
     [9, 10, 9, 10, 9, 10], [0] * 6 + [36, 72, 72, 36, 72, 72]),
    ("eight nil children", "[sonsG: {nil nil nil nil nil nil nil nil}]", 4, [0, 4, 0, 4, 0, 4], [0] * 12),
]


def exact_cases(a, cwd):
    errors = []
    results, r = run_many(a, [(["let nil -> mesh in ("] + build_lines("mesh", expr, size, box, "nil", "a.bin") + [");"],
                               1) for _, expr, size, box, _ in EXACT], cwd)
    for (name, expr, size, box, want), counts in zip(EXACT, results):
        if counts != [want]:
            errors.append("%s: counts %s, want %s" % (name, counts, want))
    # Rebuilding an unchanged tree reuses the previous array; a dirty leaf
    # under clean ancestors is skipped; nil colour is white.
    lines = ["set n.0 = [matG: nil]; set n.1 = [sonsG: {n.0 nil nil nil nil nil nil nil}];",
             "let meshBuild n.1 8 {0 8 0 8 0 8} nil -> [m c] in",
             "let meshBuild n.1 8 {0 8 0 8 0 8} m -> [m2 c2] in",
             "(Iecholn m == m2; listIecholn tabtolist c2; set n.0 .tabsG = nil;",
             " let meshBuild n.1 8 {0 8 0 8 0 8} nil -> [m3 c3] in listIecholn tabtolist c3;",
             " save floatsToS m \"w.bin\");"]
    counts, r = run(a, lines, 2, cwd)
    out = r.stdout.decode("latin-1").split("\n")
    if counts != [[36] * 6 + [0] * 6, [0] * 12] or "1" not in out:
        errors.append("rebuild, reuse and skipped leaf: %s" % counts)
    colours = read_mesh(os.path.join(cwd, "w.bin"), [216])[0]
    if any(colours[i + j] != 1.0 for i in range(0, 216, 6) for j in (3, 4, 5)):
        errors.append("nil colour is not white")
    # The alloc line: 16 floats for an empty mesh.
    lines = ["let meshBuild [sonsG: {nil nil nil nil nil nil nil nil}] 4 {0 1 0 1 0 1} nil -> [m c] in",
             "Iecholn floatsLen m;", "Iecholn meshBuild nil 4 {0 1 0 1 0 1} nil;",
             "Iecholn meshBuild [matG: 1] 4 {0 1 0 1 0} nil;", "Iecholn meshBuild [matG: 1] 0 {0 1 0 1 0 1} nil;"]
    counts, r = run(a, lines, 1, cwd)
    out = r.stdout.decode("latin-1")
    if "alloc MeshData 0Mo\n16\nnil\nnil\nnil\n" not in out:
        errors.append("empty mesh and nil arguments: %r" % out[-300:])
    return errors


def admesh_case(a, rng, cwd):
    """Unit voxels without edge-only contacts, written as STL, checked by admesh."""
    if not shutil.which("admesh"):
        return ["admesh is missing"]
    size = 8
    # A random face-connected blob, grown so that no two voxels meet along an edge only.
    vox = {(4, 4, 4)}
    def edge_only(v):
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    w = (v[0] + dx, v[1] + dy, v[2] + dz)
                    if abs(dx) + abs(dy) + abs(dz) == 2 and w in vox:
                        # Two cells across an edge with both cells beside them empty.
                        steps = [(dx, 0, 0), (0, dy, 0), (0, 0, dz)]
                        steps = [s for s in steps if s != (0, 0, 0)]
                        mids = [(v[0] + s[0], v[1] + s[1], v[2] + s[2]) for s in steps]
                        if not any(m in vox for m in mids):
                            return True
        return False
    for _ in range(400):
        v = rng.choice(sorted(vox))
        d = rng.choice([(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)])
        w = (v[0] + d[0], v[1] + d[1], v[2] + d[2])
        if w in vox or not all(0 <= c < size for c in w):
            continue
        vox.add(w)
        if edge_only(w) or any(edge_only(u) for u in list(vox)):
            vox.discard(w)
    root = Node(sons=[None] * 8)
    def put(v):
        n, s, o = root, size, [0, 0, 0]
        while s > 2:
            h = s >> 1
            k = 4 * (v[0] >= o[0] + h) + 2 * (v[1] >= o[1] + h) + (v[2] >= o[2] + h)
            for i, b in enumerate((k >> 2 & 1, k >> 1 & 1, k & 1)):
                o[i] += h * b
            if n.sons[k] is None:
                n.sons[k] = Node(sons=[None] * 8)
            n, s = n.sons[k], h
        k = 4 * (v[0] - o[0]) + 2 * (v[1] - o[1]) + (v[2] - o[2])
        n.sons[k] = Node(mat=0xFF0000)
    for v in vox:
        put(v)
    p = Program()
    expr = p.emit(root)
    lines = p.lines + ["let nil -> mesh in ("] + build_lines("mesh", expr, size, [0, 0, 0, 0, 0, 0], "nil", "a.bin")
    lines.append(");")
    counts, r = run(a, lines, p.count, cwd)
    runs = read_mesh(os.path.join(cwd, "a.bin"), counts[0])
    tris = [t for run_ in runs for t in triangles(run_)]
    with open(os.path.join(cwd, "m.stl"), "wb") as f:
        f.write(b"voxels".ljust(80, b" ") + struct.pack("<I", len(tris)))
        for t in tris:
            t = [t[0], t[2], t[1]]   # outward for STL
            n = cross(sub(t[1], t[0]), sub(t[2], t[0]))
            norm = sum(x * x for x in n) ** 0.5
            f.write(struct.pack("<12fH", *[x / norm for x in n], *t[0], *t[1], *t[2], 0))
    r = subprocess.run(["admesh", "-e", "m.stl"], cwd=cwd, capture_output=True, text=True, timeout=120)
    out = r.stdout
    errors = []
    volume = re.search(r"Volume\s*:\s*([-0-9.]+)", out)
    if not volume or abs(float(volume.group(1)) - len(vox)) > 1e-3:
        errors.append("admesh volume %s, voxels %d" % (volume and volume.group(1), len(vox)))
    for name in ("Facets with 1 disconnected edge", "Facets with 2 disconnected edges",
                 "Facets with 3 disconnected edges", "Backwards edges"):
        m = re.search(re.escape(name) + r"\s*:\s*(-?\d+)", out)
        if not m or m.group(1) != "0":
            errors.append("admesh: %s %s" % (name, m and m.group(1)))
    return errors


def main():
    return zlktest.seeded_main(2417, lambda a, rng, cwd: exact_cases(a, cwd) + [
        e for e in random_cases(a, rng, cwd)] + admesh_case(a, rng, cwd))


if __name__ == "__main__":
    sys.exit(main())
