# strings: building strings by concatenation and searching them for substrings
def build(n, r):
    s = ""
    for i in range(n):
        s = s + str((i * 7 + r) % 1000) + ","
    return s


def count(s, p):
    """Number of (possibly overlapping) occurrences of p in s."""
    c = 0
    pos = s.find(p, 0)
    while pos >= 0:
        c += 1
        pos = s.find(p, pos + 1)
    return c


def main():
    total = 0
    for r in range(30000):
        s = build(120, r)
        total = (total + len(s) + count(s, str(r % 100)) + count(s, "9,1")) & 0x3FFFFFFF
    print(total)


main()
