#!/usr/bin/env python3
"""The sound package of the real zlk binary on ALSA devices that the test
defines itself: plughw and hw redefined as file plugins over the null device
(no sound card), playback written to play.raw (play.raw.0001... for each
further open), capture read from rec.raw. The null device has no clock, so
the mixer and the callback step run as fast as they can; what is written is
exact, and sox measures it."""
import math, os, random, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest
from audiotest import Runner, sox_raw, stat, samples

CONFIG = """pcm.!plughw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
  %(play)s
}
pcm.!hw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
  %(rec)s
}
"""
TO_NULL = {"play": 'type file slave.pcm "null" format "raw" file "/dev/null"',
           "rec": 'type file slave.pcm "null" format "raw" file "/dev/null" infile "/dev/zero"'}
FILES = {"play": 'type file slave.pcm "null" format "raw" file "%(dir)s/play.raw" truncate false',
         "rec": 'type file slave.pcm "null" format "raw" file "/dev/null" infile "%(dir)s/rec.raw"'}
MISSING = {"play": "type hw card 29", "rec": "type hw card 29"}

BUFFER = 2205 * 4


def env_for(t, devices, name):
    path = t.path(name)
    with open(path, "w") as f:
        f.write(CONFIG % {k: v % {"dir": t.tmp} for k, v in devices.items()})
    return dict(os.environ, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + path)


def outputs(t):
    return sorted(n for n in os.listdir(t.tmp) if n.startswith("play.raw"))


def clear(t):
    for n in outputs(t):
        os.unlink(t.path(n))


def mixer(t, env):
    sox_raw(t.path("sine.raw"), 0.5, 2, 44100, "sine", "440")
    r = t.run("mixer", """fun finish t = timerStop t; 0;;
fun again t = Iecholn soundAdd load "sine.raw" 256 0 0; timerStop t; timerStart 1500 #finish; 0;;
fun main =
  Iecholn soundAdd load "sine.raw" 128 0 0;
  timerStart 1500 #again;
  0;;
""", env=env)
    if not r:
        return
    t.expect("mixer: ids", r.out.split(), ["0", "1"])
    t.expect("mixer: one file per open", outputs(t), ["play.raw", "play.raw.0001"])
    src = samples(t.read("sine.raw"))
    want = [s * 128 >> 8 for s in src]
    padded = len(want) + (-len(want)) % (BUFFER // 2)
    want += [0] * (padded - len(want) + 20 * BUFFER // 2)
    got = list(samples(t.read("play.raw")))
    if got != want:
        t.fail("mixer", "play.raw is not (s x 128) >> 8, padded, then 20 silent buffers (%d samples, want %d)"
               % (len(got), len(want)))
    s, ref = stat(t.path("play.raw"), trim=(0, 0.5)), stat(t.path("sine.raw"))
    t.near("mixer: length", s.get("length (seconds)"), 0.5, 0.0001)
    t.near("mixer: frequency", s.get("rough frequency"), 440, 4.4)
    t.near("mixer: RMS halved", s.get("rms amplitude", 0) / ref["rms amplitude"], 0.5, 0.001)
    t.expect("mixer: the second sound at full level", t.read("play.raw.0001")[: len(t.read("sine.raw"))],
             t.read("sine.raw"))
    clear(t)


def loops_and_aborts(t, env):
    # A loop of 300 frames wraps several times within one 2205-frame buffer
    # (aborted once the device has it);
    # loops out of range are refused; an aborted sound ends the playback; a
    # sound at twice full volume clamps.
    frames = [(i, -i) for i in range(1000)]
    t.write("ramp.raw", b"".join(int.to_bytes(v, 2, "little", signed=True) for f in frames for v in f))
    t.write("loud.raw", int.to_bytes(30000, 2, "little", signed=True) * 2 * 2205)
    r = t.run("loops", """fun loud t = Iecholn soundAdd load "loud.raw" 512 0 0; timerStop t;
  timerStart 300 (fun t = timerStop t; 0); 0;;
fun abort t =
  if (filesize "play.raw") >= 8820 then (Iecholn soundAbort 0; timerStop t; timerStart 300 #loud; 0) else 0;;
fun main =
  let load "ramp.raw" -> s in
  listIecholn (soundAdd s 256 500 200) :: (soundAdd s 256 1001 0) :: (soundAdd s 256 500 500) ::
     (soundAdd s 256 500 (-1)) :: (soundAdd nil 256 0 0) :: nil;
  timerStart 10 #abort;
  0;;
""", env=env)
    if not r:
        return
    t.expect("loops: ids and refused loops", r.out.split(), ["0::nil::nil::nil::nil::nil", "0", "1"])
    got = samples(t.read("play.raw"))
    pos, want = 0, []
    for k in range(2205):
        want += [pos, -pos]
        pos += 1
        if pos == 500:
            pos = 200
    t.expect("loops: the first buffer wraps within itself", list(got[: 2 * 2205]), want)
    t.expect("loops: whole buffers", len(got) % 4410, 0)
    t.expect("loops: silence after the abort", list(got[-20 * 4410:]), [0] * 20 * 4410)
    t.expect("loops: clamped", t.read("play.raw.0001"),
             int.to_bytes(32767, 2, "little") * 4410 + bytes(20 * BUFFER))
    clear(t)


def callback(t, env):
    sox_raw(t.path("k.raw"), 1.05, 2, 44100, "sine", "1000")
    r = t.run("callback", """var n = 0;;
var pcm = load "k.raw";;
fun next x =
  set n = n + 1;
  if n == 21 then (soundPlayStop; nil) else strsub pcm (n - 1) * 8820 8820;;
fun main =
  soundPlayCbData #next;
  Iecholn soundPlayVolume 65535 0;
  Iecholn soundPlayStart 2 44100 16 4 8820;
  Iecholn soundPlayStart 2 44100 16 4 8820;
  timerStart 1000 (fun t = timerStop t; 0);
  0;;
""", env=env)
    if not r:
        return
    t.expect("callback: results", r.out.split(), ["65535", "0", "nil"])
    t.expect("callback: exactly the 20 buffers given", t.read("play.raw"), t.read("k.raw")[: 20 * 8820])
    s = stat(t.path("play.raw"))
    t.near("callback: length", s.get("length (seconds)"), 1.0, 0.0001)
    t.near("callback: frequency", s.get("rough frequency"), 1000, 10)
    clear(t)
    # 8-bit mono at volume 32767: a short buffer is padded with silence.
    data = bytes(random.Random(5).randrange(256) for _ in range(300))
    t.write("u8.raw", data)
    r = t.run("callback8", """var n = 0;;
fun next x = set n = n + 1; if n == 3 then (soundPlayStop; nil) else load "u8.raw";;
fun main =
  soundPlayCbData #next;
  soundPlayVolume 32767 0;
  Iecholn soundPlayStart 1 8000 8 2 400;
  timerStart 1000 (fun t = timerStop t; 0);
  0;;
""", env=env)
    if not r:
        return
    scaled = bytes((128 + math.trunc((u - 128) * 32767 / 65535)) % 256 for u in data + bytes([127]) * 100)
    t.expect("callback 8-bit: volume and padding", t.read("play.raw"), scaled * 2)
    clear(t)


def record(t, env):
    data = bytes(random.Random(7).randrange(256) for _ in range(100000))
    t.write("rec.raw", data)
    r = t.run("record", """var n = 0;;
var f = fileOpenW "got.raw";;
fun got s x = fileWrite f s; set n = n + 1; if n == 3 then (soundRecStop; fileClose f) else 0;;
fun main =
  soundRecCbData #got;
  Iecholn soundRecStart 2 44100 16 2 8820;
  Iecholn soundRecStart 2 44100 16 2 8820;
  timerStart 1000 (fun t = timerStop t; 0);
  0;;
""", env=env)
    if r:
        t.expect("record: results", r.out.split(), ["0", "nil"])
        t.expect("record: three buffers of rec.raw", t.read("got.raw"), data[:26460])


def refused(t, env, missing_env):
    r = t.run("refused", """fun main =
  listIecholn (soundPlayStart 2 0 16 2 8820) :: (soundPlayStart 2 44100 16 0 8820) ::
    (soundPlayStart 2 44100 16 2 3) :: (soundPlayStart 2 44100 16 2 1048577) ::
    (soundRecStart 2 (-1) 16 2 8820) :: (soundRecStart 1 8000 8 2 0) :: nil;
  0;;
""", env=env)
    if r:
        t.expect("bad sizes, rates, periods", r.out.split(), ["nil::" * 6 + "nil"])
        t.expect("bad sizes, rates, periods: nothing opened", outputs(t), [])
    r = t.run("missing", """fun main =
  listIecholn (soundPlayStart 2 44100 16 2 8820) :: (soundRecStart 2 44100 16 2 8820) ::
    (soundAdd "abcd" 256 0 0) :: (soundAdd "abcd" 256 0 0) :: nil;
  0;;
""", env=missing_env)
    if r:
        t.expect("missing card: nil", r.out.split(), ["nil::nil::nil::nil::nil"])
        for text in ("#ALSA : cannot open audio device plughw:0,0 (", "#ALSA : cannot open capture device hw:0,0 ("):
            if text not in r.err:
                t.fail("missing card", "no message " + text)


def threads(t, env):
    # Sounds added and aborted across the mixer's auto-stops (each tick finds
    # it stopped or stopping), and a loop stopped while it plays, aborted,
    # and dropped by a new start. Run under ThreadSanitizer by scripts/test.
    r = t.run("threads", """var n = 0;;
var s = bufToS bufNew 8820;;
fun tick t =
  set n = n + 1;
  let soundAdd s 256 0 0 -> id in if n % 3 == 0 then soundAbort id else 0;
  if n % 7 == 0 then
    let soundAdd s 256 2205 0 -> id in (soundPlayStop; soundAbort id; soundPlayStart 2 44100 16 2 8820)
  else 0;
  if n == 60 then (Iecholn n; soundPlayStop; timerStop t; 0) else 0;
  0;;
fun main = timerStart 10 #tick; 0;;
""", env=env)
    if r:
        t.expect("threads: every tick ran", r.out, "60\n")
        for bad in ("ThreadSanitizer", "poll failed", "err "):
            if bad in r.err or bad in r.out:
                t.fail("threads", r.err[-3000:])


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    with tempfile.TemporaryDirectory() as tmp:
        t = Runner(a, tmp)
        env = env_for(t, FILES, "files.conf")
        missing = env_for(t, MISSING, "missing.conf")
        for case in (mixer, loops_and_aborts, callback, record):
            case(t, env)
        refused(t, env, missing)
        threads(t, env_for(t, TO_NULL, "null.conf"))
    return t.finish("sound plays and records through ALSA file devices")


if __name__ == "__main__":
    sys.exit(main())
