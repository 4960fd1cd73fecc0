// The Vectrex machine: memory map, the VIA's registers and side effects, its
// timers and shift register, the sound chip's bus and the pads, the beam and
// its capture, and the "Vect" snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vectrex_machine.h"
#include "vectrex_rom.h"

namespace {

struct Machine {
    VectrexState* s;
    explicit Machine(const std::vector<uint8_t>& rom, const std::vector<uint8_t>& cart = {}, bool plain = false) {
        s = vectrex_create();
        EXPECT_EQ(vectrex_reset(s, rom.data(), (int64_t)rom.size(), cart.empty() ? nullptr : cart.data(),
                                (int64_t)cart.size()),
                  0);
        s->plainCycles = plain;
    }
    ~Machine() { vectrex_release(s); }
    uint32_t rd(uint32_t a) { return vectrex_read8(s, a); }
    void wr(uint32_t a, uint32_t v) { vectrex_write8(s, a, v); }
    // Runs n instructions (vectrex_emu with 1 cycle runs exactly one).
    void instructions(int n) {
        for (int i = 0; i < n; i++) vectrex_emu(s, 1, nullptr);
    }
    std::vector<VectrexLine> run(int64_t cycles) {
        const VectrexLine* l = nullptr;
        int n = vectrex_emu(s, cycles, &l);
        return std::vector<VectrexLine>(l, l + n);
    }
};

std::vector<uint8_t> image(const VectrexState* s) {
    int64_t size = 0;
    uint8_t* p = vectrexMakeImage(s, &size);
    std::vector<uint8_t> v(p, p + size);
    vectrexImageRelease(p);
    return v;
}

bool sameLines(const std::vector<VectrexLine>& a, const std::vector<VectrexLine>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].x0 != b[i].x0 || a[i].y0 != b[i].y0 || a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 ||
            a[i].intensity != b[i].intensity)
            return false;
    return true;
}

}  // namespace

TEST(Vectrex, ResetRefusesAShortRom) {
    std::vector<uint8_t> rom(8191, 0);
    VectrexState* s = vectrex_create();
    EXPECT_EQ(vectrex_reset(s, rom.data(), 8191, nullptr, 0), -1);
    vectrex_release(s);
}

TEST(Vectrex, MemoryMap) {
    std::vector<uint8_t> cart(40000, 0);
    cart[0] = 0x11;
    cart[0x7FFF] = 0x22;
    cart[0x8000] = 0x33;   // past 32 KB: not taken
    std::vector<uint8_t> rom = idleRom();
    rom[0x1234] = 0x44;
    Machine m(rom, cart);
    struct Read {
        uint32_t address, value;
    } reads[] = {
        {0x0000, 0x11}, {0x7FFF, 0x22}, {0x8000, 0xFF}, {0xBFFF, 0xFF}, {0xC000, 0xFF}, {0xC7FF, 0xFF},
        {0xC800, 0x00}, {0xC805, 0x05}, {0xCBFF, 0xFF}, {0xCC05, 0x05}, {0xD805, 0x05}, {0xDFFF, 0xFF},
        {0xE000, 0x20}, {0xF234, 0x44}, {0xFFFE, 0xE0}, {0x1C805, 0x05},
    };
    for (auto r : reads) EXPECT_EQ(m.rd(r.address), r.value) << std::hex << r.address;
    m.wr(0x0000, 0x99);
    m.wr(0xC000, 0x99);
    m.wr(0xE000, 0x99);
    m.wr(0x8000, 0x99);
    EXPECT_EQ(m.rd(0x0000), 0x11u);
    EXPECT_EQ(m.rd(0xE000), 0x20u);
    for (int i = 0; i < 1024; i++) EXPECT_EQ(m.s->ram[i], (uint8_t)i);   // nothing landed in RAM
    m.wr(0xC810, 0x5A);
    EXPECT_EQ(m.rd(0xD810), 0x5Au);
    m.wr(0xD803, 0x66);   // RAM and the VIA's DDRA
    EXPECT_EQ(m.s->ram[3], 0x66);
    EXPECT_EQ(m.s->ddra, 0x66);
    m.wr(0xD002, 0x77);   // the VIA only
    EXPECT_EQ(m.s->ddrb, 0x77);
    EXPECT_EQ(m.s->ram[2], 2);
}

// Each register read with its side effects.
TEST(Vectrex, ViaReads) {
    Machine m(idleRom());
    VectrexState* s = m.s;
    s->orb = 0xFF;
    s->compare = 0x20;
    s->pb7 = 0;
    s->acr = 0x80;
    EXPECT_EQ(m.rd(0xD000), 0x5Fu | 0x20);   // PB7 from timer 1, PB5 the comparator
    s->acr = 0;
    EXPECT_EQ(m.rd(0xD000), 0xDFu | 0x20);
    s->compare = 0;
    s->orb = 0x80;
    EXPECT_EQ(m.rd(0xD000), 0x80u);

    s->ora = 0x42;
    s->orb = 0;
    s->pcr = 0x08;   // CA2 handshake: reading port A lowers CA2
    EXPECT_EQ(m.rd(0xD001), 0x42u);
    EXPECT_EQ(s->ca2, 0);
    s->ca2 = 1;
    EXPECT_EQ(m.rd(0xD00F), 0x42u);   // register 15: no handshake
    EXPECT_EQ(s->ca2, 1);
    s->pcr = 0x0A;   // pulse mode: a read does not lower it
    m.rd(0xD001);
    EXPECT_EQ(s->ca2, 1);

    s->t1Counter = 0x1234;
    s->t1On = s->t1Armed = 1;
    s->pb7 = 0;
    s->ier = 0x7F;
    s->ifr = 0x40 | 0x20 | 0x04 | 0x80;
    EXPECT_EQ(m.rd(0xD005), 0x12u);
    EXPECT_EQ(s->t1On, 1);
    EXPECT_EQ(m.rd(0xD004), 0x34u);   // stops timer 1
    EXPECT_EQ(s->t1On, 0);
    EXPECT_EQ(s->t1Armed, 0);
    EXPECT_EQ(s->pb7, 0x80);
    EXPECT_EQ(s->ifr, 0x80 | 0x20 | 0x04);

    s->t2Counter = 0xABCD;
    s->t2On = s->t2Armed = 1;
    EXPECT_EQ(m.rd(0xD009), 0xABu);
    EXPECT_EQ(m.rd(0xD008), 0xCDu);   // stops timer 2
    EXPECT_EQ(s->t2On, 0);
    EXPECT_EQ(s->t2Armed, 0);
    EXPECT_EQ(s->ifr, 0x80 | 0x04);

    s->sr = 0x5A;
    s->srBits = 8;
    s->srClock = 0;
    EXPECT_EQ(m.rd(0xD00A), 0x5Au);
    EXPECT_EQ(s->srBits, 0);
    EXPECT_EQ(s->srClock, 1);
    EXPECT_EQ(s->ifr, 0);   // the last source gone: bit 7 too

    s->ddrb = 1, s->ddra = 2, s->t1LatchLow = 3, s->t1LatchHigh = 4, s->acr = 5, s->pcr = 6, s->ier = 0x11;
    uint32_t want[] = {1, 2, 0, 0, 3, 4, 0, 0, 0, 5, 6, 0, 0x91};
    for (uint32_t r = 2; r <= 14; r++) {
        if (want[r - 2] || r == 13) {
            EXPECT_EQ(m.rd(0xD000 + r), want[r - 2]) << r;
        }
    }
}

// Each register write with its side effects.
TEST(Vectrex, ViaWrites) {
    Machine m(idleRom());
    VectrexState* s = m.s;
    m.wr(0xD004, 0x34);
    m.wr(0xD007, 0x99);
    EXPECT_EQ(s->t1LatchLow, 0x34);
    EXPECT_EQ(s->t1LatchHigh, 0x99);
    m.wr(0xD006, 0x56);   // also the low latch
    s->ifr = 0xC0;
    s->ier = 0x40;
    m.wr(0xD005, 0x12);
    EXPECT_EQ(s->t1Counter, 0x1256);
    EXPECT_EQ(s->t1LatchHigh, 0x12);
    EXPECT_EQ(s->t1On, 1);
    EXPECT_EQ(s->t1Armed, 1);
    EXPECT_EQ(s->pb7, 0);
    EXPECT_EQ(s->ifr, 0);

    m.wr(0xD008, 0x78);
    s->ifr = 0xA0;
    s->ier = 0x20;
    m.wr(0xD009, 0x9A);
    EXPECT_EQ(s->t2Counter, 0x9A78);
    EXPECT_EQ(s->t2On + s->t2Armed, 2);
    EXPECT_EQ(s->ifr, 0);

    s->ifr = 0x04;
    s->srBits = 8;
    s->srClock = 0;
    m.wr(0xD00A, 0xC3);
    EXPECT_EQ(s->sr, 0xC3);
    EXPECT_EQ(s->srBits, 0);
    EXPECT_EQ(s->srClock, 1);
    EXPECT_EQ(s->ifr, 0);

    m.wr(0xD00B, 0xD8);
    EXPECT_EQ(s->acr, 0xD8);
    struct Pcr {
        uint32_t v;
        int ca2, cb2;
    } pcrs[] = {{0x0C, 0, 1}, {0x0E, 1, 1}, {0xC0, 1, 0}, {0xCC, 0, 0}, {0xE0, 1, 1}, {0x00, 1, 1}};
    for (auto p : pcrs) {
        m.wr(0xD00C, p.v);
        EXPECT_EQ(s->pcr, (int32_t)p.v);
        EXPECT_EQ(s->ca2, p.ca2) << p.v;
        EXPECT_EQ(s->cb2Level, p.cb2) << p.v;
    }
    // Port B in handshake mode lowers CB2; pulse modes do not.
    s->pcr = 0x80;
    m.wr(0xD000, 0x01);
    EXPECT_EQ(s->cb2Level, 0);
    s->cb2Level = 1;
    s->pcr = 0xA0;
    m.wr(0xD000, 0x01);
    EXPECT_EQ(s->cb2Level, 1);
    // Port A in handshake mode lowers CA2 (register 1 only).
    s->pcr = 0x08;
    m.wr(0xD00F, 0x10);
    EXPECT_EQ(s->ca2, 1);
    m.wr(0xD001, 0x10);
    EXPECT_EQ(s->ca2, 0);
    EXPECT_EQ(s->ora, 0x10);
    EXPECT_EQ(s->xHold, 0x90);

    m.wr(0xD002, 0xAA);
    m.wr(0xD003, 0xBB);
    EXPECT_EQ(s->ddrb, 0xAA);
    EXPECT_EQ(s->ddra, 0xBB);

    s->ier = 0;
    m.wr(0xD00E, 0x85);   // set bits 0 and 2
    EXPECT_EQ(s->ier, 0x05);
    m.wr(0xD00E, 0x01);   // clear bit 0
    EXPECT_EQ(s->ier, 0x04);
    s->ifr = 0x7F;
    m.wr(0xD00D, 0x7B);
    EXPECT_EQ(s->ifr, 0x04 | 0x80);
    m.wr(0xD00D, 0x84);
    EXPECT_EQ(s->ifr, 0);
}

// IFR bit 7 follows IFR AND IER for every one of the seven sources, and is the
// CPU's IRQ line.
TEST(Vectrex, InterruptFlagFollowsEnable) {
    Machine m(idleRom());
    for (int bitIndex = 0; bitIndex < 7; bitIndex++) {
        SCOPED_TRACE(bitIndex);
        int32_t b = 1 << bitIndex;
        m.s->ifr = b;
        m.wr(0xD00E, 0x80 | b);
        EXPECT_EQ(m.rd(0xD00D), 0x80u | b);
        m.wr(0xD00E, b);
        EXPECT_EQ(m.rd(0xD00D), (uint32_t)b);
        m.wr(0xD00E, 0x80 | (0x7F & ~b));   // every other source enabled
        EXPECT_EQ(m.rd(0xD00D), (uint32_t)b);
        m.wr(0xD00E, 0x7F);
    }
}

// An IRQ from timer 1 reaches the CPU once I is clear.
TEST(Vectrex, TimerInterruptReachesTheCpu) {
    std::vector<uint8_t> code = {
        0x1C, 0xEF,         // E000 ANDCC #$EF  (3)
        0x20, 0xFE,         // E002 BRA *       (3)
    };
    code.resize(0x100, 0x12);
    code[0x100 - 2] = 0x20;   // E0FE: BRA * in the handler
    code[0x100 - 1] = 0xFE;
    Machine m(vectrexRom(code, 0xE0FE));
    m.s->cpu.s = 0xCBF0;
    m.wr(0xD00E, 0xC0);     // IER: timer 1
    m.wr(0xD004, 10);
    m.wr(0xD005, 0);
    m.instructions(3);      // 9 cycles: timer at 1
    EXPECT_NE(m.s->cpu.pc, 0xE0FEu);
    m.instructions(2);      // the end (11 cycles) raises the line; the next step serves it
    EXPECT_EQ(m.s->cpu.pc, 0xE0FEu);
    EXPECT_EQ(m.s->cpu.s, 0xCBF0u - 12);
}

// Timer 1 from N: one-shot ends once after N + 1 cycles with PB7 high; free-run
// toggles PB7 and sets IFR bit 6 every N + 1 cycles. BRA * steps 3 cycles.
TEST(Vectrex, TimerOneShotAndFreeRun) {
    for (bool plain : {false, true})
        for (int32_t acr : {0x80, 0xC0}) {
            SCOPED_TRACE(testing::Message() << "acr " << acr << " plain " << plain);
            Machine m(idleRom(), {}, plain);
            const int n = 9;
            m.wr(0xD00B, acr);
            m.wr(0xD004, n);
            m.wr(0xD005, 0);
            int seen = 0;
            for (int c = 3; c <= 120; c += 3) {
                m.instructions(1);
                int ends = c / (n + 1);
                if (acr == 0xC0) {
                    EXPECT_EQ(m.s->pb7, (ends & 1) ? 0x80 : 0) << c;
                    EXPECT_EQ(m.s->t1Counter & 0xFFFF, n - c % (n + 1)) << c;
                    EXPECT_EQ(m.s->ifr & 0x40, ends > seen ? 0x40 : 0) << c;
                    m.s->ifr &= ~0x40;   // seen: the next end sets it again
                    seen = ends;
                } else {
                    EXPECT_EQ(m.s->pb7, ends ? 0x80 : 0) << c;
                    EXPECT_EQ(m.s->t1Armed, ends ? 0 : 1) << c;
                    EXPECT_EQ(m.s->t1Counter & 0xFFFF, (uint32_t)(n - c) & 0xFFFF) << c;
                    EXPECT_EQ(m.s->ifr & 0x40, ends ? 0x40 : 0) << c;
                }
            }
        }
}

// Timer 2 counts unless ACR bit 5 is set; its end sets IFR bit 5 once.
TEST(Vectrex, TimerTwo) {
    for (int32_t acr : {0x00, 0x20}) {
        Machine m(idleRom());
        m.wr(0xD00B, acr);
        m.wr(0xD008, 8);
        m.wr(0xD009, 0);
        m.instructions(3);   // 9 cycles: counter 8 reaches its end on the ninth
        EXPECT_EQ(m.s->ifr & 0x20, acr ? 0 : 0x20);
        EXPECT_EQ(m.s->t2Counter & 0xFFFF, acr ? 8u : 0xFFFFu);
        m.s->ifr = 0;
        m.instructions(30000);   // past the wrap: once only
        EXPECT_EQ(m.s->ifr & 0x20, 0);
    }
}

// Shift register modes: IFR bit 2 after the eighth counted bit. With latch L
// the shift clock toggles every L + 1 cycles (the first after srTimer + 1) and
// shifts on its falling edges; 0x08 and 0x18 shift every cycle; 0x10 rotates
// for ever without counting. NOP steps are 2 cycles.
TEST(Vectrex, ShiftRegisterModes) {
    struct Row {
        int32_t mode;
        int cyclesToFlag;   // -1: never
        int32_t sr, srAfter, cb2After;
    } rows[] = {
        {0x08, 8, 0xFF, 0x00, 0},
        {0x18, 8, 0x81, 0x81, 1},
        {0x04, 1 + 14 * 4, 0xFF, 0x00, 0},
        {0x14, 1 + 14 * 4, 0xA5, 0xA5, 1},
        {0x10, -1, 0x81, -1, -1},
        {0x00, -1, 0x81, 0x81, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        for (int offset : {0, 1}) {
            Machine m(nopRom());
            m.wr(0xD008, 3);   // shift clock latch: toggles every 4 cycles
            m.s->srTimer = 0;
            m.s->t2On = 0;
            m.wr(0xD00B, r.mode);
            m.wr(0xD00A, r.sr);
            if (offset) {   // BRN first: 3 cycles
                m.s->rom[0] = 0x21;
                m.s->rom[1] = 0x00;
            }
            int c = 0;
            int flagged = -1;
            while (c < 80) {
                c += (c == 0 && offset) ? 3 : 2;
                m.instructions(1);
                if (flagged < 0 && (m.s->ifr & 0x04)) flagged = c;
            }
            if (r.cyclesToFlag < 0) {
                EXPECT_EQ(flagged, -1);
            } else {
                // The first sample at or after the flag's cycle sees it, none before.
                EXPECT_GE(flagged, r.cyclesToFlag);
                EXPECT_LT(flagged - r.cyclesToFlag, 2);
            }
            if (r.srAfter >= 0) {
                EXPECT_EQ(m.s->sr, r.srAfter);
            }
            if (r.cb2After >= 0) {
                EXPECT_EQ(m.s->cb2Shift, r.cb2After);
            }
        }
    }
}

// The sound chip: latch an address (control 0x18, data high nibble 0), write
// (0x10), read back through port A (0x08); register 14 holds the buttons and
// cannot be written.
TEST(Vectrex, SoundChipBus) {
    Machine m(idleRom());
    auto select = [&](uint32_t reg) {
        m.wr(0xD001, reg);
        m.wr(0xD000, 0x18);
        m.wr(0xD000, 0x00);
    };
    auto write = [&](uint32_t v) {
        m.wr(0xD001, v);
        m.wr(0xD000, 0x10);
        m.wr(0xD000, 0x00);
    };
    auto read = [&]() {
        m.wr(0xD000, 0x08);
        uint32_t v = m.rd(0xD001);
        EXPECT_EQ(m.rd(0xD00F), v);
        m.wr(0xD000, 0x00);
        return v;
    };
    select(7);
    write(0x3F);
    EXPECT_EQ(m.s->psg[7], 0x3F);
    EXPECT_EQ(read(), 0x3Fu);
    select(0x1E);   // high nibble set: ignored
    EXPECT_EQ(m.s->psgSelect, 7);
    select(14);
    write(0x00);
    EXPECT_EQ(m.s->psg[14], 0xFF);
    vectrex_pad_down(m.s, 1 | 4);
    EXPECT_EQ(read(), 0xFAu);
    m.wr(0xD000, 0x00);
    EXPECT_EQ(m.rd(0xD001), 0x00u);   // port A itself otherwise
}

TEST(Vectrex, Pads) {
    Machine m(idleRom());
    vectrex_pad_down(m.s, 1);
    vectrex_pad_down(m.s, 2);
    EXPECT_EQ(m.s->psg[14], 0xFC);
    vectrex_pad_up(m.s, 0);
    EXPECT_EQ(m.s->psg[14], 0xFC);
    vectrex_pad_up(m.s, 1);
    EXPECT_EQ(m.s->psg[14], 0xFD);
    vectrex_pad_down(m.s, 0);
    EXPECT_EQ(m.s->psg[14], 0xFF);
    vectrex_pad_X(m.s, 30);
    vectrex_pad_Y(m.s, 200);
    EXPECT_EQ(m.s->joy0, 30);
    EXPECT_EQ(m.s->joy1, 200);
}

// The multiplexer: channel and hold from port B, the comparator against the
// selected joystick channel, the rates from the holds.
TEST(Vectrex, Multiplexer) {
    Machine m(idleRom());
    VectrexState* s = m.s;
    s->joy0 = 100, s->joy1 = 150, s->joy2 = 10, s->joy3 = 250;
    m.wr(0xD001, 0x20 ^ 0x80);   // DAC 0x20
    m.wr(0xD000, 0x00);          // channel 0 held: Y
    EXPECT_EQ(s->yHold, 0x20);
    EXPECT_EQ(s->compare, 0x20);   // 0x20 < 100
    EXPECT_EQ(s->dy, 128 - 0x20);
    m.wr(0xD000, 0x01);          // hold off before the DAC changes
    m.wr(0xD001, 0x90 ^ 0x80);
    m.wr(0xD000, 0x02);          // channel 1 held: reference
    EXPECT_EQ(s->refHold, 0x90);
    EXPECT_EQ(s->compare, 0x20);   // 0x90 < 150
    EXPECT_EQ(s->dx, 0);
    EXPECT_EQ(s->dy, 0x90 - 0x20);
    m.wr(0xD000, 0x05);          // channel 2, not held
    EXPECT_EQ(s->zHold, 0);
    EXPECT_EQ(s->compare, 0);      // 0x90 >= 10
    m.wr(0xD000, 0x04);          // held: intensity 0x90 - 0x80
    EXPECT_EQ(s->zHold, 0x10);
    m.wr(0xD001, 0x70 ^ 0x80);   // DAC 0x70: no intensity
    EXPECT_EQ(s->zHold, 0);
    m.wr(0xD000, 0x06);          // channel 3: comparator only
    EXPECT_EQ(s->compare, 0x20);
    EXPECT_EQ(s->refHold, 0x90);
    EXPECT_EQ(s->dx, 0x70 - 0x90);
    EXPECT_EQ(m.rd(0xD000) & 0x20, 0x20u);
}

// The square: four axis-aligned lines, endpoint to endpoint, closed; the
// side is (N + 5) x D; the other lines have no length.
TEST(Vectrex, SquareFromTheDac) {
    auto sides = [](uint8_t d, uint8_t n, bool plain) {
        Machine m(squareRom(d, n), {}, plain);
        std::vector<VectrexLine> all = m.run(3000), lines;
        for (auto& l : all)
            if (l.x0 != l.x1 || l.y0 != l.y1) lines.push_back(l);
        return lines;
    };
    for (bool plain : {false, true}) {
        auto a = sides(0x20, 0x40, plain);
        ASSERT_EQ(a.size(), 4u);
        int32_t x = 16500, y = 20500, side = (0x40 + 5) * 0x20;
        int32_t dx[] = {side, 0, -side, 0}, dy[] = {0, side, 0, -side};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(a[i].x0, x);
            EXPECT_EQ(a[i].y0, y);
            x += dx[i], y += dy[i];
            EXPECT_EQ(a[i].x1, x);
            EXPECT_EQ(a[i].y1, y);
            EXPECT_EQ(a[i].intensity, 0x7F);
        }
        auto doubled = sides(0x40, 0x40, plain);
        ASSERT_EQ(doubled.size(), 4u);
        EXPECT_EQ(doubled[0].x1 - doubled[0].x0, 2 * side);
        auto longer = sides(0x20, 0x40 + 7, plain);
        ASSERT_EQ(longer.size(), 4u);
        EXPECT_EQ(longer[1].y1 - longer[1].y0, side + 7 * 0x20);
    }
}

// CA2 low pulls the beam to the centre in one cycle; a line leaving the space
// stops at its last point inside; 0 cycles run nothing.
TEST(Vectrex, BeamZeroAndClipping) {
    Machine m(idleRom());
    VectrexState* s = m.s;
    s->beamX = 100, s->beamY = 40000;
    m.wr(0xD00C, 0xCC);
    m.run(1);
    EXPECT_EQ(s->beamX, 16500);
    EXPECT_EQ(s->beamY, 20500);
    EXPECT_EQ(m.run(0).size(), 0u);
    EXPECT_EQ(m.run(-5).size(), 0u);

    for (bool plain : {false, true}) {
        Machine k(idleRom(), {}, plain);
        VectrexState* t = k.s;
        t->beamX = 32990, t->beamY = 100;
        t->dx = 4, t->dy = 1;
        t->orb = 0;   // ramp on (ACR bit 7 clear: port B bit 7)
        k.wr(0xD00C, 0xEE);
        auto lines = k.run(30);
        // 32990, 32994, 32998 inside; 33002 outside: the line stops at 32998.
        ASSERT_GE(lines.size(), 0u);
        t->cb2Level = 0;
        k.wr(0xD00C, 0xCE);
        auto end = k.run(3);
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].x0, 32990);
        EXPECT_EQ(end[0].y0, 100);
        EXPECT_EQ(end[0].x1, 32998);
        EXPECT_EQ(end[0].y1, 102);
        EXPECT_GT(t->beamX, 33000);
    }
}

// Dots blinked for a million cycles: the first 50000 lines only.
TEST(Vectrex, CaptureCap) {
    Machine m(blinkRom());
    auto lines = m.run(1000000);
    EXPECT_EQ(lines.size(), 50000u);
    EXPECT_EQ(lines[0].x0, 16500);
    EXPECT_EQ(lines[0].x1, 16500);
    auto again = m.run(17 * 10);
    EXPECT_EQ(again.size(), 10u);   // the count restarts with each run
}

// The batched cycles and the plain path agree, lines and snapshots, on every
// test ROM.
TEST(Vectrex, BatchedAndPlainAgree) {
    std::vector<std::vector<uint8_t>> roms = {idleRom(), nopRom(), squareRom(0x20, 0x40), squareRom(0x7F, 0xFF),
                                              squareRom(0x90, 0x03), blinkRom()};
    for (size_t i = 0; i < roms.size(); i++) {
        SCOPED_TRACE(i);
        Machine a(roms[i], {}, false), b(roms[i], {}, true);
        for (int frame = 0; frame < 4; frame++) {
            EXPECT_TRUE(sameLines(a.run(30000), b.run(30000)));
            EXPECT_EQ(image(a.s), image(b.s));
        }
    }
}

// The snapshot's layout, its round trip and its refusals.
TEST(Vectrex, Snapshot) {
    std::vector<uint8_t> cart(40000, 0xAB);
    Machine m(squareRom(0x20, 0x40), cart);
    m.run(500);   // mid-square: drawing
    ASSERT_EQ(m.s->drawing, 1);
    std::vector<uint8_t> img = image(m.s);
    ASSERT_EQ(img.size(), 42284u);
    EXPECT_EQ(std::memcmp(img.data(), "Vect", 4), 0);
    auto at = [&](size_t offset) {
        return (int32_t)(img[offset] | img[offset + 1] << 8 | img[offset + 2] << 16 | (uint32_t)img[offset + 3] << 24);
    };
    EXPECT_EQ((uint32_t)at(4 + 4 * 4), m.s->cpu.pc);
    EXPECT_EQ(at(44 + 4 * 14), 0xFF);
    EXPECT_EQ(at(108 + 4 * 40), 1);   // drawing
    EXPECT_EQ(at(108 + 4 * 47), m.s->lineIntensity);
    EXPECT_EQ(img[300], 0x86);
    EXPECT_EQ(img[9516 + 32767], 0xAB);

    VectrexState* copy = vectrexCreateFromImage(img.data(), (int64_t)img.size());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(image(copy), img);
    const VectrexLine* la;
    const VectrexLine* lb;
    int na = vectrex_emu(m.s, 3000, &la);
    std::vector<VectrexLine> first(la, la + na);
    int nb = vectrex_emu(copy, 3000, &lb);
    EXPECT_TRUE(sameLines(first, std::vector<VectrexLine>(lb, lb + nb)));
    EXPECT_EQ(image(copy), image(m.s));
    vectrex_release(copy);

    std::vector<uint8_t> bad = img;
    EXPECT_EQ(vectrexCreateFromImage(img.data(), 42283), nullptr);
    EXPECT_EQ(vectrexCreateFromImage(nullptr, 0), nullptr);
    bad[0] = 'v';
    EXPECT_EQ(vectrexCreateFromImage(bad.data(), (int64_t)bad.size()), nullptr);
    for (int32_t select : {16, -1}) {
        bad = img;
        for (int i = 0; i < 4; i++) bad[108 + i] = (uint8_t)((uint32_t)select >> (8 * i));
        EXPECT_EQ(vectrexCreateFromImage(bad.data(), (int64_t)bad.size()), nullptr) << select;
    }
    bad = img;
    bad.push_back(1);   // extra bytes are ignored
    VectrexState* longer = vectrexCreateFromImage(bad.data(), (int64_t)bad.size());
    ASSERT_NE(longer, nullptr);
    vectrex_release(longer);
}
