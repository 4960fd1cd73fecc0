#!/usr/bin/env python3
"""Audio codec speed, side by side in one run on the same 60 s stereo file
(44100 Hz, 16-bit, made by sox: a chord, a sweep and some noise):

- Ogg Vorbis encoding at quality 5: oggeCreate/oggeProcess/oggeDestroy against
  `oggenc -q 5` on the raw file (goal: zlk at least 0.8x its speed; both use
  the same libvorbis);
- Ogg Vorbis decoding of oggenc's file: oggCreate and oggRead in 4096-frame
  pieces against `oggdec -R -o /dev/null` (goal: at least 0.8x);
- ADPCM encoding and decoding of the same PCM (goal: 100 MB of PCM per second
  each).

zlk times its own work with time_ms on data it already holds; the tools are
timed as whole processes (their file reading included). Each side runs once
to warm up, then --runs times; the medians are compared.

    bench/audio/audio_bench.py [--zlk build/zlk] [--runs 3]
"""
import argparse, os, statistics, subprocess, sys, tempfile, time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOAL_VORBIS = 0.8
GOAL_ADPCM_MBS = 100.0

PROGRAM = """fun put f s = if s == nil then 0 else (fileWrite f s; 0);;
fun main args =
  let load hd args -> pcm in
  let load hd tl args -> ogg in
  (let time_ms -> t0 in
   let oggeCreate 1 44100 5 -> e in
   (oggeProcess e pcm 0 nil; oggeDestroy e; Secholn strcat "vorbis-encode " itoa (time_ms - t0));
   let time_ms -> t0 in
   let oggCreate ogg -> [d ch rate total] in
   (while (strlen oggRead d 4096) > 0 do 0; Secholn strcat "vorbis-decode " itoa (time_ms - t0));
   let time_ms -> t0 in
   let adpeCreate 1 -> e in
   let strcat adpeProcess e pcm 0 nil adpeDestroy e -> adp in
   (Secholn strcat "adpcm-encode " itoa (time_ms - t0);
    let time_ms -> t0 in
    let adpCreate 0 -> d in
    (adpProcess d adp 0 nil; Secholn strcat "adpcm-decode " itoa (time_ms - t0))));
  0;;
"""


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - t) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zlk", default=os.path.join(REPO, "build", "zlk"))
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        raw, ogg = os.path.join(tmp, "music.raw"), os.path.join(tmp, "music.ogg")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
                        "synth", "60", "sine", "220", "sine", "277", "sine", "330-3000", "pinknoise",
                        "vol", "-10dB"], check=True)
        subprocess.run(["oggenc", "-Q", "-q", "5", "-r", "-o", ogg, raw], check=True)
        prog = os.path.join(tmp, "bench.zlk")
        with open(prog, "w") as f:
            f.write(PROGRAM)
        ours = {}
        for run in range(a.runs + 1):
            out = subprocess.run([a.zlk, prog, raw, ogg], check=True, capture_output=True, text=True).stdout
            if run:
                for line in out.split("\n"):
                    if line:
                        name, ms = line.split()
                        ours.setdefault(name, []).append(max(int(ms), 1))
        theirs = {"vorbis-encode": [], "vorbis-decode": []}
        for run in range(a.runs + 1):
            enc = timed(["oggenc", "-Q", "-q", "5", "-r", "-o", os.path.join(tmp, "ref.ogg"), raw])
            dec = timed(["oggdec", "-Q", "-R", "-o", "/dev/null", ogg])
            if run:
                theirs["vorbis-encode"].append(enc)
                theirs["vorbis-decode"].append(dec)
        mb = os.path.getsize(raw) / 1e6
        ok = True
        print("%-15s %10s %10s %8s  goal" % ("", "zlk ms", "tool ms", "speed"))
        for name in ("vorbis-encode", "vorbis-decode"):
            z, t = statistics.median(ours[name]), statistics.median(theirs[name])
            ratio = t / z
            ok &= ratio >= GOAL_VORBIS
            print("%-15s %10.0f %10.0f %7.2fx  >= %.1fx" % (name, z, t, ratio, GOAL_VORBIS))
        for name in ("adpcm-encode", "adpcm-decode"):
            z = statistics.median(ours[name])
            speed = mb / (z / 1000)
            ok &= speed >= GOAL_ADPCM_MBS
            print("%-15s %10.0f %10s %6.0f MB/s  >= %.0f MB/s" % (name, z, "", speed, GOAL_ADPCM_MBS))
        print("all goals met" if ok else "some goals missed")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
