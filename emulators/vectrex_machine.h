// One Vectrex: its 6809, 8 KB system ROM, 32 KB cartridge, 1 KB RAM, the 6522
// VIA, the sound chip's registers (for the buttons) and the analogue beam,
// whose straight segments are captured as lines while it is on.
#pragma once
#include <cstdint>

#include "vec6809.h"

constexpr int VECTREX_FREQ = 1500000;
constexpr int32_t VECTREX_WIDTH = 33000;
constexpr int32_t VECTREX_HEIGHT = 41000;
constexpr int VECTREX_MAX_LINES = 50000;
constexpr int VECTREX_ROM_SIZE = 8192;
constexpr int VECTREX_CART_SIZE = 32768;
constexpr int VECTREX_RAM_SIZE = 1024;
constexpr int64_t VECTREX_IMAGE_SIZE = 42284;

struct VectrexLine {
    int32_t x0, y0, x1, y1;
    uint8_t intensity;
};

struct VectrexState {
    E6809 cpu;
    uint8_t rom[VECTREX_ROM_SIZE];
    uint8_t cart[VECTREX_CART_SIZE];
    uint8_t ram[VECTREX_RAM_SIZE];
    int32_t psg[16];
    // From psgSelect to lineIntensity: the 48 integers of the snapshot, in order.
    int32_t psgSelect;
    int32_t ora, orb, ddra, ddrb;
    int32_t t1On, t1Armed, t1Counter, t1LatchLow, t1LatchHigh, pb7;
    int32_t t2On, t2Armed, t2Counter, t2LatchLow;
    int32_t sr, srBits, srTimer, srClock;
    int32_t acr, pcr, ifr, ier;
    int32_t ca2, cb2Level, cb2Shift;
    int32_t refHold, xHold, yHold, zHold;
    int32_t joy0, joy1, joy2, joy3;
    int32_t joyHold;
    int32_t compare;
    int32_t dx, dy;
    int32_t beamX, beamY;
    int32_t drawing;
    int32_t lineX0, lineY0, lineX1, lineY1, lineDx, lineDy, lineIntensity;
    int32_t lineCount;
    VectrexLine lines[VECTREX_MAX_LINES];
    // Not part of the snapshot: the plain per-cycle path for every cycle (tests
    // check that it and the batched path give the same lines and snapshots).
    int32_t plainCycles;
};

VectrexState* vectrex_create();
void vectrex_release(VectrexState* state);
// 0, or -1 when the ROM is shorter than 8192 bytes. A cartridge beyond 32768
// bytes is cut there.
int vectrex_reset(VectrexState* state, const uint8_t* rom, int64_t romLength, const uint8_t* cart, int64_t cartLength);
// Runs whole instructions until at least the given cycles are spent; gives the
// number of lines captured and points lines at them.
int vectrex_emu(VectrexState* state, int64_t cycles, const VectrexLine** lines);

void vectrex_pad_down(VectrexState* state, int32_t mask);
void vectrex_pad_up(VectrexState* state, int32_t mask);
void vectrex_pad_X(VectrexState* state, int32_t v);
void vectrex_pad_Y(VectrexState* state, int32_t v);
int vectrex_freq();
void vectrex_resolution(int32_t* width, int32_t* height);

// The bus as the CPU sees it (tests drive the VIA through it).
uint32_t vectrex_read8(void* state, uint32_t address);
void vectrex_write8(void* state, uint32_t address, uint32_t data);

// The "Vect" snapshot: a new block of VECTREX_IMAGE_SIZE bytes (free it with
// vectrexImageRelease), and a new machine from one, or NULL when refused.
uint8_t* vectrexMakeImage(const VectrexState* state, int64_t* size);
void vectrexImageRelease(uint8_t* image);
VectrexState* vectrexCreateFromImage(const uint8_t* bytes, int64_t size);
