#!/usr/bin/env python3
"""to7Run from the language, checked against python3, ImageMagick and the
snapshot read with struct:
- guest code on a TO7 reads a sector of a python3-made single-density disk,
  writes it back inverted elsewhere and formats the second disk, through the
  disk ROM traps; to7GetDsk gives images whose SHA-256 python3 predicts;
- an 882-byte buffer runs 10000 cycles and fills every byte, two equal bytes a
  sample; odd and 1 MB buffers run;
- an MO5 program draws a border and stripes: a 340 x 220 and a 680 x 440
  bitmap show them by the colour rules (the whole doubled picture is compared
  with ImageMagick in the unit tests); 681 x 440 and 680 x 441 bitmaps are
  left as they are.
"""
import hashlib, os, struct, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zlktest

# TO7 system ROM, 6 KB at 0xE800; the program starts at 0xEF26.
PROGRAM_ROM = [
    0x1A, 0x50,              # EF26 ORCC #$50          3
    0x86, 0x02,              # EF28 LDA #$02 (read)    2
    0xB7, 0x60, 0x48,        # EF2A STA $6048          5
    0x7F, 0x60, 0x49,        # EF2D CLR $6049 drive 0  7
    0x7F, 0x60, 0x4A,        # EF30 CLR $604A          7
    0x86, 0x01,              # EF33 LDA #1             2
    0xB7, 0x60, 0x4B,        # EF35 STA $604B track 1  5
    0x86, 0x02,              # EF38 LDA #2             2
    0xB7, 0x60, 0x4C,        # EF3A STA $604C sector 2 5
    0xCC, 0x80, 0x00,        # EF3D LDD #$8000         3
    0xFD, 0x60, 0x4F,        # EF40 STD $604F buffer   6
    0xBD, 0xE0, 0x74,        # EF43 JSR $E074 (I/O)    8
    0x8E, 0x80, 0x00,        # EF46 LDX #$8000         3
    0x63, 0x80,              # EF49 COM ,X+            8
    0x8C, 0x80, 0x80,        # EF4B CMPX #$8080        4
    0x25, 0xF9,              # EF4E BCS $EF49          3
    0x86, 0x08,              # EF50 LDA #$08 (write)   2
    0xB7, 0x60, 0x48,        # EF52 STA $6048          5
    0x86, 0x02,              # EF55 LDA #2             2
    0xB7, 0x60, 0x4B,        # EF57 STA $604B track 2  5
    0x86, 0x03,              # EF5A LDA #3             2
    0xB7, 0x60, 0x4C,        # EF5C STA $604C sector 3 5
    0xBD, 0xE0, 0x74,        # EF5F JSR $E074 (I/O)    8
    0x86, 0x01,              # EF62 LDA #1             2
    0xB7, 0x60, 0x49,        # EF64 STA $6049 drive 1  5
    0xBD, 0xE3, 0xC1,        # EF67 JSR $E3C1 (format) 8
    0x20, 0xFE,              # EF6A BRA *              3
]

SOURCE = """
fun hexbuf b = bintoh bufToS b;;
fun main =
  let htobin "%(rom)s" -> rom in
  let to7Create rom TO7 -> m in
  (
    to7AddRom m (htobin "%(diskrom)s") 57344 PATCH_TO7SD;
    to7AddDsk m (htobin "%(disk0)s") 0 0;
    to7AddDsk m (htobin "%(disk1)s") 1 0;
    to7Run m (bufNew 1764) nil;
    Secholn bintoh to7GetDsk m 0;
    Secholn bintoh to7GetDsk m 1;
    listIecholn (to7CheckDsk m 0) :: (to7CheckDsk m 1) :: nil;
    // one hundredth of a second: 441 samples, 882 bytes
    let to7Create rom TO770 -> t in let bufNew 882 -> b in
    (bufSet b 0 77; bufSet b 881 77; to7Run t b nil;
     Secholn hexbuf b; Secholn bintoh to7Image t;
     let bufNew 7 -> odd in (bufSet odd 6 99; to7Run t odd nil; Secholn hexbuf odd);
     to7Run t (bufNew 1048576) nil; Secholn bintoh to7Image t;
     Iecholn (to7Run t nil nil) == t; Iecholn (to7Run nil b nil) == nil);
    // pictures: a MO5 draws a border and stripes, then the bitmaps
    let to7Create (htobin "%(mo5rom)s") MO5 -> v in
    let bitmapCreate 340 220 -> small in let bitmapCreate 680 440 -> big in
    let bitmapCreate 681 440 -> wide in let bitmapCreate 680 441 -> tall in
    (bitmapErase wide 1193046; bitmapErase tall 1193046;
     to7Run v (bufNew 44100) small; to7Run v (bufNew 2) big; to7Run v (bufNew 2) wide; to7Run v (bufNew 2) tall;
     listIecholn (bitmapGet small 0 0) :: (bitmapGet small 10 10) :: (bitmapGet small 12 10) :: (bitmapGet small 17 209) :: nil;
     listIecholn (bitmapGet big 0 0) :: (bitmapGet big 20 20) :: (bitmapGet big 21 21) :: (bitmapGet big 24 20) :: (bitmapGet big 659 419) :: nil;
     listIecholn (bitmapGet wide 0 0) :: (bitmapGet tall 5 5) :: nil);
    0
  );;
"""

# MO5 ROM, 4 KB at 0xF000; the program starts at 0xF003.
MO5_ROM = [
    0x86, 0x1A,              # F003 LDA #$1A: pastel magenta border, colour plane  2
    0xB7, 0xA7, 0xC0,        # F005 STA $A7C0       5
    0x8E, 0x00, 0x00,        # F008 LDX #$0000      3
    0xC6, 0x9A,              # F00B LDB #$9A        2
    0xE7, 0x80,              # F00D STB ,X+         6
    0x8C, 0x1F, 0x40,        # F00F CMPX #$1F40     4
    0x25, 0xF9,              # F012 BCS $F00D       3
    0x86, 0x1B,              # F014 LDA #$1B: form plane  2
    0xB7, 0xA7, 0xC0,        # F016 STA $A7C0       5
    0x8E, 0x00, 0x00,        # F019 LDX #$0000      3
    0xC6, 0xC3,              # F01C LDB #$C3        2
    0xE7, 0x80,              # F01E STB ,X+         6
    0x8C, 0x1F, 0x40,        # F020 CMPX #$1F40     4
    0x25, 0xF9,              # F023 BCS $F01E       3
    0x20, 0xFE,              # F025 BRA *           3
]


def rom_image(base, start, code, size):
    rom = bytearray([0x12]) * size
    rom[start - base:start - base + len(code)] = bytes(code)
    return bytes(rom)


def run(a, tmp, source):
    return zlktest.run_source(a, tmp, "run", source, 300 * zlktest.SLOW)


def main():
    a = zlktest.parse(zlktest.argument_parser())
    failures = []
    disk0 = bytes((i * 31 + (i >> 7) * 5) & 0xFF for i in range(81920))
    disk1 = bytes((i * 17 + 3) & 0xFF for i in range(81920))
    rom = rom_image(0xE800, 0xEF26, PROGRAM_ROM, 0x1800)
    mo5rom = rom_image(0xF000, 0xF003, MO5_ROM, 0x1000)
    source = SOURCE % dict(rom=rom.hex(), diskrom=(b"\x39" * 0x7C0).hex(), disk0=disk0.hex(), disk1=disk1.hex(),
                           mo5rom=mo5rom.hex())
    with tempfile.TemporaryDirectory() as tmp:
        r = run(a, tmp, source)
        if r.returncode:
            print("exit %d: %s" % (r.returncode, r.stderr.decode("latin-1")[-2000:]))
            return 1
        lines = r.stdout.decode("latin-1").split("\n")

        def expect(what, got, want):
            if got != want:
                failures.append("%s: %r, expected %r" % (what, got if len(repr(got)) < 200 else repr(got)[:200],
                                                         want if len(repr(want)) < 200 else repr(want)[:200]))

        # The disks: track 1 sector 2 of disk 0 written back inverted at track 2
        # sector 3; disk 1 formatted.
        sector = lambda t, s: ((t * 16) + s - 1) * 128
        want0 = bytearray(disk0)
        want0[sector(2, 3):sector(2, 3) + 128] = bytes(b ^ 0xFF for b in disk0[sector(1, 2):sector(1, 2) + 128])
        want1 = bytearray(b"\xe5" * 81920)
        want1[sector(20, 1):sector(21, 1)] = b"\xff" * (16 * 128)
        s2 = sector(20, 2)
        want1[s2] = 0
        want1[s2 + 41] = want1[s2 + 42] = 0xFE
        got0, got1 = bytes.fromhex(lines[0]), bytes.fromhex(lines[1])
        expect("disk 0 SHA-256", hashlib.sha256(got0).hexdigest(), hashlib.sha256(want0).hexdigest())
        expect("disk 1 SHA-256", hashlib.sha256(got1).hexdigest(), hashlib.sha256(want1).hexdigest())
        expect("modified flags after to7GetDsk", lines[2], "0::0::nil")

        # Sound: 882 bytes, every one written, two equal bytes a sample.
        snd = bytes.fromhex(lines[3])
        expect("buffer length", len(snd), 882)
        expect("samples are pairs", all(snd[i] == snd[i + 1] for i in range(0, 882, 2)), True)
        expect("the last byte written", snd[881] != 77, True)
        total = struct.unpack_from("<i", bytes.fromhex(lines[4]), 212)[0]
        expect("cycles of 441 samples", 10000 <= total < 10000 + 40, True)
        odd = bytes.fromhex(lines[5])
        expect("odd buffer: the last byte untouched", odd[6], 99)
        total2 = struct.unpack_from("<i", bytes.fromhex(lines[6]), 212)[0]
        expect("cycles of 1 MB", total2 - total >= 1048576 // 2 * 10000 // 441 + 3 * 10000 // 441 // 10, True)
        expect("nil sound or machine", lines[7:9], ["1", "1"])

        # Pictures: border pastel magenta, colour 0x9A (pastel red on pastel
        # green), form 0xC3 (two set, four clear, two set).
        border, fg, bg = 0xFF80FF, 0xFF8080, 0x80FF80
        expect("340 x 220", lines[9], "::".join(map(str, [border, fg, bg, fg])) + "::nil")
        expect("680 x 440", lines[10], "::".join(map(str, [border, fg, fg, bg, fg])) + "::nil")
        expect("other sizes left as they are", lines[11], "1193046::1193046::nil")
    print("\n".join(failures) if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
