#!/usr/bin/env python3
"""Image file speed: zlk's bitmapFromFile, bitmapToPng and bitmapToJpg (75)
against Pillow's open().load() and save, side by side with hyperfine, on a
4000 x 3000 photo-like picture made here (smooth brightness, a slow tint and a
little grain). Both sides use the same libjpeg-turbo and zlib. Each command
starts its interpreter, so the decode-only runs of each side are also given
to subtract; the goal is at least 0.8x Pillow's throughput for PNG and JPEG
decoding and encoding.

    bench/images/images_bench.py [--zlk build/zlk] [--runs 5] [--keep DIR]
"""
import argparse, json, os, shutil, subprocess, sys, tempfile

try:
    from PIL import Image, ImageChops, ImageFilter
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
W, H = 4000, 3000


def photo(path_png, path_jpg):
    lum = Image.radial_gradient("L").resize((W, H), Image.BICUBIC)
    ramp = Image.linear_gradient("L").rotate(30, expand=False).resize((W, H), Image.BICUBIC)
    grain = Image.effect_noise((W, H), 12).filter(ImageFilter.GaussianBlur(0.7))
    r = ImageChops.add(ImageChops.invert(lum), grain, 1.0, -100)
    g = ImageChops.blend(ImageChops.invert(lum), ramp, 0.3)
    b = ImageChops.blend(ramp, grain, 0.2)
    im = Image.merge("RGB", (r, g, b))
    im.save(path_png)
    im.save(path_jpg, quality=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zlk", default=os.path.join(REPO, "build", "zlk"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep")
    a = ap.parse_args()
    d = a.keep or tempfile.mkdtemp()
    os.makedirs(d, exist_ok=True)
    png, jpg = os.path.join(d, "photo.png"), os.path.join(d, "photo.jpg")
    if not os.path.exists(png):
        photo(png, jpg)
    progs = {
        "dpng": 'fun main = bitmapFromFile "photo.png"; 0;;',
        "djpg": 'fun main = bitmapFromFile "photo.jpg"; 0;;',
        "epng": 'fun main = save (bitmapToPng (bitmapFromFile "photo.png") 0) "out.png"; 0;;',
        "ejpg": 'fun main = save (bitmapToJpg (bitmapFromFile "photo.png") 75) "out.jpg"; 0;;',
    }
    py = {
        "dpng": "from PIL import Image; Image.open('photo.png').load()",
        "djpg": "from PIL import Image; Image.open('photo.jpg').load()",
        "epng": "from PIL import Image; Image.open('photo.png').save('outp.png')",
        "ejpg": "from PIL import Image; Image.open('photo.png').save('outp.jpg', quality=75)",
    }
    results = {}
    for k, src in progs.items():
        with open(os.path.join(d, k + ".zlk"), "w") as f:
            f.write(src + "\n")
        out = os.path.join(d, k + ".json")
        subprocess.run(["hyperfine", "-N", "--warmup", "1", "--runs", str(a.runs), "--export-json", out,
                        "-n", "zlk", "%s %s.zlk" % (a.zlk, k), "-n", "pillow", "/usr/bin/python3 -c \"%s\"" % py[k]],
                       cwd=d, check=True)
        r = json.load(open(out))["results"]
        results[k] = {x["command"]: x["median"] for x in r}
    print("\nmedians (s), encode rows include the PNG decode of the source:")
    for k in progs:
        print("  %-5s zlk %.3f  pillow %.3f" % (k, results[k]["zlk"], results[k]["pillow"]))
    for kind in ("png", "jpg"):
        z_enc = results["e" + kind]["zlk"] - results["dpng"]["zlk"]
        p_enc = results["e" + kind]["pillow"] - results["dpng"]["pillow"]
        print("  %s: decode %.2fx Pillow's throughput, encode %.2fx" % (
            kind, results["d" + kind]["pillow"] / results["d" + kind]["zlk"], p_enc / z_enc))
    if not a.keep:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
