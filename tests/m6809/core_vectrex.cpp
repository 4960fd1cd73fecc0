// The Vectrex core in the corpus: its own record on the flat memory, one
// e6809_sstep with both interrupt lines low.
#include <cstdio>

#include "cores.h"
#include "vec6809.h"

namespace {

// bytes is the memory in use, listed marks the addresses a write may touch, and stray records any
// write outside them.
struct Flat {
    uint8_t* bytes;
    bool listed[65536];
    bool stray;
};

// Addresses wrap to 16 bits, so the flat memory covers every value the core can pass.
uint32_t flatRead(void* user, uint32_t address) { return static_cast<Flat*>(user)->bytes[address & 0xFFFF]; }

void flatWrite(void* user, uint32_t address, uint32_t data) {
    Flat* f = static_cast<Flat*>(user);
    if (!f->listed[address & 0xFFFF]) f->stray = true;
    f->bytes[address & 0xFFFF] = (uint8_t)data;
}

void run(const MooTest& t, CoreResult& r) {
    // The Flat holds a 64 KB flag array, so it is kept static and its flags are reset on each
    // call. Its bytes point at r.memory, so the core writes straight into the result.
    static Flat flat;
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    e6809_notes(devnull);
    flat.bytes = r.memory;
    std::fill(std::begin(flat.listed), std::end(flat.listed), false);
    for (auto& [a, v] : t.init.ram) {
        r.memory[a] = v;
        flat.listed[a] = true;
    }
    flat.stray = false;
    E6809 cpu{};
    cpu.read8 = flatRead;
    cpu.write8 = flatWrite;
    // The reset runs before the registers are loaded, so the test's values replace whatever the
    // reset set.
    e6809_reset(&cpu, &flat);
    const uint16_t* g = t.init.regs;
    cpu.pc = g[REG_PC], cpu.s = g[REG_S], cpu.u = g[REG_U], cpu.x = g[REG_X], cpu.y = g[REG_Y];
    cpu.dp = g[REG_DP], cpu.a = g[REG_A], cpu.b = g[REG_B], cpu.cc = g[REG_CC];
    // Both interrupt lines are passed as 0, and the step's return value is taken as the cycle
    // count.
    r.cycles = (uint32_t)e6809_sstep(&cpu, 0, 0);
    uint32_t out[REG_COUNT] = {cpu.pc, cpu.s, cpu.u, cpu.x, cpu.y, cpu.dp, cpu.a, cpu.b, cpu.cc};
    for (int i = 0; i < REG_COUNT; i++) r.regs[i] = (uint16_t)(i >= REG_DP ? out[i] & 0xFF : out[i] & 0xFFFF);
    r.strayWrite = flat.stray;
    // The flush empties the notes buffer after every test.
    std::fflush(devnull);
}

long loop(const std::vector<uint8_t>& code, long instructions) {
    static uint8_t memory[65536];
    static Flat flat;
    flat.bytes = memory;
    // Every address is marked listed, so no write here counts as stray. The static memory is not
    // cleared between calls.
    std::fill(std::begin(flat.listed), std::end(flat.listed), true);
    std::copy(code.begin(), code.end(), memory + 0x1000);
    // The reset vector holds 0x1000, so e6809_reset starts at the loaded code.
    memory[0xFFFE] = 0x10;
    memory[0xFFFF] = 0x00;
    E6809 cpu{};
    cpu.read8 = flatRead;
    cpu.write8 = flatWrite;
    e6809_reset(&cpu, &flat);
    // S is set after the reset, as the Core contract requires.
    cpu.s = 0x8000;
    long n = 0;
    for (; n < instructions; n++) e6809_sstep(&cpu, 0, 0);
    return n;
}

// ---------------------------------------------------------------- waivers

uint32_t op(const MooTest& t) { return t.opcode(); }
bool page0(const MooTest& t) { return t.opcode() <= 0xFF; }

// The subtracting families: SUB, CMP, SBC (and 16-bit forms keep H), NEG, ASL.
bool subtractsH(const MooTest& t) {
    // Page-0 opcodes from 0x80 up with low nibble 0, 1 or 2 cover SUB, CMP and SBC in all A and B
    // forms. Nibbles 0, 4, 5, 6 and 7 with low nibble 0 or 8 cover NEG and ASL, for example 0x48.
    uint32_t o = op(t);
    if (!page0(t)) return false;
    uint32_t hi = o & 0xF0, lo = o & 0x0F;
    if (hi >= 0x80 && (lo == 0x0 || lo == 0x1 || lo == 0x2)) return true;
    if ((hi == 0x00 || hi == 0x40 || hi == 0x50 || hi == 0x60 || hi == 0x70) && (lo == 0x0 || lo == 0x8)) return true;
    return false;
}

bool isIndexed(const MooTest& t) {
    uint32_t o = op(t);
    // Paged opcodes count as indexed only in rows 0xA and 0xE. Page 0 adds row 6 and 0x30 to 0x33.
    if (!page0(t)) return (o & 0xF0) == 0xA0 || (o & 0xF0) == 0xE0;
    return (o >= 0x30 && o <= 0x33) || (o & 0xF0) == 0x60 || (o & 0xF0) == 0xA0 || (o & 0xF0) == 0xE0;
}

bool undefinedPostbyte(const MooTest& t) {
    if (!isIndexed(t)) return false;
    uint8_t p = t.postbyte();
    if (!(p & 0x80)) return false;
    // Masking with 0x9F drops the register bits 5-6, so 0x87 and 0xE7 share a form. The bare 0x9F
    // is not listed; only its variants with register bits set are.
    uint8_t form = p & 0x9F;
    if (form == 0x87 || form == 0x8A || form == 0x8E || form == 0x8F || form == 0x97 || form == 0x9A || form == 0x9E)
        return true;
    return p == 0xBF || p == 0xDF || p == 0xFF;
}

// Codes 6, 7 and 12 to 15 are the ones this core takes as illegal.
bool illegalCode(uint32_t code) { return code == 6 || code == 7 || code >= 12; }

bool transferIllegal(const MooTest& t) {
    if (op(t) != 0x1E && op(t) != 0x1F) return false;
    uint8_t p = t.postbyte();
    return illegalCode(p >> 4) || illegalCode(p & 0x0F) || (op(t) == 0x1F && p >= 0xC0);
}

bool daa(const MooTest& t) { return op(t) == 0x19; }
bool daaCarrySet(const MooTest& t) { return daa(t) && (t.init.regs[REG_CC] & 1); }

// RTI decides on E of CC as it stands, the 6809 on E of the pulled CC.
bool rtiEDiffers(const MooTest& t) {
    if (op(t) != 0x3B) return false;
    // The byte at S is the CC the pull reads first. The waiver applies when its bit 7 differs from
    // the current CC.
    uint8_t stacked = t.initByte(t.init.regs[REG_S]);
    return ((stacked ^ t.init.regs[REG_CC]) & 0x80) != 0;
}

// Each predicate reads only the initial state, and fields is a mask built from the bits in
// cores.h.
const std::vector<Waiver> waivers = {
    {"H after SUB, SBC, CMP, NEG and ASL is set when bit 3 does not borrow, or from the operand's bits "
     "(the flag table); the datasheet leaves it undefined", CC_H, subtractsH},
    {"DAA's carry is the carry of the correction alone (DAA row of the flag table); the 6809 keeps a set C",
     CC_C, daaCarrySet},
    {"RTI pulls everything when E is set in CC as it stands before the pull", ALL_FIELDS, rtiEDiffers},
    {"register codes other than 0-5 and 8-11 write a note, read 0xFFFF and are not written; TFR takes a "
     "post-byte of 0xC0 or above as an illegal source", ALL_FIELDS, transferIllegal},
    {"every other post-byte with bit 7 set writes \"undefined post-byte\" and adds no cycles", ALL_FIELDS,
     undefinedPostbyte},
};

}  // namespace

// The second core of the corpus driver: vectrex runs single steps through the flat callbacks.
const Core vectrexCore = {"vectrex", run, &waivers, loop};
