// Cassette, floppy disks, cartridges and the ROM trap services: the system and
// disk ROMs hold the trap pair 0x02 0x39 at their entry points, and the trap
// does the routine's work here before the RTS returns to the guest.
#include <initializer_list>

#include "E6809.h"
#include "EmuTO.h"
#include "ansiMemory.h"

// Emulates the storage of the machine and the ROM routines that use it. emulatorAddRom copies a
// system or disk ROM into memory and writes the trap pair at fixed offsets. When the processor
// runs a trap, iosb picks the service from the machine and PC, reading the guest's parameters from
// RAM or registers. Cassette bytes go through a growable buffer with one read/write position, and
// disk images are flat arrays of 16 sectors per track. Results go back as the carry in bit 8 of
// res plus a status byte, and host code collects changed media through emulatorGetK7 and
// emulatorGetDsk.
typedef EmulatorState E;

// The carry is kept as bit 8 of the lazy result res; reportTransfer sets it for any nonzero
// status.
static inline void setC(E* e) { e->res |= 0x100; }
static inline void clearC(E* e) { e->res &= ~0x100; }

// Empties the cassette and both drives, so getk7 returns -1 and the disk services return 16.
// Density and protect flags are left as they were.
void freeMedia(E* e) {
    ansiFree(e->k7Data);
    e->k7Data = nullptr;
    e->k7Length = e->k7Pos = e->k7Capacity = 0;
    for (int d = 0; d < 2; d++) {
        ansiFree(e->dskData[d]);
        e->dskData[d] = nullptr;
        e->dskLength[d] = 0;
    }
}

// ---------------------------------------------------------------- cassette

void emulatorAddK7(E* e, const uint8_t* bytes, int64_t length) {
    // A negative or oversized length keeps the current tape, while a null bytes with a valid
    // length ejects it.
    if (length < 0 || length > TO7_K7_MAX) return;
    ansiFree(e->k7Data);
    e->k7Data = nullptr;
    e->k7Length = e->k7Pos = e->k7Capacity = 0;
    if (!bytes) return;
    // At least 1024 bytes, so putk7 can append without growing at once: a 300-byte tape gets
    // capacity 1024.
    int64_t capacity = length > 1024 ? length : 1024;
    e->k7Data = static_cast<uint8_t*>(ansiAlloc(capacity));
    if (!e->k7Data) return;
    ansiMemcpy(e->k7Data, bytes, length);
    e->k7Capacity = (int32_t)capacity;
    e->k7Length = (int32_t)length;
}

int getk7(E* e) {
    // -1 means no tape or end of tape; the trap services turn it into an error or ignore the byte.
    if (!e->k7Data || e->k7Pos >= e->k7Length) return -1;
    return e->k7Data[e->k7Pos++];
}

void putk7(E* e, int byte) {
    // Writing with no tape inserted starts an empty one, so a save works without a prior load.
    if (!e->k7Data) {
        e->k7Data = static_cast<uint8_t*>(ansiAlloc(1024));
        if (!e->k7Data) return;
        e->k7Capacity = 1024;
        e->k7Length = e->k7Pos = 0;
    }
    if (e->k7Pos >= TO7_K7_MAX) return;
    if (e->k7Pos >= e->k7Capacity) {
        // Doubles and clamps to the cap: 1024, 2048 and so on up to 64 MB. If allocation fails,
        // the byte is lost and the old buffer is kept.
        int64_t capacity = (int64_t)e->k7Capacity * 2;
        if (capacity > TO7_K7_MAX) capacity = TO7_K7_MAX;
        uint8_t* grown = static_cast<uint8_t*>(ansiAlloc(capacity));
        if (!grown) return;
        ansiMemcpy(grown, e->k7Data, e->k7Length);
        ansiFree(e->k7Data);
        e->k7Data = grown;
        e->k7Capacity = (int32_t)capacity;
    }
    e->k7Data[e->k7Pos++] = (uint8_t)byte;
    // A write before the end overwrites bytes, and the length grows only when writing past it.
    if (e->k7Pos > e->k7Length) e->k7Length = e->k7Pos;
    e->k7Modified = 1;
}

int emulatorGetK7(E* e, uint8_t* destination, int64_t* length) {
    // The flag is cleared even with a null destination. A caller that asks for the length first
    // and copies in a second call therefore sees it only once.
    int modified = e->k7Modified;
    e->k7Modified = 0;
    int64_t n = e->k7Data ? e->k7Length : 0;
    if (length) *length = n;
    if (destination) ansiMemcpy(destination, e->k7Data, n);
    return modified;
}

int emulatorGetK7Count(E* e) { return e->k7Pos; }

void emulatorSetK7Count(E* e, int position) {
    if (!e->k7Data) return;
    // Clamped to 0..k7Length, so reads never start past the data.
    e->k7Pos = position < 0 ? 0 : (position > e->k7Length ? e->k7Length : position);
}

// ---------------------------------------------------------------- disks

static int densityRegister(E* e) { return e->isMo5 ? MO5_DISK_DENSITY : TO7_DISK_DENSITY; }

int emulatorAddDsk(E* e, const uint8_t* bytes, int64_t length, int drive, int protect) {
    if ((unsigned)drive > 1) return 16;
    // Only exact sizes are taken: 81920 = 40 tracks × 16 sectors × 128 bytes, and 163840 is the
    // same with 256-byte sectors.
    if (length != TO7_DSK_SD && length != TO7_DSK_DD) return -1;
    ansiFree(e->dskData[drive]);
    e->dskData[drive] = nullptr;
    e->dskLength[drive] = 0;
    int density = length == TO7_DSK_DD ? 1 : 0;
    // The drive is already emptied here, so a refused image leaves it empty. Controller 0 refuses
    // double density (density 1).
    if (!bytes || e->controller < density) return -1;
    e->dskData[drive] = static_cast<uint8_t*>(ansiAlloc(length));
    if (!e->dskData[drive]) return -1;
    ansiMemcpy(e->dskData[drive], bytes, length);
    e->dskDensity[drive] = density;
    e->dskProtect[drive] = protect;
    if (e->controller == 1) {
        uint8_t& r = e->mem[densityRegister(e)];
        // Bit 7 set means single density and clear means double, the same coding densityMismatch
        // reads.
        r = density ? (r & 0x7F) : (r | 0x80);
    }
    e->dskLength[drive] = (int32_t)length;
    e->dskModified[drive] = 0;
    return 0;
}

int emulatorGetDsk(E* e, uint8_t* destination, int64_t* length, int drive) {
    if ((unsigned)drive > 1) return -1;
    int modified = e->dskModified[drive];
    e->dskModified[drive] = 0;
    int64_t n = e->dskData[drive] ? e->dskLength[drive] : 0;
    if (length) *length = n;
    if (destination) ansiMemcpy(destination, e->dskData[drive], n);
    return modified;
}

int formatdisk(E* e, int drive) {
    if ((unsigned)drive > 1 || !e->dskData[drive]) return 16;
    if (e->dskProtect[drive]) return 1;
    int size = e->dskDensity[drive] ? 256 : 128;
    uint8_t* d = e->dskData[drive];
    // Fills every byte with 0xE5, then all of track 20 with 0xFF. Byte 0 of track 20, sector 2
    // gets 0 and bytes 41-42 get 0xFE; with 128-byte sectors that sector starts at 321 × 128 =
    // 41088.
    ansiMemset(d, 0xE5, e->dskLength[drive]);
    ansiMemset(d + 20 * 16 * size, 0xFF, 16 * size);
    uint8_t* s2 = d + (20 * 16 + 1) * size;
    s2[0] = 0x00;
    s2[41] = s2[42] = 0xFE;
    e->dskModified[drive] = 1;
    return 0;
}

static bool densityMismatch(E* e, int drive) {
    if (e->controller == 0) return false;
    // Controller 0 has no density register to compare, so it never reports a mismatch.
    int reg = (e->mem[densityRegister(e)] & 0x80) ? 0 : 1;
    return e->dskDensity[drive] != reg;
}

// The first byte of a sector in the drive's image (checked by the callers).
static uint8_t* sectorOf(E* e, int drive, int track, int sector) {
    int size = e->dskDensity[drive] ? 256 : 128;
    // Sectors count from 1: track 2, sector 3 at single density starts at (32 + 2) × 128 = 4352.
    return e->dskData[drive] + ((int64_t)track * 16 + sector - 1) * size;
}

int readdisk(E* e, int drive, int track, int sector, int address) {
    if ((unsigned)drive > 1 || !e->dskData[drive]) return 16;
    // Density is checked before the track and sector, so a mismatched disk reports 64 even for a
    // bad track.
    if (densityMismatch(e, drive)) return 64;
    if ((unsigned)track > 39) return 16;
    if (sector < 1 || sector > 16) return 4;
    int size = e->dskDensity[drive] ? 256 : 128;
    const uint8_t* s = sectorOf(e, drive, track, sector);
    // The guest address wraps at 0xFFFF and bypasses stocs, so no banking or I/O mapping applies.
    for (int k = 0; k < size; k++) e->mem[(address + k) & 0xFFFF] = s[k];
    return 0;
}

int writedisk(E* e, int drive, int track, int sector, int address) {
    if ((unsigned)drive > 1 || !e->dskData[drive]) return 16;
    if (e->dskProtect[drive]) return 1;
    // Protection is tested first; a protected disk reports 1 even with the wrong density.
    if (densityMismatch(e, drive)) return 128;
    if ((unsigned)track > 39) return 16;
    if (sector < 1 || sector > 16) return 4;
    int size = e->dskDensity[drive] ? 256 : 128;
    uint8_t* s = sectorOf(e, drive, track, sector);
    for (int k = 0; k < size; k++) s[k] = e->mem[(address + k) & 0xFFFF];
    e->dskModified[drive] = 1;
    return 0;
}

// ---------------------------------------------------------------- cartridges and disk ROMs

void emulatorAddMemo7(E* e, const uint8_t* bytes, int64_t length) {
    if (!bytes || length < 0) return;
    if (e->isMo5) {
        // MO5: up to 16 KB straight into memory at 0xB000, leaving cartLength and cartBank
        // unchanged.
        ansiMemcpy(e->mem + 0xB000, bytes, length > 0x4000 ? 0x4000 : length);
        return;
    }
    int64_t n = length > TO7_CART_SIZE ? TO7_CART_SIZE : length;
    ansiMemcpy(cartOf(e), bytes, n);
    e->cartLength = (int32_t)n;
    e->cartBank = 0;
}

static void trapAt(E* e, int64_t address) {
    e->mem[address] = 0x02;
    e->mem[address + 1] = 0x39;
}

void emulatorAddRom(E* e, const uint8_t* bytes, int64_t address, int64_t length, int type) {
    if (!bytes || address < 0 || length < 0 || address + length > 0x10000) return;
    // Keeps the last trap's two bytes inside 64 KB: 0x3C1 + 2 = 0x3C3 and 0x32C + 2 = 0x32E.
    if (type == 1 && address + 0x3C3 > 0x10000) return;
    if (type == 2 && address + 0x32E > 0x10000) return;
    ansiMemcpy(e->mem + address, bytes, length);
    // Type 1 selects controller 0, which refuses double-density images, and type 2 selects
    // controller 1. patches records each type installed as bit 1 or 2.
    if (type == 1) {
        trapAt(e, address + 0x74);
        trapAt(e, address + 0x3C1);
        e->controller = 0;
        e->patches |= 1;
    } else if (type == 2) {
        for (int off : {0x202, 0x17D, 0x30C, 0x23F, 0x32C}) trapAt(e, address + off);
        e->controller = 1;
        e->patches |= 2;
    }
}

// ---------------------------------------------------------------- trap services

struct DiskBlock {
    // Guest RAM address of the parameter block: 0x2000 on the MO5, 0x6000 otherwise.
    int base;
    int command, drive, track, sector, buffer;
};

static DiskBlock diskBlock(E* e) {
    int b = e->isMo5 ? 0x2000 : 0x6000;
    const uint8_t* m = e->mem;
    // Track and buffer are big-endian words: 0x00 at +0x4A and 0x05 at +0x4B give track 5.
    return {b, m[b + 0x48], m[b + 0x49], (m[b + 0x4A] << 8) | m[b + 0x4B], m[b + 0x4C], (m[b + 0x4F] << 8) | m[b + 0x50]};
}

static void reportTransfer(E* e, const DiskBlock& p, int result) {
    e->mem[p.base + 0x4E] = (uint8_t)result;
    if (result) setC(e);
    else clearC(e);
}

static void formatService(E* e, const DiskBlock& p) {
    clearC(e);
    // Stores 40 in the low byte of the track word before formatting.
    e->mem[p.base + 0x4B] = 40;
    e->mem[p.base + 0x4E] = (uint8_t)formatdisk(e, p.drive);
}

static void iodsksd(E* e, int rom) {
    DiskBlock p = diskBlock(e);
    // The PC compared is one past each trap's first byte, so the trap at 0x3C1 is seen as 0x3C2.
    if (e->PC == rom + 0x3C2) {
        formatService(e, p);
        return;
    }
    if (e->PC != rom + 0x75) return;
    int c = p.command;
    // Bits are tested from bit 0 up, so the lowest set bit wins: command 0x0A reads and does not
    // write.
    if (c & 0x01) {
        clearC(e);
        e->mem[p.base + 0x4E] = 67;
    } else if (c & 0x02) {
        reportTransfer(e, p, readdisk(e, p.drive, p.track, p.sector, p.buffer));
    } else if (c & 0x04) {
        setC(e);
    } else if (c & 0x08) {
        reportTransfer(e, p, writedisk(e, p.drive, p.track, p.sector, p.buffer));
    } else if (c & 0x10) {
        setC(e);
    } else if (c & 0x60) {
        clearC(e);
    } else {
        // A command with none of the known bits gives status 64 and the carry.
        e->mem[p.base + 0x4E] = 64;
        setC(e);
    }
}

static void iodskdd(E* e, int rom) {
    DiskBlock p = diskBlock(e);
    int pc = e->PC;
    // Each entry point is recognised by its trap offset + 1.
    if (pc == rom + 0x203) {
        reportTransfer(e, p, readdisk(e, p.drive, p.track, p.sector, p.buffer));
    } else if (pc == rom + 0x17E) {
        reportTransfer(e, p, writedisk(e, p.drive, p.track, p.sector, p.buffer));
    } else if (pc == rom + 0x30D || pc == rom + 0x240) {
        clearC(e);
        e->mem[p.base + 0x4E] = 0;
    } else if (pc == rom + 0x32D) {
        formatService(e, p);
    }
}

static void cassetteTo7(E* e) {
    clearC(e);
    uint8_t* m = e->mem;
    // The TO7/70 keeps one more bit, so 0x12 is case 2 (a read) on the TO7 but the default status
    // 16 on the TO7/70.
    switch (m[0x6029] & (e->isTo770 ? 0x1F : 0x0F)) {
    case 1: m[0x602A] = 1; break;
    case 2: {
        int b = getk7(e);
        // At end of tape B reads 0xFF, the carry is set and the status is 128.
        if (b < 0) {
            e->B = 0xFF;
            setC(e);
            m[0x602A] = 128;
        } else {
            e->B = b;
        }
        break;
    }
    case 4:
        // Ten copies of B are written only when the previous status was not 4, so a run of these
        // calls writes them once.
        if (m[0x602A] != 4)
            for (int i = 0; i < 10; i++) putk7(e, e->B);
        m[0x602A] = 4;
        break;
    case 8: putk7(e, e->B); break;
    default: m[0x602A] = 16; break;
    }
}

void iosb(E* e) {
    int pc = e->PC;
    if (e->machine == TO7_MACHINE_TO7 || e->machine == TO7_MACHINE_TO770) {
        bool to7 = e->machine == TO7_MACHINE_TO7;
        if (pc == (to7 ? 0xFD3F : 0xFBD4)) {
            clearC(e);
            // The light pen's coordinates go into X and Y, cut to 16 bits.
            e->X = e->pencilX & 0xFFFF;
            e->Y = e->pencilY & 0xFFFF;
            return;
        }
        if (pc == (to7 ? 0xFC10 : 0xF07D)) {
            cassetteTo7(e);
            return;
        }
    } else if (e->machine == TO7_MACHINE_MO5) {
        switch (pc) {
        case 0xF549:
            clearC(e);
            // On the MO5 the coordinates go onto the guest stack at S+6 and S+8 rather than into
            // registers.
            stocl(e, e->S + 6, e->pencilX);
            stocl(e, e->S + 8, e->pencilY);
            return;
        case 0xF182: {
            int b = getk7(e);
            // At end of tape A, 0x2045 and the carry are left untouched.
            if (b >= 0) {
                e->A = b;
                e->mem[0x2045] = (uint8_t)b;
            }
            return;
        }
        case 0xF1B0: putk7(e, e->A); return;
        case 0xF169:
            // State 1 returns 0xFF once and moves to 2. Every other call returns 0 and counts up,
            // so from 0 one call in nine returns 0xFF.
            if (e->mo5Sync == 1) {
                e->A = 0xFF;
                e->mo5Sync = 2;
            } else {
                e->A = 0;
                e->mem[0x2045] = 1;
                // Unsigned: a snapshot may hold any count.
                e->mo5Sync = (int32_t)((uint32_t)e->mo5Sync + 1);
                if (e->mo5Sync > 8) e->mo5Sync = 0;
            }
            return;
        default: break;
        }
    } else {
        // The flat test machine has no traps.
        return;
    }
    // Any PC not handled above is passed to the disk service, which assumes the disk ROM sits at
    // 0xE000 or 0xA000.
    int rom = e->isMo5 ? 0xA000 : 0xE000;
    if (e->controller == 0) iodsksd(e, rom);
    else iodskdd(e, rom);
}
