# evaluator: tree-walking evaluation of an expression tree (a sum type as tagged tuples)
# Tags: 0 Num n, 1 Var, 2 Add a b, 3 Sub a b, 4 Mul a b, 5 Neg a, 6 Ifz c a b.
# Arithmetic is modulo the prime 32749, so that products fit in 30 bits.


def nextseed(s):
    return (s * 1103 + 12345) & 0x3FFFFFFF


def mk(d, seed):
    if d == 0:
        if seed % 3 == 0:
            return (1,)
        return (0, seed % 100)
    s1 = nextseed(seed)
    s2 = nextseed(s1)
    k = seed % 9
    if k < 3:
        return (2, mk(d - 1, s1), mk(d - 1, s2))
    elif k < 5:
        return (3, mk(d - 1, s1), mk(d - 1, s2))
    elif k < 7:
        return (4, mk(d - 1, s1), mk(d - 1, s2))
    elif k < 8:
        return (5, mk(d - 1, s1))
    else:
        return (6, mk(d - 1, s1), mk(d - 1, s2), mk(d - 1, nextseed(s2)))


def ev(e, x):
    tag = e[0]
    if tag == 0:
        return e[1]
    elif tag == 1:
        return x
    elif tag == 2:
        return (ev(e[1], x) + ev(e[2], x)) % 32749
    elif tag == 3:
        return (ev(e[1], x) - ev(e[2], x) + 32749) % 32749
    elif tag == 4:
        return (ev(e[1], x) * ev(e[2], x)) % 32749
    elif tag == 5:
        return (32749 - ev(e[1], x)) % 32749
    else:
        if ev(e[1], x) == 0:
            return ev(e[2], x)
        return ev(e[3], x)


def main():
    tree = mk(16, 42)
    total = 0
    for x in range(120):
        total = (total + ev(tree, x)) & 0x3FFFFFFF
    print(total)


main()
