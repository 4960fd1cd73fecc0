#!/usr/bin/env python3
"""Writes buf_vectors.txt: the PCM byte-buffer natives computed in plain
Python from their description, with every 32- and 16-bit wrap written out and
the single-precision sums emulated through struct.

Each line is "<native> <argument>... = <result>", values written as in
stdlib_vectors.txt: "nil", "i:<decimal>" or "s:<hex bytes>". A mixer's result
is its destination buffer after the call (the buffer given is a fresh copy).
Run: python3 gen_buf_vectors.py > buf_vectors.txt
"""
import math
import random
import struct

rng = random.Random(20261214)
CASES = 150


def s32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n & 0x80000000 else n


def s16(n):
    n &= 0xFFFF
    return n - (1 << 16) if n & 0x8000 else n


def vm(n):
    """A result as a VM integer: the low 31 bits, signed."""
    n &= 0x7FFFFFFF
    return n - (1 << 31) if n & 0x40000000 else n


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rd16(b, o):
    return s16(b[o] | b[o + 1] << 8)


def rd32(b, o):
    return s32(int.from_bytes(b[o:o + 4], "little"))


def wr16(b, o, v):
    b[o:o + 2] = (v & 0xFFFF).to_bytes(2, "little")


def wr32(b, o, v):
    b[o:o + 4] = (v & 0xFFFFFFFF).to_bytes(4, "little")


def enc(v):
    if v is None:
        return "nil"
    if isinstance(v, int):
        return "i:%d" % v
    return "s:" + bytes(v).hex()


def line(name, args, result):
    print(name, *[enc(a) for a in args], "=", enc(result))


def num(v):
    """An argument as the natives read it: nil counts as 0."""
    return 0 if v is None else v


# ---------------------------------------------------------------- mixers

class Ramp:
    def __init__(self, volume, step):
        self.value = s32(volume * 65536)
        self.step = step

    def volume(self):
        return self.value >> 16   # arithmetic

    def advance(self):
        self.value = min(max(s32(self.value + self.step), 0), 0x10000000)


def mix(dst, dstpos, src, srcpos, count, src_sample, src_stereo, dst_sample, ramps, op):
    if dst is None:
        return None
    dst = bytearray(dst)
    dstpos, srcpos, count = num(dstpos), num(srcpos), num(count)
    if src is None or count <= 0 or dstpos < 0 or srcpos < 0:
        return dst
    src_frame = src_sample * (2 if src_stereo else 1)
    dst_frame = dst_sample * 2
    so, do = srcpos * src_frame, dstpos * dst_frame
    if so >= 1 << 31 or do >= 1 << 31:
        return dst
    for k in range(count):
        sl, dl = so + k * src_frame, do + k * dst_frame
        # A frame counts when its first sample lies whole in both buffers.
        if sl + src_sample > len(src) or dl + dst_sample > len(dst):
            break
        for ch in (0, 1):
            sa = sl + (src_sample if src_stereo and ch else 0)
            da = dl + ch * dst_sample
            if sa + src_sample <= len(src) and da + dst_sample <= len(dst):
                op(dst, da, src, sa, ramps[ch].volume())
            ramps[ch].advance()
    return dst


def op32to32(d, da, s, sa, m):
    wr32(d, da, rd32(d, da) + m * (rd32(s, sa) >> 8))


def op32to16(d, da, s, sa, m):
    p = s32(m * (rd32(s, sa) >> 8))
    v = rd16(d, da) + (p >> 8)
    wr16(d, da, max(-32767, min(32767, v)))


def op16to32(d, da, s, sa, m):
    wr32(d, da, rd32(d, da) + m * rd16(s, sa))


RAMPED = {
    "bufMixStereo32to32": (4, True, 4, op32to32),
    "bufMixStereo32to16": (4, True, 2, op32to16),
    "bufMixStereo16to32": (2, True, 4, op16to32),
    "bufMixMono16to32": (2, False, 4, op16to32),
}


def shift_of(v):
    return max(0, min(31, num(v)))


def stereo16(dst, dstpos, src, srcpos, count, shift):
    sh = shift_of(shift)
    return mix(dst, dstpos, src, srcpos, count, 2, True, 2, [Ramp(0, 0), Ramp(0, 0)],
               lambda d, da, s, sa, m: wr16(d, da, rd16(d, da) + (rd16(s, sa) >> sh)))


def mono16(dst, dstpos, src, srcpos, count, shift):
    sh = shift_of(shift)
    return mix(dst, dstpos, src, srcpos, count, 2, False, 2, [Ramp(0, 0), Ramp(0, 0)],
               lambda d, da, s, sa, m: wr16(d, da, rd16(s, sa) >> sh))


# ---------------------------------------------------------------- measures

def channel(b, pos, count, frame, sample, offset, reader):
    pos, count = num(pos), num(count)
    if b is None or count <= 0 or pos < 0 or pos * frame >= len(b):
        return None
    xs = []
    for k in range(count):
        at = (pos + k) * frame + offset
        if at + sample > len(b):
            break
        xs.append(reader(b, at))
    return xs or None


def volume(xs):
    if xs is None:
        return None
    total = 0.0
    for x in xs:
        fx = f32(x)
        total = f32(total + f32(fx * fx))
    return vm(int(f32(math.sqrt(total) / len(xs))))


def peak(xs):
    if xs is None:
        return None
    return vm(max(max(xs + [0]), -min(xs + [0])))


def right(ch, size):
    return 0 if num(ch) == 0 else size


MEASURES = {
    "bufMixMono16Volume": lambda b, p, c: volume(channel(b, p, c, 2, 2, 0, rd16)),
    "bufMixStereo16Volume": lambda b, p, c, ch: volume(channel(b, p, c, 4, 2, right(ch, 2), rd16)),
    "bufMixStereo32Volume": lambda b, p, c, ch: volume(channel(b, p, c, 8, 4, right(ch, 4), rd32)),
    "bufMixStereo16Amp": lambda b, p, c, ch: peak(channel(b, p, c, 4, 2, right(ch, 2), rd16)),
    "bufMixStereo32Amp": lambda b, p, c, ch: peak(channel(b, p, c, 8, 4, right(ch, 4), rd32)),
}


# ---------------------------------------------------------------- fade, overview, basics

def fade(b, total, pos):
    if b is None:
        return None
    b = bytearray(b)
    total, pos = num(total), num(pos)
    n = abs(total)
    if pos < 0 or pos >= n:
        return b
    samples = len(b) // 2
    c = 0
    while n >> c > 0x7FFF:
        c += 1
    for k in range(min(n - pos, samples)):
        i = k if total > 0 else samples - 1 - k
        x = rd16(b, 2 * i) * ((pos + k) >> c)
        q = abs(x) // (n >> c)
        wr16(b, 2 * i, q if x >= 0 else -q)   # truncated toward zero
    return b


def fusion(s, start, step, count, mode, center):
    start, step, count, mode, center = num(start), num(step), num(count), num(mode), num(center)
    if s is None or step <= 0 or count <= 0 or start < 0:
        return None
    m = (len(s) - start + step - 1) // step if len(s) - start + step - 1 >= 0 else 0
    if m <= 0:
        return None

    def d(j):
        v = (s[start + j * step] - center) & 0xFF
        return v - 256 if v & 0x80 else v

    out = []
    a = j = 0
    if count > m:
        for _ in range(count):
            out.append(abs(d(j)) if mode else d(j))
            a += m
            if a >= count:
                a -= count
                j += 1
    else:
        for _ in range(count):
            group = []
            while True:
                group.append(d(j))
                j += 1
                a += count
                if a >= m:
                    break
            a -= m
            if mode == 2:
                out.append(max([0] + [abs(x) for x in group]))
            else:
                t = sum(abs(x) if mode else x for x in group)
                q = abs(t) // len(group)
                out.append(q if t >= 0 else -q)
    return bytes(x & 0xFF for x in out)


def substr(s, start, count):
    if s is None or start is None:
        return None
    n = len(s)
    c = n - start if count is None else count
    if start < 0:
        c += start
        start = 0
    if c <= 0 or start >= n:
        return None
    return s[start:start + min(c, n - start)]


# ---------------------------------------------------------------- random arguments

def small_int(lo=-3, hi=12):
    return rng.randrange(lo, hi)


def any_int():
    kind = rng.randrange(6)
    if kind == 0:
        return rng.choice([0, 1, -1, 2, 255, 256, 4096, 5000, 32767, -32768, 65536,
                           (1 << 30) - 1, -(1 << 30), 1 << 28, 0x10000000 - 1])
    if kind == 1:
        return rng.randrange(-(1 << 30), 1 << 30)
    if kind == 2:
        return rng.randrange(-70000, 70000)
    return small_int(-300, 5000)


def maybe_nil(v, p=0.05):
    return None if rng.random() < p else v


def position():
    """Mostly inside the buffers; now and then negative, past the end or huge."""
    r = rng.random()
    if r < 0.75:
        return rng.randrange(0, 4)
    return rng.choice([-1, -2, rng.randrange(4, 12), -(1 << 30), (1 << 30) - 1, (1 << 28) + rng.randrange(4)])


def count_arg():
    r = rng.random()
    if r < 0.75:
        return rng.randrange(1, 12)
    return rng.choice([0, -1, (1 << 30) - 1, rng.randrange(12, 40)])


def samples_bytes(n, width):
    """n bytes of samples drawn near the limits as often as in the middle."""
    out = bytearray()
    while len(out) < n:
        kind = rng.randrange(4)
        if kind == 0:
            v = rng.choice([0, 1, -1, (1 << (8 * width - 1)) - 1, -(1 << (8 * width - 1))])
        elif kind == 1:
            v = rng.randrange(-300, 300)
        else:
            v = rng.randrange(-(1 << (8 * width - 1)), 1 << (8 * width - 1))
        out += (v & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
    return bytes(out[:n])


def buffer(width, frames=6):
    return samples_bytes(rng.randrange(0, frames * width * 2 + 4), width)


def ramp_args():
    return [maybe_nil(rng.choice([256, 0, 1, 4096, 5000, -1, any_int()])),
            maybe_nil(rng.choice([0, 16, -16, 1 << 20, -(1 << 20), 1 << 28, any_int()])),
            maybe_nil(rng.choice([256, 0, 1, 4096, 5000, -1, any_int()])),
            maybe_nil(rng.choice([0, 16, -16, 1 << 20, -(1 << 20), 1 << 28, any_int()]))]


print("# generated by gen_buf_vectors.py")

# Mixers: most calls mix something; the rest try every way of mixing nothing.
for name, (src_sample, stereo, dst_sample, op) in RAMPED.items():
    for _ in range(2 * CASES):
        dst = maybe_nil(buffer(dst_sample))
        src = maybe_nil(buffer(src_sample))
        args = [dst, position(), src, position(), maybe_nil(count_arg())] + ramp_args()
        ramps = [Ramp(num(args[5]), num(args[6])), Ramp(num(args[7]), num(args[8]))]
        line(name, args, mix(*args[:5], src_sample, stereo, dst_sample, ramps, op))

for name, fn in (("bufMixStereo16", stereo16), ("bufMixMono16", mono16)):
    for _ in range(CASES):
        args = [maybe_nil(buffer(2)), position(), maybe_nil(buffer(2)), position(), maybe_nil(count_arg()),
                maybe_nil(rng.choice([0, 1, 4, 15, 16, 31, 32, 40, -1, -5, any_int()]))]
        line(name, args, fn(*args))

for name, fn in MEASURES.items():
    width = 4 if "32" in name else 2
    for _ in range(CASES):
        args = [maybe_nil(buffer(width)), maybe_nil(position()), maybe_nil(count_arg())]
        if "Mono" not in name:
            args.append(maybe_nil(rng.choice([0, 1, 2, -1])))
        line(name, args, fn(*args))

for _ in range(CASES):
    n = rng.choice([rng.randrange(0, 20), rng.randrange(0, 400), 70000])
    b = samples_bytes(rng.randrange(0, 24), 2)
    args = [maybe_nil(b), maybe_nil(rng.choice([n, -n, 0, any_int()])),
            maybe_nil(rng.choice([0, 1, rng.randrange(0, 30), -1, rng.randrange(0, n + 1), any_int()]))]
    line("bufFade", args, fade(*args))

for _ in range(2 * CASES):
    s = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
    args = [maybe_nil(s), maybe_nil(rng.choice([0, 0, 1, rng.randrange(0, 45), -1, -(1 << 30), (1 << 30) - 1])),
            maybe_nil(rng.choice([1, 1, 2, 3, 7, 0, -1, rng.randrange(1, 50), (1 << 30) - 1])),
            maybe_nil(rng.choice([1, 2, 3, 5, 8, 40, 100, 0, -1, rng.randrange(1, 60)])),
            maybe_nil(rng.choice([0, 1, 2, 3, -1])),
            maybe_nil(rng.choice([128, 0, 127, 255, 256, -1, any_int()]))]
    line("strfusion", args, fusion(*args))

for _ in range(CASES):
    s = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 12)))
    args = [maybe_nil(s), maybe_nil(rng.randrange(-14, 14)), maybe_nil(rng.randrange(-14, 14), 0.2)]
    line("bufSubstr", args, substr(*args))

for _ in range(CASES // 4):
    n = maybe_nil(rng.choice([0, 1, 7, 16, -1, -(1 << 30)]))
    line("bufNew", [n], None if num(n) < 0 else bytes(num(n)))
    b = maybe_nil(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 6))))
    line("bufClear", [b], None if b is None else bytes(len(b)))
    line("bufToS", [b], b)
    i, v = maybe_nil(rng.randrange(-2, 8)), maybe_nil(any_int())
    out = None
    if b is not None:
        out = bytearray(b)
        if 0 <= num(i) < len(b):
            out[num(i)] = num(v) & 0xFF
    line("bufSet", [b, i, v], out)
