/*
 * Emulates a 6809 processor one instruction at a time over memory reached only through the read8
 * and write8 callbacks and their user pointer. e6809_sstep first serves a pending FIRQ or IRQ,
 * then fetches an opcode and hands it to page0, which passes the 0x10 and 0x11 prefixes on to
 * page1 and page2. Each handler gets its operand through eaOf, ea_indexed, operand8 or operand16,
 * sets CC through the inst_ helpers and setFlags, and returns the instruction's cycles.
 * e6809_reset must run first, with the callbacks already set: it stores the user pointer, points
 * the index table at X, Y, U and S, and loads PC from the reset vector. Undefined opcodes and
 * post-bytes write a note to the stream chosen by e6809_notes and cost 0 cycles.
 */
#include "vec6809.h"

// Every address passed to memory is cut to 16 bits and every value written is
// its low byte; registers themselves are never cut, and flags are computed from
// the low 8 or 16 bits. Unsigned arithmetic throughout: wide registers wrap.

static std::FILE* notesStream = nullptr;

void e6809_notes(std::FILE* stream) { notesStream = stream; }

// A stream of null, whether never set or set by e6809_notes(nullptr), sends the notes to standard
// output.
static std::FILE* notes() { return notesStream ? notesStream : stdout; }

// ---------------------------------------------------------------- memory

static inline uint32_t read8(E6809* c, uint32_t address) { return c->read8(c->user, address & 0xFFFF) & 0xFF; }
// The value is cut to its low byte here, so callers can pass whole registers or sums with carries
// above bit 7.
static inline void write8(E6809* c, uint32_t address, uint32_t v) { c->write8(c->user, address & 0xFFFF, v & 0xFF); }

// Big-endian: the high byte is at the address and the low byte follows it, so bytes 0x12, 0x34
// give 0x1234. At 0xFFFF the second read wraps to 0x0000 through read8's mask.
static inline uint32_t read16(E6809* c, uint32_t address) { return read8(c, address) << 8 | read8(c, address + 1); }

static inline void write16(E6809* c, uint32_t address, uint32_t v) {
    write8(c, address, v >> 8);
    write8(c, address + 1, v);
}

// PC is advanced as a full 32-bit word; only the address handed to memory is cut to 16 bits.
static inline uint32_t pc_read8(E6809* c) { return read8(c, c->pc++); }

static inline uint32_t pc_read16(E6809* c) {
    uint32_t v = read16(c, c->pc);
    c->pc += 2;
    return v;
}

// The stack grows downward and the pointer is decremented before the write, so S always addresses
// the byte pushed last.
static inline void push8(E6809* c, uint32_t* sp, uint32_t v) { write8(c, --*sp, v); }

// The low byte goes to the higher address, so the pair at the new pointer is big-endian and pull16
// reads it back with read16. With sp 0x0100 and v 0x1234: 0x00FF gets 0x34, 0x00FE gets 0x12, and
// sp ends at 0x00FE.
static inline void push16(E6809* c, uint32_t* sp, uint32_t v) {
    write8(c, *sp - 1, v);
    write8(c, *sp - 2, v >> 8);
    *sp -= 2;
}

static inline uint32_t pull8(E6809* c, uint32_t* sp) { return read8(c, (*sp)++); }

// Reads the big-endian pair at the pointer, then moves the pointer up past both bytes, the reverse
// of push16.
static inline uint32_t pull16(E6809* c, uint32_t* sp) {
    uint32_t v = read16(c, *sp);
    *sp += 2;
    return v;
}

static inline uint32_t getD(const E6809* c) { return c->a << 8 | (c->b & 0xFF); }

// A keeps v shifted down and B keeps all of v; only their low bytes count, because getD masks B
// and memory cuts what it is given.
static inline void setD(E6809* c, uint32_t v) {
    c->a = v >> 8;
    c->b = v;
}

// Signed offsets are added as unsigned words and wrap. For example 0xFE becomes 0xFFFFFFFE, and
// 0x1000 plus that gives 0x0FFE.
static inline uint32_t sext8(uint32_t v) { return (uint32_t)(int32_t)(int8_t)(uint8_t)v; }
static inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(uint16_t)v; }

// ---------------------------------------------------------------- flags

static inline uint32_t flagsNZ8(uint32_t r) { return ((r >> 4) & E6809_N) | ((r & 0xFF) == 0 ? E6809_Z : 0); }
// Bit 15 shifted down 12 lands on bit 3, the N position; flagsNZ8 does the same with bit 7 shifted
// down 4.
static inline uint32_t flagsNZ16(uint32_t r) { return ((r >> 12) & E6809_N) | ((r & 0xFFFF) == 0 ? E6809_Z : 0); }

// Only the bits in mask are replaced; every other CC bit keeps its value.
static inline void setFlags(E6809* c, uint32_t mask, uint32_t flags) { c->cc = (c->cc & ~mask) | flags; }

// a + b + carry. The carries out of bits 3 and 7 are bits 4 and 8 of
// a ^ b ^ r, whatever the registers hold above their low byte.
static uint32_t inst_adc8(E6809* c, uint32_t a, uint32_t b, uint32_t carry) {
    // r can reach bit 8; that bit is the carry out of bit 7.
    uint32_t r = a + b + carry;
    // Each bit of k is the carry that came into that bit of the sum.
    uint32_t k = a ^ b ^ r;
    // Overflow means both operands have the same sign and the result has the other sign; bit 7
    // shifted down 6 lands on V. For 0x7F + 0x01 = 0x80 the sign changes, so V is set.
    uint32_t v = ((a ^ r) & ~(a ^ b)) >> 6 & E6809_V;
    setFlags(c, E6809_H | E6809_N | E6809_Z | E6809_V | E6809_C,
             (k << 1 & E6809_H) | flagsNZ8(r) | v | (k >> 8 & E6809_C));
    return r;
}

static uint32_t inst_add8(E6809* c, uint32_t a, uint32_t b) { return inst_adc8(c, a, b, 0); }
// Because E6809_C is bit 0, the masked CC is 0 or 1 and can be added directly.
static uint32_t inst_adc(E6809* c, uint32_t a, uint32_t b) { return inst_adc8(c, a, b, c->cc & E6809_C); }

// a - b - borrow; H is set when bit 3 does not borrow.
static uint32_t inst_sbc8(E6809* c, uint32_t a, uint32_t b, uint32_t borrow) {
    // A borrow makes r wrap above bit 7. For example 0x00 - 0x01 gives 0xFFFFFFFF, k is
    // 0xFFFFFFFE, and its bit 8 sets C.
    uint32_t r = a - b - borrow;
    uint32_t k = a ^ b ^ r;
    // Subtraction overflows when the operands differ in sign and the result's sign differs from
    // a's.
    uint32_t v = ((a ^ r) & (a ^ b)) >> 6 & E6809_V;
    setFlags(c, E6809_H | E6809_N | E6809_Z | E6809_V | E6809_C,
             (~k << 1 & E6809_H) | flagsNZ8(r) | v | (k >> 8 & E6809_C));
    return r;
}

static uint32_t inst_sub8(E6809* c, uint32_t a, uint32_t b) { return inst_sbc8(c, a, b, 0); }
static uint32_t inst_sbc(E6809* c, uint32_t a, uint32_t b) { return inst_sbc8(c, a, b, c->cc & E6809_C); }

// This is the 16-bit form of the adc8 method: V comes from bit 15 shifted down 14, C from bit 16
// of a ^ b ^ r, and H is left alone.
static uint32_t inst_add16(E6809* c, uint32_t a, uint32_t b) {
    uint32_t r = a + b;
    uint32_t v = ((a ^ r) & ~(a ^ b)) >> 14 & E6809_V;
    setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C, flagsNZ16(r) | v | ((a ^ b ^ r) >> 16 & E6809_C));
    return r;
}

// CMPD, CMPX, CMPY, CMPU and CMPS call this only for its flags and discard the result.
static uint32_t inst_sub16(E6809* c, uint32_t a, uint32_t b) {
    uint32_t r = a - b;
    uint32_t v = ((a ^ r) & (a ^ b)) >> 14 & E6809_V;
    setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C, flagsNZ16(r) | v | ((a ^ b ^ r) >> 16 & E6809_C));
    return r;
}

// V is set only for 0x80, whose negation does not fit, and C is set for any nonzero operand. For
// example a = 0x01 gives r with low byte 0xFF, so N and C are set.
static uint32_t inst_neg(E6809* c, uint32_t a) {
    uint32_t r = 0 - a;
    uint32_t lo = a & 0xFF;
    setFlags(c, E6809_H | E6809_N | E6809_Z | E6809_V | E6809_C,
             ((a & 0x0F) == 0 ? E6809_H : 0) | flagsNZ8(r) | (lo == 0x80 ? E6809_V : 0) | (lo != 0 ? E6809_C : 0));
    return r;
}

// C is always set and V is always cleared, since V is in the mask but not among the new flags.
static uint32_t inst_com(E6809* c, uint32_t a) {
    uint32_t r = ~a & 0xFF;
    setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C, flagsNZ8(r) | E6809_C);
    return r;
}

// C takes bit 0 (E6809_C is bit 0). N always ends clear because the result is below 0x80.
static uint32_t inst_lsr(E6809* c, uint32_t a) {
    uint32_t r = (a & 0xFF) >> 1;
    setFlags(c, E6809_N | E6809_Z | E6809_C, flagsNZ8(r) | (a & E6809_C));
    return r;
}

// The old carry enters at bit 7 and bit 0 leaves into C.
static uint32_t inst_ror(E6809* c, uint32_t a) {
    uint32_t r = (c->cc & E6809_C) << 7 | (a & 0xFF) >> 1;
    setFlags(c, E6809_N | E6809_Z | E6809_C, flagsNZ8(r) | (a & E6809_C));
    return r;
}

// Bit 7 is kept, so the sign survives the shift.
static uint32_t inst_asr(E6809* c, uint32_t a) {
    uint32_t r = (a & 0x80) | (a & 0xFF) >> 1;
    setFlags(c, E6809_N | E6809_Z | E6809_C, flagsNZ8(r) | (a & E6809_C));
    return r;
}

// r is left wide and flagsNZ8 looks only at its low byte. C takes bit 7, V is bit 7 xor bit 6 (the
// sign change), and H is copied from bit 3.
static uint32_t inst_asl(E6809* c, uint32_t a) {
    uint32_t r = a << 1;
    setFlags(c, E6809_H | E6809_N | E6809_Z | E6809_V | E6809_C,
             (a << 2 & E6809_H) | flagsNZ8(r) | ((a ^ a << 1) >> 6 & E6809_V) | (a >> 7 & E6809_C));
    return r;
}

// Same flag rules as asl without H, with the old carry entering at bit 0.
static uint32_t inst_rol(E6809* c, uint32_t a) {
    uint32_t r = a << 1 | (c->cc & E6809_C);
    setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C,
             flagsNZ8(r) | ((a ^ a << 1) >> 6 & E6809_V) | (a >> 7 & E6809_C));
    return r;
}

// V is set only for 0x80 going to 0x7F; C is not touched.
static uint32_t inst_dec(E6809* c, uint32_t a) {
    uint32_t r = a - 1;
    setFlags(c, E6809_N | E6809_Z | E6809_V, flagsNZ8(r) | ((a & 0xFF) == 0x80 ? E6809_V : 0));
    return r;
}

// V is set only for 0x7F going to 0x80; C is not touched.
static uint32_t inst_inc(E6809* c, uint32_t a) {
    uint32_t r = a + 1;
    setFlags(c, E6809_N | E6809_Z | E6809_V, flagsNZ8(r) | ((a & 0xFF) == 0x7F ? E6809_V : 0));
    return r;
}

// Sets N and Z from the value and clears V, leaving the value as it was. Loads, stores and the
// logic operations use it for that flag pattern.
static uint32_t inst_tst8(E6809* c, uint32_t a) {
    setFlags(c, E6809_N | E6809_Z | E6809_V, flagsNZ8(a));
    return a;
}

static uint32_t inst_tst16(E6809* c, uint32_t a) {
    setFlags(c, E6809_N | E6809_Z | E6809_V, flagsNZ16(a));
    return a;
}

// Ends with Z set and N, V and C cleared.
static uint32_t inst_clr(E6809* c) {
    setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C, E6809_Z);
    return 0;
}

// Through tst8 the logic operations clear V and leave C and H alone.
static uint32_t inst_and(E6809* c, uint32_t a, uint32_t b) { return inst_tst8(c, a & b); }
static uint32_t inst_or(E6809* c, uint32_t a, uint32_t b) { return inst_tst8(c, a | b); }
static uint32_t inst_eor(E6809* c, uint32_t a, uint32_t b) { return inst_tst8(c, a ^ b); }

// ---------------------------------------------------------------- addressing

static inline uint32_t ea_direct(E6809* c) { return c->dp << 8 | pc_read8(c); }

// Bits 6-5 of the post-byte choose X, Y, U or S through index[]. Bit 7 clear means a 5-bit offset;
// otherwise the low five bits give the mode, and bit 4 within them marks the indirect forms, which
// read a 16-bit pointer at the computed address. Returns the EA and adds the mode's extra cycles.
// An undefined post-byte is consumed, noted, gives EA 0 and adds nothing.
static uint32_t ea_indexed(E6809* c, int* cycles) {
    uint32_t post = pc_read8(c);
    uint32_t* r = c->index[(post >> 5) & 3];
    if (!(post & 0x80)) {
        *cycles += 1;
        // Bit 4 is the sign of the 5-bit offset: post 0x1F on X gives 15 - 16, which wraps to X -
        // 1.
        return *r + ((post & 0x10) ? (post & 0x0F) - 16u : post & 0x0F);
    }
    uint32_t ea;
    int extra;
    switch (post & 0x1F) {
    // The auto-increment and auto-decrement forms change the register itself, before any operand
    // is read at the EA.
    case 0x00: ea = (*r)++; extra = 2; break;
    case 0x01: ea = *r; *r += 2; extra = 3; break;
    case 0x02: ea = --*r; extra = 2; break;
    case 0x03: *r -= 2; ea = *r; extra = 3; break;
    case 0x04: ea = *r; extra = 0; break;
    case 0x05: ea = *r + sext8(c->b); extra = 1; break;
    case 0x06: ea = *r + sext8(c->a); extra = 1; break;
    case 0x08: ea = *r + sext8(pc_read8(c)); extra = 1; break;
    // The 16-bit offset is not sign-extended, yet memory cuts the sum to 16 bits, so X = 0x0010
    // with offset 0xFFFF reaches 0x000F, the same as X - 1.
    case 0x09: ea = *r + pc_read16(c); extra = 4; break;
    case 0x0B: ea = *r + getD(c); extra = 4; break;
    // The offset is read first, so it is relative to the PC that already points past the offset.
    case 0x0C: { uint32_t o = sext8(pc_read8(c)); ea = c->pc + o; extra = 1; break; }
    case 0x0D: { uint32_t o = pc_read16(c); ea = c->pc + o; extra = 5; break; }
    // From here the same modes are indirect: the computed address holds the big-endian EA.
    case 0x10: ea = (*r)++; ea = read16(c, ea); extra = 5; break;
    case 0x11: ea = *r; *r += 2; ea = read16(c, ea); extra = 6; break;
    case 0x12: ea = read16(c, --*r); extra = 5; break;
    case 0x13: *r -= 2; ea = read16(c, *r); extra = 6; break;
    case 0x14: ea = read16(c, *r); extra = 3; break;
    case 0x15: ea = read16(c, *r + sext8(c->b)); extra = 4; break;
    case 0x16: ea = read16(c, *r + sext8(c->a)); extra = 4; break;
    case 0x18: ea = *r + sext8(pc_read8(c)); ea = read16(c, ea); extra = 4; break;
    case 0x19: ea = *r + pc_read16(c); ea = read16(c, ea); extra = 7; break;
    case 0x1B: ea = read16(c, *r + getD(c)); extra = 7; break;
    case 0x1C: { uint32_t o = sext8(pc_read8(c)); ea = read16(c, c->pc + o); extra = 4; break; }
    case 0x1D: { uint32_t o = pc_read16(c); ea = read16(c, c->pc + o); extra = 8; break; }
    // 0x1F is defined only as 0x9F, the extended indirect form, whose register bits are zero; the
    // other post-bytes ending in 0x1F fall through to the undefined case.
    case 0x1F:
        if (post == 0x9F) {
            ea = read16(c, pc_read16(c));
            extra = 5;
            break;
        }
        [[fallthrough]];
    default:
        std::fputs("undefined post-byte\n", notes());
        return 0;
    }
    *cycles += extra;
    return ea;
}

// ---------------------------------------------------------------- branches, stacks, transfers

// Condition of the pair 0x20/0x21 .. 0x2E/0x2F (the opcode's lowest bit inverts it).
static bool condition(const E6809* c, uint32_t op) {
    uint32_t cc = c->cc;
    // Picks the single bits N, Z, V and C out of CC, which sit at bits 3, 2, 1 and 0.
    uint32_t n = cc >> 3 & 1, z = cc >> 2 & 1, v = cc >> 1 & 1, k = cc & 1;
    uint32_t t;
    // t is the condition of the odd opcode of each pair (never, LS, CS, EQ, VS, MI, LT, LE). The
    // even opcode branches when t is 0, so 0x20 always branches and 0x26 branches on Z clear.
    switch (op & 0x0E) {
    case 0x00: t = 0; break;
    case 0x02: t = k | z; break;
    case 0x04: t = k; break;
    case 0x06: t = z; break;
    case 0x08: t = v; break;
    case 0x0A: t = n; break;
    case 0x0C: t = n ^ v; break;
    default: t = z | (n ^ v); break;
    }
    // For example 0x27 with Z set gives t = 1, which equals the opcode's low bit, so the branch is
    // taken.
    return t == (op & 1);
}

// The offset is always consumed, so PC passes the operand whether or not the branch is taken; the
// target is relative to the following instruction.
static void inst_bra8(E6809* c, uint32_t op) {
    uint32_t o = sext8(pc_read8(c));
    if (condition(c, op)) c->pc += o;
}

// The long conditional branches of page 1 cost 5 cycles when not taken and 6 when taken.
static int inst_bra16(E6809* c, uint32_t op) {
    uint32_t o = pc_read16(c);
    if (!condition(c, op)) return 5;
    c->pc += o;
    return 6;
}

// PSHS/PSHU with the post-byte; the other stack pointer is bit 6. Gives the
// cycles of the pushes.
static int inst_psh(E6809* c, uint32_t post, uint32_t* sp, uint32_t other) {
    // Pushes in order from bit 7 down, so CC ends at the lowest address and inst_pul can take
    // bytes off in rising bit order. Each 16-bit register adds 2 cycles and each 8-bit one 1: post
    // 0x06 pushes B then A, giving 2, and the caller adds 5.
    int n = 0;
    if (post & 0x80) { push16(c, sp, c->pc); n += 2; }
    if (post & 0x40) { push16(c, sp, other); n += 2; }
    if (post & 0x20) { push16(c, sp, c->y); n += 2; }
    if (post & 0x10) { push16(c, sp, c->x); n += 2; }
    if (post & 0x08) { push8(c, sp, c->dp); n += 1; }
    if (post & 0x04) { push8(c, sp, c->b); n += 1; }
    if (post & 0x02) { push8(c, sp, c->a); n += 1; }
    if (post & 0x01) { push8(c, sp, c->cc); n += 1; }
    return n;
}

// Pulls from bit 0 upward, the reverse of inst_psh, so each byte returns to the register it came
// from.
static int inst_pul(E6809* c, uint32_t post, uint32_t* sp, uint32_t* other) {
    int n = 0;
    if (post & 0x01) { c->cc = pull8(c, sp); n += 1; }
    if (post & 0x02) { c->a = pull8(c, sp); n += 1; }
    if (post & 0x04) { c->b = pull8(c, sp); n += 1; }
    if (post & 0x08) { c->dp = pull8(c, sp); n += 1; }
    if (post & 0x10) { c->x = pull16(c, sp); n += 2; }
    if (post & 0x20) { c->y = pull16(c, sp); n += 2; }
    // other is the opposite stack pointer: U for PULS, S for PULU.
    if (post & 0x40) { *other = pull16(c, sp); n += 2; }
    if (post & 0x80) { c->pc = pull16(c, sp); n += 2; }
    return n;
}

// Lays out the same 12 bytes as PSHS with post-byte 0xFF, always on S. The software interrupts,
// CWAI and IRQ use it, and RTI with E set undoes it.
static void pushAll(E6809* c) {
    uint32_t* s = &c->s;
    push16(c, s, c->pc);
    push16(c, s, c->u);
    push16(c, s, c->y);
    push16(c, s, c->x);
    push8(c, s, c->dp);
    push8(c, s, c->b);
    push8(c, s, c->a);
    push8(c, s, c->cc);
}

// Prints the register code as one hex digit.
static void illegalRegister(uint32_t code) { std::fprintf(notes(), "illegal exgtfr reg %.1x\n", code); }

// Codes 0-5 are the 16-bit registers D, X, Y, U, S and PC; codes 8-11 are A, B, CC and DP.
static bool legalRegister(uint32_t code) { return code <= 5 || (code >= 8 && code <= 11); }

// An 8-bit register reads as 0xFF00 | value, so a transfer into a 16-bit register fills its high
// byte with 0xFF. An illegal code is noted and reads as 0xFFFF.
static uint32_t exgtfr_read(E6809* c, uint32_t code) {
    switch (code) {
    case 0: return getD(c);
    case 1: return c->x;
    case 2: return c->y;
    case 3: return c->u;
    case 4: return c->s;
    case 5: return c->pc;
    case 8: return 0xFF00 | c->a;
    case 9: return 0xFF00 | c->b;
    case 10: return 0xFF00 | c->cc;
    case 11: return 0xFF00 | c->dp;
    default: illegalRegister(code); return 0xFFFF;
    }
}

// The whole value is stored even in an 8-bit register; later uses look only at its low byte. An
// illegal code is noted and the write is skipped.
static void exgtfr_write(E6809* c, uint32_t code, uint32_t v) {
    switch (code) {
    case 0: setD(c, v); break;
    case 1: c->x = v; break;
    case 2: c->y = v; break;
    case 3: c->u = v; break;
    case 4: c->s = v; break;
    case 5: c->pc = v; break;
    case 8: c->a = v; break;
    case 9: c->b = v; break;
    case 10: c->cc = v; break;
    case 11: c->dp = v; break;
    default: illegalRegister(code); break;
    }
}

// The post-byte's high nibble is the source and its low nibble the destination, so 0x89 copies A
// into B.
static void inst_tfr(E6809* c) {
    uint32_t post = pc_read8(c);
    exgtfr_write(c, post & 0x0F, exgtfr_read(c, post >> 4));
}

// An illegal destination is rejected before anything changes. Otherwise the destination's old
// value is read before it is overwritten, then stored into the source; an illegal source reads as
// 0xFFFF and its write is skipped with a note.
static void inst_exg(E6809* c) {
    uint32_t post = pc_read8(c);
    uint32_t src = post >> 4, dst = post & 0x0F;
    if (!legalRegister(dst)) {
        illegalRegister(dst);
        return;
    }
    uint32_t old = exgtfr_read(c, dst);
    exgtfr_write(c, dst, exgtfr_read(c, src));
    exgtfr_write(c, src, old);
}

// ---------------------------------------------------------------- reset and step

void e6809_reset(E6809* c, void* user) {
    // read8 and write8 must already be set, because the last step reads the reset vector through
    // them.
    c->user = user;
    c->x = c->y = c->u = c->s = 0;
    c->a = c->b = c->dp = 0;
    // Both interrupt masks start set, so neither IRQ nor FIRQ is served until the program clears
    // them.
    c->cc = E6809_I | E6809_F;
    c->irqStatus = E6809_RUNNING;
    // The table points into this same struct, so it is valid only for the E6809 it was set in;
    // reset sets it again.
    c->index[0] = &c->x;
    c->index[1] = &c->y;
    c->index[2] = &c->u;
    c->index[3] = &c->s;
    // The reset vector is read big-endian from 0xFFFE and 0xFFFF.
    c->pc = read16(c, 0xFFFE);
}

static void unknown(int page, uint32_t op) { std::fprintf(notes(), "unknown page-%d op code: %.2x\n", page, op); }

// The operand of the 8- and 16-bit memory families by the addressing mode in
// bits 5-4 of the opcode (immediate, direct, indexed, extended); the address
// forms return their EA and add their cycles.
static inline uint32_t eaOf(E6809* c, uint32_t op, int* cycles) {
    switch (op & 0x30) {
    case 0x10: return ea_direct(c);
    case 0x20: return ea_indexed(c, cycles);
    // Extended mode (0x30) reads a 16-bit address from the instruction. Immediate mode (0x00) also
    // falls here, so callers fetch immediates themselves before calling.
    default: return pc_read16(c);
    }
}

// An immediate operand is the next instruction byte; every other mode reads the byte at the EA.
static inline uint32_t operand8(E6809* c, uint32_t op, int* cycles) {
    if ((op & 0x30) == 0) return pc_read8(c);
    return read8(c, eaOf(c, op, cycles));
}

static inline uint32_t operand16(E6809* c, uint32_t op, int* cycles) {
    if ((op & 0x30) == 0) return pc_read16(c);
    return read16(c, eaOf(c, op, cycles));
}

// Cycles of the 0x80-0xFF families by addressing mode: immediate, direct,
// indexed (before its extras), extended.
static inline int modeCycles(uint32_t op, int imm, int dir, int idx, int ext) {
    // Bits 5-4 select the mode, so for example 0xB6 & 0x30 = 0x30 takes the extended count.
    switch (op & 0x30) {
    case 0x00: return imm;
    case 0x10: return dir;
    case 0x20: return idx;
    default: return ext;
    }
}

// Page 1 (0x10 prefix).
static int page1(E6809* c) {
    uint32_t op = pc_read8(c);
    int cycles = 0;
    // 0x1020-0x102F are the long conditional branches with 16-bit offsets.
    if (op >= 0x20 && op <= 0x2F) return inst_bra16(c, op);
    switch (op) {
    case 0x3F:   // SWI2
        // E is set before the push so RTI pulls the whole state; unlike SWI, the interrupt masks
        // are left as they are.
        c->cc |= E6809_E;
        pushAll(c);
        c->pc = read16(c, 0xFFF4);
        return 20;
    // The subtraction only sets the flags; D is not changed.
    case 0x83: case 0x93: case 0xA3: case 0xB3:   // CMPD
        cycles += modeCycles(op, 5, 7, 7, 8);
        inst_sub16(c, getD(c), operand16(c, op, &cycles));
        return cycles;
    case 0x8C: case 0x9C: case 0xAC: case 0xBC:   // CMPY
        cycles += modeCycles(op, 5, 7, 7, 8);
        inst_sub16(c, c->y, operand16(c, op, &cycles));
        return cycles;
    case 0x8E: case 0x9E: case 0xAE: case 0xBE:   // LDY
        cycles += modeCycles(op, 4, 6, 6, 7);
        c->y = inst_tst16(c, operand16(c, op, &cycles));
        return cycles;
    // There is no immediate store, so the 0 given for that mode is never reached. tst16 sets N and
    // Z from the stored value and clears V.
    case 0x9F: case 0xAF: case 0xBF: {   // STY
        cycles += modeCycles(op, 0, 6, 6, 7);
        uint32_t ea = eaOf(c, op, &cycles);
        write16(c, ea, inst_tst16(c, c->y));
        return cycles;
    }
    case 0xCE: case 0xDE: case 0xEE: case 0xFE:   // LDS
        cycles += modeCycles(op, 4, 6, 6, 7);
        c->s = inst_tst16(c, operand16(c, op, &cycles));
        return cycles;
    case 0xDF: case 0xEF: case 0xFF: {   // STS
        cycles += modeCycles(op, 0, 6, 6, 7);
        uint32_t ea = eaOf(c, op, &cycles);
        write16(c, ea, inst_tst16(c, c->s));
        return cycles;
    }
    default:
        unknown(1, op);
        // An undefined page-1 opcode costs 0 cycles, with the prefix and opcode already consumed.
        return 0;
    }
}

// Page 2 (0x11 prefix).
static int page2(E6809* c) {
    uint32_t op = pc_read8(c);
    int cycles = 0;
    switch (op) {
    case 0x3F:   // SWI3
        // Same as SWI2 with the vector at 0xFFF2.
        c->cc |= E6809_E;
        pushAll(c);
        c->pc = read16(c, 0xFFF2);
        return 20;
    // Like CMPD, these compare by subtracting for the flags only.
    case 0x83: case 0x93: case 0xA3: case 0xB3:   // CMPU
        cycles += modeCycles(op, 5, 7, 7, 8);
        inst_sub16(c, c->u, operand16(c, op, &cycles));
        return cycles;
    case 0x8C: case 0x9C: case 0xAC: case 0xBC:   // CMPS
        cycles += modeCycles(op, 5, 7, 7, 8);
        inst_sub16(c, c->s, operand16(c, op, &cycles));
        return cycles;
    default:
        unknown(2, op);
        return 0;
    }
}

// The read-modify-write family (NEG .. CLR) on a value; false for the holes.
static bool unary(E6809* c, uint32_t low, uint32_t* v) {
    // low is the opcode's low nibble in rows 0x00, 0x40, 0x50, 0x60 and 0x70. Nibbles 1, 2, 5, B
    // and E are not in the family, and for them v is left as it was.
    switch (low) {
    case 0x0: *v = inst_neg(c, *v); return true;
    case 0x3: *v = inst_com(c, *v); return true;
    case 0x4: *v = inst_lsr(c, *v); return true;
    case 0x6: *v = inst_ror(c, *v); return true;
    case 0x7: *v = inst_asr(c, *v); return true;
    case 0x8: *v = inst_asl(c, *v); return true;
    case 0x9: *v = inst_rol(c, *v); return true;
    case 0xA: *v = inst_dec(c, *v); return true;
    case 0xC: *v = inst_inc(c, *v); return true;
    // TST sets flags and leaves v unchanged, so the caller does not write it back.
    case 0xD: inst_tst8(c, *v); return true;
    case 0xF: *v = inst_clr(c); return true;
    default: return false;
    }
}

// The 8-bit accumulator family (SUB .. ADD, low nibble of 0x80-0xFF) on the
// register; false for the 16-bit and store rows handled elsewhere.
static bool accumulator(E6809* c, uint32_t low, uint32_t* r, uint32_t m) {
    switch (low) {
    case 0x0: *r = inst_sub8(c, *r, m); return true;
    // Row 1 is CMP: the subtraction sets the flags and the register keeps its value.
    case 0x1: inst_sub8(c, *r, m); return true;
    case 0x2: *r = inst_sbc(c, *r, m); return true;
    case 0x4: *r = inst_and(c, *r, m); return true;
    // Row 5 is BIT: AND for the flags only.
    case 0x5: inst_and(c, *r, m); return true;
    // Row 6 is the load: the register takes m with N and Z set and V cleared.
    case 0x6: *r = inst_tst8(c, m); return true;
    case 0x8: *r = inst_eor(c, *r, m); return true;
    case 0x9: *r = inst_adc(c, *r, m); return true;
    case 0xA: *r = inst_or(c, *r, m); return true;
    case 0xB: *r = inst_add8(c, *r, m); return true;
    default: return false;
    }
}

static int page0(E6809* c, uint32_t op) {
    int cycles = 0;
    // The high nibble picks the instruction group and the low nibble the operation within it.
    uint32_t hi = op & 0xF0, low = op & 0x0F;
    // Rows 0x00, 0x60 and 0x70 act on memory through the direct, indexed and extended modes.
    if (hi == 0x00 || hi == 0x60 || hi == 0x70) {   // memory read-modify-write and JMP
        // Direct and indexed both start at 6 cycles (ea_indexed adds its extras to cycles);
        // extended starts at 7.
        int base = hi == 0x00 ? 6 : hi == 0x60 ? 6 : 7;
        if (low == 0xE) {   // JMP
            c->pc = hi == 0x00 ? ea_direct(c) : hi == 0x60 ? ea_indexed(c, &cycles) : pc_read16(c);
            // JMP costs 3 cycles less than the read-modify-write base: 3 direct, 3 plus extras
            // indexed, 4 extended.
            return cycles + base - 3;
        }
        // These nibbles are rejected before any operand byte is fetched; only the opcode has been
        // consumed.
        if (low == 0x1 || low == 0x2 || low == 0x5 || low == 0xB) {
            unknown(0, op);
            return 0;
        }
        uint32_t ea = hi == 0x00 ? ea_direct(c) : hi == 0x60 ? ea_indexed(c, &cycles) : pc_read16(c);
        uint32_t v = read8(c, ea);
        // unary's result can be ignored here, since every nibble it rejects has been turned away
        // above.
        unary(c, low, &v);
        // TST only reads memory, so nothing is written back.
        if (low != 0xD) write8(c, ea, v);
        return cycles + base;
    }
    // Rows 0x40 and 0x50 act on A and B; each takes 2 cycles.
    if (hi == 0x40 || hi == 0x50) {   // inherent on A or B
        uint32_t* r = hi == 0x40 ? &c->a : &c->b;
        if (!unary(c, low, r)) {
            unknown(0, op);
            return 0;
        }
        return 2;
    }
    // Short branches cost 3 cycles whether taken or not.
    if (hi == 0x20) {
        inst_bra8(c, op);
        return 3;
    }
    // 0x80-0xBF act on A and 0xC0-0xFF on B, with the addressing mode in bits 5-4.
    if (hi >= 0x80) {
        bool isA = op < 0xC0;
        uint32_t* r = isA ? &c->a : &c->b;
        switch (low) {
        // Row 3 is a 16-bit operation on D: SUBD on the A side, ADDD on the B side.
        case 0x3: {   // SUBD / ADDD
            cycles += modeCycles(op, 4, 6, 6, 7);
            uint32_t m = operand16(c, op, &cycles);
            setD(c, isA ? inst_sub16(c, getD(c), m) : inst_add16(c, getD(c), m));
            return cycles;
        }
        case 0x7:   // STA / STB
            // A store has no immediate form, so it breaks out to the unknown-opcode note.
            if ((op & 0x30) == 0) break;
            cycles += modeCycles(op, 0, 4, 4, 5);
            write8(c, eaOf(c, op, &cycles), inst_tst8(c, *r));
            return cycles;
        case 0xC:   // CMPX / LDD
            // On the A side CMPX only sets flags; on the B side LDD loads D, one cycle cheaper in
            // each mode.
            cycles += isA ? modeCycles(op, 4, 6, 6, 7) : modeCycles(op, 3, 5, 5, 6);
            if (isA) inst_sub16(c, c->x, operand16(c, op, &cycles));
            else setD(c, inst_tst16(c, operand16(c, op, &cycles)));
            return cycles;
        case 0xD:   // BSR and JSR on the A side, STD on the B side
            if (isA) {
                // 0x8D is BSR with an 8-bit offset. The other A-side row D opcodes are JSR, whose
                // EA is taken before the push so the pushed return address points past the
                // operand.
                if (op == 0x8D) {
                    uint32_t o = sext8(pc_read8(c));
                    push16(c, &c->s, c->pc);
                    c->pc += o;
                    return 7;
                }
                cycles += modeCycles(op, 0, 7, 7, 8);
                uint32_t ea = eaOf(c, op, &cycles);
                push16(c, &c->s, c->pc);
                c->pc = ea;
                return cycles;
            }
            // STD has no immediate form either; other modes store D with N and Z set from it.
            if ((op & 0x30) == 0) break;
            cycles += modeCycles(op, 0, 5, 5, 6);
            {
                uint32_t ea = eaOf(c, op, &cycles);
                write16(c, ea, inst_tst16(c, getD(c)));
            }
            return cycles;
        // Row E loads X on the A side and U on the B side.
        case 0xE:   // LDX / LDU
            cycles += modeCycles(op, 3, 5, 5, 6);
            *(isA ? &c->x : &c->u) = inst_tst16(c, operand16(c, op, &cycles));
            return cycles;
        // Row F stores X or U; the immediate form breaks to the note.
        case 0xF: {   // STX / STU
            if ((op & 0x30) == 0) break;
            cycles += modeCycles(op, 0, 5, 5, 6);
            uint32_t ea = eaOf(c, op, &cycles);
            write16(c, ea, inst_tst16(c, isA ? c->x : c->u));
            return cycles;
        }
        // The remaining rows read an 8-bit operand and then hand the operation to accumulator.
        default: {
            cycles += modeCycles(op, 2, 4, 4, 5);
            uint32_t m = operand8(c, op, &cycles);
            if (accumulator(c, low, r, m)) return cycles;
            break;
        }
        }
        // Reached only by a break above, from an immediate store form or a row accumulator does
        // not take.
        unknown(0, op);
        return 0;
    }
    // Everything else on page 0 is decoded by its full opcode.
    switch (op) {
    case 0x10: return page1(c);
    case 0x11: return page2(c);
    case 0x12: return 2;   // NOP
    // SYNC: from the next step on, e6809_sstep costs one cycle per call without fetching until an
    // interrupt line is raised.
    case 0x13:             // SYNC
        c->irqStatus = E6809_SYNC;
        return 2;
    // The 16-bit offset wraps through unsigned addition and is relative to the PC after the
    // offset.
    case 0x16: {   // LBRA
        uint32_t o = pc_read16(c);
        c->pc += o;
        return 5;
    }
    // The pushed return address is the PC after the two offset bytes.
    case 0x17: {   // LBSR
        uint32_t o = pc_read16(c);
        push16(c, &c->s, c->pc);
        c->pc += o;
        return 9;
    }
    // For example A = 0x9A with H and C clear: the low nibble 10 adds 0x06, the high nibble 9 with
    // a low nibble above 9 adds 0x60, so r = 0x100, A becomes 0x00, and Z and C are set; V is
    // cleared.
    case 0x19: {   // DAA: the carry is that of the correction alone
        uint32_t a = c->a & 0xFF, hiN = a >> 4, lowN = a & 0x0F, corr = 0;
        if (lowN > 9 || (c->cc & E6809_H)) corr |= 0x06;
        if ((c->cc & E6809_C) || hiN > 9 || (hiN >= 9 && lowN > 9)) corr |= 0x60;
        uint32_t r = a + corr;
        setFlags(c, E6809_N | E6809_Z | E6809_V | E6809_C, flagsNZ8(r) | (r >> 8 & E6809_C));
        c->a = r & 0xFF;
        return 2;
    }
    // The immediate byte is ORed into CC (ORCC) or ANDed with it (ANDCC), so ANDCC 0xEF clears
    // only I.
    case 0x1A: c->cc |= pc_read8(c); return 3;    // ORCC
    case 0x1C: c->cc &= pc_read8(c); return 3;    // ANDCC
    // Fills A with copies of B's sign bit: B = 0x80 gives D = 0xFF80 with N set.
    case 0x1D:                                     // SEX
        setD(c, (c->b & 0x80) ? 0xFF00 | (c->b & 0xFF) : c->b & 0xFF);
        setFlags(c, E6809_N | E6809_Z, flagsNZ16(getD(c)));
        return 2;
    // EXG costs 8 cycles and TFR 6.
    case 0x1E: inst_exg(c); return 8;
    case 0x1F: inst_tfr(c); return 6;
    // LEAX and LEAY set Z from the low 16 bits of the EA; LEAS and LEAU below leave CC as it is.
    case 0x30: case 0x31: {   // LEAX, LEAY
        uint32_t ea = ea_indexed(c, &cycles);
        *(op == 0x30 ? &c->x : &c->y) = ea;
        setFlags(c, E6809_Z, (ea & 0xFFFF) == 0 ? E6809_Z : 0);
        return cycles + 4;
    }
    case 0x32: c->s = ea_indexed(c, &cycles); return cycles + 4;   // LEAS
    case 0x33: c->u = ea_indexed(c, &cycles); return cycles + 4;   // LEAU
    // 0x34/0x35 are PSHS/PULS and 0x36/0x37 are PSHU/PULU; each costs 5 cycles plus one per byte
    // moved.
    case 0x34: { uint32_t p = pc_read8(c); return 5 + inst_psh(c, p, &c->s, c->u); }
    case 0x35: { uint32_t p = pc_read8(c); return 5 + inst_pul(c, p, &c->s, &c->u); }
    case 0x36: { uint32_t p = pc_read8(c); return 5 + inst_psh(c, p, &c->u, c->s); }
    case 0x37: { uint32_t p = pc_read8(c); return 5 + inst_pul(c, p, &c->u, &c->s); }
    // Pulls the return address that BSR, JSR or LBSR pushed on S.
    case 0x39: c->pc = pull16(c, &c->s); return 5;   // RTS
    // B is added as an unsigned byte.
    case 0x3A: c->x += c->b & 0xFF; return 3;        // ABX
    // With E set, post-byte 0xFF pulls all 12 bytes for 15 cycles; with E clear, 0x81 pulls CC and
    // PC for 6.
    case 0x3B:   // RTI: E as it stands before the pull decides
        return 3 + inst_pul(c, (c->cc & E6809_E) ? 0xFF : 0x81, &c->s, &c->u);
    // CC is ANDed with the immediate, then E is set and the whole state is pushed. The CWAI status
    // lets e6809_sstep serve the next interrupt without pushing again.
    case 0x3C:   // CWAI
        c->cc = (c->cc & pc_read8(c) & 0x7F) | E6809_E;
        pushAll(c);
        c->irqStatus = E6809_CWAI;
        return 16;
    // The 16-bit product goes to D, C takes its bit 7, and Z tests the full product: 0x10 * 0x10 =
    // 0x0100 gives C and Z clear.
    case 0x3D: {   // MUL
        uint32_t r = (c->a & 0xFF) * (c->b & 0xFF);
        setD(c, r);
        setFlags(c, E6809_Z | E6809_C, ((r & 0xFFFF) == 0 ? E6809_Z : 0) | (r >> 7 & E6809_C));
        return 11;
    }
    case 0x3F:   // SWI
        c->cc |= E6809_E;
        pushAll(c);
        c->cc |= E6809_I | E6809_F;
        c->pc = read16(c, 0xFFFA);
        return 19;
    default:
        unknown(0, op);
        return 0;
    }
}

// FIRQ is checked first; serving it sets I, so an IRQ in the same call waits. After an interrupt
// is served, the handler's first instruction also runs in this call, and its cycles are added.
int e6809_sstep(E6809* c, int irq, int firq) {
    int cycles = 0;
    if (firq) {
        if (!(c->cc & E6809_F)) {
            if (c->irqStatus != E6809_CWAI) {
                // FIRQ clears E and saves only PC and CC, so RTI pulls just those two; 3 + 7 = 10
                // cycles. After CWAI the full state is already on the stack, so nothing is pushed.
                c->cc &= ~E6809_E;
                push16(c, &c->s, c->pc);
                push8(c, &c->s, c->cc);
                cycles += 3;
            }
            c->cc |= E6809_I | E6809_F;
            c->pc = read16(c, 0xFFF6);
            c->irqStatus = E6809_RUNNING;
            cycles += 7;
        } else if (c->irqStatus == E6809_SYNC) {
            c->irqStatus = E6809_RUNNING;
        }
    }
    if (irq) {
        if (!(c->cc & E6809_I)) {
            if (c->irqStatus != E6809_CWAI) {
                // IRQ sets E and saves the whole state: 12 + 7 = 19 cycles.
                c->cc |= E6809_E;
                pushAll(c);
                cycles += 12;
            }
            c->cc |= E6809_I;
            c->pc = read16(c, 0xFFF8);
            c->irqStatus = E6809_RUNNING;
            cycles += 7;
        } else if (c->irqStatus == E6809_SYNC) {
            c->irqStatus = E6809_RUNNING;
        }
    }
    // While in SYNC or CWAI with nothing served, each call costs one cycle and fetches nothing.
    if (c->irqStatus != E6809_RUNNING) return cycles + 1;
    return cycles + page0(c, pc_read8(c));
}
