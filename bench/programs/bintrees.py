# bintrees: allocation-heavy binary trees (many short-lived trees, one long-lived)
# A node is a pair (left, right); a leaf has None children.
def make(d):
    if d == 0:
        return (None, None)
    return (make(d - 1), make(d - 1))


def check(t):
    if t[0] is None:
        return 1
    return 1 + check(t[0]) + check(t[1])


def main():
    maxdepth = 15
    print(check(make(maxdepth + 1)))
    long = make(maxdepth)
    for d in range(4, maxdepth + 1, 2):
        iters = 1 << (maxdepth - d + 3)
        total = 0
        for _ in range(iters):
            total += check(make(d))
        print(iters)
        print(total)
    print(check(long))


main()
