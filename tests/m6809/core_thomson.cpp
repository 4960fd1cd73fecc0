// The Thomson core in the corpus: the flat 64 KB test machine, one exe6809.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "E6809.h"
#include "EmuTO.h"
#include "cores.h"

namespace {

// One machine serves the whole process: it is created on the first call and deleted at exit. Every
// caller must leave its 64 KB memory all zero, because run takes any nonzero byte as a stray
// write.
EmulatorState* machine() {
    static std::unique_ptr<EmulatorState, void (*)(EmulatorState*)> e(emulatorCreate(nullptr, 0, TO7_MACHINE_FLAT),
                                                                      emulatorDelete);
    return e.get();
}

// DP, A and B take only the low byte of the test's values. CC goes through setcc rather than a
// plain field.
void setRegisters(EmulatorState* e, const uint16_t* g) {
    e->PC = g[REG_PC];
    e->S = g[REG_S];
    e->U = g[REG_U];
    e->X = g[REG_X];
    e->Y = g[REG_Y];
    e->DP = g[REG_DP] & 0xFF;
    e->A = g[REG_A] & 0xFF;
    e->B = g[REG_B] & 0xFF;
    setcc(e, g[REG_CC]);
}

// The machine's memory is all zero between tests, so after clearing the
// listed bytes any byte left is a write outside them.
void run(const MooTest& t, CoreResult& r) {
    EmulatorState* e = machine();
    for (auto& [a, v] : t.init.ram) e->mem[a] = v;
    setRegisters(e, t.init.regs);
    // One exe6809 call executes the test's single instruction, and its return value is taken as
    // the cycle count.
    r.cycles = (uint32_t)exe6809(e);
    uint32_t out[REG_COUNT] = {(uint32_t)e->PC, (uint32_t)e->S, (uint32_t)e->U, (uint32_t)e->X, (uint32_t)e->Y,
                               (uint32_t)e->DP, (uint32_t)e->A, (uint32_t)e->B, (uint32_t)getcc(e)};
    // The pointer registers keep 16 bits, and DP, A, B and CC keep 8, the same masking the corpus
    // values use.
    for (int i = 0; i < REG_COUNT; i++) r.regs[i] = (uint16_t)(i >= REG_DP ? out[i] & 0xFF : out[i] & 0xFFFF);
    // Only the addresses listed in the final state are copied into r.memory.
    for (auto& [a, v] : t.fina.ram) r.memory[a] = e->mem[a];
    for (auto& [a, v] : t.init.ram) e->mem[a] = 0;
    r.strayWrite = false;
    // The static zero block makes the stray check a single memcmp over the whole memory.
    static const uint8_t zero[0x10000] = {};
    if (std::memcmp(e->mem, zero, sizeof zero) != 0) {
        r.strayWrite = true;
        // The memory is zeroed again so that the next test still starts from all zero.
        std::memset(e->mem, 0, sizeof zero);
    }
}

long loop(const std::vector<uint8_t>& code, long instructions) {
    EmulatorState* e = machine();
    std::memcpy(e->mem + 0x1000, code.data(), code.size());
    uint16_t start[REG_COUNT] = {0x1000, 0x8000, 0, 0, 0, 0, 0, 0, 0x50};
    setRegisters(e, start);
    long n = 0;
    for (; n < instructions; n++) exe6809(e);
    std::memset(e->mem, 0, 0x10000);
    return n;
}

// ---------------------------------------------------------------- the datasheet, for predicates

// Page * 256 + opcode: 0x1xx for page 0x10, 0x2xx for page 0x11.
int entry(const MooTest& t) {
    uint32_t o = t.opcode();
    // For example, opcode 0x10A3 gives 0x1A3 and 0x8B stays 0x8B. Any prefix other than 0x10 lands
    // in 0x2xx.
    return o <= 0xFF ? (int)o : ((o >> 8) == 0x10 ? 0x100 : 0x200) + (int)(o & 0xFF);
}
int readInit(const MooTest& t, int a) { return t.initByte((uint16_t)a); }

// The operand's effective address on a 6809 for the documented forms, from
// the initial state; -1 for the forms without one.
int datasheetEa(const MooTest& t) {
    int e = entry(t);
    // op is the index of the first operand byte: 1 for page 0 and 2 after a prefix. Bytes past the
    // record read as 0.
    size_t op = e > 0xFF ? 2 : 1;
    int code = e & 0xFF;
    int pc = t.init.regs[REG_PC];
    auto byte = [&](size_t i) { return i < t.bytes.size() ? t.bytes[i] : 0; };
    int hi = code >> 4;
    // In order: direct-page forms give DP:byte, extended forms give the 16-bit address, and
    // immediate forms give the address of the operand byte itself.
    if (hi == 0x0 || hi == 0x9 || hi == 0xD) return (t.init.regs[REG_DP] << 8) | byte(op);
    if (hi == 0x7 || hi == 0xB || hi == 0xF) return (byte(op) << 8) | byte(op + 1);
    if (hi == 0x8 || hi == 0xC) return (pc + (int)op) & 0xFFFF;
    if (hi != 0x6 && hi != 0xA && hi != 0xE) return -1;
    int post = byte(op);
    const int regIndex[4] = {REG_X, REG_Y, REG_U, REG_S};
    int r = t.init.regs[regIndex[(post >> 5) & 3]];
    int a = t.init.regs[REG_A], b = t.init.regs[REG_B];
    int next = pc + (int)op + 1;
    int ea;
    // With bit 7 clear, the low five bits are a signed offset. For example, post-byte 0x1F with X
    // = 0x2000 gives 0x2000 - 1 = 0x1FFF.
    if (!(post & 0x80)) return (r + ((post & 0x10) ? (post & 0x1F) - 32 : (post & 0x1F))) & 0xFFFF;
    switch (post & 0xF) {
    case 0: case 1: case 4: ea = r; break;
    case 2: ea = r - 1; break;
    case 3: ea = r - 2; break;
    case 5: ea = r + (int8_t)b; break;
    case 6: ea = r + (int8_t)a; break;
    case 8: ea = r + (int8_t)byte(op + 1); break;
    case 9: ea = r + ((byte(op + 1) << 8) | byte(op + 2)); break;
    case 11: ea = r + ((a << 8) | b); break;
    // next is the address after the post-byte. Cases 12 and 13 add the length of their offset, so
    // the offset counts from the end of the instruction.
    case 12: ea = next + 1 + (int8_t)byte(op + 1); break;
    case 13: ea = next + 2 + (int16_t)((byte(op + 1) << 8) | byte(op + 2)); break;
    case 15: ea = (byte(op + 1) << 8) | byte(op + 2); break;
    default: return -1;
    }
    ea &= 0xFFFF;
    // Bit 4 of an indexed post-byte marks indirection. The EA becomes the big-endian word read at
    // ea from the initial bytes.
    if (post & 0x10) ea = (readInit(t, ea) << 8) | readInit(t, ea + 1);
    return ea;
}

int operand8(const MooTest& t) {
    int ea = datasheetEa(t);
    return ea < 0 ? -1 : readInit(t, ea);
}

// DAA as the datasheet gives it and as the Thomson core computes it: A and CC.
void daaDatasheet(int a, int cc, int& ra, int& rc) {
    int lo = a & 0xF, hi = a >> 4, corr = 0;
    bool carry = cc & 1;
    // Here 0x06 corrects the low digit and 0x60 the high one. For example, A = 0x9A with C set:
    // both corrections apply, 0x9A + 0x66 = 0x100, so A = 0x00 and C stays set.
    if ((cc & 0x20) || lo > 9) corr |= 0x06;
    if (carry || hi > 9 || (hi > 8 && lo > 9)) corr |= 0x60;
    int t = a + corr;
    ra = t & 0xFF;
    bool c = carry || (t & 0x100);
    // Only N, Z and C (mask 0x0D) are rewritten, so V and H keep their old values.
    rc = (cc & ~0x0D) | (ra & 0x80 ? 8 : 0) | (ra == 0 ? 4 : 0) | (c ? 1 : 0);
}
void daaThomson(int a, int cc, int& ra, int& rc) {
    // A set C counts as 256, and C comes from bit 8 of t. For A = 0x9A with C set: 0x19A + 6 =
    // 0x1A0, then + 0x60 = 0x200. That gives A = 0x00 with C clear, where the datasheet keeps C.
    int t = a + ((cc & 1) ? 256 : 0);
    if ((a & 0xF) > 9 || (cc & 0x20)) t += 6;
    if (t > 0x99) t += 0x60;
    ra = t & 0xFF;
    rc = (cc & ~0x0D) | (ra & 0x80 ? 8 : 0) | (ra == 0 ? 4 : 0) | ((t >> 8) & 1);
}

// ---------------------------------------------------------------- waivers

bool isIndexed(const MooTest& t) {
    int e = entry(t), code = e & 0xFF, hi = code >> 4;
    // Page-0 opcodes 0x30 to 0x33 are indexed, as is any entry whose opcode nibble is 6, A or E,
    // paged or not.
    if (e < 0x100 && code >= 0x30 && code <= 0x33) return true;
    return hi == 0x6 || hi == 0xA || hi == 0xE;
}
int postByte(const MooTest& t) {
    size_t i = entry(t) > 0xFF ? 2 : 1;
    // Returns -1 when the record ends before the post-byte.
    return i < t.bytes.size() ? t.bytes[i] : -1;
}
bool inList(int v, std::initializer_list<int> list) {
    for (int x : list)
        if (x == v) return true;
    return false;
}
bool wide(int n) { return n <= 5; }
bool odd(int n) { return inList(n, {6, 7, 12, 13, 14, 15}); }
// The post-byte's high nibble is the source code and the low nibble the destination. For EXG
// (0x1E), a width mismatch either way departs. For TFR (0x1F), only an 8-bit source into a 16-bit
// destination departs. For example, 0x81 gives true for TFR and 0x89 gives false.
bool transferDeparts(const MooTest& t) {
    int e = entry(t);
    if (e != 0x1E && e != 0x1F) return false;
    int post = postByte(t), src = post >> 4, dst = post & 0xF;
    if (odd(src) || odd(dst)) return true;
    return e == 0x1E ? wide(src) != wide(dst) : (!wide(src) && wide(dst));
}

const std::vector<Waiver> waivers = {
    {"ADC with C set: H (ADC: m1 = h1 = R; m2 = M; h2 = M + C)", CC_H,
     [](const MooTest& t) {
         // Masking with 0xBF folds the B forms onto the A forms, for example 0xF9 into 0xB9.
         int e = entry(t);
         return e < 0x100 && inList(e & 0xBF, {0x89, 0x99, 0xA9, 0xB9}) && (t.init.regs[REG_CC] & 1);
     }},
    {"SUB/SBC/CMP 8-bit with M = 0x00 or 0x80: V (SUB: m1 = R; m2 = minus M, so V is computed from the negated "
     "operand)", CC_V,
     [](const MooTest& t) {
         int e = entry(t), code = e & 0xFF;
         // Only page-0 opcodes from 0x80 up with low nibble 0, 1 or 2 count, covering every
         // addressing form.
         if (e > 0xFF || code < 0x80 || !inList(code & 0xF, {0x0, 0x1, 0x2})) return false;
         int m = operand8(t);
         return m == 0x00 || m == 0x80;
     }},
    {"NEG of 0x80: V (NEG: m1 = v; m2 = sign = res = ovfl = minus v, so V is never set)", CC_V,
     [](const MooTest& t) {
         int e = entry(t);
         if (e == 0x40) return t.init.regs[REG_A] == 0x80;
         if (e == 0x50) return t.init.regs[REG_B] == 0x80;
         // Entries 0x00, 0x60 and 0x70 are the memory forms, so operand8 reads the byte at their
         // EA.
         return inList(e, {0x00, 0x60, 0x70}) && operand8(t) == 0x80;
     }},
    {"DAA where the formulas differ (DAA: add 0x60 when t is above 0x99)", bit(REG_A) | CC_C | CC_N | CC_Z,
     [](const MooTest& t) {
         if (entry(t) != 0x19) return false;
         int a1, c1, a2, c2, cc = t.init.regs[REG_CC];
         daaDatasheet(t.init.regs[REG_A], cc, a1, c1);
         daaThomson(t.init.regs[REG_A], cc, a2, c2);
         // A is waived only when the two formulas give a different A or a different N, Z or C.
         return a1 != a2 || (c1 & 0x0D) != (c2 & 0x0D);
     }},
    {"DAA: V (DAA: V and H untouched; the datasheet leaves V undefined)", CC_V,
     [](const MooTest& t) { return entry(t) == 0x19; }},
    {"TFR/EXG 8 to 16 bits and codes 6, 7, 12-15 (the destination nibble: a pointer register receives the value "
     "as it is; any other nibble without a pointer sets CC)", ALL_REGS, transferDeparts},
    {"indexed nibbles 7, 10, 14 and post-bytes 0x8F, 0xAF, 0xCF, 0xEF (7, 10, 14 inder: EA = 0; post-byte 0x8F "
     "uses the 16-bit absolute address itself as the EA)", ALL_FIELDS,
     [](const MooTest& t) {
         if (!isIndexed(t)) return false;
         int post = postByte(t);
         return (post & 0x80) && (inList(post & 0xF, {7, 10, 14}) || inList(post, {0x8F, 0xAF, 0xCF, 0xEF}));
     }},
    {"PSHU/PULU cycles (PSHU/PULU use U and push S in place of U; they add no per-register cycles)",
     bit(FIELD_CYCLES), [](const MooTest& t) { return entry(t) == 0x36 || entry(t) == 0x37; }},
    {"instruction running past 0xFFFF (the fetch pointer reads the bytes that follow the CPU address space in the "
     "record)", ALL_FIELDS,
     [](const MooTest& t) { return t.init.regs[REG_PC] + (int)t.bytes.size() > 0x10000; }},
};

}  // namespace

const Core thomsonCore = {"thomson", run, &waivers, loop};
