// The Thomson TO7, TO7/70 and MO5 machine: one record holds the whole
// computer (memory, processor, peripherals, media, picture).
#pragma once
#include <cstdint>

constexpr int TO7_MACHINE_TO7 = 1;
constexpr int TO7_MACHINE_TO770 = 2;
constexpr int TO7_MACHINE_MO5 = 3;
// A flat 64 KB machine without banking or I/O, for processor tests only; no
// native can make one.
constexpr int TO7_MACHINE_FLAT = 0;

constexpr int TO7_MEM_SIZE = 0x22000;
constexpr int TO7_CART_OFFSET = 0x22000;
constexpr int TO7_CART_SIZE = 0x10000;
// Zero bytes after the cartridge, so an instruction fetched at the end of a
// bank reads its operands inside the array.
constexpr int TO7_GUARD = 4;
constexpr int TO7_FRAME_W = 340;
constexpr int TO7_FRAME_H = 220;
constexpr int TO7_KEY_SLOTS = 10;

// The I/O pages: an access there reaches a chip, not RAM (TO7 family at
// 0xE7C0, MO5 at 0xA7C0).
constexpr int TO7_IO_FIRST = 0xE7C0;
constexpr int TO7_IO_LAST = 0xE7FF;
constexpr int MO5_IO_FIRST = 0xA7C0;
constexpr int MO5_IO_LAST = 0xA7FF;
// TO7 family: the 6846's status reads as a fixed 0x81 (no interrupt pending).
constexpr int TO7_6846_CSR = 0xE7C0;
// Its peripheral control: bit 3 drives the buzzer.
constexpr int TO7_6846_PCR = 0xE7C1;
// Its port: bit 0 picks the pixel or the colour plane at 0x4000, bit 1 is the
// light pen's button, bit 3 the keyboard's LED.
constexpr int TO7_6846_PORT = 0xE7C3;
// Its timer, high byte first: the CPU core advances it after every instruction.
constexpr int TO7_6846_TIMER = 0xE7C6;
// The 6821 PIAs: the system one (keyboard, memory banks) and the game one
// (joysticks); registers at these offsets from the base.
constexpr int TO7_SYS_PIA = 0xE7C8;
constexpr int TO7_GAME_PIA = 0xE7CC;
constexpr int MO5_SYS_PIA = 0xA7C0;   // port A bit 0 picks the video plane at 0, bit 7 is the cassette's input
constexpr int MO5_GAME_PIA = 0xA7CC;
constexpr int PIA_A = 0, PIA_B = 1, PIA_CRA = 2, PIA_CRB = 3;
// The MO5 cartridge bank switch: bit 2 maps bank (bits 0-1) at 0xB000, bit 3
// lets writes through.
constexpr int MO5_CART_BANK = 0xA7CB;
// The disk controller's density register, where the ROM leaves the density of
// the disk it asks for.
constexpr int TO7_DISK_DENSITY = 0xE7D8;
constexpr int MO5_DISK_DENSITY = 0xA7D8;
// The gate array (TO7/70 and MO5): registers 4-7 read the beam's position.
constexpr int TO7_GATE = 0xE7E0;
constexpr int MO5_GATE = 0xA7E0;
// Cassettes stop here: a longer one is refused, writes past it are dropped.
constexpr int64_t TO7_K7_MAX = 64 << 20;
constexpr int TO7_DSK_SD = 81920;
constexpr int TO7_DSK_DD = 163840;

struct EmulatorState;
typedef void (*CpuHandler)(EmulatorState* e);

struct EmulatorState {
    // mem (CPU space, second video plane, extra RAM), cart and the guard bytes.
    uint8_t mem[TO7_MEM_SIZE + TO7_CART_SIZE + TO7_GUARD];
    int32_t frame[TO7_FRAME_W * TO7_FRAME_H];
    int32_t machine;
    int32_t patches;
    int32_t isTo770, isMo5;
    int32_t ramTop;
    int32_t cartLength;
    int32_t cartBank;
    int32_t mo5Window;
    // Processor: registers and the lazy condition codes.
    int32_t PC, X, Y, U, S, A, B, DP;
    int32_t res, m1, m2, sign, ovfl, h1, h2, ccrest;
    int32_t irqCycles;
    int32_t border;
    int32_t k7Length, k7Pos, k7Capacity;
    int32_t mo5Sync;
    int32_t dskLength[2], dskDensity[2], dskProtect[2];
    int32_t controller;
    int32_t mo5PortA, mo5PortB, mo5Reg2, mo5Reg3;
    int32_t keyLatch;
    int32_t sysOutA, sysCraFlag, sysInB, sysOutB, sysCrbFlag;
    int32_t gameInA, gameOutA, gameCraFlags, gameInB, gameOutB, gameCrbFlag;
    uint32_t totalCycles;
    int32_t framePos;
    uint8_t* k7Data;
    uint8_t* dskData[2];
    int64_t runCycles;
    // Processor internals.
    const uint8_t* fetch;     // first operand byte of the current instruction
    int32_t mode;
    int32_t* indexReg[4];
    int32_t* transferReg[16];
    int32_t icycles;
    int32_t keys[TO7_KEY_SLOTS];
    int32_t videoOffset[8192];
    int32_t colour0[256], colour1[256];
    int32_t borderMask;
    int32_t to7ColourOr;
    int32_t pencilX, pencilY;
    uint8_t* audioData;
    int64_t audioIndex;
    int64_t audioLength;
    int32_t audioLevel;
    int32_t k7Modified;
    int32_t dskModified[2];
    // Pages (address >> 8) that always read or write the memory byte itself,
    // whatever the banking: the processor's fast path (initmap).
    uint8_t plainRead[256];
    uint8_t plainWrite[256];
};

inline uint8_t* cartOf(EmulatorState* e) { return e->mem + TO7_CART_OFFSET; }

// Machine.
EmulatorState* emulatorCreate(const uint8_t* rom, int64_t length, int machine);
void emulatorDelete(EmulatorState* e);
void emulatorReset(EmulatorState* e);
int emulatorPlayAudio(EmulatorState* e, int64_t samples, uint8_t* buffer);
const int32_t* emulatorGetImage(EmulatorState* e);
int emulatorGetVersion(EmulatorState* e);
int emulatorGetPatches(EmulatorState* e);
void emulatorSetPencil(EmulatorState* e, int x, int y, int button);
void emulatorKeyDown(EmulatorState* e, int code);
void emulatorKeyUp(EmulatorState* e, int code);
void emulatorSetJoystick0(EmulatorState* e, int d1, int d2, int d3, int d4, int button);
void emulatorSetJoystick1(EmulatorState* e, int d1, int d2, int d3, int d4, int button);
int emulatorGetLed(EmulatorState* e);
int loads(EmulatorState* e, int address);
void stocs(EmulatorState* e, int address, int value);
void initscreen(EmulatorState* e);
void initmap(EmulatorState* e);
// loads and stocs with the plain pages done in place.
inline int loadsFast(EmulatorState* e, int a) {
    a &= 0xFFFF;
    return e->plainRead[a >> 8] ? e->mem[a] : loads(e, a);
}
inline void stocsFast(EmulatorState* e, int a, int v) {
    a &= 0xFFFF;
    if (e->plainWrite[a >> 8]) e->mem[a] = (uint8_t)v;
    else stocs(e, a, v);
}
void iniperiph(EmulatorState* e);
void affcur(EmulatorState* e, int address);
void settour(EmulatorState* e, int value);
int keyScan(EmulatorState* e, int selector);
int startPc(int machine);
// The last address of RAM below the I/O and ROM.
int ramTopOf(int machine);
int timerPeriod(const EmulatorState* e);

// Storage and ROM traps.
void emulatorAddK7(EmulatorState* e, const uint8_t* bytes, int64_t length);
int emulatorGetK7(EmulatorState* e, uint8_t* destination, int64_t* length);
int emulatorGetK7Count(EmulatorState* e);
void emulatorSetK7Count(EmulatorState* e, int position);
int emulatorAddDsk(EmulatorState* e, const uint8_t* bytes, int64_t length, int drive, int protect);
int emulatorGetDsk(EmulatorState* e, uint8_t* destination, int64_t* length, int drive);
void emulatorAddMemo7(EmulatorState* e, const uint8_t* bytes, int64_t length);
void emulatorAddRom(EmulatorState* e, const uint8_t* bytes, int64_t address, int64_t length, int type);
void iosb(EmulatorState* e);
int getk7(EmulatorState* e);
void putk7(EmulatorState* e, int byte);
int formatdisk(EmulatorState* e, int drive);
int readdisk(EmulatorState* e, int drive, int track, int sector, int address);
int writedisk(EmulatorState* e, int drive, int track, int sector, int address);
void freeMedia(EmulatorState* e);

// Snapshot.
constexpr int TO7_IMAGE_HEADER = 220;
constexpr int64_t TO7_IMAGE_FIXED = TO7_IMAGE_HEADER + TO7_MEM_SIZE;   // 139484
uint8_t* emulatorImage(EmulatorState* e, int64_t* size);
void emulatorImageRelease(EmulatorState* e, uint8_t* block);
EmulatorState* emulatorFromImage(const uint8_t* bytes, int64_t size);
