# sieve: array indexing (sieve of Eratosthenes over a preallocated table)
def sieve(n):
    t = [1] * (n + 1)
    t[0] = 0
    t[1] = 0
    i = 2
    while i * i <= n:
        if t[i] == 1:
            for j in range(i * i, n + 1, i):
                t[j] = 0
        i += 1
    count = 0
    for k in range(n + 1):
        count += t[k]
    return count


def main():
    total = 0
    for r in range(18):
        total += sieve(1000000 + r)
    print(total)


main()
