#!/usr/bin/env python3
"""The ADPCM codec and the Ogg Vorbis adapter of the real zlk binary against
reference tools: signals made by sox, files made by sox and oggenc decoded
by oggdec, our streams checked by ogginfo, oggdec, soxi and sox."""
import math, os, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest
from audiotest import Runner, sox_raw, stat, samples, snr, tool, is_32bit

STRESS = zlktest.env_switch("ZLK_GCSTRESS")

# Each program takes its jobs one after the other on one command line: a
# start of zlk costs more than most jobs in the sanitizer and emulated builds.
def batch(t, name, source, jobs):
    """Runs source once over every job (a list of arguments each), with the
    time each would have had alone."""
    return t.run(name, source, [x for job in jobs for x in job], timeout=120 * max(1, len(jobs)))


# Feeds a file to a codec in pieces and writes what comes out, per job of 5:
#   encode IN OUT CODEC-ARG PIECE   (ADPCM encoder, CODEC-ARG: stereo flag)
#   decode IN OUT 0 PIECE           (ADPCM decoder)
ADP = """fun put f s = if s == nil then 0 else (fileWrite f s; 0);;
fun job args =
  let load listnth args 1 -> data in
  let fileOpenW listnth args 2 -> f in
  let atoi listnth args 4 -> piece in
  let 0 -> i in
  (if !strcmp hd args "encode" then
     let adpeCreate atoi listnth args 3 -> e in
     (while i < strlen data do (put f adpeProcess e data i piece; set i = i + piece);
      put f adpeDestroy e)
   else
     let adpCreate 0 -> d in
     (while i < strlen data do (put f adpProcess d data i piece; set i = i + piece);
      adpDestroy d; 0);
   fileClose f);;
fun jobs args = if args == nil then 0 else (job args; jobs tl tl tl tl tl args);;
fun main args = jobs args; 0;;
"""

# Decodes an Ogg Vorbis file in pieces of PIECE frames: prints channels, rate
# and total, writes the PCM.   jobs of IN OUT PIECE
OGGREAD = """fun job args =
  let load listnth args 0 -> data in
  let fileOpenW listnth args 1 -> f in
  let atoi listnth args 2 -> piece in
  let oggCreate data -> [ogg channels rate total] in
  (Iecholn channels; Iecholn rate; Iecholn total;
   while (let oggRead ogg piece -> s in (fileWrite f s; (strlen s) > 0)) do 0;
   Iecholn strlen oggRead ogg piece;
   oggDestroy ogg;
   Iecholn (oggRead ogg 10) == nil;
   fileClose f);;
fun jobs args = if args == nil then 0 else (job args; jobs tl tl tl args);;
fun main args = jobs args; 0;;
"""

# Encodes PCM to Ogg Vorbis in pieces of PIECE bytes.   jobs of IN OUT STEREO RATE QUALITY PIECE SEED
OGGWRITE = """fun put f s = if s == nil then 0 else (fileWrite f s; 0);;
fun job args =
  let load listnth args 0 -> data in
  let fileOpenW listnth args 1 -> f in
  let atoi listnth args 5 -> piece in
  let 0 -> i in
  (srand atoi listnth args 6;
   let oggeCreate (atoi listnth args 2) (atoi listnth args 3) (atoi listnth args 4) -> e in
   (while i < strlen data do (put f oggeProcess e data i piece; set i = i + piece);
    put f oggeDestroy e;
    Iecholn (oggeDestroy e) == nil);
   fileClose f);;
fun jobs args = if args == nil then 0 else (job args; jobs tl tl tl tl tl tl tl args);;
fun main args = jobs args; 0;;
"""


def adpcm(t):
    frames = {"sine": 0.25, "sweep": 0.25, "noise": 0.25}
    if STRESS:
        frames = {k: 0.02 for k in frames}
    signals = {"sine": ("sine", "440", "vol", "-6dB"), "sweep": ("sine", "100-15000"),
               "noise": ("whitenoise", "vol", "-12dB")}
    floors = {"sine": 40, "sweep": 20, "noise": 12}
    sources = []
    for name, effects in signals.items():
        for channels in (1, 2):
            src = "%s%d.raw" % (name, channels)
            sox_raw(t.path(src), frames[name], channels, 44100, *effects)
            pieces = (1, 3, 7, 4096) if name == "sine" else (4096,)
            sources.append((name, channels, src, [("%s%d_%d.adp" % (name, channels, p), p) for p in pieces]))
    if not batch(t, "adp-encode", ADP, [["encode", src, out, channels - 1, piece]
                                         for _, channels, src, outs in sources for out, piece in outs]):
        return
    decoded = []
    for name, channels, src, outs in sources:
        pcm = samples(t.read(src))
        n = len(pcm) // channels
        streams = {t.read(out) for out, _ in outs}
        t.expect("%s: the same stream whatever the pieces" % src, len(streams), 1)
        if len(streams) != 1:
            continue
        stream = streams.pop()
        t.expect("%s: stream length" % src, len(stream), 12 + n - 2)
        decoded.append((name, channels, src, pcm, n, outs[0][0]))
    if not batch(t, "adp-decode", ADP, [["decode", out, src + ".back", 0, 5] for _, _, src, _, _, out in decoded]):
        return
    for name, channels, src, pcm, n, _ in decoded:
        dec = samples(t.read(src + ".back"))
        t.expect("%s: frames decoded" % src, len(dec) // 2, n - 1)
        # Decoded frame k >= 1 stands for input frame k + 1.
        for c in range(channels):
            ref = pcm[2 * channels + c::channels]
            got = dec[2 + c::2]
            value = snr(ref, got)
            if value < floors[name]:
                t.fail("%s channel %d" % (src, c), "SNR %.1f dB below %d" % (value, floors[name]))
        if channels == 1 and dec[0::2] != dec[1::2]:
            t.fail(src, "a mono stream must decode to equal channels")
    t.expect("ADPCM: signals decoded", len(decoded), len(signals) * 2)


def vorbis_read(t):
    i386 = is_32bit(t.a.zlk)
    seconds = "2"
    tool("sox", "-n", "-r", "44100", "-c", "2", t.path("sox.ogg"), "synth", seconds, "sine", "440", "sine", "660")
    sox_raw(t.path("tone.raw"), seconds, 1, 22050, "sine", "300")
    tool("oggenc", "-Q", "-q", "3", "-r", "-B", "16", "-C", "1", "-R", "22050", t.path("tone.raw"),
         "-o", t.path("enc.ogg"))
    names = ("sox.ogg", "enc.ogg")
    r = batch(t, "oggread", OGGREAD, [[name, name + ".raw", 1000] for name in names])
    if not r:
        return
    figures = [int(x) for x in r.out.split()]
    t.expect("oggread: five figures a file", len(figures), 5 * len(names))
    for k, name in enumerate(names):
        ch, rate, total, tail, released = figures[5 * k:5 * k + 5]
        t.expect(name + ": channels", ch, int(tool("soxi", "-c", t.path(name))))
        t.expect(name + ": rate", rate, int(tool("soxi", "-r", t.path(name))))
        t.expect(name + ": total", total, int(tool("soxi", "-s", t.path(name))))
        t.expect(name + ": read after the end", (tail, released), (0, 1))
        tool("oggdec", "-Q", "-R", "-b", "16", "-e", "0", "-s", "1", "-o", t.path(name + ".ref"), t.path(name))
        ours, ref = t.read(name + ".raw"), t.read(name + ".ref")
        if i386:
            a, b = samples(ours), samples(ref)
            if len(a) != len(b) or any(abs(x - y) > 1 for x, y in zip(a, b)):
                t.fail(name, "differs from oggdec by more than 1 per sample")
        elif ours != ref:
            t.fail(name, "differs from oggdec -R (%d and %d bytes)" % (len(ours), len(ref)))
    bad = "not.ogg"
    t.write(bad, b"OggS" + bytes(100))
    r = t.run("oggread-bad", "fun main = Iecholn (oggCreate load \"not.ogg\") == nil; Iecholn (oggCreate nil) == nil; 0;;")
    if r:
        t.expect("not Ogg Vorbis: nil", r.out, "1\n1\n")


def vorbis_write(t):
    seconds = 1.5
    sox_raw(t.path("st.raw"), seconds, 2, 44100, "sine", "440", "vol", "-6dB")
    sox_raw(t.path("mo.raw"), seconds, 1, 22050, "sine", "440", "vol", "-6dB")
    sizes = {}
    for name, stereo, rate in (("st", 1, 44100), ("mo", 0, 22050)):
        src = name + ".raw"
        n = len(t.read(src)) // (4 if stereo else 2)
        whole = 4096 if stereo else 2048
        cases = ((5, 100000000, 7, 0), (5, 100000000, 7, 1), (5, whole, 7, 0), (5, whole * 3, 7, 0),
                 (5, 1000, 7, 0), (1, 100000000, 7, 0), (9, 100000000, 7, 0), (5, 100000000, 8, 0))
        outs = ["%s_q%d_%d_%d%s.ogg" % (name, quality, piece, seed, "_again" if again else "")
                for quality, piece, seed, again in cases]
        r = batch(t, "oggwrite", OGGWRITE, [[src, out, stereo, rate, quality, piece, seed]
                                            for out, (quality, piece, seed, _) in zip(outs, cases)])
        if not r:
            continue
        t.expect(name + ": destroy after the end gives nil", r.out, "1\n" * len(cases))
        runs = {(quality, piece, seed) if not again else "again": t.read(out)
                for out, (quality, piece, seed, again) in zip(outs, cases)}
        one = runs[(5, 100000000, 7)]
        t.expect(name + ": the same seed, the same stream", runs["again"], one)
        t.expect(name + ": pieces of whole staging areas", runs[(5, whole, 7)], one)
        t.expect(name + ": pieces of three staging areas", runs[(5, whole * 3, 7)], one)
        if runs[(5, 1000, 7)] == one:
            t.fail(name, "pieces of 1000 bytes must give another stream")
        if runs[(5, 100000000, 8)] == one:
            t.fail(name, "another seed must give another serial number")
        sizes[name] = [len(runs[(q, 100000000, 7)]) for q in (1, 5, 9)]
        if not sizes[name][0] < sizes[name][1] < sizes[name][2]:
            t.fail(name, "the size must rise with the quality: %s" % sizes[name])
        path = t.path("%s_q5_%d_7.ogg" % (name, 100000000))
        info = tool("ogginfo", path)
        if "WARNING" in info or "ERROR" in info or "Warning" in info:
            t.fail(name, "ogginfo: " + info)
        t.expect(name + ": frames (soxi)", int(tool("soxi", "-s", path)), n)
        tool("oggdec", "-Q", "-o", t.path(name + ".wav"), path)
        t.expect(name + ": frames (oggdec)", int(tool("soxi", "-s", t.path(name + ".wav"))), n)
        t.expect(name + ": channels", int(tool("soxi", "-c", path)), 2)
        ref = stat(t.path(src), 2 if stereo else 1, rate)
        got = stat(path, raw=False)
        t.near(name + ": frequency", got.get("rough frequency"), 440, 4.4)
        t.near(name + ": RMS (dB)", 20 * math.log10(got["rms amplitude"] / ref["rms amplitude"]),
               0, 0.5)


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    with tempfile.TemporaryDirectory() as tmp:
        t = Runner(a, tmp)
        for case in (adpcm, vorbis_read, vorbis_write):
            case(t)
    return t.finish("ADPCM and Ogg Vorbis agree with sox, oggenc, oggdec and ogginfo")


if __name__ == "__main__":
    sys.exit(main())
