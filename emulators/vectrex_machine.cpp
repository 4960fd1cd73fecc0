/*
 * Runs a Vectrex around the E6809 core: the memory map sends CPU reads and writes to the ROM, the
 * cartridge, the RAM and the VIA registers, and VIA writes drive the sound-chip bus, the analogue
 * multiplexer's holds, the timers and the shift register. vectrex_emu steps the CPU one
 * instruction at a time, latches ACR, PCR and the timers' run flags before each step, and then
 * advances the timers, the shift register and the beam integrators for that instruction's cycles.
 * Cycles go one by one through cycle, or in bulk through quietCycles when the outcome is provably
 * the same. Lines are collected while the beam is on inside the screen and closed when it goes off
 * or its rate or intensity changes. vectrex_reset or vectrexCreateFromImage must set up the state
 * first; snapshots store the CPU registers, the sound registers, 48 VIA and beam integers, ROM,
 * RAM and cartridge.
 */
#include "vectrex_machine.h"

#include <cstdlib>
#include <cstring>

#include "util.h"

// Fields hold 32-bit integers that a snapshot may set to anything, so every
// sum and difference wraps as unsigned arithmetic.
static inline int32_t wadd(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
static inline int32_t wsub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
// Multiplication wraps modulo 2^32, which quietCycles relies on when it scales a rate by a cycle
// count.
static inline int32_t wmul(int32_t a, int32_t k) { return (int32_t)((uint32_t)a * (uint32_t)k); }

// While CA2 is low, rates() points the beam from where it is straight at this position, so it
// lands there in one cycle: beamX 100 gives rx 16400 and then beamX 16500. Reset also starts the
// beam here.
constexpr int32_t CENTRE_X = 16500;
constexpr int32_t CENTRE_Y = 20500;

// ---------------------------------------------------------------- VIA

static void irqUpdate(VectrexState* s) { s->ifr = (s->ifr & 0x7F) | ((s->ifr & s->ier & 0x7F) ? 0x80 : 0); }

// After the bits are cleared, bit 7 is recomputed as "any flag that IER enables", which is the IRQ
// line vectrex_emu reads.
static void ifrClear(VectrexState* s, int32_t bits) {
    s->ifr &= ~bits;
    irqUpdate(s);
}

static void ifrSet(VectrexState* s, int32_t bits) {
    s->ifr |= bits;
    irqUpdate(s);
}

// The sound chip's bus: data from port A, control from bits 4-3 of port B.
static void psgBus(VectrexState* s, int32_t data) {
    // Bits 4-3 of ORB are the bus control: 0x10 writes, 0x18 latches an address, 0x08 reads (see
    // portA), and anything else does nothing.
    switch (s->orb & 0x18) {
    case 0x10:   // write; the button port cannot be written
        // Register 14 holds the buttons, set only through vectrex_pad_down and vectrex_pad_up; &
        // 15 keeps the index in range whatever psgSelect holds.
        if (s->psgSelect != 14) s->psg[s->psgSelect & 15] = data;
        break;
    case 0x18:   // latch the address
        // An address is latched only when its high nibble is zero: 0x0E selects 14, while 0x1E
        // changes nothing.
        if ((data & 0xF0) == 0) s->psgSelect = data & 0x0F;
        break;
    default: break;
    }
}

// The analogue multiplexer on port B value m: bits 2-1 choose the channel,
// bit 0 low enables its sample-and-hold.
static void multiplexer(VectrexState* s, int32_t m) {
    // Channel 0 loads the Y hold, 1 the reference hold, and 2 the intensity; channel 3 loads no
    // hold. The joystick value for the chosen channel is picked even when the sample-and-hold is
    // disabled.
    bool enabled = !(m & 1);
    switch ((m >> 1) & 3) {
    case 0:
        s->joyHold = s->joy0;
        if (enabled) s->yHold = s->xHold;
        break;
    case 1:
        s->joyHold = s->joy1;
        if (enabled) s->refHold = s->xHold;
        break;
    case 2:
        s->joyHold = s->joy2;
        // The intensity is the DAC value above 0x80, else 0: xHold 0xA0 gives zHold 0x20.
        if (enabled) s->zHold = s->xHold > 0x80 ? wsub(s->xHold, 0x80) : 0;
        break;
    default: s->joyHold = s->joy3; break;
    }
    // These are the integrator rates rates() uses; Y runs against the reference the other way.
    // With xHold 0x90 and refHold 0x80, dx is 16.
    s->dx = wsub(s->xHold, s->refHold);
    s->dy = wsub(s->refHold, s->yHold);
    // 0x20 is bit 5 of port B, where viaRead shows the comparator.
    s->compare = s->xHold < s->joyHold ? 0x20 : 0;
}

// In bus-read mode port A shows the selected sound register, such as the buttons at 14; otherwise
// it shows ORA.
static int32_t portA(VectrexState* s) { return (s->orb & 0x18) == 0x08 ? s->psg[s->psgSelect & 15] : s->ora; }

static uint32_t viaRead(VectrexState* s, uint32_t r) {
    switch (r) {
    case 0:
        // With ACR bit 7 set, bit 7 comes from timer 1's pb7 rather than ORB. Bit 5 is always the
        // comparator.
        if (s->acr & 0x80) return (s->orb & 0x5F) | s->pb7 | s->compare;
        return (s->orb & 0xDF) | s->compare;
    case 1:
        // In PCR CA2 mode 0x08, reading port A drives CA2 low, which points the integrators at the
        // centre.
        if ((s->pcr & 0x0E) == 0x08) s->ca2 = 0;
        return portA(s);
    case 2: return s->ddrb;
    case 3: return s->ddra;
    case 4:
        // Reading timer 1's low byte stops the timer, raises pb7 and clears its flag.
        s->t1On = s->t1Armed = 0;
        s->pb7 = 0x80;
        ifrClear(s, 0x40);
        return s->t1Counter;
    case 5: return (uint32_t)s->t1Counter >> 8;
    case 6: return s->t1LatchLow;
    case 7: return s->t1LatchHigh;
    case 8:
        // Reading timer 2's low byte stops the timer and clears its flag.
        s->t2On = s->t2Armed = 0;
        ifrClear(s, 0x20);
        return s->t2Counter;
    case 9: return (uint32_t)s->t2Counter >> 8;
    case 10:
        // Reading SR restarts its count of eight shifts and clears its flag. srBits of 8 or more
        // means idle.
        s->srBits = 0;
        s->srClock = 1;
        ifrClear(s, 0x04);
        return s->sr;
    case 11: return s->acr;
    case 12: return s->pcr;
    case 13: return s->ifr;
    // IER reads back with bit 7 set.
    case 14: return s->ier | 0x80;
    // Register 15 is port A without the CA2 handshake.
    default: return portA(s);
    }
}

static void viaWrite(VectrexState* s, uint32_t r, int32_t v) {
    switch (r) {
    case 0:
        // A new ORB can change the bus mode and the multiplexer channel, so both are driven again
        // from the current ORA and the new ORB.
        s->orb = v;
        psgBus(s, s->ora);
        multiplexer(s, v);
        // In CB2 mode 0x80 a port B write lowers cb2Level, which turns the beam off when the shift
        // register does not drive it.
        if ((s->pcr & 0xE0) == 0x80) s->cb2Level = 0;
        break;
    case 1:
    case 15:
        if (r == 1 && (s->pcr & 0x0E) == 0x08) s->ca2 = 0;
        s->ora = v;
        psgBus(s, v);
        // Flipping bit 7 turns the signed DAC byte into 0-255 around 128: 0x00 gives 0x80 and 0x7F
        // gives 0xFF. The multiplexer is then run again with the present ORB.
        s->xHold = v ^ 0x80;
        multiplexer(s, s->orb);
        break;
    case 2: s->ddrb = v; break;
    case 3: s->ddra = v; break;
    case 4:
    // Registers 4 and 6 both set timer 1's low latch.
    case 6: s->t1LatchLow = v; break;
    case 5:
        s->t1LatchHigh = v;
        // Writing the high byte loads the counter from both latches and starts and arms the timer:
        // low latch 0x34 and a write of 0x12 give 0x1234. pb7 goes low until the timer fires.
        s->t1Counter = wadd(v * 256, s->t1LatchLow);
        s->t1On = s->t1Armed = 1;
        s->pb7 = 0;
        ifrClear(s, 0x40);
        break;
    case 7: s->t1LatchHigh = v; break;
    case 8: s->t2LatchLow = v; break;
    case 9:
        // Timer 2 takes its high byte straight from the write; no high latch is kept for it.
        s->t2Counter = wadd(v * 256, s->t2LatchLow);
        s->t2On = s->t2Armed = 1;
        ifrClear(s, 0x20);
        break;
    case 10:
        s->sr = v;
        s->srBits = 0;
        s->srClock = 1;
        ifrClear(s, 0x04);
        break;
    case 11: s->acr = v; break;
    case 12:
        s->pcr = v;
        // PCR mode 0x0C holds CA2 low and mode 0xC0 holds CB2 low; every other mode sets the line
        // high at once.
        s->ca2 = (v & 0x0E) == 0x0C ? 0 : 1;
        s->cb2Level = (v & 0xE0) == 0xC0 ? 0 : 1;
        break;
    // Each bit written as 1 clears that interrupt flag.
    case 13: ifrClear(s, v & 0x7F); break;
    default:
        // Register 14: bit 7 of the value decides whether the other set bits are enabled or
        // disabled.
        if (v & 0x80) s->ier |= v & 0x7F;
        else s->ier &= ~(v & 0x7F);
        irqUpdate(s);
        break;
    }
}

// ---------------------------------------------------------------- memory map

// The memory map. Below 0x8000 the cartridge; up to 0xC000 nothing (reads
// 0xFF); from 0xC000 the I/O area, where address bit 11 picks the 1 KB of RAM
// (mirrored) and, from 0xD000, the VIA's 16 registers answer too; from 0xE000
// the 8 KB ROM.
constexpr uint32_t VECTREX_CART_END = 0x8000;
constexpr uint32_t VECTREX_IO = 0xC000;
constexpr uint32_t VECTREX_RAM_SELECT = 0x800;
constexpr uint32_t VECTREX_VIA = 0xD000;
constexpr uint32_t VECTREX_ROM = 0xE000;

uint32_t vectrex_read8(void* user, uint32_t address) {
    VectrexState* s = static_cast<VectrexState*>(user);
    address &= 0xFFFF;
    // The ROM repeats every 8 KB from 0xE000, through the 0x1FFF mask.
    if (address >= VECTREX_ROM) return s->rom[address & 0x1FFF];
    if (address < VECTREX_CART_END) return s->cart[address];
    if (address < VECTREX_IO) return 0xFF;
    // RAM answers whenever address bit 11 is set and repeats every 1 KB: 0xC880 reads ram[0x080].
    // It is checked before the VIA, so a read from 0xD800-0xDFFF returns RAM only.
    if (address & VECTREX_RAM_SELECT) return s->ram[address & 0x3FF];
    // The VIA fills 0xD000-0xDFFF with bit 11 clear and repeats every 16 bytes. Its reads can
    // change timers and flags.
    if (address >= VECTREX_VIA) return viaRead(s, address & 0xF) & 0xFF;
    return 0xFF;
}

void vectrex_write8(void* user, uint32_t address, uint32_t data) {
    VectrexState* s = static_cast<VectrexState*>(user);
    address &= 0xFFFF;
    data &= 0xFF;
    // Writes to the cartridge, the empty range and the ROM are dropped.
    if (address < VECTREX_IO || address >= VECTREX_ROM) return;
    if (address & VECTREX_RAM_SELECT) s->ram[address & 0x3FF] = (uint8_t)data;
    // This is no else: an address such as 0xD800 writes both ram[0] and VIA register 0.
    if (address >= VECTREX_VIA) viaWrite(s, address & 0xF, (int32_t)data);
}

// ---------------------------------------------------------------- one cycle

// The control values read at the start of the instruction.
struct Latched {
    // The instruction's own VIA writes reach these values only on the next step; ca2, cb2Level,
    // ORB and the holds are read live each cycle.
    int32_t acr, pcr, t1On, t2On;
};

// The screen is the rectangle from 0,0 to VECTREX_WIDTH by VECTREX_HEIGHT, edges excluded.
static inline bool inside(int32_t x, int32_t y) { return x >= 0 && x < VECTREX_WIDTH && y >= 0 && y < VECTREX_HEIGHT; }

// Once VECTREX_MAX_LINES lines are stored, further lines are dropped until vectrex_emu resets the
// count.
static void storeLine(VectrexState* s) {
    if (s->lineCount >= VECTREX_MAX_LINES) return;
    VectrexLine* l = &s->lines[s->lineCount++];
    l->x0 = s->lineX0;
    l->y0 = s->lineY0;
    l->x1 = s->lineX1;
    l->y1 = s->lineY1;
    l->intensity = (uint8_t)s->lineIntensity;
}

// The line begins where the beam stands, and its rates and intensity are kept so cycle can tell
// when either changes.
static void startLine(VectrexState* s, int32_t rx, int32_t ry) {
    s->lineX0 = s->lineX1 = s->beamX;
    s->lineY0 = s->lineY1 = s->beamY;
    s->lineDx = rx;
    s->lineDy = ry;
    s->lineIntensity = s->zHold;
    s->drawing = 1;
}

// With ACR bit 4 set the shift register's output bit drives the beam; otherwise the CB2 level
// does.
static inline bool beamOn(const VectrexState* s, const Latched& k) { return ((k.acr & 0x10) ? s->cb2Shift : s->cb2Level) != 0; }

// The integrators' rates for this cycle.
static inline void rates(const VectrexState* s, const Latched& k, int32_t* rx, int32_t* ry) {
    // CA2 low points the beam at the centre. Otherwise the ramp stops (rates 0) while pb7 (when
    // ACR bit 7 is set) or ORB bit 7 is high. Otherwise the multiplexer's dx and dy apply.
    if (s->ca2 == 0) {
        *rx = wsub(CENTRE_X, s->beamX);
        *ry = wsub(CENTRE_Y, s->beamY);
    } else if ((k.acr & 0x80) ? s->pb7 : (s->orb & 0x80)) {
        *rx = *ry = 0;
    } else {
        *rx = s->dx;
        *ry = s->dy;
    }
}

// Active means fewer than eight shifts done and an ACR shift mode from 0x04 to 0x18; 0x00 and 0x1C
// never count.
static inline bool shiftActive(const VectrexState* s, const Latched& k) {
    int32_t mode = k.acr & 0x1C;
    return s->srBits <= 7 && mode >= 0x04 && mode <= 0x18;
}

static void cycle(VectrexState* s, const Latched& k) {
    if (k.t1On) {
        s->t1Counter = wsub(s->t1Counter, 1);
        // The timer fires when its low 16 bits pass from 0 to 0xFFFF, so a counter loaded with N
        // fires N + 1 cycles later.
        if ((s->t1Counter & 0xFFFF) == 0xFFFF) {
            // Free-running: each pass toggles pb7, reloads from the latches and raises the flag.
            if (k.acr & 0x40) {
                s->pb7 ^= 0x80;
                s->t1Counter = wadd(wmul(s->t1LatchHigh, 256), s->t1LatchLow);
                ifrSet(s, 0x40);
            } else if (s->t1Armed) {
                s->pb7 = 0x80;
                s->t1Armed = 0;
                ifrSet(s, 0x40);
            }
        }
    }
    // With ACR bit 5 set, timer 2 counts pulses instead, so it does not count cycles here.
    if (k.t2On && !(k.acr & 0x20)) {
        s->t2Counter = wsub(s->t2Counter, 1);
        if ((s->t2Counter & 0xFFFF) == 0xFFFF && s->t2Armed) {
            s->t2Armed = 0;
            ifrSet(s, 0x20);
        }
    }
    bool edge = false;
    // When the low byte passes to 0xFF, the counter reloads from timer 2's low latch and the shift
    // clock toggles, so the clock stays in each state for latch + 1 cycles. Only a 1-to-0 toggle
    // counts as an edge.
    s->srTimer = wsub(s->srTimer, 1);
    if ((s->srTimer & 0xFF) == 0xFF) {
        s->srTimer = s->t2LatchLow;
        int32_t was = s->srClock;
        s->srClock ^= 1;
        edge = was == 1 && s->srClock == 0;
    }
    if (s->srBits <= 7) {
        int32_t mode = k.acr & 0x1C;
        // Modes 0x04 and 0x08 shift a zero in at bit 0, 0x04 on clock edges and 0x08 on every
        // cycle.
        bool shift = (mode == 0x04 && edge) || mode == 0x08;
        // Modes 0x10, 0x14 and 0x18 rotate bit 7 out to cb2Shift and back in at bit 0; 0x18 does
        // so every cycle.
        bool rotate = ((mode == 0x10 || mode == 0x14) && edge) || mode == 0x18;
        if (shift) s->sr = (int32_t)((uint32_t)s->sr << 1 & 0xFF);
        if (rotate) {
            s->cb2Shift = (s->sr >> 7) & 1;
            s->sr = (int32_t)(((uint32_t)s->sr << 1 | (uint32_t)s->cb2Shift) & 0xFF);
        }
        // Mode 0x10 never counts, so it rotates without end and never raises the flag. In the
        // others the eighth shift raises the flag and leaves srBits at 8, which stops the
        // register.
        if ((shift || rotate) && mode != 0x10) {
            if (s->srBits == 7) ifrSet(s, 0x04);
            s->srBits++;
        }
    }
    bool on = beamOn(s, k);
    int32_t rx, ry;
    rates(s, k, &rx, &ry);
    // A line begins only when the beam is on and inside the screen.
    if (!s->drawing) {
        if (on && inside(s->beamX, s->beamY)) startLine(s, rx, ry);
    } else if (!on) {
        storeLine(s);
        s->drawing = 0;
    } else if (rx != s->lineDx || ry != s->lineDy || s->zHold != s->lineIntensity) {
        storeLine(s);
        if (inside(s->beamX, s->beamY)) startLine(s, rx, ry);
        else s->drawing = 0;
    }
    // The beam moves after the decision, so a new line starts at the position from before this
    // cycle's motion.
    s->beamX = wadd(s->beamX, rx);
    s->beamY = wadd(s->beamY, ry);
    // The end point follows the beam only while it is inside, so a line that leaves the screen
    // ends at its last point inside.
    if (s->drawing && inside(s->beamX, s->beamY)) {
        s->lineX1 = s->beamX;
        s->lineY1 = s->beamY;
    }
    // In the pulse modes 0x0A and 0xA0, a line that an access pulled low goes high again at the
    // end of the cycle.
    if ((k.pcr & 0x0E) == 0x0A) s->ca2 = 1;
    if ((k.pcr & 0xE0) == 0xA0) s->cb2Level = 1;
}

// n cycles at once when nothing in them can differ from the plain path:
// no timer reaches its end, the shift register is idle (or sees no clock edge),
// and the beam keeps its rates with no line to start, end or clip. False (and
// nothing changed) otherwise.
static bool quietCycles(VectrexState* s, const Latched& k, int32_t n) {
    // A one-shot timer past its end changes nothing when it wraps.
    if (k.t1On && (s->t1Counter & 0xFFFF) < n && ((k.acr & 0x40) || s->t1Armed)) return false;
    // Timer 2 matters only while it is counting cycles and still armed.
    bool t2Runs = k.t2On && !(k.acr & 0x20);
    if (t2Runs && s->t2Armed && (s->t2Counter & 0xFFFF) < n) return false;
    // A low byte of 3 means the toggle falls on the fourth cycle.
    int32_t first = (s->srTimer & 0xFF) + 1;   // cycles to the next shift clock toggle
    int32_t mode = k.acr & 0x1C;
    // An active register in mode 0x08 or 0x18 shifts every cycle, and in the others a toggle
    // within n could bring an edge, so either case goes cycle by cycle.
    if (shiftActive(s, k) && (first <= n || mode == 0x08 || mode == 0x18)) return false;
    // With CA2 low the rate toward the centre is zero only when the beam is already there.
    if (s->ca2 == 0 && (s->beamX != CENTRE_X || s->beamY != CENTRE_Y)) return false;
    // A pulse still low would rise after the first cycle.
    if (((k.pcr & 0x0E) == 0x0A && s->ca2 == 0) || ((k.pcr & 0xE0) == 0xA0 && s->cb2Level == 0)) return false;
    // The rest of the beam test uses the same beamOn and rates as cycle.
    bool on = beamOn(s, k);
    int32_t rx, ry;
    rates(s, k, &rx, &ry);
    // The end position uses the same wrapping sums as n single steps.
    int32_t x = wadd(s->beamX, wmul(rx, n)), y = wadd(s->beamY, wmul(ry, n));
    if (s->drawing) {
        // The first cycle has ended the line if the beam went off or the rates changed.
        // Otherwise the first cycle would end the line or start another.
        if (!on || rx != s->lineDx || ry != s->lineDy || s->zHold != s->lineIntensity) return false;
        // A straight path from a point inside stays inside up to its end only if
        // the end is inside; the steps must not wrap either.
        int64_t ex = (int64_t)s->beamX + (int64_t)rx * n, ey = (int64_t)s->beamY + (int64_t)ry * n;
        // The 64-bit sums catch a wrap in the steps. The screen is a rectangle, so a straight path
        // whose start and end are both inside stays inside.
        if (ex != x || ey != y || !inside(x, y)) return false;
    } else if (on) {
        // The beam is on with no line open, so a cycle could start one; go cycle by cycle.
        return false;
    }

    // The timers' tests above rule out any firing within n cycles; a one-shot may wrap past 0xFFFF
    // here, which changes nothing.
    if (k.t1On) s->t1Counter = wsub(s->t1Counter, n);
    if (t2Runs) s->t2Counter = wsub(s->t2Counter, n);
    if (first > n) {
        s->srTimer = wsub(s->srTimer, n);
    } else if ((s->t2LatchLow & 0xFF) == 0) {   // toggles every cycle
        s->srClock ^= (1 + n - first) & 1;
        s->srTimer = s->t2LatchLow;
    } else {
        // For example latch 2 (period 3), first 1 and n 8: toggles fall on cycles 1, 4 and 7, so 1
        // + 7 / 3 = 3 toggles flip the clock, and the counter ends at 2 - 7 % 3 = 1.
        int32_t period = (s->t2LatchLow & 0xFF) + 1;
        int32_t after = n - first;
        s->srClock ^= (1 + after / period) & 1;
        s->srTimer = wsub(s->t2LatchLow, after % period);
    }
    s->beamX = x;
    s->beamY = y;
    // The end point was checked to be inside, so the open line follows the beam all the way.
    if (s->drawing) {
        s->lineX1 = x;
        s->lineY1 = y;
    }
    return true;
}

// Runs whole instructions until the budget is spent, so the last one may overrun it. Returns the
// number of lines stored during this call and sets *lines to the state's own array.
int vectrex_emu(VectrexState* s, int64_t cycles, const VectrexLine** lines) {
    s->lineCount = 0;
    while (cycles > 0) {
        // Latched before the step, so an instruction's writes to ACR, PCR or the timers shape only
        // the cycles of later instructions.
        Latched k{s->acr, s->pcr, s->t1On, s->t2On};
        // The IRQ line is IFR bit 7; FIRQ is never raised.
        int c = e6809_sstep(&s->cpu, (s->ifr & 0x80) != 0, 0);
        // First all c cycles are tried in bulk. Failing that, the first runs by itself, because it
        // may start or end a line, then the remaining c - 1 are tried in bulk and, failing that,
        // run one by one. plainCycles forces every cycle through cycle().
        if (c > 0 && (s->plainCycles || !quietCycles(s, k, c))) {
            // The first cycle may start or end a line; the rest are often quiet.
            cycle(s, k);
            if (c > 1 && (s->plainCycles || !quietCycles(s, k, c - 1)))
                for (int i = 1; i < c; i++) cycle(s, k);
        }
        // cycles may end below zero when the last instruction overruns.
        cycles -= c;
    }
    if (lines) *lines = s->lines;
    return s->lineCount;
}

// ---------------------------------------------------------------- record, reset, pads

// ZLK_VECTREX_PLAIN on: every cycle through the plain path (tests compare).
static int32_t plainSwitch() { return envSwitch("ZLK_VECTREX_PLAIN") ? 1 : 0; }

// The memory is not initialised; vectrex_reset must run before the state is used.
VectrexState* vectrex_create() { return static_cast<VectrexState*>(std::malloc(sizeof(VectrexState))); }

void vectrex_release(VectrexState* s) { std::free(s); }

// Gives -1 and changes nothing when the ROM is missing or shorter than VECTREX_ROM_SIZE. A shorter
// cartridge is padded with zeros and a longer one is cut to VECTREX_CART_SIZE.
int vectrex_reset(VectrexState* s, const uint8_t* rom, int64_t romLength, const uint8_t* cart, int64_t cartLength) {
    if (!rom || romLength < VECTREX_ROM_SIZE) return -1;
    std::memcpy(s->rom, rom, VECTREX_ROM_SIZE);
    std::memset(s->cart, 0, VECTREX_CART_SIZE);
    if (cart && cartLength > 0) std::memcpy(s->cart, cart, cartLength < VECTREX_CART_SIZE ? (size_t)cartLength : VECTREX_CART_SIZE);
    // Each RAM byte starts as the low byte of its own index.
    for (int i = 0; i < VECTREX_RAM_SIZE; i++) s->ram[i] = (uint8_t)i;
    for (int i = 0; i < 16; i++) s->psg[i] = 0;
    // The buttons are active low, so 0xFF means none are pressed.
    s->psg[14] = 0xFF;
    s->psgSelect = s->ora = s->orb = s->ddra = s->ddrb = 0;
    s->t1On = s->t1Armed = s->t1Counter = s->t1LatchLow = s->t1LatchHigh = 0;
    s->pb7 = 0x80;
    s->t2On = s->t2Armed = s->t2Counter = s->t2LatchLow = 0;
    s->sr = 0;
    // 8 shifts counted means the shift register starts idle.
    s->srBits = 8;
    s->srTimer = s->srClock = s->acr = s->pcr = s->ifr = s->ier = 0;
    s->ca2 = 1;
    s->cb2Level = 1;
    s->cb2Shift = 0;
    // 128 is the DAC's centre, so dx and dy start at zero and the beam rests.
    s->refHold = s->xHold = s->yHold = 128;
    s->zHold = 0;
    s->joy0 = s->joy1 = s->joy2 = s->joy3 = s->joyHold = 128;
    s->compare = s->dx = s->dy = 0;
    s->beamX = CENTRE_X;
    s->beamY = CENTRE_Y;
    s->drawing = 0;
    s->lineX0 = s->lineY0 = s->lineX1 = s->lineY1 = s->lineDx = s->lineDy = s->lineIntensity = 0;
    s->lineCount = 0;
    s->plainCycles = plainSwitch();
    // The callbacks go in before e6809_reset, which reads the reset vector through them from the
    // ROM copied above.
    s->cpu.read8 = vectrex_read8;
    s->cpu.write8 = vectrex_write8;
    e6809_reset(&s->cpu, s);
    return 0;
}

// A set mask bit presses that button by clearing it in register 14. A mask of 0 releases the four
// low buttons.
void vectrex_pad_down(VectrexState* s, int32_t mask) {
    if (mask) s->psg[14] &= ~mask;
    else s->psg[14] |= 0x0F;
}

void vectrex_pad_up(VectrexState* s, int32_t mask) { s->psg[14] |= mask; }
// joy0 and joy1 are what multiplexer channels 0 and 1 compare against.
void vectrex_pad_X(VectrexState* s, int32_t v) { s->joy0 = v; }
void vectrex_pad_Y(VectrexState* s, int32_t v) { s->joy1 = v; }
int vectrex_freq() { return VECTREX_FREQ; }

// Either pointer may be null, in which case that value is skipped.
void vectrex_resolution(int32_t* width, int32_t* height) {
    if (width) *width = VECTREX_WIDTH;
    if (height) *height = VECTREX_HEIGHT;
}

// ---------------------------------------------------------------- "Vect" snapshot

static void vectrexSaveInt(uint8_t* p, int32_t v) {
    // Little-endian, low byte first, with the bits kept as they stand.
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

static int32_t vectrexLoadInt(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

// The 48 integers from psgSelect to lineIntensity, in snapshot order.
static int32_t VectrexState::* const imageFields[] = {
    &VectrexState::psgSelect, &VectrexState::ora, &VectrexState::orb, &VectrexState::ddra, &VectrexState::ddrb,
    &VectrexState::t1On, &VectrexState::t1Armed, &VectrexState::t1Counter, &VectrexState::t1LatchLow,
    &VectrexState::t1LatchHigh, &VectrexState::pb7, &VectrexState::t2On, &VectrexState::t2Armed,
    &VectrexState::t2Counter, &VectrexState::t2LatchLow, &VectrexState::sr, &VectrexState::srBits,
    &VectrexState::srTimer, &VectrexState::srClock, &VectrexState::acr, &VectrexState::pcr, &VectrexState::ifr,
    &VectrexState::ier, &VectrexState::ca2, &VectrexState::cb2Level, &VectrexState::cb2Shift,
    &VectrexState::refHold, &VectrexState::xHold, &VectrexState::yHold, &VectrexState::zHold, &VectrexState::joy0,
    &VectrexState::joy1, &VectrexState::joy2, &VectrexState::joy3, &VectrexState::joyHold, &VectrexState::compare,
    &VectrexState::dx, &VectrexState::dy, &VectrexState::beamX, &VectrexState::beamY, &VectrexState::drawing,
    &VectrexState::lineX0, &VectrexState::lineY0, &VectrexState::lineX1, &VectrexState::lineY1,
    &VectrexState::lineDx, &VectrexState::lineDy, &VectrexState::lineIntensity,
};
// Counted from the table, so the static_assert below holds only while the table lists all 48
// fields.
constexpr int IMAGE_VIA_INTS = sizeof imageFields / sizeof imageFields[0];
static_assert(IMAGE_VIA_INTS == 48);
// Layout: "Vect" at 0, ten CPU integers at 4, sixteen sound registers at 44, the 48 integers at
// 108, which ends at 300, then ROM, RAM and cartridge.
static_assert(300 + VECTREX_ROM_SIZE + VECTREX_RAM_SIZE + VECTREX_CART_SIZE == VECTREX_IMAGE_SIZE);

// The CPU's ten integers, in snapshot order.
static uint32_t* cpuField(E6809* c, int i) {
    // i must be 0-9. The callbacks, the user pointer and the index table are not saved; a load
    // sets them again.
    uint32_t* f[10] = {&c->x, &c->y, &c->u, &c->s, &c->pc, &c->a, &c->b, &c->dp, &c->cc, &c->irqStatus};
    return f[i];
}

// The caller owns the buffer and gives it back with vectrexImageRelease; null means allocation
// failed.
uint8_t* vectrexMakeImage(const VectrexState* state, int64_t* size) {
    uint8_t* p = static_cast<uint8_t*>(std::malloc(VECTREX_IMAGE_SIZE));
    if (!p) return nullptr;
    // cpuField takes a non-const CPU, so const is removed; nothing is written through s.
    VectrexState* s = const_cast<VectrexState*>(state);
    std::memcpy(p, "Vect", 4);
    for (int i = 0; i < 10; i++) vectrexSaveInt(p + 4 + 4 * i, (int32_t)*cpuField(&s->cpu, i));
    for (int i = 0; i < 16; i++) vectrexSaveInt(p + 44 + 4 * i, s->psg[i]);
    for (int i = 0; i < IMAGE_VIA_INTS; i++) vectrexSaveInt(p + 108 + 4 * i, s->*imageFields[i]);
    std::memcpy(p + 300, s->rom, VECTREX_ROM_SIZE);
    std::memcpy(p + 8492, s->ram, VECTREX_RAM_SIZE);
    std::memcpy(p + 9516, s->cart, VECTREX_CART_SIZE);
    if (size) *size = VECTREX_IMAGE_SIZE;
    return p;
}

void vectrexImageRelease(uint8_t* image) { std::free(image); }

// Gives null for a missing or short image, a wrong tag, or a psgSelect outside 0-15. Every other
// integer is taken as it stands, which the wrapping arithmetic allows.
VectrexState* vectrexCreateFromImage(const uint8_t* p, int64_t size) {
    if (!p || size < VECTREX_IMAGE_SIZE || std::memcmp(p, "Vect", 4) != 0) return nullptr;
    int32_t select = vectrexLoadInt(p + 108);
    if (select < 0 || select > 15) return nullptr;
    // calloc zeroes everything, including the ROM that e6809_reset reads its vector from.
    VectrexState* s = static_cast<VectrexState*>(std::calloc(1, sizeof(VectrexState)));
    if (!s) return nullptr;
    s->cpu.read8 = vectrex_read8;
    s->cpu.write8 = vectrex_write8;
    // Reset sets the user pointer and the index table; the registers it sets are overwritten by
    // the loop below.
    e6809_reset(&s->cpu, s);
    // plainCycles comes from the environment, not from the image.
    s->plainCycles = plainSwitch();
    for (int i = 0; i < 10; i++) *cpuField(&s->cpu, i) = (uint32_t)vectrexLoadInt(p + 4 + 4 * i);
    for (int i = 0; i < 16; i++) s->psg[i] = vectrexLoadInt(p + 44 + 4 * i);
    for (int i = 0; i < IMAGE_VIA_INTS; i++) s->*imageFields[i] = vectrexLoadInt(p + 108 + 4 * i);
    std::memcpy(s->rom, p + 300, VECTREX_ROM_SIZE);
    std::memcpy(s->ram, p + 8492, VECTREX_RAM_SIZE);
    std::memcpy(s->cart, p + 9516, VECTREX_CART_SIZE);
    return s;
}
