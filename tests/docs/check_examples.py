#!/usr/bin/env python3
"""Runs one program of examples/ the way its header says and checks what it
prints and writes, against python3, Pillow, sox-free arithmetic, assimp,
xmllint and the glTF validator rather than against earlier runs.

  check_examples.py --zlk ZLK [--runner R] NAME

The window and GL examples run on a private Xvfb (tests/x11/xharness.py),
the sound example on an ALSA file device."""
import math, os, re, shutil, struct, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "x11"))
import zlktest

EXAMPLES = os.path.join(ROOT, "examples")


def source(name):
    return os.path.join(EXAMPLES, name + ".zlk")


def run(a, name, tmp, args=(), env=None, timeout=120):
    r = subprocess.run(a.runner + [a.zlk, source(name)] + list(args), cwd=tmp, stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=timeout * zlktest.SLOW)
    return r.returncode, r.stdout.decode("latin-1").split("\n")[:-1], r.stderr.decode("latin-1")


def lines_match(got, want):
    """want: exact lines, or compiled patterns that must match the whole line."""
    if len(got) != len(want):
        return False
    return all(w.fullmatch(g) if isinstance(w, re.Pattern) else w == g for g, w in zip(got, want))


class Check:
    def __init__(self):
        self.problems = []

    def that(self, what, ok, detail=""):
        if not ok:
            self.problems.append("%s %s" % (what, detail))
        return ok

    def output(self, status, got, want, err):
        self.that("exit status 0", status == 0, "got %r\nstderr: %s" % (status, err[-1500:]))
        self.that("output", lines_match(got, want), "got %r\nwant %r\nstderr: %s" % (got, want, err[-1500:]))


def files_json(a, c, tmp):
    status, out, err = run(a, "files_json", tmp)
    c.output(status, out, ["shop: corner", "apple: 6", "bread: 6.75", "milk: 4", "total: 16.75",
                           '{"items":3,"total":16.75}', "files here: 3", "report bytes: 42"], err)
    import json
    with open(os.path.join(tmp, "summary.json")) as f:
        c.that("summary.json is JSON", json.load(f) == {"items": 3, "total": 16.75})
    with open(os.path.join(tmp, "inventory.json")) as f:
        items = json.load(f)["items"]
    want = "".join("%s: %g\n" % (i["name"], i["price"] * i["count"]) for i in items)
    want += "total: %g\n" % sum(i["price"] * i["count"] for i in items)
    c.that("report.txt", open(os.path.join(tmp, "report.txt")).read() == want)
    status, out, err = run(a, "files_json", tmp, ["missing.json"])
    c.output(status, out, ["no JSON in missing.json", "files here: 3", "report bytes: 42"], err)


def openssl(*args, data=b""):
    r = subprocess.run(["openssl"] + list(args), input=data, capture_output=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def crypto(a, c, tmp):
    import hashlib
    digest = hashlib.sha256(b"abc").hexdigest()
    message = b"a message of 32 bytes, no pad..."
    status, out, err = run(a, "crypto", tmp, [message.decode()])
    c.output(status, out, ["sha256(abc) = " + digest, "in pieces   = " + digest, "sealed bytes: 64",
                           "opened: " + message.decode(), "altered message refused: 1",
                           "RSA modulus bits: 1024", "RSA ciphertext bytes: 128",
                           "RSA decrypted: " + message.decode()], err)
    # openssl opens the sealed message with the program's two keys.
    sealed = open(os.path.join(tmp, "sealed.bin"), "rb").read()
    if c.that("a sealed message of 64 bytes", len(sealed) == 64, len(sealed)):
        iv, cipher, tag = sealed[:16], sealed[16:-16], sealed[-16:]
        plain = openssl("enc", "-d", "-aes-128-cbc", "-nopad", "-K", "000102030405060708090a0b0c0d0e0f",
                        "-iv", iv.hex(), data=cipher)
        c.that("openssl decrypts it", plain == message, plain)
        mac = openssl("mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:f0e0d0c0b0a090807060504030201000",
                      "-in", "/dev/stdin", "CMAC", data=iv + cipher)
        c.that("openssl finds the same CMAC", mac and mac.strip().decode().lower() == tag.hex(), (mac, tag.hex()))
    status, out, err = run(a, "crypto", tmp)
    c.that("default message", status == 0 and "opened: attack at dawn" in out and "sealed bytes: 48" in out
           and "RSA decrypted: attack at dawn" in out, out)


def images(a, c, tmp):
    Image = zlktest.system_module("PIL.Image")
    ImageDraw = zlktest.system_module("PIL.ImageDraw")
    im = Image.new("RGB", (200, 120), (40, 120, 200))
    ImageDraw.Draw(im).ellipse((50, 20, 150, 100), fill=(250, 200, 0))
    im.save(os.path.join(tmp, "in.png"))
    status, out, err = run(a, "images", tmp, ["in.png", "small"])
    c.output(status, out, ["read 200x120", "wrote small.png and .jpg, 100x60", "band colour: 202020"], err)
    png = Image.open(os.path.join(tmp, "small.png")).convert("RGB")
    jpg = Image.open(os.path.join(tmp, "small.jpg"))
    c.that("sizes", png.size == (100, 60) and jpg.size == (100, 60), (png.size, jpg.size))
    c.that("background kept", png.getpixel((5, 10)) == (40, 120, 200), png.getpixel((5, 10)))
    c.that("the ellipse scaled", png.getpixel((50, 25)) == (250, 200, 0), png.getpixel((50, 25)))
    band = [png.getpixel((x, y)) for x in range(100) for y in range(45, 60)]
    c.that("a band with white letters", band.count((32, 32, 32)) > 1000 and band.count((255, 255, 255)) > 20,
           (band.count((32, 32, 32)), band.count((255, 255, 255))))
    status, out, err = run(a, "images", tmp, ["none.png"])
    c.output(status, out, ["cannot read none.png"], err)


def sockets(a, c, tmp):
    # The example says "cannot listen on PORT" where another program took the port.
    status, out, err, _ = zlktest.on_free_ports(lambda port: run(a, "sockets", tmp, [str(port)], timeout=30) + (port,),
                                                lambda r: r[1][:1] == ["cannot listen on %d" % r[3]])
    c.output(status, out, ["main returns; the event loop takes over", "server: a client connected",
                           "client heard: line 1", "client heard: line 2", "client heard: line 3",
                           "server: end of 127.0.0.1"], err)


def voxel(a, c, tmp):
    status, out, err = run(a, "voxel", tmp)
    files = ("model.stl", "model.obj", "model.mtl", "model.dae", "model.fbx", "model.glb")
    sizes = [re.compile(re.escape(f) + r" \d+ bytes") for f in files]
    c.output(status, out, ["alloc MeshData 0Mo", "triangles: 50", "STL extent: x 0..40, y 0..40, z 0..40"] + sizes +
             ["triangles after the edit: 50"], err)
    for line in out:
        m = re.fullmatch(r"(model\.\w+) (\d+) bytes", line)
        if m:
            c.that(m.group(1) + " size", os.path.getsize(os.path.join(tmp, m.group(1))) == int(m.group(2)))
    stl = open(os.path.join(tmp, "model.stl"), "rb").read()
    facets = struct.unpack_from("<I", stl, 80)[0]
    c.that("STL: 50 facets in 84 + 50 x 50 bytes", facets == 50 and len(stl) == 84 + 50 * facets)
    # The model's unit voxels, as the program's tree places them; the STL
    # must cover exactly their outer surface (scale 10: 100 per unit square).
    vox = {(x, y, z) for x in range(2) for y in range(2) for z in range(4)}
    vox |= {(x, y, z) for x in range(2, 4) for y in range(2) for z in range(2)}
    vox |= {(0, 2, 0), (0, 3, 0)}
    faces = sum(1 for v in vox for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1))
                if (v[0] + d[0], v[1] + d[1], v[2] + d[2]) not in vox)
    area = 0.0
    for i in range(facets):
        p = struct.unpack_from("<9f", stl, 84 + 50 * i + 12)
        u = [p[3 + k] - p[k] for k in range(3)]
        w = [p[6 + k] - p[k] for k in range(3)]
        cross = (u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0])
        area += math.sqrt(sum(t * t for t in cross)) / 2
    c.that("STL area is the voxels' surface", abs(area - 100 * faces) < 1e-3, (area, faces))
    for f in ("model.obj", "model.dae", "model.glb", "model.stl"):
        r = subprocess.run(["assimp", "info", os.path.join(tmp, f)], capture_output=True, text=True, timeout=120)
        count = re.search(r"Faces:\s+(\d+)", r.stdout)
        c.that("assimp reads " + f, r.returncode == 0 and count and int(count.group(1)) == 50,
               r.stdout[-400:] + r.stderr[-400:])
    r = subprocess.run(["xmllint", "--noout", os.path.join(tmp, "model.dae")], capture_output=True, text=True)
    c.that("COLLADA is well-formed XML", r.returncode == 0, r.stderr)
    c.that("FBX header", open(os.path.join(tmp, "model.fbx"), "rb").read(40).startswith(b"; FBX 6.1.0"))
    node = shutil.which("node")
    validator = os.path.join(HERE, "..", "gltf", "validate.js")
    if c.that("node for the glTF validator", node):
        r = subprocess.run([node, validator, os.path.join(tmp, "model.glb")], capture_output=True, text=True,
                           timeout=120)
        c.that("glTF validator: no errors", '"errors":0' in r.stdout, r.stdout + r.stderr)


def alsa_env(tmp):
    path = os.path.join(tmp, "asound.conf")
    with open(path, "w") as f:
        f.write("""pcm.!plughw {
  @args [ CARD DEV SUBDEV ]
  @args.CARD { type string default "0" }
  @args.DEV { type integer default 0 }
  @args.SUBDEV { type integer default -1 }
  type file slave.pcm "null" format "raw" file "%s/play.raw" truncate false
}
""" % tmp)
    return dict(os.environ, ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:" + path)


def sound(a, c, tmp):
    status, out, err = run(a, "sound", tmp, env=alsa_env(tmp), timeout=60)
    c.output(status, out, ["sound id 0", "done"], err)
    data = open(os.path.join(tmp, "play.raw"), "rb").read()
    frames = struct.unpack("<%dh" % (len(data) // 2), data)
    n = 22050
    left, right = frames[0:2 * n:2], frames[1:2 * n:2]
    want = [int(math.sin(2 * math.pi * 440 * i / 44100) * (n - i) / n * 16000) for i in range(n)]
    worst = max(abs(x - y) for x, y in zip(left, want)) if len(left) == n else None
    c.that("a fading 440 Hz sine on both channels", worst is not None and worst <= 2 and left == right, worst)
    c.that("silence after it", not any(frames[2 * n:]), len(frames))


def emulator(name, want):
    def check(a, c, tmp):
        status, out, err = run(a, name, tmp, timeout=120)
        c.output(status, [l[:200] for l in out], want, err)
    return check


def x11(name, title, ready, keys, want, extra=None):
    def check(a, c, tmp):
        import xharness as xh
        text = open(source(name), encoding="latin-1").read()
        with xh.session(a, text) as (server, prog):
            w = server.find(title)
            if not c.that("window shown", w and prog.wait_line(ready), prog.stderr()[-1500:]):
                return
            if extra:
                extra(c, server, prog, w)
            for k in keys:
                server.xdotool("mousemove", "--window", w, 10, 10)
                if k == "click":
                    server.xdotool("mousemove", "--window", w, 50, 60)
                    server.xdotool("click", 1)
                else:
                    server.xdotool("key", k)
                time.sleep(0.2 * zlktest.SLOW)
            status = prog.wait_exit(30)
            c.output(status, prog.lines()[:-1], want, prog.stderr())
    return check


def window_picture(c, server, prog, w):
    # Before any key: the background, the title band and the red ball at (160, 120).
    rgb = server.rgb(w)
    def at(x, y):
        i = 3 * (y * 320 + x)
        return tuple(rgb[i:i + 3])
    c.that("picture", len(rgb) == 320 * 240 * 3 and at(300, 200) == (0x20, 0x30, 0x40)
           and at(300, 20) == (0x40, 0x60, 0x80) and at(160, 120) == (0xE0, 0x40, 0x40),
           [at(300, 200), at(300, 20), at(160, 120)])


def gl_pixels(c, server, prog, w):
    # The centre pixel read back: GL's interpolation of the corner colours at
    # the pixel's centre (100.5, 60.5) of the 200 x 200 viewport.
    x, y = 100.5 / 100 - 1, 60.5 / 100 - 1
    blue = (y + 0.8) / 1.6
    green = ((1 - blue) + x / 0.8) / 2
    red = 1 - blue - green
    want = [255 * red, 255 * green, 255 * blue]
    got = [l for l in prog.lines() if l.startswith("centre ")]
    values = [int(v) for v in got[0].split()[1:]] if got else []
    c.that("centre colour", len(values) == 3 and all(abs(g - w) <= 2 for g, w in zip(values, want)), (values, want))
    corner = [l for l in prog.lines() if l.startswith("corner ")]
    c.that("clear colour", corner and corner[0] in ("corner 25 25 51", "corner 26 26 51"), corner)


SYSTEM = [re.compile(r"win 100 100 flag \d+"), re.compile(r"visual=\d+")]

CASES = {
    "files_json": files_json,
    "crypto": crypto,
    "images": images,
    "sockets": sockets,
    "voxel": voxel,
    "sound": sound,
    "window": x11("window", "Zelk window", "window open", ["a", "b", "Left", "click", "Escape"],
                  SYSTEM + ["window open", "key 61 ball 160,120", "key 62 ball 160,120", "key ff51 ball 150,120",
                            "click 50,60 button 0", "escape: closing"], window_picture),
    "gl": x11("gl", "Zelk GL", "spinning", ["space"],
              SYSTEM + [re.compile(r"centre \d+ \d+ \d+"), re.compile(r"corner \d+ \d+ \d+"),
                        "spinning; press a key", "key: bye"], gl_pixels),
    # The emulators run hand-made ROMs written inside the programs.
    "to7": emulator("to7", ["sound " + "f0" * 97, "pixel 0", re.compile("header 546f3761[0-9a-f]+"),
                            "counters 1032"]),
    "vectrex": emulator("vectrex", ["first frame, the first lines:"] +
                        ["16500,20500 -> 17508,20500", "17508,20500 -> 17508,21508",
                         "17508,21508 -> 16500,21508", "16500,21508 -> 16500,20500"] * 2 +
                        ["lines with a length: 268", "snapshot bytes: 42284",
                         "signature: 74723370326b343770736b3063707338", "same next frame: 1"]),
}


def main():
    ap = zlktest.argument_parser(asm="")
    ap.add_argument("name", choices=sorted(CASES))
    a = zlktest.parse(ap)
    c = Check()
    with tempfile.TemporaryDirectory() as tmp:
        CASES[a.name](a, c, tmp)
    if c.problems:
        print("examples/%s.zlk:\n  %s" % (a.name, "\n  ".join(c.problems)))
        return 1
    print("examples/%s.zlk runs as it says" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
