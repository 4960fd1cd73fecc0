#!/usr/bin/env python3
"""Grid utilities against a brute-force lattice: the adjacency lists of random
octrees list exactly the leaves that share part of a face (once each), flood
marks (colour filter, box inside or outside) mark exactly what a
breadth-first search over those adjacencies reaches, and the resampler gives
the source's voxels under the identity and rotated under the 24 axis
rotations."""
import itertools
import collections, math, os, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlktest
from test_voxel_mesh import Program, leaves, random_tree, run, Node

HELPERS = """fun tags l = if l == nil then nil else let hd l -> g in g.tagG :: tags tl l;;
"""


def touching(a, b):
    (o, s), (p, t) = a, b
    for ax in range(3):
        if o[ax] + s == p[ax] or p[ax] + t == o[ax]:
            if all(o[i] < p[i] + t and p[i] < o[i] + s for i in range(3) if i != ax):
                return True
    return False


def passes(leaf, tag_marked, colour, box, outside, size):
    node, o, w = leaf
    if colour is not None and node.mat != colour:
        return False
    if not outside:
        return all(o[a] < box[2 * a + 1] and o[a] + w > box[2 * a] for a in range(3))
    if all(box[2 * a] <= o[a] and o[a] + w <= box[2 * a + 1] for a in range(3)):
        return False
    return all(o[a] < size and o[a] + w > 0 for a in range(3))


def one_case(a, rng, cwd, number):
    size = rng.choice([4, 8, 16, 32])
    root = random_tree(rng, size)
    if root is None or root.sons is None:
        root = Node(sons=[random_tree(rng, size >> 1, 1) for _ in range(8)])
    palette = [None, 0x102030, 0xFF0000]
    found = list(leaves(root, (0, 0, 0), size))
    for leaf, _, _, _ in found:
        leaf.mat = rng.choice(palette)
    p = Program()
    expr = p.emit(root)
    lines = list(p.lines)
    lines.append("Iecholn gridBuildGeometryNative %s %d;" % (expr, size))
    for leaf, _, _, _ in found:
        lines.append("set n.%d .tagG = %d;" % (leaf.index, leaf.index))
    for leaf, _, _, _ in found:
        lines.append("listIecholn %d :: tags n.%d .nextG;" % (leaf.index, leaf.index))
    start = rng.choice(found)
    box = []
    for _ in range(3):
        lo = rng.randrange(-2, size)
        box += [lo, rng.randrange(lo + 1, size + 3)]
    same, outside = rng.randrange(2), rng.randrange(2)
    lines.append("listIecholn (-3) :: (gridMarkNative n.%d (-1) %d {%s} %d %d) :: nil;"
                 % (start[0].index, same, " ".join("(%d)" % b for b in box), outside, size))
    for leaf, _, _, _ in found:
        lines.append("if n.%d .tagG == (-1) then listIecholn (-2) :: %d :: nil;" % (leaf.index, leaf.index))
    counts, r = run_with_helpers(a, lines, p.count, cwd)
    out = [l for l in r.stdout.decode("latin-1").split("\n") if l.endswith("::nil")]
    what = "case %d (edge %d)" % (number, size)
    errors = []
    got = {}
    marked, mark_count = set(), None
    for l in out:
        v = [int(x) for x in l.split("::")[:-1]]
        if v[0] == -3:
            mark_count = v[1]
        elif v[0] == -2:
            marked.add(v[1])
        else:
            got[v[0]] = v[1:]
    by_index = {leaf.index: (leaf, o, s) for leaf, o, s, _ in found}
    for i, (leaf, o, s) in by_index.items():
        want = sorted(j for j, (l2, p2, t2) in by_index.items() if j != i and touching((o, s), (p2, t2)))
        if sorted(got.get(i, [None])) != want:
            errors.append("%s: leaf %d lists %s, lattice %s" % (what, i, got.get(i), want))
    colour = start[0].mat if same else None
    adj = {i: [j for j, (l2, p2, t2) in by_index.items() if j != i and touching((o, s), (p2, t2))]
           for i, (leaf, o, s) in by_index.items()}
    reach = set()
    if passes(by_index[start[0].index], None, colour, box, outside, size):
        queue = collections.deque([start[0].index])
        reach.add(start[0].index)
        while queue:
            i = queue.popleft()
            for j in adj[i]:
                if j not in reach and passes(by_index[j], None, colour, box, outside, size):
                    reach.add(j)
                    queue.append(j)
    if marked != reach or mark_count != len(reach):
        errors.append("%s: marked %d %s, search %s" % (what, mark_count or -1, sorted(marked), sorted(reach)))
    return errors


def run_with_helpers(a, lines, count, cwd):
    src = HELPERS + "fun main =\n let newtab %d nil -> n in (\n%s\n 0);\n 0;;\n" % (max(count, 1), "\n".join(lines))
    import subprocess
    with open(os.path.join(cwd, "t.zlk"), "w") as f:
        f.write(src)
    r = subprocess.run(a.runner + [a.zlk, "t.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600 * zlktest.SLOW)
    return None, r


WALK = """fun walk g x y z s =
  if g == nil then 0
  else if g.sonsG == nil then (listIecholn (-7) :: x :: y :: z :: s :: g.matG :: nil; 0)
  else let s / 2 -> h in
    (for k = 0; k < 8 do walk g.sonsG.k (x + h * (k / 4)) (y + h * ((k / 2) % 2)) (z + h * (k % 2)) h; 0);;
"""


def rotations():
    """The 24 proper rotations as integer matrices (rows)."""
    out = []
    for perm in itertools.permutations(range(3)):
        for signs in itertools.product((1, -1), repeat=3):
            m = [[0] * 3 for _ in range(3)]
            for r in range(3):
                m[r][perm[r]] = signs[r]
            det = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                   + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
            if det == 1:
                out.append(m)
    return out


def sampler_cases(a, rng, cwd):
    import subprocess
    errors = []
    size = 8
    root = random_tree(rng, size)
    if root is None or root.sons is None:
        root = Node(sons=[random_tree(rng, size >> 1, 1) for _ in range(8)])
    src = {}
    for leaf, o, s, _ in leaves(root, (0, 0, 0), size):
        for x in range(o[0], o[0] + s):
            for y in range(o[1], o[1] + s):
                for z in range(o[2], o[2] + s):
                    src[(x, y, z)] = leaf.mat
    p = Program()
    expr = p.emit(root)
    rots = rotations()
    lines = list(p.lines)
    for i, m in enumerate(rots):
        # Column j of the matrix is where new axis j points in the source: m's column j.
        entries = []
        for col in range(4):
            for row in range(4):
                v = m[row][col] if row < 3 and col < 3 else (1 if row == col else 0)
                entries.append("(%.1f)" % v)
        lines.append("listIecholn (-9) :: %d :: nil;" % i)
        lines.append("walk (gridSampler 4.0 4.0 4.0 4.0 0.0 %s {%s} %d) 0 0 0 %d;" % (expr, " ".join(entries), size, size))
    src_text = WALK + "fun main =\n let newtab %d nil -> n in (\n%s\n 0);\n 0;;\n" % (p.count, "\n".join(lines))
    with open(os.path.join(cwd, "s.zlk"), "w") as f:
        f.write(src_text)
    r = subprocess.run(a.runner + [a.zlk, "s.zlk"], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600 * zlktest.SLOW)
    got, current = {}, None
    for line in r.stdout.decode("latin-1").split("\n"):
        if line.startswith("-9::"):
            current = int(line.split("::")[1])
            got[current] = {}
        elif line.startswith("-7::") and current is not None:
            _, x, y, z, s, c = line.split("::")[:6]
            x, y, z, s = int(x), int(y), int(z), int(s)
            for i in range(x, x + s):
                for j in range(y, y + s):
                    for k in range(z, z + s):
                        got[current][(i, j, k)] = None if c == "nil" else int(c)
    for i, m in enumerate(rots):
        want = {}
        for q in itertools.product(range(size), repeat=3):
            local = [q[t] + 0.5 - 4 for t in range(3)]
            pt = [4 + sum(m[row][col] * local[col] for col in range(3)) for row in range(3)]
            cell = tuple(math.floor(v) for v in pt)
            if cell in src:
                want[q] = src[cell]
        if got.get(i) != want:
            errors.append("sampler rotation %s: %d voxels, want %d" % (m, len(got.get(i, {})), len(want)))
    return errors


def main():
    return zlktest.seeded_main(1024, lambda a, rng, cwd: [
        e for i in range(zlktest.rounds(a, 30, 6)) for e in one_case(a, rng, cwd, i)] + sampler_cases(a, rng, cwd))


if __name__ == "__main__":
    sys.exit(main())
