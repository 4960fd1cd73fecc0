/*
 * Builds and runs an emulated TO7, TO770 or MO5, or a flat 64 KB machine, around the 6809 core,
 * all in one allocated record. emulatorCreate lays out ROM, trap bytes and page maps, then runs
 * initmap, ini6809 and iniperiph in that order before setting the start PC. loads and stocs route
 * each processor access through the model's banks, its two video planes (redrawn on every write)
 * and its PIA and gate registers, which mix in the key, pencil and joystick state set by the input
 * calls. emulatorPlayAudio runs the core for a cycle budget matching the requested samples and
 * fills the buffer from the level that stocs sets.
 */
#include "EmuTO.h"

#include "E6809.h"
#include "ansiMemory.h"

typedef EmulatorState E;

int startPc(int machine) {
    switch (machine) {
    case TO7_MACHINE_TO7: return 0xEF26;
    case TO7_MACHINE_TO770: return 0xF98D;
    case TO7_MACHINE_MO5: return 0xF003;
    default: return 0;
    }
}

// The stores write any address up to this one straight to mem once their banked ranges are
// handled.
int ramTopOf(int machine) {
    switch (machine) {
    case TO7_MACHINE_TO7: return 0xBFFF;
    case TO7_MACHINE_TO770: return 0xDFFF;
    case TO7_MACHINE_MO5: return 0x9FFF;
    default: return 0xFFFF;
    }
}

int timerPeriod(const E* e) { return e->isMo5 ? 20000 : 100000; }

// Opcode 0x02 goes to iosb in the core, and 0x39 after it returns.
static void trapAt(E* e, int address) {
    e->mem[address] = 0x02;
    e->mem[address + 1] = 0x39;
}

EmulatorState* emulatorCreate(const uint8_t* rom, int64_t length, int machine) {
    // Besides bad models and negative lengths, ROMs longer than 0x1000 (MO5, copied at 0xF000) or
    // 0x10000 give null.
    if (machine < TO7_MACHINE_FLAT || machine > TO7_MACHINE_MO5 || length < 0) return nullptr;
    if (length > (machine == TO7_MACHINE_MO5 ? 0x1000 : 0x10000)) return nullptr;
    E* e = static_cast<E*>(ansiAlloc(sizeof(E)));
    if (!e) return nullptr;
    e->machine = machine;
    e->patches = 0;
    uint8_t* m = e->mem;
    if (machine == TO7_MACHINE_TO7 || machine == TO7_MACHINE_TO770) {
        ansiMemset(m + 0xE000, 0x39, 0x7C0);
        m[TO7_6846_PORT] = 0x81;
        // The ROM ends at 0xFFFF: a 0x4000-byte ROM starts at 0xC000.
        ansiMemcpy(m + 0x10000 - length, rom, length);
        if (machine == TO7_MACHINE_TO7) {
            trapAt(e, 0xFD3E);
            trapAt(e, 0xFC0F);
        } else {
            trapAt(e, 0xFBD3);
            trapAt(e, 0xF07C);
        }
        e->isTo770 = machine == TO7_MACHINE_TO770;
    } else if (machine == TO7_MACHINE_MO5) {
        ansiMemset(m + 0x1F80, 0xFF, 0x80);
        m[MO5_SYS_PIA] = 1;
        m[MO5_SYS_PIA + PIA_CRA] = 0x3E;
        m[MO5_SYS_PIA + PIA_CRB] = 4;
        ansiMemcpy(m + 0xF000, rom, length);
        ansiMemset(m + 0xA000, 0x39, 0x7C0);
        trapAt(e, 0xF548);
        trapAt(e, 0xF181);
        trapAt(e, 0xF1AF);
        trapAt(e, 0xF168);
        // A window of 0xB000 reads plain memory there, and stocsmo5 refuses writes to it.
        e->mo5Window = 0xB000;
        e->isMo5 = 1;
    } else {
        ansiMemcpy(m + 0x10000 - length, rom, length);
    }
    e->ramTop = ramTopOf(machine);
    e->cartLength = 0;
    // initmap reads machine, ini6809 sets the register pointers, and iniperiph reads isMo5 and
    // isTo770 for the screen.
    initmap(e);
    ini6809(e);
    iniperiph(e);
    e->PC = startPc(machine);
    if (e->isMo5) setcc(e, 0x10);
    return e;
}

void emulatorDelete(E* e) {
    if (!e) return;
    freeMedia(e);
    ansiFree(e);
}

// Only PC, and on MO5 CC, are reset; memory, registers and peripherals keep their state.
void emulatorReset(E* e) {
    e->PC = startPc(e->machine);
    if (e->isMo5) setcc(e, 0x10);
}

const int32_t* emulatorGetImage(E* e) { return e->frame; }
int emulatorGetVersion(E* e) { return e->machine; }
int emulatorGetPatches(E* e) { return e->patches; }

// ---------------------------------------------------------------- screen

static int colourOf(int index, bool pastel) {
    // Bits 0, 1 and 2 select red, green and blue at full level. Pastel ORs in half-level grey, so
    // index 1 gives 0xFF8080, while index 7 becomes 0xFF8000.
    int c = ((index & 1) ? 0xFF0000 : 0) | ((index & 2) ? 0x00FF00 : 0) | ((index & 4) ? 0x0000FF : 0);
    if (!pastel) return c;
    return index == 7 ? 0xFF8000 : (c | 0x808080);
}

// plainRead and plainWrite flag 256-byte pages by a >> 8; on the TO7, page 0xE7 is left out of the
// reads.
void initmap(E* e) {
    auto mark = [](uint8_t* pages, int from, int to) {
        for (int p = from; p <= to; p++) pages[p] = 1;
    };
    for (int p = 0; p < 256; p++) e->plainRead[p] = e->plainWrite[p] = 0;
    switch (e->machine) {
    case TO7_MACHINE_TO7:
        mark(e->plainRead, 0x60, 0xE6);
        mark(e->plainRead, 0xE8, 0xFF);
        mark(e->plainWrite, 0x60, 0xBF);
        break;
    case TO7_MACHINE_TO770:
        mark(e->plainRead, 0x60, 0x9F);
        mark(e->plainRead, 0xE0, 0xE6);
        mark(e->plainRead, 0xE8, 0xFF);
        mark(e->plainWrite, 0x60, 0x9F);
        break;
    case TO7_MACHINE_MO5:
        mark(e->plainRead, 0x20, 0xA6);
        mark(e->plainRead, 0xA8, 0xAF);
        mark(e->plainRead, 0xF0, 0xFF);
        mark(e->plainWrite, 0x20, 0x9F);
        break;
    default:
        mark(e->plainRead, 0x00, 0xFF);
        mark(e->plainWrite, 0x00, 0xFF);
        break;
    }
}

void initscreen(E* e) {
    // Each of the 8000 video bytes, 40 per row, maps to its first pixel in rows 340 entries apart,
    // past a 10-pixel border: 3410 = 10 × 340 + 10, and byte 41 lands at 3410 + 340 + 8 = 3758.
    for (int i = 0; i < 8192; i++) e->videoOffset[i] = i < 8000 ? 3410 + (i / 40) * 340 + (i % 40) * 8 : 0;
    for (int c = 0; c < 256; c++) {
        // MO5 attributes: background from bits 0-2 with bit 3 pastel, foreground from bits 4-6
        // with bit 7 pastel.
        if (e->isMo5) {
            e->colour0[c] = colourOf(c & 7, (c & 0x08) != 0);
            e->colour1[c] = colourOf((c >> 4) & 7, (c & 0x80) != 0);
        } else {
            // TO7 attributes: background from bits 0-2, pastel when bit 7 is clear; foreground
            // from bits 3-5, pastel when bit 6 is clear.
            e->colour0[c] = colourOf(c & 7, !(c & 0x80));
            e->colour1[c] = colourOf((c >> 3) & 7, !(c & 0x40));
        }
    }
    e->to7ColourOr = 0xC0C0;
    e->borderMask = e->isMo5 ? 0x1E : (e->isTo770 ? 0x74 : 0x70);
}

static inline void redraw(E* e, int i) {
    // The form byte is at i on the MO5 and at 0x4000 + i otherwise; the colour byte is at 0x10000
    // + i for both.
    int form = e->isMo5 ? e->mem[i] : e->mem[0x4000 + i];
    int colour = e->mem[0x10000 + i];
    int32_t* p = e->frame + e->videoOffset[i];
    int32_t c0 = e->colour0[colour], d = c0 ^ e->colour1[colour];
    // Branch-free: each set form bit flips the pixel from c0 to c1.
    p[0] = c0 ^ (d & -((form >> 7) & 1));
    p[1] = c0 ^ (d & -((form >> 6) & 1));
    p[2] = c0 ^ (d & -((form >> 5) & 1));
    p[3] = c0 ^ (d & -((form >> 4) & 1));
    p[4] = c0 ^ (d & -((form >> 3) & 1));
    p[5] = c0 ^ (d & -((form >> 2) & 1));
    p[6] = c0 ^ (d & -((form >> 1) & 1));
    p[7] = c0 ^ (d & -(form & 1));
}

void affcur(E* e, int address) {
    // Accepts either plane's address: 0x10000 + i for the colour plane, or the model's form
    // address.
    int i = address >= 0x10000 ? address - 0x10000 : (e->isMo5 ? address : address - 0x4000);
    if (i >= 0 && i < 8000) redraw(e, i);
}

void settour(E* e, int value) {
    // The mask keeps only the border bits, and an unchanged value skips the repaint.
    int a = value & e->borderMask;
    if (a == e->border) return;
    e->border = a;
    int colour;
    if (e->isMo5) colour = colourOf((a >> 1) & 7, (a & 0x10) != 0);
    else if (e->isTo770) colour = colourOf((a >> 4) & 7, !(a & 0x04));
    else colour = colourOf((a >> 4) & 7, false);
    int32_t* f = e->frame;
    for (int y = 0; y < TO7_FRAME_H; y++) {
        // Only the band outside the 320 × 200 picture is painted: rows below 10 or from 210 on are
        // painted in full, and the other rows only in their first ten and last columns.
        bool full = y < 10 || y >= 210;
        for (int x = 0; x < TO7_FRAME_W; x++)
            if (full || x < 10 || x >= 330) f[y * TO7_FRAME_W + x] = colour;
    }
}

// ---------------------------------------------------------------- peripherals

void iniperiph(E* e) {
    e->cartBank = 0;
    e->totalCycles = 0;
    e->framePos = 0;
    e->irqCycles = 0;
    e->audioIndex = 0;
    e->audioLevel = 0;
    initscreen(e);
    e->pencilX = -1;
    e->k7Modified = 0;
    e->controller = -1;
    for (int i = 0; i < TO7_KEY_SLOTS; i++) e->keys[i] = -1;
    uint8_t* m = e->mem;
    if (e->isMo5) {
        e->gameOutA = e->gameCrbFlag = e->gameOutB = 0;
        ansiMemset(m + MO5_GAME_PIA, 0, 4);
        e->mo5PortB = e->mo5PortA = 0;
        e->mo5Reg3 = e->mo5Reg2 = 255;
    } else {
        ansiMemset(m + TO7_SYS_PIA, 0, 8);
        e->keyLatch = e->sysOutA = e->sysCraFlag = e->sysInB = e->sysOutB = e->sysCrbFlag = 0;
        e->gameInA = e->gameOutA = e->gameCraFlags = e->gameInB = e->gameOutB = e->gameCrbFlag = 0;
    }
    // Set after the model branch, so both models start with every direction and button released,
    // as the high bits joystick treats as released.
    e->gameInA = 255;
    e->gameInB = 0xC0;
    e->gameCraFlags = 0xC0;
}

// Each key is row << 4 | column and is active low. Key 0x23 with selector 0x04 clears bit 3,
// giving 0xF7.
int keyScan(E* e, int selector) {
    int r = 0xFF;
    for (int k : e->keys)
        if (k >= 0 && ((selector >> (k >> 4)) & 1)) r &= ~(1 << (k & 15));
    return r & 0xFF;
}

void emulatorKeyDown(E* e, int code) {
    // Code 0 releases every key.
    if (code == 0) {
        for (int& k : e->keys) k = -1;
        return;
    }
    // Codes up to 0xFFFF are ignored, and larger ones keep only the low byte; a key already held
    // is not added twice.
    if (code <= 0xFFFF) return;
    int key = code & 0xFF;
    for (int k : e->keys)
        if (k == key) return;
    for (int& k : e->keys)
        if (k < 0) {
            k = key;
            return;
        }
    // With every slot full, slot 0 is overwritten.
    e->keys[0] = key;
}

void emulatorKeyUp(E* e, int code) {
    if (code <= 0xFFFF) return;
    for (int& k : e->keys)
        if (k == (code & 0xFF)) k = -1;
}

void emulatorSetPencil(E* e, int x, int y, int button) {
    // Subtracts the 10-pixel border. x out of range sets only pencilX to -1, while y out of range
    // sets both to -1.
    e->pencilX = (x - 10 >= 0 && x - 10 < TO7_FRAME_W) ? x - 10 : -1;
    if (y - 10 < 0 || y - 10 >= TO7_FRAME_H) e->pencilX = e->pencilY = -1;
    else e->pencilY = y - 10;
    if (e->isMo5) e->mo5PortA = button ? (e->mo5PortA | 0x20) : (e->mo5PortA & ~0x20);
    else e->mem[TO7_6846_PORT] = button ? (e->mem[TO7_6846_PORT] | 0x02) : (e->mem[TO7_6846_PORT] & ~0x02);
}

// Shift 0 uses bits 0-3 of gameInA and shift 4 uses bits 4-7. A pressed button clears its gameInB
// bit and its control-flag bit.
static void joystick(E* e, int shift, int buttonB, int buttonFlag, int d1, int d2, int d3, int d4, int button) {
    const int d[4] = {d1, d2, d3, d4};
    for (int i = 0; i < 4; i++) {
        int bit = 1 << (shift + i);
        // Directions are active low: a nonzero d clears its bit.
        e->gameInA = d[i] ? (e->gameInA & ~bit) : (e->gameInA | bit);
    }
    if (button) {
        e->gameInB &= ~buttonB;
        e->gameCraFlags &= ~buttonFlag;
    } else {
        e->gameInB |= buttonB;
        e->gameCraFlags |= buttonFlag;
    }
}
void emulatorSetJoystick0(E* e, int d1, int d2, int d3, int d4, int button) { joystick(e, 0, 0x40, 0x80, d1, d2, d3, d4, button); }
void emulatorSetJoystick1(E* e, int d1, int d2, int d3, int d4, int button) { joystick(e, 4, 0x80, 0x40, d1, d2, d3, d4, button); }

int emulatorGetLed(E* e) { return e->isMo5 ? 0 : (e->mem[TO7_6846_PORT] >> 3) & 1; }

// ---------------------------------------------------------------- sound

// The level changes: the samples up to now keep the old one.
static void soundWrite(E* e, int on) {
    if (e->audioData) {
        // 10000 cycles make 441 samples of two bytes each, so runCycles 20000 gives end 1764.
        // Bytes already written keep the old level.
        int64_t end = 2 * (e->runCycles * 441 / 10000);
        if (end > e->audioLength) end = e->audioLength;
        for (int64_t i = e->audioIndex; i < end; i++) e->audioData[i] = (uint8_t)e->audioLevel;
        if (end > e->audioIndex) e->audioIndex = end;
    }
    // The level is stored as a byte, so -16 is written as 0xF0.
    e->audioLevel = on ? 16 : -16;
}

int emulatorPlayAudio(E* e, int64_t samples, uint8_t* buffer) {
    if (samples < 0) samples = 0;
    e->audioData = buffer;
    e->audioLength = buffer ? 2 * samples : 0;
    e->audioIndex = 0;
    // Inverse of soundWrite's rate: 441 samples ask for 10000 cycles. runCycles restarts at 0 on
    // each call, while the frame and interrupt counters carry over.
    int64_t budget = samples * 10000 / 441;
    int period = timerPeriod(e);
    e->runCycles = 0;
    run6809(e, budget, period);
    // Bytes past the last level change take the final level; with a null buffer audioLength is 0
    // and nothing is written.
    for (int64_t i = e->audioIndex; i < e->audioLength; i++) buffer[i] = (uint8_t)e->audioLevel;
    e->audioData = nullptr;
    e->audioLength = 0;
    e->audioIndex = 0;
    return 0;
}

// ---------------------------------------------------------------- memory map

static inline int portRead(int direction, int latch, int input) { return ((direction & latch) + (~direction & input)) & 0xFF; }
static inline int controlRead(int flag, int memory) { return (flag & 0x80) | (memory & 0x7F); }

// Derived from framePos and totalCycles: framePos 3000 gives register 4 = 3000 >> 5 = 93, and
// register 7 reads 0x80 for framePos 2560-15359.
static int videoTiming(E* e, int reg) {
    int f = e->framePos;
    uint32_t t = e->totalCycles;
    switch (reg) {
    case 4: return (f >> 5) & 0xFF;
    case 5: return ((f << 3) & 0xC0) | ((t & 1) << 2) | (t & 2) | ((t >> 2) & 1);
    case 6: {
        int line = (f >> 3) & 7;
        return ((t & 8) * 16) | (line >= 1 && line <= 5 ? 0x40 : 0);
    }
    default: return (f >= 2560 && f < 15360) ? 0x80 : 0;
    }
}

// The game PIA (TO7_GAME_PIA or MO5_GAME_PIA), by register 0-3.
static int gameRead(E* e, int base, int reg) {
    uint8_t* m = e->mem;
    switch (reg) {
    // With bit 2 of the control register set, portRead takes the output latch where direction bits
    // are 1 and the input elsewhere; with it clear, the stored direction byte is returned.
    case 0: return (m[base + 2] & 4) ? portRead(m[base], e->gameOutA, e->gameInA) : m[base];
    case 1: return (m[base + 3] & 4) ? portRead(m[base + 1], e->gameOutB, e->gameInB) : m[base + 1];
    case 2: return controlRead(e->gameCraFlags, m[base + 2]);
    default: return controlRead(e->gameCrbFlag, m[base + 3]);
    }
}

static int loadsto7(E* e, int a) {
    uint8_t* m = e->mem;
    if (a >= TO7_IO_FIRST && a <= TO7_IO_LAST) {
        switch (a) {
        case TO7_6846_CSR: return 0x81;
        case TO7_SYS_PIA:
            if (!(m[TO7_SYS_PIA + PIA_CRA] & 4)) return m[a];
            // The TO770 scans the one row given by sysOutB bits 0-2 (0x80 >> n); the TO7 scans
            // every row whose sysOutB bit is clear.
            e->keyLatch = keyScan(e, e->isTo770 ? (0x80 >> (e->sysOutB & 7)) : (~e->sysOutB & 0xFF));
            return portRead(m[a], e->sysOutA, e->keyLatch);
        case TO7_SYS_PIA + PIA_B: return (m[TO7_SYS_PIA + PIA_CRB] & 4) ? portRead(m[a], e->sysOutB, e->sysInB) : m[a];
        case TO7_SYS_PIA + PIA_CRA: return controlRead(e->sysCraFlag, m[a]);
        case TO7_SYS_PIA + PIA_CRB: return controlRead(e->sysCrbFlag, m[a]);
        case TO7_GAME_PIA: case TO7_GAME_PIA + PIA_B: case TO7_GAME_PIA + PIA_CRA: case TO7_GAME_PIA + PIA_CRB: return gameRead(e, TO7_GAME_PIA, a - TO7_GAME_PIA);
        case TO7_GATE + 4: case TO7_GATE + 5: case TO7_GATE + 6: case TO7_GATE + 7:
            if (e->isTo770) return videoTiming(e, a - TO7_GATE);
            return m[a];
        default: return m[a];
        }
    }
    // Below 0x4000, reads come from the cartridge at cartBank; at or above 0x4000, port bit 0
    // clear selects the colour plane.
    if (a < 0x4000) return cartOf(e)[e->cartBank + a];
    if (a < 0x6000 && !(m[TO7_6846_PORT] & 1)) return m[0x10000 + a - 0x4000];
    if (e->isTo770 && a >= 0xA000 && a < 0xE000 && (m[TO7_SYS_PIA + PIA_B] & 0x10)) return m[a + 0x8000];
    return m[a];
}

static int loadsmo5(E* e, int a) {
    uint8_t* m = e->mem;
    if (a >= MO5_IO_FIRST && a <= MO5_IO_LAST) {
        switch (a) {
        case MO5_GATE + 4: case MO5_GATE + 5: case MO5_GATE + 6: case MO5_GATE + 7: return videoTiming(e, a - MO5_GATE);
        case MO5_SYS_PIA + PIA_B: {
            // Bits 4-6 of mo5PortB pick the row and bits 1-3 the column. The key state goes to bit
            // 7 (0 when pressed) and is written back to mem.
            int scan = keyScan(e, 0x80 >> ((e->mo5PortB >> 4) & 7));
            int up = (scan >> ((e->mo5PortB >> 1) & 7)) & 1;
            e->mo5PortB = (e->mo5PortB & 0x7F) | (up << 7);
            m[a] = (uint8_t)e->mo5PortB;
            return e->mo5PortB & 0xFF;
        }
        case MO5_SYS_PIA:
            // Bit 7 of port A follows k7Data, and bit 5 is the pencil button set by
            // emulatorSetPencil.
            e->mo5PortA = e->k7Data ? (e->mo5PortA | 0x80) : (e->mo5PortA & ~0x80);
            m[a] = (uint8_t)e->mo5PortA;
            return e->mo5PortA & 0xFF;
        case MO5_GAME_PIA: case MO5_GAME_PIA + PIA_B: case MO5_GAME_PIA + PIA_CRA: case MO5_GAME_PIA + PIA_CRB: return gameRead(e, MO5_GAME_PIA, a - MO5_GAME_PIA);
        default: return m[a];
        }
    }
    // Window reads follow mo5Window, which is 0xB000 when no bank is mapped.
    if (a >= 0xB000 && a < 0xF000) return m[e->mo5Window + (a - 0xB000)];
    if (a < 0x2000 && !(m[MO5_SYS_PIA] & 1)) return m[0x10000 + a];
    return m[a];
}

int loads(E* e, int a) {
    // The address is masked to 16 bits before routing; the flat model reads mem directly.
    a &= 0xFFFF;
    if (e->isMo5) return loadsmo5(e, a);
    if (e->machine == TO7_MACHINE_FLAT) return e->mem[a];
    return loadsto7(e, a);
}

static void videoWrite(E* e, int a, int v) {
    uint8_t* m = e->mem;
    // Port bit 0 set writes the form at a; clear writes the colour plane at 0x10000 + a - 0x4000,
    // where the TO7 ORs in 0xC0, so 0x07 is stored as 0xC7. Bytes inside the 8000 shown are then
    // redrawn.
    if (m[TO7_6846_PORT] & 1) m[a] = (uint8_t)v;
    else m[0x10000 + a - 0x4000] = (uint8_t)(e->isTo770 ? v : (v | (e->to7ColourOr & 0xFF)));
    if (a - 0x4000 < 8000) redraw(e, a - 0x4000);
}

static void stocsto7(E* e, int a, int v) {
    uint8_t* m = e->mem;
    if (a < 0x4000) {
        // Writes below 0x4000 select a bank instead of storing: the low two address bits times
        // 0x4000, masked by cartLength - 1. With cartLength 0x8000, a write to 0x0003 gives 0xC000
        // & 0x7FFF = 0x4000.
        e->cartBank = ((a & 3) << 14) & (e->cartLength - 1);
        return;
    }
    if (a < 0x6000) {
        videoWrite(e, a, v);
        return;
    }
    // Bit 3 of system port B enables the lower bank and bit 4 the one 0x8000 higher; a write may
    // reach both or neither.
    if (e->isTo770 && a >= 0xA000 && a < 0xE000) {
        if (m[TO7_SYS_PIA + PIA_B] & 0x08) m[a] = (uint8_t)v;
        if (m[TO7_SYS_PIA + PIA_B] & 0x10) m[a + 0x8000] = (uint8_t)v;
        return;
    }
    if (a <= e->ramTop) {
        m[a] = (uint8_t)v;
        return;
    }
    // Above ramTop, only the I/O range takes writes; other addresses ignore them.
    if (a < TO7_IO_FIRST || a > TO7_IO_LAST) return;
    switch (a) {
    case TO7_6846_PCR:
        // Bit 3 of the value sets the sound level.
        soundWrite(e, v & 8);
        m[a] = (uint8_t)v;
        break;
    case TO7_6846_PORT:
        // Bit 7 is forced on in the stored port, and the same value sets the border.
        m[a] = (uint8_t)(v | 0x80);
        settour(e, v | 0x80);
        break;
    // With bit 2 of the control register set, the write goes to the output latch; otherwise it
    // goes to the direction byte in mem.
    case TO7_SYS_PIA: if (m[TO7_SYS_PIA + PIA_CRA] & 4) e->sysOutA = v; else m[a] = (uint8_t)v; break;
    case TO7_SYS_PIA + PIA_B: if (m[TO7_SYS_PIA + PIA_CRB] & 4) e->sysOutB = v; else m[a] = (uint8_t)v; break;
    case TO7_GAME_PIA: if (m[TO7_GAME_PIA + PIA_CRA] & 4) e->gameOutA = v; else m[a] = (uint8_t)v; break;
    case TO7_GAME_PIA + PIA_B: if (m[TO7_GAME_PIA + PIA_CRB] & 4) e->gameOutB = v; else m[a] = (uint8_t)v; break;
    default: m[a] = (uint8_t)v; break;
    }
}

static void stocsmo5(E* e, int a, int v) {
    uint8_t* m = e->mem;
    // Bit 0 of port A chooses the form plane (set) or the colour plane (clear), and the byte is
    // then redrawn if shown.
    if (a < 0x2000) {
        if (m[MO5_SYS_PIA] & 1) m[a] = (uint8_t)v;
        else m[0x10000 + a] = (uint8_t)v;
        if (a < 8000) redraw(e, a);
        return;
    }
    if (a <= e->ramTop) {
        m[a] = (uint8_t)v;
        return;
    }
    if (a >= 0xB000 && a < 0xF000) {
        // Window writes land only when a bank is mapped (mo5Window moved off 0xB000) and bit 3 of
        // the bank register allows them.
        if (e->mo5Window != 0xB000 && (m[MO5_CART_BANK] & 8)) m[e->mo5Window + (a - 0xB000)] = (uint8_t)v;
        return;
    }
    if (a < MO5_IO_FIRST || a > MO5_IO_LAST) return;
    switch (a) {
    case MO5_CART_BANK:
        m[a] = (uint8_t)v;
        // Bit 2 maps bank v & 3 at 0x12000 + n × 0x4000, so v = 6 gives 0x1A000; otherwise the
        // window goes back to 0xB000.
        e->mo5Window = (v & 4) ? 0x12000 + (v & 3) * 0x4000 : 0xB000;
        break;
    case MO5_SYS_PIA:
        // Bits 5 and 7 keep the pencil button and cassette input, the rest come from the write,
        // and the result also sets the border.
        e->mo5PortA = (v & 0x5F) | (e->mo5PortA & 0xA0);
        m[a] = (uint8_t)e->mo5PortA;
        settour(e, e->mo5PortA);
        break;
    case MO5_SYS_PIA + PIA_B:
        // Bit 7 keeps the key state from the last read, and bit 0 of the write sets the sound
        // level.
        e->mo5PortB = (v & 0x7F) | (e->mo5PortB & 0x80);
        m[a] = (uint8_t)e->mo5PortB;
        soundWrite(e, v & 1);
        break;
    case MO5_SYS_PIA + PIA_CRA:
        // Bit 7 of each control register is kept from its current value, not taken from the write.
        e->mo5Reg2 = (v & 0x7F) | (e->mo5Reg2 & 0x80);
        m[a] = (uint8_t)e->mo5Reg2;
        break;
    case MO5_SYS_PIA + PIA_CRB:
        e->mo5Reg3 = (v & 0x7F) | (e->mo5Reg3 & 0x80);
        m[a] = (uint8_t)e->mo5Reg3;
        break;
    case MO5_GAME_PIA:
        if (m[MO5_GAME_PIA + PIA_CRA] & 4) e->gameOutA = v;
        m[a] = (uint8_t)v;
        break;
    case MO5_GAME_PIA + PIA_B:
        if (m[MO5_GAME_PIA + PIA_CRB] & 4) e->gameOutB = v;
        m[a] = (uint8_t)v;
        break;
    default: m[a] = (uint8_t)v; break;
    }
}

void stocs(E* e, int a, int v) {
    a &= 0xFFFF;
    // Address and value are masked before routing, so callers may pass wider ints.
    v &= 0xFF;
    if (e->isMo5) stocsmo5(e, a, v);
    else if (e->machine == TO7_MACHINE_FLAT) e->mem[a] = (uint8_t)v;
    else stocsto7(e, a, v);
}
