// The Vectrex 6809 on a flat 64 KB memory: interrupts and waits as one table,
// the flag and transfer edge cases, and the notes on undefined instructions
// byte for byte. (Every documented opcode also runs through the single-step
// corpus: tests/m6809.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vec6809.h"

namespace {

struct Flat {
    uint8_t mem[65536] = {};
    E6809 cpu{};

    static uint32_t rd(void* u, uint32_t a) { return static_cast<Flat*>(u)->mem[a & 0xFFFF]; }
    static void wr(void* u, uint32_t a, uint32_t v) { static_cast<Flat*>(u)->mem[a & 0xFFFF] = (uint8_t)v; }

    Flat() {
        mem[0xFFFE] = 0x01;   // reset at 0x0100
        mem[0xFFFF] = 0x00;
        mem[0xFFF6] = 0x10;   // FIRQ at 0x1000
        mem[0xFFF8] = 0x20;   // IRQ at 0x2000
        mem[0xFFFA] = 0x30;   // SWI at 0x3000
        mem[0x0100] = mem[0x1000] = mem[0x2000] = mem[0x3000] = 0x12;   // NOP (2)
        cpu.read8 = rd;
        cpu.write8 = wr;
        e6809_reset(&cpu, this);
        cpu.s = 0x8000;
    }
    void put(uint16_t at, std::vector<uint8_t> code) {
        for (uint8_t b : code) mem[at++] = b;
    }
};

// The notes written while f runs.
template <class F>
std::string notesOf(F f) {
    std::FILE* tmp = std::tmpfile();
    e6809_notes(tmp);
    f();
    e6809_notes(nullptr);
    std::string s;
    std::rewind(tmp);
    int ch;
    while ((ch = std::fgetc(tmp)) != EOF) s += (char)ch;
    std::fclose(tmp);
    return s;
}

}  // namespace

TEST(Vec6809, ResetState) {
    Flat f;
    EXPECT_EQ(f.cpu.pc, 0x0100u);
    EXPECT_EQ(f.cpu.cc, 0x50u);
    EXPECT_EQ(f.cpu.irqStatus, E6809_RUNNING);
}

// (CC, irqStatus, IRQ, FIRQ) -> bytes pushed, PC after the step (the handler's
// NOP has run), cycles, final irqStatus. Every handler starts with a 2-cycle NOP.
TEST(Vec6809, InterruptTable) {
    struct Row {
        uint32_t cc, status;
        int irq, firq;
        uint32_t pushed, pc;
        int cycles;
        uint32_t statusAfter, ccSet, ccClear;
    } rows[] = {
        {0x00, E6809_RUNNING, 1, 0, 12, 0x2001, 19 + 2, E6809_RUNNING, E6809_E | E6809_I, E6809_F},
        {0x10, E6809_RUNNING, 1, 0, 0, 0x0101, 2, E6809_RUNNING, E6809_I, 0},              // masked
        {0x00, E6809_RUNNING, 0, 1, 3, 0x1001, 10 + 2, E6809_RUNNING, E6809_I | E6809_F, E6809_E},
        {0x40, E6809_RUNNING, 0, 1, 0, 0x0101, 2, E6809_RUNNING, E6809_F, 0},              // masked
        {0x40, E6809_RUNNING, 1, 1, 12, 0x2001, 21, E6809_RUNNING, E6809_E | E6809_I, 0},  // F set: IRQ
        {0x00, E6809_RUNNING, 1, 1, 3, 0x1001, 12, E6809_RUNNING, E6809_I | E6809_F, 0},   // FIRQ first
        {0x80, E6809_CWAI, 1, 0, 0, 0x2001, 7 + 2, E6809_RUNNING, E6809_I, 0},
        {0x80, E6809_CWAI, 0, 1, 0, 0x1001, 7 + 2, E6809_RUNNING, E6809_I | E6809_F, 0},
        {0x80, E6809_CWAI, 0, 0, 0, 0x0100, 1, E6809_CWAI, 0, 0},
        {0x90, E6809_CWAI, 1, 0, 0, 0x0100, 1, E6809_CWAI, 0, 0},    // masked: still waits
        {0x00, E6809_SYNC, 0, 0, 0, 0x0100, 1, E6809_SYNC, 0, 0},
        {0x10, E6809_SYNC, 1, 0, 0, 0x0101, 2, E6809_RUNNING, 0, 0},  // a masked line ends SYNC
        {0x40, E6809_SYNC, 0, 1, 0, 0x0101, 2, E6809_RUNNING, 0, 0},
        {0x00, E6809_SYNC, 1, 0, 12, 0x2001, 21, E6809_RUNNING, E6809_E | E6809_I, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cc=" << r.cc << " status=" << r.status << " irq=" << r.irq
                                        << " firq=" << r.firq);
        Flat f;
        f.cpu.cc = r.cc;
        f.cpu.irqStatus = r.status;
        EXPECT_EQ(e6809_sstep(&f.cpu, r.irq, r.firq), r.cycles);
        EXPECT_EQ(0x8000 - f.cpu.s, r.pushed);
        EXPECT_EQ(f.cpu.pc & 0xFFFF, r.pc);
        EXPECT_EQ(f.cpu.irqStatus, r.statusAfter);
        EXPECT_EQ(f.cpu.cc & r.ccSet, r.ccSet);
        EXPECT_EQ(f.cpu.cc & r.ccClear, 0u);
        if (r.pushed == 12) {   // the whole frame: PC last in, CC on top with E set
            EXPECT_EQ(f.mem[0x8000 - 12] & 0x80, 0x80);
            EXPECT_EQ(f.mem[0x8000 - 2] << 8 | f.mem[0x8000 - 1], 0x0100);
        }
        if (r.pushed == 3) {
            EXPECT_EQ(f.mem[0x8000 - 3] & 0x80, 0);
            EXPECT_EQ(f.mem[0x8000 - 2] << 8 | f.mem[0x8000 - 1], 0x0100);
        }
    }
}

// CWAI stacks everything once (16 cycles); the waiting steps cost 1; the IRQ
// then pushes nothing more and vectors at once.
TEST(Vec6809, CwaiThenIrq) {
    Flat f;
    f.put(0x0100, {0x3C, 0xEF});   // CWAI #$EF (16)
    f.cpu.cc = 0x00;
    EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), 16);
    EXPECT_EQ(f.cpu.s, 0x8000u - 12);
    EXPECT_EQ(f.cpu.irqStatus, E6809_CWAI);
    EXPECT_EQ(f.mem[0x8000 - 12], 0x80);   // the stacked CC has E
    for (int i = 0; i < 3; i++) EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), 1);
    EXPECT_EQ(e6809_sstep(&f.cpu, 1, 0), 7 + 2);
    EXPECT_EQ(f.cpu.s, 0x8000u - 12);
    EXPECT_EQ(f.cpu.pc, 0x2001u);
    // RTI pulls all twelve bytes back (E set) and returns after the CWAI.
    f.put(0x2001, {0x3B});
    EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), 15);
    EXPECT_EQ(f.cpu.pc, 0x0102u);
    EXPECT_EQ(f.cpu.s, 0x8000u);
}

// SWI stacks with E, masks both lines and costs 19; SWI2 (20) leaves I and F.
TEST(Vec6809, SoftwareInterrupts) {
    Flat f;
    f.cpu.cc = 0;
    f.put(0x0100, {0x3F});
    EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), 19);
    EXPECT_EQ(f.cpu.pc, 0x3000u);
    EXPECT_EQ(f.cpu.s, 0x8000u - 12);
    EXPECT_EQ(f.cpu.cc & 0xD0, 0xD0u);
    Flat g;
    g.cpu.cc = 0;
    g.mem[0xFFF4] = 0x30;
    g.mem[0xFFF5] = 0x00;
    g.put(0x0100, {0x10, 0x3F});
    EXPECT_EQ(e6809_sstep(&g.cpu, 0, 0), 20);
    EXPECT_EQ(g.cpu.cc & 0xD0, 0x80u);
}

// The flag and transfer cases: code at 0x0100, registers before, then after.
TEST(Vec6809, EdgeCases) {
    struct Row {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t a, x, cc;
        uint32_t wantA, wantX, wantCC;   // A and X compared on their low 8 / 16 bits
        int cycles;
    } rows[] = {
        {"SUBA #3 with 5 sets H", {0x80, 0x03}, 0x05, 0, 0x00, 0x02, 0, E6809_H, 2},
        {"SUBA #1 with 0x10 clears H", {0x80, 0x01}, 0x10, 0, E6809_H, 0x0F, 0, 0, 2},
        {"NEGA 0x80", {0x40}, 0x80, 0, 0x00, 0x80, 0, E6809_N | E6809_V | E6809_C | E6809_H, 2},
        {"NEGA 0", {0x40}, 0x00, 0, E6809_C, 0x00, 0, E6809_Z | E6809_H, 2},
        {"DAA 0x0A with C", {0x19}, 0x0A, 0, E6809_C, 0x70, 0, 0, 2},
        {"TFR A,X", {0x1F, 0x81}, 0x12, 0, 0, 0x12, 0xFF12, 0, 6},
        {"TFR X,A", {0x1F, 0x18}, 0x00, 0x1234, 0, 0x34, 0x1234, 0, 6},
        {"EXG A,X", {0x1E, 0x81}, 0x12, 0x1234, 0, 0x34, 0xFF12, 0, 8},
        {"LDA [,X+] is accepted", {0xA6, 0x90}, 0, 0x0400, 0, 0x5A, 0x0401, 0, 4 + 5},
        {"ASLA takes H from bit 3", {0x48}, 0x08, 0, 0, 0x10, 0, E6809_H, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Flat f;
        f.mem[0x0400] = 0x06;   // [,X+] points at 0x0600
        f.mem[0x0401] = 0x00;
        f.mem[0x0600] = 0x5A;
        f.put(0x0100, r.code);
        f.cpu.a = r.a;
        f.cpu.x = r.x;
        f.cpu.cc = r.cc;
        std::string notes = notesOf([&] { EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), r.cycles); });
        EXPECT_EQ(notes, "");
        EXPECT_EQ(f.cpu.a & 0xFF, r.wantA);
        EXPECT_EQ(f.cpu.x & 0xFFFF, r.wantX);
        EXPECT_EQ(f.cpu.cc & 0xFF, r.wantCC);
    }
}

// Registers are not cut: an 8-bit register may hold more than a byte, and
// only its low byte counts.
TEST(Vec6809, WideRegistersKeepTheirLowBits) {
    Flat f;
    f.put(0x0100, {0x1F, 0x18, 0x4C, 0xB7, 0x05, 0x00});   // TFR X,A; INCA; STA $0500
    f.cpu.x = 0x12FF;
    e6809_sstep(&f.cpu, 0, 0);
    EXPECT_EQ(f.cpu.a, 0x12FFu);
    e6809_sstep(&f.cpu, 0, 0);
    EXPECT_EQ(f.cpu.cc & E6809_Z, E6809_Z);
    e6809_sstep(&f.cpu, 0, 0);
    EXPECT_EQ(f.mem[0x0500], 0x00);
}

// An RTI in a handler that cleared E pulls CC and PC only.
TEST(Vec6809, RtiAfterClearingE) {
    Flat f;
    f.cpu.cc = 0;
    f.put(0x2000, {0x1C, 0x7F, 0x3B});   // ANDCC #$7F; RTI
    EXPECT_EQ(e6809_sstep(&f.cpu, 1, 0), 19 + 3);
    EXPECT_EQ(e6809_sstep(&f.cpu, 0, 0), 6);
    EXPECT_EQ(f.cpu.s, 0x8000u - 12 + 3);
    // CC and PC came from the two bottom slots of the frame: CC, then A and B as PC.
    EXPECT_EQ(f.cpu.cc, (uint32_t)f.mem[0x8000 - 12]);
}

// The notes, byte for byte, with the cycles (none) and where PC stays.
TEST(Vec6809, NotesOnUndefinedInstructions) {
    struct Row {
        std::vector<uint8_t> code;
        std::string note;
        int cycles;
        uint32_t pc;
    } rows[] = {
        {{0x01}, "unknown page-0 op code: 01\n", 0, 0x0101},
        {{0xCD}, "unknown page-0 op code: cd\n", 0, 0x0101},
        {{0x10, 0x01}, "unknown page-1 op code: 01\n", 0, 0x0102},
        {{0x10, 0x10, 0x12}, "unknown page-1 op code: 10\n", 0, 0x0102},
        {{0x11, 0x20}, "unknown page-2 op code: 20\n", 0, 0x0102},
        {{0xA6, 0xBF}, "undefined post-byte\n", 4, 0x0102},   // LDA with EA 0
        {{0x30, 0x87}, "undefined post-byte\n", 4, 0x0102},   // LEAX
        {{0x1E, 0x86}, "illegal exgtfr reg 6\n", 8, 0x0102},  // EXG A,6: once, nothing moves
        {{0x1F, 0x68}, "illegal exgtfr reg 6\n", 6, 0x0102},  // TFR 6,A: A = 0xFFFF
        {{0x1F, 0x8C}, "illegal exgtfr reg c\n", 6, 0x0102},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.note);
        Flat f;
        f.mem[0] = 0x77;
        f.put(0x0100, r.code);
        f.cpu.a = 0x12;
        f.cpu.x = 0x3456;
        int cycles = -1;
        EXPECT_EQ(notesOf([&] { cycles = e6809_sstep(&f.cpu, 0, 0); }), r.note);
        EXPECT_EQ(cycles, r.cycles);
        EXPECT_EQ(f.cpu.pc, r.pc);
        uint32_t wantA = r.code[0] == 0xA6 ? 0x77 : r.code[0] == 0x1F && r.code[1] == 0x68 ? 0xFFFF : 0x12;
        EXPECT_EQ(f.cpu.a, wantA);
        EXPECT_EQ(f.cpu.x, r.code[0] == 0x30 ? 0u : 0x3456u);
    }
}

// Without redirection the notes go to standard output.
TEST(Vec6809, NotesGoToStandardOutput) {
    Flat f;
    f.put(0x0100, {0x02});
    testing::internal::CaptureStdout();
    e6809_sstep(&f.cpu, 0, 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown page-0 op code: 02\n");
}
