// The Thomson 6809 core: the lazy condition codes, the edge cases of its
// instruction semantics, and its table of unknown entries checked against the
// opcode list of the MC6809 vectors (tests/data/m6809/v1/metadata.json).
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "test_data.h"
#include "to7_fixture.h"

TEST(To7Cpu, ConditionCodesRoundTripEveryByte) {
    Machine m;
    // setcc followed by getcc must return every one of the 256 values unchanged, however the flags
    // are held inside the core.
    for (int c = 0; c < 256; c++) {
        setcc(m.e, c);
        EXPECT_EQ(getcc(m.e), c) << c;
    }
}

TEST(To7Cpu, ResetState) {
    Machine m;
    // The flat machine resets with CC 0x04 and S at 0x8000.
    EXPECT_EQ(getcc(m.e), 0x04);
    EXPECT_EQ(m.e->S, 0x8000);
    // The MO5 machine needs a ROM image and comes out of reset with CC 0x10 and PC at 0xF003.
    RomImage rom(TO7_MACHINE_MO5);
    Machine mo5(TO7_MACHINE_MO5, rom);
    EXPECT_EQ(getcc(mo5.e), 0x10);
    EXPECT_EQ(mo5.e->PC, 0xF003);
}

// One instruction sequence at `at` on the flat machine, from the given A, B,
// X and CC; -1 fields are not checked.
struct CpuCase {
    const char* what;
    // Address where the code is stored, which is also the starting PC.
    int at;
    std::vector<int> code;
    // steps is the number of instructions run, and wantCycles is the total that step returns for
    // them.
    int a, b, x, cc, steps;
    // Only wantA, wantB and wantX can be skipped with -1. PC and cycles are always compared, and
    // ccMask selects the CC bits compared with wantCc, so a mask of 0 skips the flags.
    int wantA, wantB, wantX, wantPc, ccMask, wantCc, wantCycles;
};

TEST(To7Cpu, EdgeCases) {
    // BRA at $0003 ends at $0005, and $80 is -128, so $0005 - 128 wraps to $FF85. LBEQ at $1000
    // ends at $1004 and adds $0010 to reach $1014, while LBRA ends at $1003 and reaches $1013. MUL
    // of $0C by $0C gives 144, which is $0090, so A = 0 and B = $90.
    const CpuCase cases[] = {
        // what                                   at      code                     a     b     x       cc    n  A     B     X       PC      mask  cc    cycles
        {"CMPA #$80 with A = 0 leaves V clear",   0x1000, {0x81, 0x80},            0,    0,    0,      0,    1, 0,    -1,   -1,     0x1002, 0x02, 0x00, 2},
        {"NEGA of $80: V clear, C set",           0x1000, {0x40},                  0x80, 0,    0,      0,    1, 0x80, -1,   -1,     0x1001, 0x03, 0x01, 2},
        {"ADCA #$0F with C: $10, H clear",        0x1000, {0x89, 0x0F},            0,    0,    0,      0x01, 1, 0x10, -1,   -1,     0x1002, 0x20, 0x00, 2},
        {"DAA of $94 with H: $FA, C clear",       0x1000, {0x19},                  0x94, 0,    0,      0x20, 1, 0xFA, -1,   -1,     0x1001, 0x01, 0x00, 2},
        {"TFR A,D: A = 0, B = old A",             0x1000, {0x1F, 0x80},            0x5A, 0x11, 0,      0,    1, 0,    0x5A, -1,     0x1002, 0,    0,    6},
        {"TFR X,A keeps the low byte",            0x1000, {0x1F, 0x18},            0,    0,    0x1234, 0,    1, 0x34, -1,   0x1234, 0x1002, 0,    0,    6},
        {"TFR A,X: X = A",                        0x1000, {0x1F, 0x81},            0x9C, 0,    0x1234, 0,    1, 0x9C, -1,   0x009C, 0x1002, 0,    0,    6},
        {"EXG A,B",                               0x1000, {0x1E, 0x89},            0x01, 0x02, 0,      0,    1, 0x02, 0x01, -1,     0x1002, 0,    0,    8},
        {"indexed nibble 7: EA 0",                0x1000, {0xA6, 0x87},            0,    0,    0x4000, 0,    1, 0x77, -1,   0x4000, 0x1002, 0,    0,    4},
        {"indexed nibble 10: EA 0",               0x1000, {0xA6, 0x8A},            0,    0,    0x4000, 0,    1, 0x77, -1,   0x4000, 0x1002, 0,    0,    4},
        {"indexed nibble 14: EA 0",               0x1000, {0xA6, 0x8E},            0,    0,    0x4000, 0,    1, 0x77, -1,   0x4000, 0x1002, 0,    0,    4},
        {"post-byte $8F: absolute EA",            0x1000, {0xA6, 0x8F, 0x20, 0x00}, 0,   0,    0,      0,    1, 0x66, -1,   -1,     0x1004, 0,    0,    6},
        {"[$2000]: indirect absolute",            0x1000, {0xA6, 0x9F, 0x20, 0x00}, 0,   0,    0,      0,    1, 0x55, -1,   -1,     0x1004, 0,    0,    9},
        {"LDA ,X++ then X + 2",                   0x1000, {0xA6, 0x81},            0,    0,    0x2000, 0,    1, 0x66, -1,   0x2002, 0x1002, 0,    0,    7},
        {"10 3F: SWI2, RTI back after both",      0x1000, {0x10, 0x3F},            1,    2,    3,      0,    2, 1,    2,    3,      0x1002, 0,    0,    35},
        {"11 3F: SWI3, RTI back after both",      0x1000, {0x11, 0x3F},            1,    2,    3,      0,    2, 1,    2,    3,      0x1002, 0,    0,    35},
        {"10 12: the prefix skipped in 1 cycle",  0x1000, {0x10, 0x12},            0,    0,    0,      0,    1, -1,   -1,   -1,     0x1001, 0,    0,    1},
        {"10 12: then NOP",                       0x1000, {0x10, 0x12},            0,    0,    0,      0,    2, -1,   -1,   -1,     0x1002, 0,    0,    3},
        {"SWI: 19 cycles, E F I set",             0x1000, {0x3F},                  0,    0,    0,      0,    1, -1,   -1,   -1,     0x3000, 0xD0, 0xD0, 19},
        {"SWI then RTI: 15 more, E back",           0x1000, {0x3F},                  0,    0,    0,      0,    2, -1,   -1,   -1,     0x1001, 0xD0, 0x80, 34},
        {"PSHU with all registers: 5",            0x1000, {0x36, 0xFF},            0,    0,    0,      0,    1, -1,   -1,   -1,     0x1002, 0,    0,    5},
        {"PSHS with all registers: 17",           0x1000, {0x34, 0xFF},            0,    0,    0,      0,    1, -1,   -1,   -1,     0x1002, 0,    0,    17},
        {"PSHS and PULS CC,PC: 8 each",              0x1000, {0x34, 0x81, 0x35, 0x81}, 0,   0,    0,      0,    2, -1,   -1,   -1,     0x1002, 0,    0,    16},
        {"BRA from $0005 back by $80",            0x0003, {0x20, 0x80},            0,    0,    0,      0,    1, -1,   -1,   -1,     0xFF85, 0,    0,    3},
        {"LBEQ taken: 6 cycles",                  0x1000, {0x10, 0x27, 0x00, 0x10}, 0,   0,    0,      0x04, 1, -1,   -1,   -1,     0x1014, 0,    0,    6},
        {"LBEQ not taken: 5 cycles",              0x1000, {0x10, 0x27, 0x00, 0x10}, 0,   0,    0,      0x00, 1, -1,   -1,   -1,     0x1004, 0,    0,    5},
        {"LBRA: 5 cycles",                        0x1000, {0x16, 0x00, 0x10},      0,    0,    0,      0x00, 1, -1,   -1,   -1,     0x1013, 0,    0,    5},
        {"LDX $FFFF: the second byte at $0000",   0x1000, {0xBE, 0xFF, 0xFF},      0,    0,    0,      0,    1, -1,   -1,   0xAB77, 0x1003, 0,    0,    6},
        {"CWAI: 20 cycles, CC kept",              0x1000, {0x3C, 0x00},            0,    0,    0,      0x05, 1, -1,   -1,   -1,     0x1002, 0xFF, 0x05, 20},
        {"SYNC: 2 cycles",                        0x1000, {0x13},                  0,    0,    0,      0,    1, -1,   -1,   -1,     0x1001, 0,    0,    2},
        {"MUL: C is bit 7 of B",                  0x1000, {0x3D},                  0x0C, 0x0C, 0,      0,    1, 0x00, 0x90, -1,     0x1001, 0x05, 0x01, 11},
    };
    for (const CpuCase& c : cases) {
        Machine m;
        // These bytes are fixed memory the cases read. $0000 serves EA 0 and the wrap of LDX
        // $FFFF, where $AB and then $77 give $AB77. $2000 points to $6610 for the indirect case
        // and is the byte loaded by ,X++ and $8F. RTI sits at $3000, where the words at $FFF2,
        // $FFF4 and $FFFA point.
        m.poke(0x0000, {0x77});
        m.poke(0x2000, {0x66, 0x10});
        m.poke(0x6610, {0x55});
        m.poke(0xFFFF, {0xAB});
        m.poke(0xFFF2, {0x30, 0x00, 0x30, 0x00});
        m.poke(0xFFFA, {0x30, 0x00});
        m.poke(0x3000, {0x3B});   // RTI
        int at = c.at;
        for (int b : c.code) m.e->mem[at++] = (uint8_t)b;
        m.e->PC = c.at;
        m.e->A = c.a;
        m.e->B = c.b;
        m.e->X = c.x;
        // The stacks start at $7000 and $6000, so pushes and interrupt frames stay clear of the
        // code at $1000 and of the fixed bytes.
        m.e->S = 0x7000;
        m.e->U = 0x6000;
        setcc(m.e, c.cc);
        // step runs c.steps instructions and returns their total cycle count.
        int cycles = m.step(c.steps);
        // The trace labels any failure below with the case's description.
        SCOPED_TRACE(c.what);
        if (c.wantA >= 0) {
            EXPECT_EQ(m.e->A, c.wantA);
        }
        if (c.wantB >= 0) {
            EXPECT_EQ(m.e->B, c.wantB);
        }
        if (c.wantX >= 0) {
            EXPECT_EQ(m.e->X, c.wantX);
        }
        EXPECT_EQ(m.e->PC, c.wantPc);
        EXPECT_EQ(getcc(m.e) & c.ccMask, c.wantCc);
        EXPECT_EQ(cycles, c.wantCycles);
    }
}

// The defined entries are exactly the documented instructions of the vectors'
// opcode list (plus SYNC and CWAI, which it skips, the trap 0x02 and the two
// prefixes); every other entry takes 1 cycle and 1 byte, 0x01 two bytes, and
// on the pages only the prefix is skipped.
TEST(To7Cpu, UnknownEntries) {
    std::ifstream f(testData("m6809/v1/metadata.json"));
    ASSERT_TRUE(f) << "missing metadata.json";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // The list starts with the entries the comment above names, beyond the vectors' normal ones.
    std::set<int> documented = {0x02, 0x10, 0x11, 0x13, 0x3C};
    // Each quoted key after "opcodes" is read, and its object up to the next } is searched for
    // "normal"; the search then resumes after that }, which skips the quoted strings inside the
    // object.
    for (size_t at = text.find("\"opcodes\""); (at = text.find('"', at + 1)) != std::string::npos;) {
        size_t end = text.find('"', at + 1);
        std::string key = text.substr(at + 1, end - at - 1);
        size_t close = text.find('}', end);
        if (close == std::string::npos) break;
        bool normal = text.substr(end, close - end).find("\"normal\"") != std::string::npos;
        unsigned page = 0, op = 0;
        // A five-character key such as "10 3F" holds a page and an opcode. Page $10 maps to 0x100
        // and the other page to 0x200, so "10 3F" is entry 0x13F. A two-character key is on page
        // 0, and keys of other lengths leave page and op at 0.
        if (key.size() == 5) {
            std::sscanf(key.c_str(), "%x %x", &page, &op);
            page = page == 0x10 ? 0x100 : 0x200;
        } else if (key.size() == 2) {
            std::sscanf(key.c_str(), "%x", &op);
        }
        if (normal) documented.insert((int)(page + op));
        at = close;
    }
    // More than 250 documented entries shows that the list was found and parsed.
    ASSERT_GT(documented.size(), 250u);
    for (int entry = 0; entry < 768; entry++) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(cpuDefined(entry), documented.count(entry) == 1);
        if (cpuDefined(entry)) continue;
        Machine m;
        // Each undefined entry is followed by $12, the NOP of the "10 12" cases; page entries are
        // preceded by their prefix byte.
        if (entry < 0x100) m.poke(0x1000, {entry, 0x12});
        else m.poke(0x1000, {entry < 0x200 ? 0x10 : 0x11, entry & 0xFF});
        m.e->PC = 0x1000;
        EXPECT_EQ(m.step(), 1);
        // An unknown entry costs 1 cycle and advances 1 byte, entry 0x01 advances 2, and for a
        // page entry only the prefix byte is passed.
        EXPECT_EQ(m.e->PC, entry == 0x01 ? 0x1002 : 0x1001);
    }
}

// The TO7 family counts 10 at 0xE7C6 per instruction; the flat machine does not.
TEST(To7Cpu, InstructionCounter) {
    RomImage rom(TO7_MACHINE_TO7);
    rom.at(0xEF26, {0x12, 0x12, 0x12});
    Machine m(TO7_MACHINE_TO7, rom);
    // The counter starts at $FFF9, so three instructions adding 10 each give $FFF9 + 30 = $10017,
    // which the 16-bit check reduces to $0017; the carry crosses from the low byte into the high
    // byte and out.
    m.e->mem[0xE7C6] = 0xFF;
    m.e->mem[0xE7C7] = 0xF9;
    m.step(3);
    EXPECT_EQ((m.e->mem[0xE7C6] << 8) | m.e->mem[0xE7C7], (0xFFF9 + 30) & 0xFFFF);
    Machine flat;
    flat.step(3);
    // The flat machine's byte at $E7C7 stays 0 after three steps.
    EXPECT_EQ(flat.e->mem[0xE7C7], 0);
}
