#!/usr/bin/env python3
"""Grid utilities against a brute-force lattice: the adjacency lists of random
octrees list exactly the leaves that share part of a face (once each), and
flood marks (colour filter, box inside or outside) mark exactly what a
breadth-first search over those adjacencies reaches."""
import collections, os, random, sys, tempfile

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


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    rng = random.Random(1024)
    errors = []
    with tempfile.TemporaryDirectory() as cwd:
        cases = 30 if zlktest.SLOW == 1 and not a.runner else 6
        for i in range(cases):
            errors += one_case(a, rng, cwd, i)
    for e in errors:
        print(e)
    print("%d failures" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
