#!/usr/bin/env python3
"""The vectrex natives from a program: the hand-assembled square of
tests/data/vectrex/square.asm comes back as four axis-aligned, closed lines
whose corners python computes from the ROM's values and the ruled timing
(side (N + 5) x D). Then the "Vect" snapshot, read with struct: size,
magic, buttons, RAM, cartridge, restoring between and in the middle of a line,
and the refusals. Every run is repeated with ZLK_VECTREX_PLAIN (every cycle on
the plain path) and must print the same.
"""
import os, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SQUARE = os.path.join(ROOT, "tests", "data", "vectrex", "square.asm")
CENTRE = (16500, 20500)
SIZE = 42284

PROGRAM = r"""
fun printlines l = for x in l do let x -> [a b c d] in
  (Iecho a; Secho " "; Iecho b; Secho " "; Iecho c; Secho " "; Iecholn d);;
fun nilness v = Secholn if v == nil then "nil" else "machine";;
fun main args = let args -> (mode :: romhex :: carthex :: rest) in
  let vectrexCreate (htobin romhex) (htobin carthex) -> v in
  if (strcmp mode "lines") == 0 then (printlines vectrexRun v 3000; 0)
  else if (strcmp mode "image") == 0 then
    (vectrexPadDown v VECTREX_PAD1 + VECTREX_PAD3; vectrexRun v 200; Secholn bintoh vectrexImage v; 0)
  else if (strcmp mode "restore") == 0 then
    let rest -> (at :: _) in
    (vectrexRun v atoi at;
     let vectrexImage v -> img in let vectrexFromImage img -> w in
     (Secholn bintoh img; printlines vectrexRun v 3000; Secholn "--"; printlines vectrexRun w 3000; 0))
  else
    (for h in rest do nilness vectrexFromImage htobin h; 0);;
"""


def square_rom(d, n):
    """The 8 KB ROM of square.asm with D and N, reset vector 0xE000."""
    rom = bytearray(8192)
    rom[0x1FFE:0x2000] = b"\xE0\x00"
    for line in open(SQUARE):
        words = line.split(";")[0].split()
        if not words:
            continue
        at = int(words[0], 16) - 0xE000
        for w in words[1:]:
            rom[at] = n if w == "N" else d if w == "D" else (0x100 - d) if w == "M" else int(w, 16)
            at += 1
    return bytes(rom)


def ram_rom():
    """LDA #$42 (2); STA $C880 (5); STA $D8FF (5): RAM and the VIA; BRA * (3)."""
    rom = bytearray(8192)
    rom[0:10] = bytes([0x86, 0x42, 0xB7, 0xC8, 0x80, 0xB7, 0xD8, 0xFF, 0x20, 0xFE])
    rom[0x1FFE:0x2000] = b"\xE0\x00"
    return bytes(rom)


class Runner:
    def __init__(self, a, tmp):
        self.a, self.tmp = a, tmp
        self.src = os.path.join(tmp, "vectrex.zlk")
        with open(self.src, "w") as f:
            f.write(PROGRAM)

    def run(self, *words):
        """The program's standard output; the same with every cycle on the plain path."""
        outs = []
        for plain in (False, True):
            env = dict(os.environ)
            env.pop("ZLK_VECTREX_PLAIN", None)
            if plain:
                env["ZLK_VECTREX_PLAIN"] = "1"
            cmd = self.a.runner + [self.a.zlk, self.src] + list(words)
            r = subprocess.run(cmd, cwd=self.tmp, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120 * zlktest.SLOW)
            if r.returncode != 0:
                raise AssertionError("zlk failed: %s" % r.stderr.decode("latin-1")[-2000:])
            outs.append(r.stdout.decode("latin-1"))
        if outs[0] != outs[1]:
            raise AssertionError("the plain path prints differently")
        return outs[0]


def parse_lines(text):
    return [tuple(int(v) for v in l.split()) for l in text.splitlines() if l.strip() and l != "--"]


def expected_square(d, n):
    side = (n + 5) * d
    x, y = CENTRE
    lines = []
    for sx, sy in ((side, 0), (0, side), (-side, 0), (0, -side)):
        lines.append((x, y, x + sx, y + sy))
        x, y = x + sx, y + sy
    return lines


def check_square(runner, failures):
    sides = {}
    for d, n in ((0x20, 0x40), (0x40, 0x40), (0x20, 0x47), (0x13, 0xC0)):
        got = parse_lines(runner.run("lines", square_rom(d, n).hex(), ""))
        drawn = [l for l in got if (l[0], l[1]) != (l[2], l[3])]
        want = expected_square(d, n)
        if drawn != want:
            failures.append("square d=%d n=%d: expected %s, got %s" % (d, n, want, drawn))
            continue
        sides[(d, n)] = drawn[0][2] - drawn[0][0]
    if len(sides) >= 3:
        if sides[(0x40, 0x40)] != 2 * sides[(0x20, 0x40)]:
            failures.append("doubling the DAC value must double the side")
        if sides[(0x20, 0x47)] - sides[(0x20, 0x40)] != 7 * 0x20:
            failures.append("adding 7 to N must add 7 x the rate")


def ints(img, offset, count):
    return struct.unpack_from("<%di" % count, img, offset)


def check_image(runner, failures):
    cart = bytes(range(1, 101))
    img = bytes.fromhex(runner.run("image", ram_rom().hex(), cart.hex()).strip())
    if len(img) != SIZE or img[:4] != b"Vect":
        failures.append("image: size %d, magic %r" % (len(img), img[:4]))
        return
    psg = ints(img, 44, 16)
    if psg[14] != 0xFA:
        failures.append("psg[14] after PAD1|PAD3: %#x" % psg[14])
    ram = img[8492:8492 + 1024]
    want = bytearray(i & 0xFF for i in range(1024))
    want[0x80] = want[0xFF] = 0x42
    if ram != want:
        failures.append("RAM: the reset pattern with 0x42 at 0x80 and 0xFF expected")
    if img[9516:9516 + 100] != cart or img[9516 + 100:] != bytes(32768 - 100):
        failures.append("cartridge: its bytes then zeros expected")
    regs = ints(img, 4, 10)
    if regs[4] & 0xFFFF != 0xE008 or regs[5] & 0xFF != 0x42:
        failures.append("PC and A: %s" % (regs,))
    via = ints(img, 108, 48)
    if via[0] != 0 or via[2] != 0 or via[14 + 1] != 0:   # psgSelect, orb, sr
        failures.append("VIA fields: %s" % (via,))
    if via[1] != 0x42:
        failures.append("ora: %#x" % via[1])

    # 40000 bytes of cartridge: the first 32768 only; RAM untouched by it.
    big = bytes([0x20, 0xFE]) + bytes(40000 - 2)
    rom = bytearray(8192)
    rom[0x1FFE:0x2000] = b"\x00\x00"   # run the cartridge's BRA *
    img = bytes.fromhex(runner.run("image", bytes(rom).hex(), big.hex()).strip())
    if img[8492:8492 + 1024] != bytes(i & 0xFF for i in range(1024)) or img[9516:] != big[:32768]:
        failures.append("40000-byte cartridge: RAM at its reset pattern and the first 32 KB expected")


def check_restore(runner, failures):
    rom = square_rom(0x20, 0x40).hex()
    for at, drawing in (("30", 0), ("500", 1)):
        out = runner.run("restore", rom, "", at).splitlines()
        img = bytes.fromhex(out[0])
        if ints(img, 108 + 4 * 40, 1)[0] != drawing:
            failures.append("snapshot after %s cycles: drawing %d expected" % (at, drawing))
        sep = out.index("--")
        first, second = out[1:sep], out[sep + 1:]
        if first != second or not first:
            failures.append("restored after %s cycles: the same lines expected\n%s\n%s" % (at, first, second))

    img = bytearray(bytes.fromhex(runner.run("restore", rom, "", "10").splitlines()[0]))
    bad = [bytes(img[:SIZE - 1]), b"vect" + bytes(img[4:])]
    for select in (16, -1):
        b = bytearray(img)
        struct.pack_into("<i", b, 108, select)
        bad.append(bytes(b))
    good = [bytes(img) + b"extra"]
    out = runner.run("refuse", rom, "", *[b.hex() for b in bad + good]).split()
    if out != ["nil"] * len(bad) + ["machine"] * len(good):
        failures.append("refusals: %s" % out)


def main():
    a = zlktest.parse(zlktest.argument_parser(asm=""))
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        runner = Runner(a, tmp)
        for check in (check_square, check_image, check_restore):
            try:
                check(runner, failures)
            except AssertionError as e:
                failures.append("%s: %s" % (check.__name__, e))
    if failures:
        print("\n".join(failures))
        return 1
    print("vectrex: square, snapshot and refusals pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
