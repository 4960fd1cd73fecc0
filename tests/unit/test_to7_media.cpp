// Cassette, disks and the ROM trap services; the "To7a" snapshot.
#include <vector>

#include "to7_fixture.h"

namespace {

// Runs the trap placed at `entry` (PC at the trap byte); C starts as `carry`.
void trap(Machine& m, int entry, int carry = 0) {
    // CC is set from carry, so C starts at the given value; callers pass the opposite of the carry
    // they expect, so a service that leaves C alone fails the check. One step from the trap byte
    // runs the whole service.
    setcc(m.e, carry);
    m.e->PC = entry;
    m.step();
}
// C is bit 0 of the 6809 condition codes.
int carry(Machine& m) { return getcc(m.e) & 1; }

std::vector<uint8_t> diskImage(int length) {
    std::vector<uint8_t> d((size_t)length);
    // Byte i is i * 7 + i / 256 cut to 8 bits, so blocks start differently: byte 0 is 0 and byte
    // 256 is 1793 & 0xFF = 1, and a read from the wrong sector does not match.
    for (size_t i = 0; i < d.size(); i++) d[i] = (uint8_t)(i * 7 + i / 256);
    return d;
}

}  // namespace

// The disk services by command, entry and disk, with the status and carry
// they give (the status byte starts as 0x55).
TEST(To7Media, DiskStatus) {
    struct Case {
        const char* what;
        int rom;        // 1 single density, 2 double density
        int entry;      // offset in the disk ROM
        int command, drive, track, sector;
        int protect;    // disk 0 write-protected
        int mismatch;   // density register against the disk
        // status is the byte expected at offset 0x4E of the command block after the trap, carry
        // the expected C.
        int status, carry;
    } cases[] = {
        {"read", 1, 0x74, 0x02, 0, 3, 5, 0, 0, 0, 0},
        {"read track 40", 1, 0x74, 0x02, 0, 40, 1, 0, 0, 16, 1},
        {"read sector 0", 1, 0x74, 0x02, 0, 0, 0, 0, 0, 4, 1},
        {"read sector 17", 1, 0x74, 0x02, 0, 0, 17, 0, 0, 4, 1},
        {"read an empty drive", 1, 0x74, 0x02, 1, 0, 1, 0, 0, 16, 1},
        {"read drive 2", 1, 0x74, 0x02, 2, 0, 1, 0, 0, 16, 1},
        {"write", 1, 0x74, 0x08, 0, 39, 16, 0, 0, 0, 0},
        {"write protected", 1, 0x74, 0x08, 0, 0, 1, 1, 0, 1, 1},
        {"command bit 0", 1, 0x74, 0x01, 0, 0, 1, 0, 0, 67, 0},
        {"command bit 2", 1, 0x74, 0x04, 0, 0, 1, 0, 0, 0x55, 1},
        {"command bit 4", 1, 0x74, 0x10, 0, 0, 1, 0, 0, 0x55, 1},
        {"command bit 5", 1, 0x74, 0x20, 0, 0, 1, 0, 0, 0x55, 0},
        {"command bit 6", 1, 0x74, 0x40, 0, 0, 1, 0, 0, 0x55, 0},
        {"no command", 1, 0x74, 0x00, 0, 0, 1, 0, 0, 64, 1},
        {"command bit 7 only", 1, 0x74, 0x80, 0, 0, 1, 0, 0, 64, 1},
        {"format", 1, 0x3C1, 0, 0, 0, 1, 0, 0, 0, 0},
        {"format protected", 1, 0x3C1, 0, 0, 0, 1, 1, 0, 1, 0},
        {"format an empty drive", 1, 0x3C1, 0, 1, 0, 1, 0, 0, 16, 0},
        {"double: read", 2, 0x202, 0, 0, 3, 5, 0, 0, 0, 0},
        {"double: write", 2, 0x17D, 0, 0, 3, 5, 0, 0, 0, 0},
        {"double: read, density mismatch", 2, 0x202, 0, 0, 3, 5, 0, 1, 64, 1},
        {"double: write, density mismatch", 2, 0x17D, 0, 0, 3, 5, 0, 1, 128, 1},
        {"double: write protected", 2, 0x17D, 0, 0, 3, 5, 1, 0, 1, 1},
        {"double: no operation", 2, 0x30C, 0, 0, 3, 5, 0, 0, 0, 0},
        {"double: no operation 2", 2, 0x23F, 0, 0, 3, 5, 0, 0, 0, 0},
        {"double: format", 2, 0x32C, 0, 0, 3, 5, 0, 0, 0, 0},
    };
    for (int machine : {TO7_MACHINE_TO7, TO7_MACHINE_TO770, TO7_MACHINE_MO5})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on machine " + std::to_string(machine));
            Machine m(machine, RomImage(machine));
            // The disk ROM sits at base and the command block in RAM at block + 0x48: 0x6048, or
            // 0x2048 on the MO5.
            int base = machine == TO7_MACHINE_MO5 ? 0xA000 : 0xE000;
            int block = machine == TO7_MACHINE_MO5 ? 0x2000 : 0x6000;
            std::vector<uint8_t> rom(0x7C0, 0x39);
            // The last argument is the density kind of the ROM, and the emulator reports it back
            // in patches as 1 or 2.
            emulatorAddRom(m.e, rom.data(), base, (int64_t)rom.size(), c.rom);
            EXPECT_EQ(m.e->patches, c.rom);
            // Sectors are 128 bytes in single density and 256 in double, so 40 tracks of 16
            // sectors make 81920 or 163840 bytes.
            int size = c.rom == 2 ? 256 : 128;
            std::vector<uint8_t> image = diskImage(40 * 16 * size);
            ASSERT_EQ(emulatorAddDsk(m.e, image.data(), (int64_t)image.size(), 0, c.protect), 0);
            // Flipping bit 7 makes the density the ROM sees differ from the disk's; the
            // double-density cases then expect status 64 on a read and 128 on a write.
            if (c.mismatch) m.e->mem[base + 0x7D8] ^= 0x80;   // the density register
            uint8_t* p = m.e->mem + block;
            // Command at 0x48, drive at 0x49, track as a big-endian word at 0x4A, sector at 0x4C,
            // status at 0x4E and buffer address as a big-endian word at 0x4F. The status starts as
            // 0x55 so a service that leaves it alone shows 0x55.
            p[0x48] = (uint8_t)c.command;
            p[0x49] = (uint8_t)c.drive;
            p[0x4A] = (uint8_t)(c.track >> 8);
            p[0x4B] = (uint8_t)c.track;
            p[0x4C] = (uint8_t)c.sector;
            p[0x4E] = 0x55;
            p[0x4F] = 0x70;   // buffer 0x7000 (MO5: 0x7000 is RAM as well)
            p[0x50] = 0x00;
            // Buffer byte i is 0xC0 ^ i, the data a write is expected to store.
            for (int i = 0; i < 256; i++) m.e->mem[0x7000 + i] = (uint8_t)(0xC0 ^ i);
            trap(m, base + c.entry, c.carry ^ 1);
            EXPECT_EQ(m.e->PC, base + c.entry + 1);
            EXPECT_EQ(p[0x4E], c.status);
            EXPECT_EQ(carry(m), c.carry);
            // Sectors count from 1: track 3, sector 5 in single density starts at (3 * 16 + 4) *
            // 128 = 6656.
            int64_t offset = ((int64_t)c.track * 16 + c.sector - 1) * size;
            // Only these entry and command pairs move data; a read is checked in the buffer and a
            // write in the drive's image, and only when the status is 0.
            bool read = (c.rom == 1 && c.entry == 0x74 && c.command == 0x02) || (c.rom == 2 && c.entry == 0x202);
            bool write = (c.rom == 1 && c.entry == 0x74 && c.command == 0x08) || (c.rom == 2 && c.entry == 0x17D);
            bool format = c.entry == 0x3C1 || c.entry == 0x32C;
            for (int i = 0; read && c.status == 0 && i < size; i++) ASSERT_EQ(m.e->mem[0x7000 + i], image[offset + i]) << i;
            for (int i = 0; write && c.status == 0 && i < size; i++)
                ASSERT_EQ(m.e->dskData[0][offset + i], (uint8_t)(0xC0 ^ i)) << i;
            // Formatting leaves 40 in the track low byte whether it succeeds or not, also for a
            // protected disk or an empty drive.
            if (format) {
                EXPECT_EQ(p[0x4B], 40);
            }
            if (format && c.status == 0) {
                // After a format track 20 differs from the rest: in single density its first
                // sector starts at 20 * 16 * 128 = 40960 with 0xFF, the next starts with 0x00 and
                // has 0xFE at 41 and 0xFF at 43, while track 0 and track 21 start with 0xE5.
                const uint8_t* d = m.e->dskData[0];
                EXPECT_EQ(d[0], 0xE5);
                EXPECT_EQ(d[20 * 16 * size], 0xFF);
                EXPECT_EQ(d[(20 * 16 + 1) * size], 0x00);
                EXPECT_EQ(d[(20 * 16 + 1) * size + 41], 0xFE);
                EXPECT_EQ(d[(20 * 16 + 1) * size + 43], 0xFF);
                EXPECT_EQ(d[21 * 16 * size], 0xE5);
            }
            int64_t length = -1;
            // With a null buffer the call reports the length and returns 1 only if the disk
            // changed; the second call returns 0 in every case, so the first clears the flag.
            int modified = emulatorGetDsk(m.e, nullptr, &length, 0);
            EXPECT_EQ(modified, ((write || format) && c.status == 0) ? 1 : 0);
            EXPECT_EQ(emulatorGetDsk(m.e, nullptr, nullptr, 0), 0);
            EXPECT_EQ(length, (int64_t)image.size());
        }
}

TEST(To7Media, DiskInsertion) {
    Machine m(TO7_MACHINE_TO7, RomImage(TO7_MACHINE_TO7));
    std::vector<uint8_t> sd = diskImage(81920), dd = diskImage(163840), rom(0x7C0, 0x39);
    // Disks are refused with -1 until a disk ROM is loaded.
    EXPECT_EQ(emulatorAddDsk(m.e, sd.data(), 81920, 0, 0), -1);   // no disk ROM
    emulatorAddRom(m.e, rom.data(), 0xE000, (int64_t)rom.size(), 1);
    EXPECT_EQ(emulatorAddDsk(m.e, sd.data(), 81920, 0, 0), 0);
    // A double-density image does not fit the single-density ROM: it is refused and drive 0, which
    // held the image from the line before, is left empty, as the length of 0 below shows.
    EXPECT_EQ(emulatorAddDsk(m.e, dd.data(), 163840, 0, 0), -1);   // single-density ROM: the drive is now empty
    int64_t length = -1;
    EXPECT_EQ(emulatorGetDsk(m.e, nullptr, &length, 0), 0);
    EXPECT_EQ(length, 0);
    // A length other than 81920 is refused; drive numbers 2 and -1 give 16, and reading drive 2
    // back gives -1.
    EXPECT_EQ(emulatorAddDsk(m.e, sd.data(), 81921, 0, 0), -1);
    EXPECT_EQ(emulatorAddDsk(m.e, sd.data(), 81920, 2, 0), 16);
    EXPECT_EQ(emulatorAddDsk(m.e, sd.data(), 81920, -1, 0), 16);
    EXPECT_EQ(emulatorGetDsk(m.e, nullptr, &length, 2), -1);
    // Out-of-range disk ROMs are not loaded.
    uint8_t before = m.e->mem[0xFFFF];
    // A ROM that runs past 0xFFFF, one at a negative address, and one whose trap entries would
    // pass 0xFFFF (0xFD00 + 0x3C1 = 0x100C1) are all left out, so 0xFFFF keeps its byte.
    emulatorAddRom(m.e, rom.data(), 0xFFFF, 2, 0);
    emulatorAddRom(m.e, rom.data(), -1, 1, 0);
    emulatorAddRom(m.e, rom.data(), 0xFD00, 2, 1);   // its traps would pass 0xFFFF
    EXPECT_EQ(m.e->mem[0xFFFF], before);
    // No trap is placed at 0xFD74, the 0x74 entry of the refused ROM; the test expects 0x12 there.
    EXPECT_EQ(m.e->mem[0xFD74], 0x12);
}

TEST(To7Media, Cassette) {
    for (int machine : {TO7_MACHINE_TO7, TO7_MACHINE_TO770}) {
        SCOPED_TRACE(machine);
        Machine m(machine, RomImage(machine));
        // The cassette service is a trap at a different address on each machine; the command byte
        // is at 0x6029 and the status at 0x602A.
        int entry = machine == TO7_MACHINE_TO7 ? 0xFC0F : 0xF07C;
        uint8_t* cmd = m.e->mem + 0x6029;
        for (int b : {'A', 'B', 'C'}) {
            *cmd = 8;
            // Command 8 writes B to the tape and clears C; the first write makes a buffer of 1024
            // bytes.
            m.e->B = b;
            trap(m, entry, 1);
            EXPECT_EQ(carry(m), 0);
        }
        EXPECT_EQ(m.e->k7Capacity, 1024);
        EXPECT_EQ(m.e->k7Length, 3);
        // The counter is clamped between 0 and the tape length, as 99999 below gives 13.
        emulatorSetK7Count(m.e, -5);
        EXPECT_EQ(emulatorGetK7Count(m.e), 0);
        for (int b : {'A', 'B', 'C'}) {
            *cmd = 2;
            // Command 2 reads the next byte into B; past the end it gives B = 0xFF, C set and
            // status 128.
            trap(m, entry, 1);
            EXPECT_EQ(m.e->B, b);
            EXPECT_EQ(carry(m), 0);
        }
        *cmd = 2;
        trap(m, entry);
        EXPECT_EQ(m.e->B, 0xFF);
        EXPECT_EQ(carry(m), 1);
        EXPECT_EQ(m.e->mem[0x602A], 128);
        // Command 4 writes B ten times unless the status is 4 already.
        *cmd = 4;
        m.e->B = 'x';
        // 3 bytes plus ten from the first call make 13: the second call is skipped because the
        // first left status 4.
        trap(m, entry);
        trap(m, entry);
        EXPECT_EQ(m.e->k7Length, 13);
        EXPECT_EQ(m.e->mem[0x602A], 4);
        *cmd = 1;
        // Command 1 sets the status to 1 and command 3 to 16.
        trap(m, entry);
        EXPECT_EQ(m.e->mem[0x602A], 1);
        *cmd = 3;
        trap(m, entry);
        EXPECT_EQ(m.e->mem[0x602A], 16);
        // Bit 4 of the command counts on the TO7/70 only.
        *cmd = 0x12;
        m.e->mem[0x602A] = 0;
        emulatorSetK7Count(m.e, 0);
        // 0x12 is command 2 with bit 4; with the counter at 0 on a 13-byte tape the TO7 leaves
        // status 0 while the TO7/70 reports 16.
        trap(m, entry);
        EXPECT_EQ(m.e->mem[0x602A], machine == TO7_MACHINE_TO7 ? 0 : 16);
        emulatorSetK7Count(m.e, 99999);
        EXPECT_EQ(emulatorGetK7Count(m.e), 13);
        std::vector<uint8_t> tape(13);
        int64_t length = 0;
        // GetK7 returns 1 while the tape has changes since the last call, then 0, and fills the
        // buffer and length it is given.
        EXPECT_EQ(emulatorGetK7(m.e, tape.data(), &length), 1);
        EXPECT_EQ(emulatorGetK7(m.e, nullptr, nullptr), 0);
        EXPECT_EQ(length, 13);
        EXPECT_EQ(std::string(tape.begin(), tape.end()), "ABCxxxxxxxxxx");
    }
}

TEST(To7Media, CassetteGrowth) {
    Machine m(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    // The 1025th byte overflows 1024 and the buffer doubles to 2048.
    for (int i = 0; i < 1025; i++) putk7(m.e, i);
    EXPECT_EQ(m.e->k7Capacity, 2048);
    EXPECT_EQ(m.e->k7Length, 1025);
    // From position 1000 there are 1025 - 1000 = 25 bytes before getk7 goes negative.
    emulatorSetK7Count(m.e, 1000);
    int n = 0;
    while (getk7(m.e) >= 0) n++;
    EXPECT_EQ(n, 25);
    // A cassette past the limit is ignored.
    std::vector<uint8_t> tape(3, 7);
    // Above TO7_K7_MAX nothing is loaded and the tape stays 1025 bytes, while a null tape of
    // length 0 removes it and getk7 then gives -1.
    emulatorAddK7(m.e, tape.data(), TO7_K7_MAX + 1);
    EXPECT_EQ(m.e->k7Length, 1025);
    emulatorAddK7(m.e, nullptr, 0);
    EXPECT_EQ(m.e->k7Data, nullptr);
    EXPECT_EQ(getk7(m.e), -1);
}

TEST(To7Media, Mo5Cassette) {
    Machine m(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    std::string calls;
    // Trap 0xF168 returns A = 0xFF on calls 2, 11 and 20, every ninth call from the second, and on
    // the others stores 1 at 0x2045.
    for (int i = 1; i <= 20; i++) {
        trap(m, 0xF168);
        if (m.e->A == 0xFF) calls += std::to_string(i) + " ";
        else EXPECT_EQ(m.e->mem[0x2045], 1);
    }
    EXPECT_EQ(calls, "2 11 20 ");
    // A counter near the 32-bit limit still gives A = 0 on the next call.
    m.e->mo5Sync = 0x7FFFFFFF;   // as a snapshot may hold it
    trap(m, 0xF168);
    EXPECT_EQ(m.e->A, 0);
    EXPECT_EQ(loads(m.e, 0xA7C0) & 0x80, 0);   // no cassette
    m.e->A = 0x42;
    // Trap 0xF1AF writes A to the tape; bit 7 of 0xA7C0 then reports a cassette.
    trap(m, 0xF1AF);
    EXPECT_EQ(loads(m.e, 0xA7C0) & 0x80, 0x80);
    emulatorSetK7Count(m.e, 0);
    m.e->A = 0;
    // Rewound, trap 0xF181 reads that byte back into A and 0x2045; the next read is past the
    // one-byte tape.
    trap(m, 0xF181);
    EXPECT_EQ(m.e->A, 0x42);
    EXPECT_EQ(m.e->mem[0x2045], 0x42);
    m.e->A = 9;
    trap(m, 0xF181);   // end of tape: nothing changes
    EXPECT_EQ(m.e->A, 9);
}

TEST(To7Media, PencilTrap) {
    for (int machine : {TO7_MACHINE_TO7, TO7_MACHINE_TO770, TO7_MACHINE_MO5}) {
        SCOPED_TRACE(machine);
        Machine m(machine, RomImage(machine));
        // 60, 30 on the frame is 50, 20 on the screen, with 10 pixels of border taken off each.
        emulatorSetPencil(m.e, 60, 30, 0);
        if (machine == TO7_MACHINE_MO5) {
            // The MO5 service stores the x word at S + 6 and the y word at S + 8, big-endian.
            m.e->S = 0x3000;
            trap(m, 0xF548, 1);
            EXPECT_EQ(m.e->mem[0x3006], 0);
            EXPECT_EQ(m.e->mem[0x3007], 50);
            EXPECT_EQ(m.e->mem[0x3008], 0);
            EXPECT_EQ(m.e->mem[0x3009], 20);
            // Near the top of the address space the words wrap.
            m.e->S = 0xFFFA;
            emulatorSetPencil(m.e, 5, 5, 0);
            uint8_t rom = m.e->mem[0xFFFF];
            trap(m, 0xF548);
            EXPECT_EQ(m.e->mem[0xFFFF], rom);   // ROM: not written
            EXPECT_EQ(m.e->mem[0x0000], 0xFF);  // the form plane after the wrap
        } else {
            // The TO7 and TO7/70 services return the point in X and Y; a point in the border gives
            // X = 0xFFFF.
            trap(m, machine == TO7_MACHINE_TO7 ? 0xFD3E : 0xFBD3, 1);
            EXPECT_EQ(m.e->X, 50);
            EXPECT_EQ(m.e->Y, 20);
            emulatorSetPencil(m.e, 5, 50, 0);
            trap(m, machine == TO7_MACHINE_TO7 ? 0xFD3E : 0xFBD3, 1);
            EXPECT_EQ(m.e->X, 0xFFFF);
        }
        EXPECT_EQ(carry(m), 0);
    }
}

// ---------------------------------------------------------------- snapshots

namespace {

// emulatorImage gives a buffer of n bytes, copied here before it is handed back to
// emulatorImageRelease.
std::vector<uint8_t> snapshot(EmulatorState* e) {
    int64_t n = 0;
    uint8_t* p = emulatorImage(e, &n);
    std::vector<uint8_t> v(p, p + n);
    emulatorImageRelease(e, p);
    return v;
}

// Stores v at offset as four bytes, least significant first.
void putInt(std::vector<uint8_t>& s, int offset, int32_t v) {
    for (int i = 0; i < 4; i++) s[offset + i] = (uint8_t)((uint32_t)v >> (8 * i));
}

// A busy TO7/70 with a cartridge, a cassette and two disks.
struct Busy : Machine {
    // The cartridge, cassette, double-density disk ROM and two disks fill every optional part of
    // the snapshot; drive 1 is write-protected.
    Busy() : Machine(TO7_MACHINE_TO770, rom()) {
        std::vector<uint8_t> cart(0x4000, 0x3C), tape(300, 0x11), dd = diskImage(163840), drom(0x7C0, 0x39);
        emulatorAddMemo7(e, cart.data(), (int64_t)cart.size());
        emulatorAddK7(e, tape.data(), (int64_t)tape.size());
        emulatorAddRom(e, drom.data(), 0xE000, (int64_t)drom.size(), 2);
        emulatorAddDsk(e, dd.data(), 163840, 0, 0);
        emulatorAddDsk(e, dd.data(), 163840, 1, 1);
    }
    static RomImage rom() {
        RomImage r(TO7_MACHINE_TO770);
        // The loop toggles the sound bit of 0xE7C1 and bumps 0x4010 and X with interrupts on, so
        // sound, screen memory and registers all change; the handler at 0xF800, reached through
        // the vector at 0xFFF8, only returns.
        r.at(0xF98D, {0x1C, 0xEF,            // ANDCC #$EF      3
                      0x86, 0x08,            // LDA #$08        2
                      0xB7, 0xE7, 0xC1,      // STA $E7C1       5
                      0x7C, 0x40, 0x10,      // INC $4010       7
                      0x88, 0x08,            // EORA #$08       2
                      0x30, 0x01,            // LEAX 1,X        5
                      0x20, 0xF5});          // BRA STA         3
        r.at(0xF800, {0x3B});                // RTI
        r.word(0xFFF8, 0xF800);
        return r;
    }
};

}  // namespace

TEST(To7Snapshot, RoundTrip) {
    Busy m;
    m.run(4410);
    std::vector<uint8_t> s = snapshot(m.e);
    // The image is a fixed 139484 bytes followed by the cartridge, the tape and each disk.
    EXPECT_EQ(s.size(), 139484u + 0x4000 + 300 + 2 * 163840);
    EmulatorState* copy = emulatorFromImage(s.data(), (int64_t)s.size());
    ASSERT_TRUE(copy);
    // Saving a restored machine gives the same bytes; pencil and keys are not taken from the image
    // but start released.
    EXPECT_EQ(snapshot(copy), s);
    EXPECT_EQ(copy->pencilX, -1);
    for (int k : copy->keys) EXPECT_EQ(k, -1);
    EmulatorState* again = emulatorFromImage(s.data(), (int64_t)s.size());
    ASSERT_TRUE(again);
    // The sound level is not in the format: two restored machines sound
    // alike, and all three go on to the same state.
    std::vector<uint8_t> a(1764), b(1764);
    // Both copies play 882 samples, then the original runs the same 882, so all three cover the
    // same time before they are compared.
    emulatorPlayAudio(copy, 882, a.data());
    emulatorPlayAudio(again, 882, b.data());
    EXPECT_EQ(a, b);
    m.run(882);
    EXPECT_EQ(snapshot(copy), snapshot(m.e));
    EXPECT_EQ(snapshot(again), snapshot(m.e));
    EXPECT_EQ(std::vector<int32_t>(copy->frame, copy->frame + TO7_FRAME_W * TO7_FRAME_H),
              std::vector<int32_t>(again->frame, again->frame + TO7_FRAME_W * TO7_FRAME_H));
    // Restored machines are freed with emulatorDelete.
    emulatorDelete(copy);
    emulatorDelete(again);
    // Without media: the fixed part and the cartridge.
    Machine plain(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    EXPECT_EQ(snapshot(plain.e).size(), 139484u);
}

TEST(To7Snapshot, Refusals) {
    Busy busy;
    busy.run(441);
    // Each case changes one 32-bit field of a good image and expects the load to fail; the MO5
    // cases start from the MO5 image, where the MO5 fields and limits apply.
    const std::vector<uint8_t> good = snapshot(busy.e);
    Machine mo5(TO7_MACHINE_MO5, RomImage(TO7_MACHINE_MO5));
    const std::vector<uint8_t> goodMo5 = snapshot(mo5.e);
    struct Case { const char* what; bool mo5; int offset; int32_t value; } cases[] = {
        {"machine 0", false, 4, 0},
        {"machine 4", false, 4, 4},
        {"TO7/70 flag", false, 12, 0},
        {"MO5 flag", false, 16, 1},
        {"ramTop", false, 20, 0xBFFF},
        {"cartLength 65537", false, 24, 65537},
        {"cartBank 0x2000", false, 28, 0x2000},
        {"mo5Window 0xB001", true, 32, 0xB001},
        {"mo5Window 0x22000", true, 32, 0x22000},
        {"PC 0x10000", false, 36, 0x10000},
        {"S -1", false, 52, -1},
        {"A 0x100", false, 56, 0x100},
        {"DP 0x100", false, 64, 0x100},
        {"k7Length -1", false, 108, -1},
        {"k7Pos past the end", false, 112, 301},
        {"disk 0 length 1000", false, 120, 1000},
        {"disk 0 density", false, 124, 0},
        {"disk 1 length negative", false, 132, -163840},
        {"controller 2", false, 144, 2},
        {"irqCycles the period", false, 100, 100000},
        {"MO5 irqCycles the period", true, 100, 20000},
        {"framePos 19968", false, 216, 19968},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = c.mo5 ? goodMo5 : good;
        putInt(s, c.offset, c.value);
        EXPECT_EQ(emulatorFromImage(s.data(), (int64_t)s.size()), nullptr) << c.what;
    }
    std::vector<uint8_t> s = good;
    // One byte short, a changed fourth magic byte, and 219 bytes, which end inside the framePos
    // field at 216, are all refused.
    EXPECT_EQ(emulatorFromImage(s.data(), (int64_t)s.size() - 1), nullptr);
    s[3] = 'b';
    EXPECT_EQ(emulatorFromImage(s.data(), (int64_t)s.size()), nullptr);
    EXPECT_EQ(emulatorFromImage(s.data(), 219), nullptr);
    // Lengths whose sum wraps in 32 bits.
    s = goodMo5;
    putInt(s, 108, 0x7FFFFFFF);
    EXPECT_EQ(emulatorFromImage(s.data(), (int64_t)s.size()), nullptr);
    // The untouched MO5 image still loads, so the refusals above come from the changed fields.
    EmulatorState* e = emulatorFromImage(goodMo5.data(), (int64_t)goodMo5.size());
    EXPECT_NE(e, nullptr);
    emulatorDelete(e);
}
