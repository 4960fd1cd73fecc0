#!/usr/bin/env python3
"""Audio codec speed, side by side on the same 60 s stereo sound (44100 Hz,
16-bit, made by sox: a chord, a sweep and some noise), all of it in memory:

- Ogg Vorbis encoding at quality 5: oggeCreate/oggeProcess/oggeDestroy
  (driven by audio_side.zlk) against libvorbis called directly, as oggenc
  calls it, in 1024-frame pieces (vorbis_side.cpp); both decoded streams
  must give the same PCM;
- Ogg Vorbis decoding of oggenc's file: oggCreate and oggRead in 4096-frame
  pieces against ov_read into 16 KB pieces, as oggdec does; both PCMs must be
  equal;
- ADPCM encoding and decoding (zlk's own stream format: no peer); the round
  trip must give back every frame but the second (the stream's header takes
  the first frame and the step the second sets) with a signal-to-noise ratio
  of at least 20 dB.

Each operation is timed alone inside its process (zlk's clock counts
milliseconds), after a warm call, zlk and libvorbis alternating.
Goals: zlk at least 0.8x libvorbis's speed (zlk/libvorbis time at most
1.25); ADPCM 100 MB of PCM per second each way.

    bench/audio/audio_bench.py [--build build] [--rounds 7] [--seconds 60]
"""
import argparse, array, math, os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import sidebyside as sbs   # noqa: E402

GOAL_VORBIS = 0.8
GOAL_ADPCM_MBS = 100.0
ADPCM_SNR_DB = 20.0


def pcm_difference(a, b):
    """True when the 16-bit PCMs are equal, else how they differ."""
    if a == b:
        return True
    if len(a) != len(b):
        return "%d bytes of PCM against %d" % (len(a), len(b))
    x, y = array.array("h", a), array.array("h", b)
    return "samples differ by up to %d" % max(abs(p - q) for p, q in zip(x, y))


def snr_db(source, decoded):
    x, y = array.array("h", source), array.array("h", decoded)
    signal = sum(v * v for v in x)
    noise = sum((p - q) ** 2 for p, q in zip(x, y))
    return math.inf if noise == 0 else 10 * math.log10(signal / noise)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=int, default=60, help="length of the sound")
    a = ap.parse_args()
    sbs.build(a.build, "zlk", "bench_vorbis")
    with tempfile.TemporaryDirectory() as tmp:
        raw, ogg = os.path.join(tmp, "music.raw"), os.path.join(tmp, "music.ogg")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
                        "synth", str(a.seconds), "sine", "220", "sine", "277", "sine", "330-3000", "pinknoise",
                        "vol", "-10dB"], check=True)
        subprocess.run(["oggenc", "-Q", "-q", "5", "-r", "-o", ogg, raw], check=True)
        zlk = sbs.Server([os.path.join(a.build, "zlk"), os.path.join(HERE, "audio_side.zlk")], stderr=subprocess.DEVNULL)
        peer = sbs.Server([os.path.join(a.build, "bench_vorbis")])
        sizes = [str(os.path.getsize(raw)), str(os.path.getsize(ogg))]
        if zlk.ask("load %s %s" % (raw, ogg)) != sizes or peer.ask("load %s %s" % (raw, ogg)) != sizes:
            sys.exit("the sound did not reach both sides whole")

        def output(side, name):
            path = os.path.join(tmp, name)
            side.ask("out " + path)
            with open(path, "rb") as f:
                return f.read()

        def decoded(stream):
            # The peer decodes a stream into PCM for the comparison of the encoders.
            path = os.path.join(tmp, "stream.ogg")
            with open(path, "wb") as f:
                f.write(stream)
            peer.ask("load %s %s" % (raw, path))
            if peer.ask("decode") == ["failed"]:
                return b""
            return output(peer, "stream.raw")

        print("%d s of 44100 Hz stereo, %d rounds, interleaved; times are medians of the operation alone"
              % (a.seconds, a.rounds))
        table = sbs.Table("libvorbis")
        results = []
        for case, command in (("vorbis encode q5", "encode 5"), ("vorbis decode", "decode")):
            z, p = sbs.interleaved(lambda: int(zlk.ask(command)[0]) / 1000, lambda: float(peer.ask(command)[0]),
                                   a.rounds)
            mine, theirs = output(zlk, "zlk.out"), output(peer, "peer.out")
            if command == "decode":
                agree, note = pcm_difference(mine, theirs), "equal PCM"
            else:
                agree, note = pcm_difference(decoded(mine), decoded(theirs)), "both decode to equal PCM"
                peer.ask("load %s %s" % (raw, ogg))
            table.row(case, z, p, agree, note)
            results.append((case, p / z))
        times = [[int(t) / 1000 for t in zlk.ask("adpcm")] for _ in range(a.rounds + 1)][1:]
        roundtrip = output(zlk, "zlk.adpcm.raw")
        zlk.close()
        peer.close()
        with open(raw, "rb") as f:
            source = f.read()
        mb = len(source) / 1e6
        expected = source[:4] + source[8:]
        fault = len(roundtrip) != len(expected)
        snr = 0 if fault else snr_db(expected, roundtrip)
        fault = fault or snr < ADPCM_SNR_DB
        print("ADPCM (zlk alone): round trip %d bytes for %d expected, %.1f dB signal to noise" % (
            len(roundtrip), len(expected), snr))
        for i, case in enumerate(("adpcm encode", "adpcm decode")):
            ms = sorted(t[i] for t in times)[len(times) // 2] * 1000
            speed = mb / max(ms, 1) * 1000
            print("%-28s %12.3f ms %8.0f MB/s  goal >= %.0f MB/s: %s" % (case, ms, speed, GOAL_ADPCM_MBS,
                                                                       "met" if speed >= GOAL_ADPCM_MBS else "missed"))
        for case, speed in results:
            print("%-28s zlk speed %.2fx libvorbis's, goal >= %.1fx: %s" % (case, speed, GOAL_VORBIS,
                                                                          "met" if speed >= GOAL_VORBIS else "missed"))
    if fault:
        print("the ADPCM round trip is wrong: the benchmark fails")
    return table.status() or int(fault)


if __name__ == "__main__":
    sys.exit(main())
