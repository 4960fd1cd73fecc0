#!/usr/bin/env python3
"""The compressor of the real zlk binary on signals made by sox and python:
unity gain, whole windows only, the PEAK gain law on steady sines, the level
drop of each detector on a sox tone step (measured with sox), the ceiling,
and the refused arguments."""
import array, math, os, random, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest
from audiotest import Runner, sox_raw, stat, samples

STRESS = zlktest.env_switch("ZLK_GCSTRESS")

# IN OUT threshold ratio attack release rate make-up ceiling log2 flags chunk:
# compresses IN (32-bit stereo frames) chunk by chunk, printing the gain
# after each chunk, and saves the 16-bit frames.
COMPRESS = """fun arg args i = listnth args i;;
fun main args =
  let load arg args 0 -> src in
  let (strlen src) / 8 -> frames in
  let bufNew frames * 4 -> out in
  let compressorNew (atof arg args 2) (atof arg args 3) (atof arg args 4) (atof arg args 5) (atoi arg args 6)
        (atof arg args 7) (atof arg args 8) (atoi arg args 9) nil (atoi arg args 10) -> c in
  let atoi arg args 11 -> chunk in
  let 0 -> i in
  (while i < frames do (Iecholn bufStereoCompressor32to16 out i src i chunk c; set i = i + chunk);
   save bufToS out arg args 1);
  0;;
"""

FLAGS = {"PEAK": 2, "AVERAGE": 4, "RMS": 8}


def frames32(values):
    a = array.array("i", values)
    if sys.byteorder != "little":
        a.byteswap()
    return a.tobytes()


def compress(t, src, out, threshold, ratio, attack, release, makeup, ceiling, log2, flags, chunk, rate=44100):
    r = t.run("compress", COMPRESS, [src, out, threshold, ratio, attack, release, rate, makeup, ceiling, log2,
                                     flags, chunk])
    return [int(x) if x != "nil" else None for x in r.out.split()] if r else None


def sat16(v):
    return max(-32768, min(32767, v))


def unity(t):
    rnd = random.Random(3)
    values = [rnd.choice([rnd.randrange(-2 ** 31, 2 ** 31), rnd.randrange(-2 ** 23, 2 ** 23)]) for _ in range(2 * 64)]
    values[20:24] = [2 ** 31 - 1, -2 ** 31, 255, -1]
    t.write("u.in", frames32(values))
    gains = compress(t, "u.in", "u.out", -20, 1, 0.01, 0.1, 0, 1.0, 4, 4, 64)
    t.expect("ratio 1: gain", gains, [32768])
    got = samples(t.read("u.out"))
    t.expect("ratio 1: sat(x >> 8) after the first window", list(got[32:]), [sat16(v >> 8) for v in values[32:]])


def whole_windows(t):
    t.write("w.in", frames32([1 << 20] * 2000))
    compress(t, "w.in", "w.out", -20, 0.5, 0.01, 0.1, 0, 1.0, 8, 2, 1000)
    got = samples(t.read("w.out"))
    changed = [i for i in range(1000) if got[2 * i] or got[2 * i + 1]]
    t.expect("1000 frames, 256-frame windows: frames written", (len(changed), changed[-1] if changed else None),
             (768, 767))


def peak_law(t):
    seconds = 0.2 if STRESS else 1
    for peak in (-12, -9, -6, -3, 0):
        amp = 32767 * 10 ** (peak / 20)
        n = int(44100 * seconds)
        values = []
        for i in range(n):
            v = round(amp * math.sin(2 * math.pi * 1000 * i / 44100)) * 256
            values += [v, v]
        t.write("p.in", frames32(values))
        gains = compress(t, "p.in", "p.out", -20, 0.5, 0.001, 0.05, 0, 1.0, 8, FLAGS["PEAK"], n)
        if gains:
            t.near("PEAK gain at %d dBFS" % peak, 20 * math.log10(gains[-1] / 32768), (peak + 20) * -0.5, 0.1)


def detectors(t):
    sox_raw(t.path("quiet.raw"), 1, 2, 44100, "sine", "1000", "vol", "-30dB")
    sox_raw(t.path("loud.raw"), 1, 2, 44100, "sine", "1000", "vol", "-6dB")
    pcm = samples(t.read("quiet.raw") + t.read("loud.raw"))
    t.write("step.raw", pcm.tobytes())
    t.write("step.in", frames32([v * 256 for v in pcm]))
    before = stat(t.path("step.raw"), trim=(1.5, 0.4))["rms amplitude"]
    for name, drop in (("PEAK", 7.0), ("AVERAGE", 5.04), ("RMS", 5.49)):
        out = "step_%s.raw" % name
        if compress(t, "step.in", out, -20, 0.5, 0.005, 10, 0, 1.0, 8, FLAGS[name], 88200) is None:
            continue
        after = stat(t.path(out), trim=(1.5, 0.4))["rms amplitude"]
        t.near(name + ": level drop (dB)", 20 * math.log10(before / after), drop, 0.15)


def ceiling_and_refusals(t):
    t.write("c.in", frames32([1000] * 512))
    t.expect("+60 dB make-up, ceiling 4.0", compress(t, "c.in", "c.out", -20, 0.5, 0.01, 0.1, 60, 4.0, 4, 4, 256),
             [4 * 32768])
    r = t.run("refused", """fun c l = compressorNew (-20.0) 0.5 0.01 0.1 44100 0.0 1.0 l nil 4;;
fun main =
  let c 4 -> k in
  let bufNew 4096 -> out in
  let bufToS bufNew 8192 -> src in
  listIecholn (bufStereoCompressor32to16 out 0 src 0 0 k) :: (bufStereoCompressor32to16 out (-1) src 0 16 k) ::
    (bufStereoCompressor32to16 out 0 src (-1) 16 k) :: (bufStereoCompressor32to16 out 0 src 1024 16 k) ::
    (bufStereoCompressor32to16 out 1024 src 0 16 k) :: (bufStereoCompressor32to16 out 0 src 0 16 nil) ::
    (bufStereoCompressor32to16 nil 0 src 0 16 k) :: (bufStereoCompressor32to16 out 0 nil 0 16 k) ::
    (bufStereoCompressor32to16 out 0 src 0 8 k) :: nil;
  listIecholn (if (c (-1)) == nil then 1 else 0) :: (if (c 17) == nil then 1 else 0) ::
    (if (c 16) == nil then 1 else 0) :: nil;
  0;;
""")
    if r:
        t.expect("refused arguments", r.out.split(),
                 ["nil::nil::nil::nil::nil::nil::nil::nil::32767::nil", "1::1::0::nil"])


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    with tempfile.TemporaryDirectory() as tmp:
        t = Runner(a, tmp)
        for case in (unity, whole_windows, peak_law, detectors, ceiling_and_refusals):
            case(t)
    return t.finish("the compressor agrees with sox and python")


if __name__ == "__main__":
    sys.exit(main())
