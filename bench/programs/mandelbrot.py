# mandelbrot: float arithmetic (prints the in-set count and the total iteration count)
# Grid steps are powers of two and the iteration limit is low, so that single and double
# precision give the same counts.
W, H, M = 1280, 1024, 20


def frame(off):
    step = 1.0 / 512.0
    count = 0
    iters = 0
    for y in range(H):
        ci = y * step - 1.0 + off
        for x in range(W):
            cr = x * step - 2.0 + off
            zr = 0.0
            zi = 0.0
            i = 0
            while i < M and zr * zr + zi * zi <= 4.0:
                t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                i += 1
            if i == M:
                count += 1
            iters += i
    return count, iters


def main():
    c0, i0 = frame(0.0)
    c1, i1 = frame(1.0 / 1024.0)
    print(c0 + c1)
    print(i0 + i1)


main()
