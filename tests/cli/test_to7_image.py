#!/usr/bin/env python3
"""The "To7a" snapshot of each model, read with python3's struct: a program
makes a machine from a hand-made ROM, gives it a cartridge (TO7 family) or
Memo7 (MO5), a cassette and a disk ROM, and prints the snapshot in hex; the
layout, the size and the fields the machine was made with are checked here.
"""
import os, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

FIELDS = ("machine patches isTo770 isMo5 ramTop cartLength cartBank mo5Window PC X Y U S A B DP "
          "res m1 m2 sign ovfl h1 h2 ccrest irqCycles border k7Length k7Pos mo5Sync "
          "dsk0Length dsk0Density dsk0Protect dsk1Length dsk1Density dsk1Protect controller "
          "mo5PortA mo5PortB mo5Reg2 mo5Reg3 keyLatch sysOutA sysCraFlag sysInB sysOutB sysCrbFlag "
          "gameInA gameOutA gameCraFlags gameInB gameOutB gameCrbFlag totalCycles framePos").split()

PROGRAM = """
fun main =
  let to7Create (htobin "%(rom)s") %(machine)d -> m in
  (to7AddMemo7 m (htobin "%(cart)s") 0;
   to7AddK7 m "cassette";
   to7AddRom m (htobin "%(disk)s") %(diskat)d PATCH_TO7SD;
   Secholn bintoh to7Image m;
   0);;
"""


def check(a, tmp, machine):
    mo5 = machine == 3
    rom = bytes((i * 13 + 1) & 0xFF for i in range(4096 if mo5 else 6144))
    cart = bytes(range(40))
    disk = bytes([0x39]) * 0x7C0
    diskat = 0xA000 if mo5 else 0xE000
    src = os.path.join(tmp, "image%d.zlk" % machine)
    with open(src, "w") as f:
        f.write(PROGRAM % dict(rom=rom.hex(), machine=machine, cart=cart.hex(), disk=disk.hex(), diskat=diskat))
    r = subprocess.run(a.runner + [a.zlk, src], cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True, timeout=120 * zlktest.SLOW)
    if r.returncode:
        return ["machine %d: exit %d %s" % (machine, r.returncode, r.stderr.decode("latin-1")[-500:])]
    s = bytes.fromhex(r.stdout.decode().strip())
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append("machine %d: %s is %r, expected %r" % (machine, what, got, want))

    cartLength = 0 if mo5 else len(cart)
    expect("size", len(s), 139484 + cartLength + len(b"cassette"))
    expect("magic", s[:4], b"To7a")
    f = dict(zip(FIELDS, struct.unpack_from("<54i", s, 4)))
    model = {1: (0, 0, 0xBFFF, 0xEF26), 2: (1, 0, 0xDFFF, 0xF98D), 3: (0, 1, 0x9FFF, 0xF003)}[machine]
    for name, want in (("machine", machine), ("patches", 1), ("isTo770", model[0]), ("isMo5", model[1]),
                       ("ramTop", model[2]), ("PC", model[3]), ("cartLength", cartLength), ("cartBank", 0),
                       ("mo5Window", 0xB000 if mo5 else 0), ("S", 0x8000), ("X", 0), ("A", 0), ("DP", 0),
                       ("k7Length", 8), ("k7Pos", 0), ("controller", 0), ("dsk0Length", 0), ("dsk1Length", 0),
                       ("totalCycles", 0), ("framePos", 0), ("irqCycles", 0),
                       ("gameInA", 255), ("gameInB", 0xC0), ("gameCraFlags", 0xC0),
                       ("mo5Reg2", 255 if mo5 else 0), ("mo5Reg3", 255 if mo5 else 0)):
        expect(name, f[name], want)
    # The lazy condition codes: CC 0x10 on the MO5 (Z clear, I set), else 0 with Z set.
    expect("res", f["res"], 4 if mo5 else 0)
    expect("ccrest", f["ccrest"], 0x10 if mo5 else 0)
    mem = s[220:220 + 0x22000]
    romat = 0xF000 if mo5 else 0x10000 - len(rom)
    traps = (0xF548, 0xF181, 0xF1AF, 0xF168) if mo5 else ((0xFD3E, 0xFC0F) if machine == 1 else (0xFBD3, 0xF07C))
    want = bytearray(rom)
    for t in traps:
        want[t - romat:t - romat + 2] = b"\x02\x39"
    expect("ROM with its trap pairs", mem[romat:romat + len(rom)], bytes(want))
    expect("disk ROM traps", (mem[diskat + 0x74:diskat + 0x76], mem[diskat + 0x3C1:diskat + 0x3C3]), (b"\x02\x39", b"\x02\x39"))
    if mo5:
        expect("MO5 0x1F80-0x1FFF", mem[0x1F80:0x2000], b"\xff" * 0x80)
        expect("MO5 ports", mem[0xA7C0:0xA7C4], b"\x01\x00\x3e\x04")
        expect("Memo7 at 0xB000", mem[0xB000:0xB000 + len(cart)], cart)
    else:
        expect("0xE7C3", mem[0xE7C3], 0x81)
        expect("cartridge", s[139484:139484 + len(cart)], cart)
    expect("cassette", s[139484 + cartLength:], b"cassette")
    return failures


def main():
    a = zlktest.parse(zlktest.argument_parser())
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for machine in (1, 2, 3):
            failures += check(a, tmp, machine)
    print("\n".join(failures) if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
