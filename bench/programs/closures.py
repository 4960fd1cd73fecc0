# closures: higher-order map/filter/fold written in the program, over cons lists, with closures
# A list is None or a cell (head, tail).
def map_(f, l):
    if l is None:
        return None
    return (f(l[0]), map_(f, l[1]))


def filter_(p, l):
    if l is None:
        return None
    if p(l[0]):
        return (l[0], filter_(p, l[1]))
    return filter_(p, l[1])


def fold(f, acc, l):
    if l is None:
        return acc
    return fold(f, f(acc, l[0]), l[1])


def adder(k):
    return lambda x: x + k


def range_(a, b):
    if a >= b:
        return None
    return (a, range_(a + 1, b))


def main():
    total = 0
    for r in range(20000):
        l = range_(0, 100)
        l2 = map_(lambda x: x * 3 + r, l)
        l3 = filter_(lambda x: (x & 1) == 0, l2)
        l4 = map_(adder(r & 15), l3)
        s = fold(lambda a, x: (a + x) & 0xFFFFF, 0, l4)
        total = (total + s) & 0x3FFFFFFF
    print(total)


main()
