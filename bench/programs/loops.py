# loops: nested counting loops with integer arithmetic (results masked to 30 bits)
def main():
    acc = 0
    for i in range(9000):
        for j in range(4000):
            acc = (acc * 31 + i * j + (j ^ i) + j % 7 + (acc >> 5)) & 0x3FFFFFFF
    print(acc)


main()
