/*
 * Emulates the 6809 processor by table dispatch. step finds the bytes at PC through fetchAt and
 * looks up one of 768 constant entries: page 0, plus pages 1 and 2 reached through the 0x10 and
 * 0x11 prefix entries. It advances PC by the entry's length before the handler runs and returns
 * the entry's cycles plus whatever addressing and branches add. Handlers read operand bytes
 * through the fetch pointer, so PC already points at the next instruction. Condition codes are
 * kept lazily: operations leave raw operands and unmasked results in res, sign, ovfl, m1, m2, h1
 * and h2, getcc and condition derive flags on demand, and setcc encodes a byte back into that
 * form.
 */
#include "E6809.h"

// Lazy condition codes: C is bit 8 of res, Z its low byte being 0, N bit 7 of
// sign, V bit 7 of (m1 ^ ovfl) & ~(m1 ^ m2), H bit 4 of the sum of the low
// nibbles of h1 and h2; E, F and I stay as they are in ccrest.
typedef EmulatorState E;

// C is bit 8 of the unmasked result. 0xF0 + 0x20 leaves res 0x110, so C is set; 0x10 - 0x20 leaves
// -16, whose two's-complement bit 8 is set, so a borrow reads as C too.
static inline int flagC(E* e) { return (e->res >> 8) & 1; }
static inline bool flagZ(E* e) { return (e->res & 0xFF) == 0; }
static inline bool flagN(E* e) { return (e->sign & 0x80) != 0; }
// Overflow means both operands share a sign bit that the result lacks. For 0x70 + 0x20, m1 ^ ovfl
// = 0x70 ^ 0x90 = 0xE0 and m1 ^ m2 = 0x50, and 0xE0 & ~0x50 = 0xA0 has bit 7 set. Subtractions
// store the negated operand in m2 so the same test holds.
static inline bool flagV(E* e) { return (((e->m1 ^ e->ovfl) & ~(e->m1 ^ e->m2)) & 0x80) != 0; }
// Gives a res whose low byte decides Z while the current C bit is carried over, for operations
// that leave C alone.
static inline int keepC(E* e, int low) { return low | (e->res & 0x100); }

int getcc(E* e) {
    int c = e->ccrest & 0xD0;
    if (((e->h1 & 0xF) + (e->h2 & 0xF)) & 0x10) c |= 0x20;
    if (flagN(e)) c |= 0x08;
    if (flagZ(e)) c |= 0x04;
    if (flagV(e)) c |= 0x02;
    return c | flagC(e);
}

// Picks lazy values that getcc turns back into c. res keeps bit 2 only when Z is clear, so its low
// byte is zero exactly when Z is wanted, and bit 8 carries C. m1 = m2 = 0 makes V equal bit 7 of
// ovfl, and h1 = h2 = 8 gives 8 + 8 = 0x10 for H. Example: c = 0x05 gives res 0x100, so Z and C
// are both set.
void setcc(E* e, int c) {
    e->m1 = e->m2 = 0;
    e->res = (~c & 4) | ((c & 1) << 8);
    e->ovfl = (c & 2) << 6;
    e->sign = (c & 8) << 4;
    e->ccrest = c & 0xD0;
    e->h1 = e->h2 = (c & 0x20) >> 2;
}

void setpc(E* e, int v) { e->PC = v & 0xFFFF; }

// Big-endian word: the high byte at a, the low byte at a + 1; stocl writes in the same order.
int loadl(E* e, int a) { return (loadsFast(e, a) << 8) | loadsFast(e, a + 1); }

void stocl(E* e, int a, int v) {
    stocsFast(e, a, (v >> 8) & 0xFF);
    stocsFast(e, a + 1, v & 0xFF);
}

// ---------------------------------------------------------------- fetch

// Where the instruction stream at pc is read: the banked views of the model,
// else the CPU address space.
static inline const uint8_t* fetchAt(E* e, int pc) {
    // Only the instruction's first byte is located here; operands and prefixed opcodes are read
    // onward from the same pointer, in the same view.
    uint8_t* m = e->mem;
    switch (e->machine) {
    case TO7_MACHINE_MO5:
        if (pc < 0x2000) {
            // With bit 0 of the system PIA port clear, addresses below 0x2000 come from the plane
            // at 0x10000, the same switch loadsmo5 applies.
            if (!(m[MO5_SYS_PIA] & 1)) return m + 0x10000 + pc;
        } else if (pc >= 0xB000 && pc < 0xF000) {
            // The window 0xB000-0xEFFF follows mo5Window, which stocsmo5 moves when the bank
            // register is written.
            return m + e->mo5Window + (pc - 0xB000);
        }
        return m + pc;
    case TO7_MACHINE_TO770:
        // On the TO770, bit 4 of system port B maps 0xA000-0xDFFF to the bank 0x8000 higher, as
        // loadsto7 does; otherwise the TO7 rules below apply.
        if (pc >= 0xA000 && pc < 0xE000 && (m[TO7_SYS_PIA + PIA_B] & 0x10)) return m + pc + 0x8000;
        [[fallthrough]];
    case TO7_MACHINE_TO7:
        // Below 0x4000, code runs from the cartridge copy at TO7_CART_OFFSET, shifted by the bank
        // stocsto7 selects.
        if (pc < 0x4000) return m + TO7_CART_OFFSET + e->cartBank + pc;
        // Port bit 0 clear selects the colour plane: pc + 0xC000 equals 0x10000 + (pc - 0x4000),
        // matching loadsto7.
        if (pc < 0x6000 && !(m[TO7_6846_PORT] & 1)) return m + pc + 0xC000;
        return m + pc;
    default:
        return m + pc;
    }
}

// fetch moves independently of PC. Handlers that consume bytes beyond the table's length must also
// advance PC, as indir does for its offsets.
static inline int fetch8(E* e) { return *e->fetch++; }
static inline int fetch16(E* e) {
    int v = (e->fetch[0] << 8) | e->fetch[1];
    e->fetch += 2;
    return v;
}

// ---------------------------------------------------------------- addressing

static int direc(E* e) { return (e->DP << 8) | *e->fetch; }
// Modes without a memory operand give all ones (-1) as the address.
static int inher(E*) { return (int)0xFFFFFFFF; }
// Immediate operands are read through memory. PC is already past the instruction, so a word
// operand sits at PC - 2 and a byte at PC - 1, prefixed forms included.
static int immedl(E* e) { return (e->PC - 2) & 0xFFFF; }
static int immedc(E* e) { return (e->PC - 1) & 0xFFFF; }
// Reads the extended address without moving fetch; PC was already advanced by the table length.
static int etend(E* e) { return (e->fetch[0] << 8) | e->fetch[1]; }

// Bits 5-6 of the post-byte pick X, Y, U or S through indexReg. With bit 7 clear it is a 5-bit
// signed offset; otherwise the low nibble picks the form and bit 4 adds one level of indirection.
// Extra cycles are added to icycles.
static int indir(E* e) {
    int post = fetch8(e);
    int32_t* r = e->indexReg[(post >> 5) & 3];
    int ea;
    if (!(post & 0x80)) {
        int off = post & 0x1F;
        // Sign-extends the 5-bit field: post-byte offset 0x1F gives 31 - 32 = -1.
        if (off & 0x10) off -= 32;
        e->icycles += 1;
        return (*r + off) & 0xFFFF;
    }
    switch (post & 0xF) {
    // The auto-increment and auto-decrement forms change the register itself, which is why st16
    // takes the address first and the compares take the operand first.
    case 0: ea = *r; *r = (*r + 1) & 0xFFFF; e->icycles += 2; break;
    case 1: ea = *r; *r = (*r + 2) & 0xFFFF; e->icycles += 3; break;
    case 2: *r = (*r - 1) & 0xFFFF; ea = *r; e->icycles += 2; break;
    case 3: *r = (*r - 2) & 0xFFFF; ea = *r; e->icycles += 3; break;
    case 4: ea = *r; break;
    case 5: ea = (*r + (int8_t)e->B) & 0xFFFF; e->icycles += 1; break;
    case 6: ea = (*r + (int8_t)e->A) & 0xFFFF; e->icycles += 1; break;
    // Offset bytes after the post-byte are not in the table's length, so PC is moved past them
    // here to stay level with fetch.
    case 8: ea = (*r + (int8_t)fetch8(e)) & 0xFFFF; e->PC = (e->PC + 1) & 0xFFFF; e->icycles += 1; break;
    case 9: ea = (*r + fetch16(e)) & 0xFFFF; e->PC = (e->PC + 2) & 0xFFFF; e->icycles += 4; break;
    case 11: ea = (*r + ((e->A << 8) | e->B)) & 0xFFFF; e->icycles += 4; break;
    case 12: {
        int off = (int8_t)fetch8(e);
        e->PC = (e->PC + 1) & 0xFFFF;
        // PC has just moved past the offset, so the offset counts from the next instruction.
        ea = (e->PC + off) & 0xFFFF;
        e->icycles += 1;
        break;
    }
    case 13: {
        int off = fetch16(e);
        e->PC = (e->PC + 2) & 0xFFFF;
        ea = (e->PC + off) & 0xFFFF;
        e->icycles += 5;
        break;
    }
    case 15: ea = fetch16(e); e->PC = (e->PC + 2) & 0xFFFF; e->icycles += 2; break;
    default: ea = 0; break;   // 7, 10, 14: no such form
    }
    // Bit 4 reads the final address from memory at ea, big-endian, for three more cycles.
    if (post & 0x10) {
        ea = loadl(e, ea);
        e->icycles += 3;
    }
    return ea;
}

typedef int (*EaFn)(E*);
// Indexed by the entry's mode in enum order (DIR, INH, REL, IMM, IDX, EXT, PRE); the two tables
// differ only in where the immediate operand sits.
static constexpr EaFn adresl[7] = {direc, inher, inher, immedl, indir, etend, inher};
static constexpr EaFn adresc[7] = {direc, inher, inher, immedc, indir, etend, inher};
static inline int ea8(E* e) { return adresc[e->mode](e); }
static inline int ea16(E* e) { return adresl[e->mode](e); }
// The operand is loaded from whatever address the mode yields, immediate ones included.
static inline int operand8(E* e) { return loadsFast(e, ea8(e)); }
static inline int operand16(E* e) { return loadl(e, ea16(e)); }

// ---------------------------------------------------------------- 8-bit arithmetic

static inline int add8(E* e, int r, int m) {
    // h1 and h2 keep the operands for H; res, sign and ovfl keep the unmasked sum so that C (bit
    // 8), N and V come from it.
    e->m1 = e->h1 = r;
    e->m2 = e->h2 = m;
    int t = r + m;
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int adc8(E* e, int r, int m) {
    int c = flagC(e);
    e->m1 = e->h1 = r;
    e->m2 = m;
    // h2 includes the carry, so H sees the whole sum: 0x0F + 0x00 with C set gives 0xF + 0x1 =
    // 0x10, so H is set.
    e->h2 = m + c;
    int t = r + m + c;
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int sub8(E* e, int r, int m) {
    e->m1 = r;
    // Storing -m lets flagV apply its same-sign test to r + (-m). h1 and h2 are not touched, so H
    // keeps its earlier value.
    e->m2 = -m;
    int t = r - m;
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int sbc8(E* e, int r, int m) {
    int c = flagC(e);
    e->m1 = r;
    e->m2 = -m;
    int t = r - (m + c);
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int logic8(E* e, int t) {
    // Setting m1 to ovfl makes m1 ^ ovfl zero, which clears V; N and Z come from t, and C is kept.
    e->m1 = e->ovfl;
    e->sign = t;
    e->res = keepC(e, t);
    return t;
}

// Each expansion reads the operand through the entry's mode and stores the helper's byte in the
// accumulator.
#define ALU8(name, reg, expr)                                  \
    static void name(E* e) {                                   \
        int m = operand8(e);                                   \
        e->reg = expr;                                         \
    }
ALU8(adda, A, add8(e, e->A, m))
ALU8(addb, B, add8(e, e->B, m))
ALU8(adca, A, adc8(e, e->A, m))
ALU8(adcb, B, adc8(e, e->B, m))
ALU8(suba, A, sub8(e, e->A, m))
ALU8(subb, B, sub8(e, e->B, m))
ALU8(sbca, A, sbc8(e, e->A, m))
ALU8(sbcb, B, sbc8(e, e->B, m))
ALU8(anda, A, logic8(e, e->A & m))
ALU8(andb, B, logic8(e, e->B & m))
ALU8(oram, A, logic8(e, e->A | m))
ALU8(orbm, B, logic8(e, e->B | m))
ALU8(eora, A, logic8(e, e->A ^ m))
ALU8(eorb, B, logic8(e, e->B ^ m))
ALU8(ldam, A, logic8(e, m))
ALU8(ldbm, B, logic8(e, m))
static void cmpa(E* e) { int m = operand8(e); sub8(e, e->A, m); }
static void cmpb(E* e) { int m = operand8(e); sub8(e, e->B, m); }
static void bita(E* e) { int m = operand8(e); logic8(e, e->A & m); }
static void bitb(E* e) { int m = operand8(e); logic8(e, e->B & m); }
// The address is taken before the store; N and Z follow the stored byte and V is cleared, as for a
// load.
static void stam(E* e) { int a = ea8(e); stocsFast(e, a, logic8(e, e->A)); }
static void stbm(E* e) { int a = ea8(e); stocsFast(e, a, logic8(e, e->B)); }

// ---------------------------------------------------------------- read-modify-write

static inline int neg8(E* e, int v) {
    // res keeps -v unmasked, so C is set for any nonzero v, since bit 8 of -1 through -255 is 1,
    // and clear for v = 0.
    e->m1 = v;
    e->m2 = e->sign = e->res = e->ovfl = -v;
    return -v & 0xFF;
}
static inline int com8(E* e, int v) {
    // r + 256 forces C on while leaving the low byte r for Z; each caller then clears V its own
    // way.
    int r = ~v & 0xFF;
    e->sign = r;
    e->res = r + 256;
    return r;
}
// The bit shifted out becomes C through bit 8 of res; N is cleared and V left unchanged.
static inline int lsr8(E* e, int v) {
    int r = v >> 1;
    e->sign = 0;
    e->res = ((v & 1) << 8) | r;
    return r;
}
static inline int ror8(E* e, int v) {
    // The old C enters at bit 7 by way of bit 8: v = 0x01 with C set gives 0x101 >> 1 = 0x80, and
    // the new C is 1.
    int r = (v | (flagC(e) << 8)) >> 1;
    e->sign = r;
    e->res = ((v & 1) << 8) | r;
    return r;
}
static inline int asr8(E* e, int v) {
    int r = (v & 0x80) | (v >> 1);
    e->sign = r;
    e->res = ((v & 1) << 8) | r;
    return r;
}
static inline int asl8(E* e, int v) {
    // m1 = m2 = v with ovfl = v << 1 makes V the xor of bits 7 and 6 of v. Example: 0x40 gives
    // 0x80, V set, C clear.
    e->m1 = e->m2 = v;
    int t = v << 1;
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int rol8(E* e, int v) {
    e->m1 = e->m2 = v;
    int t = (v << 1) | flagC(e);
    e->res = e->sign = e->ovfl = t;
    return t & 0xFF;
}
static inline int dec8(E* e, int v) {
    // m2 = 0x80 gives V only for 0x80 becoming 0x7F: there m1 ^ ovfl = 0xFF and m1 ^ m2 = 0. C is
    // kept.
    e->m1 = v;
    e->m2 = 0x80;
    int r = (v - 1) & 0xFF;
    e->sign = e->ovfl = r;
    e->res = keepC(e, r);
    return r;
}
static inline int inc8(E* e, int v) {
    // m2 = 0 gives V only for 0x7F becoming 0x80, the one case where bit 7 of v is clear and bit 7
    // of r is set.
    e->m1 = v;
    e->m2 = 0;
    int r = (v + 1) & 0xFF;
    e->sign = e->ovfl = r;
    e->res = keepC(e, r);
    return r;
}
static inline int tst8(E* e, int v) {
    e->sign = v;
    e->res = keepC(e, v);
    e->m1 = e->ovfl;
    return v;
}
static inline int clr8(E* e, int) {
    // res 0 also clears C, since bit 8 is 0; V is cleared through m1 = ovfl.
    e->res = 0;
    e->sign = 0;
    e->m1 = e->ovfl;
    return 0;
}

// The memory form resolves its address once, then reads and writes that same byte.
#define RMW(base, fn)                                              \
    static void base##a(E* e) { e->A = fn(e, e->A); }              \
    static void base##b(E* e) { e->B = fn(e, e->B); }              \
    static void base##m(E* e) {                                    \
        int a = ea8(e);                                            \
        stocsFast(e, a, fn(e, loadsFast(e, a)));                           \
    }
RMW(neg, neg8)
RMW(lsr, lsr8)
RMW(ror, ror8)
RMW(asr, asr8)
RMW(asl, asl8)
RMW(rol, rol8)
RMW(dec, dec8)
RMW(inc, inc8)
RMW(clr, clr8)
static void coma(E* e) { e->A = com8(e, e->A); e->m1 = e->ovfl; }
static void comb(E* e) { e->B = com8(e, e->B); e->m1 = e->ovfl; }
static void comm(E* e) {
    int a = ea8(e);
    stocsFast(e, a, com8(e, loadsFast(e, a)));
    // Clears V without using ovfl: with m1 = ~m2, m1 ^ m2 is all ones, so the V mask is zero.
    e->m1 = ~e->m2;
}
static void tsta(E* e) { tst8(e, e->A); }
static void tstb(E* e) { tst8(e, e->B); }
static void tstm(E* e) { tst8(e, operand8(e)); }

// ---------------------------------------------------------------- 16-bit

static inline int ld16(E* e, int w) {
    // Z tests only the low byte of res, so both bytes are ORed there: 0x0100 gives 0x01, Z clear.
    // N comes from the high byte, V is cleared and C is kept.
    e->m1 = e->ovfl;
    e->sign = w >> 8;
    e->res = keepC(e, (w >> 8) | (w & 0xFF));
    return w;
}
static void ldxm(E* e) { e->X = ld16(e, operand16(e)); }
static void ldym(E* e) { e->Y = ld16(e, operand16(e)); }
static void ldum(E* e) { e->U = ld16(e, operand16(e)); }
static void ldsm(E* e) { e->S = ld16(e, operand16(e)); }
static void lddm(E* e) {
    int w = ld16(e, operand16(e));
    e->A = w >> 8;
    e->B = w & 0xFF;
}
// The address first: an auto-increment of the stored register counts.
static inline void st16(E* e, const int32_t* r) {
    int a = ea16(e);
    int v = *r;
    stocl(e, a, v);
    e->sign = v >> 8;
    e->res = keepC(e, (v | (v >> 8)) & 0xFF);
}
// m1 ^ m2 has bit 7 set here, which clears V.
static void stxm(E* e) { st16(e, &e->X); e->m1 = 0; e->m2 = 0x80; }
static void stym(E* e) { st16(e, &e->Y); e->m1 = e->ovfl; }
static void stum(E* e) { st16(e, &e->U); e->m1 = e->ovfl; }
static void stsm(E* e) { st16(e, &e->S); e->m1 = e->ovfl; }
static void stdm(E* e) {
    int a = ea16(e);
    stocsFast(e, a, e->A);
    stocsFast(e, a + 1, e->B);
    e->sign = e->A;
    e->res = keepC(e, e->A | e->B);
    e->m1 = e->ovfl;
}
// Adds as one 17-bit sum. m1 and m2 take the high bytes for V, and u = t >> 8 keeps bit 8 for C
// and bit 7 for N. res ORs the low byte into u so that Z covers both bytes. Example: D = 0xFFFF
// plus 1 gives t = 0x10000 and u = 0x100, so C and Z are set.
static void addd(E* e) {
    int w = operand16(e);
    e->m1 = e->A;
    e->m2 = w >> 8;
    int t = ((e->A << 8) | e->B) + w;
    e->B = t & 0xFF;
    int u = t >> 8;
    e->sign = e->ovfl = u;
    e->res = (t & 0xFF) | u;
    e->A = u & 0xFF;
}
// Compares or subtracts w from the 16-bit value r; gives the result.
static inline int sub16(E* e, int r, int w) {
    // Works like addd with the operand negated. Example: r = 0, w = 1 gives t = -1, so res has bit
    // 8 set (borrow as C) and N set.
    e->m1 = r >> 8;
    e->m2 = (-w) >> 8;
    int t = r - w;
    int u = t >> 8;
    e->sign = e->ovfl = u;
    e->res = (t & 0xFF) | u;
    return t;
}
static void subd(E* e) {
    int t = sub16(e, (e->A << 8) | e->B, operand16(e));
    e->A = (t >> 8) & 0xFF;
    e->B = t & 0xFF;
}
// The operand first: an auto-increment of the compared register counts.
static void cmpd(E* e) { int w = operand16(e); sub16(e, (e->A << 8) | e->B, w); }
static void cmpx(E* e) { int w = operand16(e); sub16(e, e->X, w); }
static void cmpy(E* e) { int w = operand16(e); sub16(e, e->Y, w); }
static void cmpu(E* e) { int w = operand16(e); sub16(e, e->U, w); }
static void cmps(E* e) { int w = operand16(e); sub16(e, e->S, w); }

// Only Z changes; C is kept and N and V are left. leas and leau set no flags.
static inline void leaFlags(E* e, int ea) { e->res = keepC(e, (ea | (ea >> 8)) & 0xFF); }
// LEA instructions are always indexed, so indir is called directly instead of through the mode
// table.
static void leax(E* e) { e->X = indir(e); leaFlags(e, e->X); }
static void leay(E* e) { e->Y = indir(e); leaFlags(e, e->Y); }
static void leas(E* e) { e->S = indir(e); }
static void leau(E* e) { e->U = indir(e); }

// ---------------------------------------------------------------- inherent

static void daam(E* e) {
    // Decimal adjust: the low digit gets 6 when it is above 9 or when H is set from the last
    // addition, and the high digit gets 0x60 once the running value exceeds 0x99, which a set C
    // forces by adding 256. Example: A = 0x9A with C clear: 0x9A + 6 = 0xA0, plus 0x60 gives
    // 0x100, so A = 0 with C and Z set.
    int t = e->A + (flagC(e) ? 256 : 0);
    if ((e->A & 0xF) > 9 || (((e->h1 & 0xF) + (e->h2 & 0xF)) & 0x10)) t += 6;
    if (t > 0x99) t += 0x60;
    e->sign = e->res = t;
    e->A = t & 0xFF;
}
static void sexm(E* e) {
    e->A = (e->B & 0x80) ? 0xFF : 0;
    e->sign = e->B;
    e->res = keepC(e, e->B);
}
// Z tests both product bytes ORed into the low byte, and bit 7 of the low byte is copied to bit 8
// as C: 0x80 × 0x01 gives res 0x180, C set, Z clear.
static void mulm(E* e) {
    int t = e->A * e->B;
    e->A = t >> 8;
    e->B = t & 0xFF;
    e->res = (((t >> 8) | t) & 0xFF) | ((t & 0x80) << 1);
}
static void abxm(E* e) { e->X = (e->X + e->B) & 0xFFFF; }
// Goes through getcc and setcc, so every lazy field is rebuilt from the new byte.
static void andc(E* e) { setcc(e, getcc(e) & operand8(e)); }
static void orcc(E* e) { setcc(e, getcc(e) | operand8(e)); }
static void nopm(E*) {}
static void synm(E*) {}
static void cwai(E*) {}
static void what(E*) {}

// ---------------------------------------------------------------- stack

static inline void push8(E* e, int32_t* sp, int v) {
    *sp = (*sp - 1) & 0xFFFF;
    // The pointer moves first, so the byte lands at the new top: S = 0x8000 writes 0x7FFF.
    stocsFast(e, *sp, v & 0xFF);
}
static inline void push16(E* e, int32_t* sp, int v) {
    *sp = (*sp - 2) & 0xFFFF;
    stocl(e, *sp, v);
}
static inline int pull8(E* e, int32_t* sp) {
    // Reads at the current top before moving up, the mirror of push8.
    int v = loadsFast(e, *sp);
    *sp = (*sp + 1) & 0xFFFF;
    return v;
}
static inline int pull16(E* e, int32_t* sp) {
    int v = loadl(e, *sp);
    *sp = (*sp + 2) & 0xFFFF;
    return v;
}

// Pushes on sp (S or U); other is the other stack pointer, pushed at bit 6.
static void pushRegs(E* e, int32_t* sp, int other, int post, int count) {
    // Pushes PC, the other stack pointer, Y, X, DP, B, A, then CC, so CC ends lowest and pullRegs
    // reads them back in reverse. count is 1 for the S forms and 0 for the U forms, so only S
    // pushes and pulls add cycles per byte.
    if (post & 0x80) { push16(e, sp, e->PC); e->icycles += 2 * count; }
    if (post & 0x40) { push16(e, sp, other); e->icycles += 2 * count; }
    if (post & 0x20) { push16(e, sp, e->Y); e->icycles += 2 * count; }
    if (post & 0x10) { push16(e, sp, e->X); e->icycles += 2 * count; }
    if (post & 0x08) { push8(e, sp, e->DP); e->icycles += count; }
    if (post & 0x04) { push8(e, sp, e->B); e->icycles += count; }
    if (post & 0x02) { push8(e, sp, e->A); e->icycles += count; }
    if (post & 0x01) { push8(e, sp, getcc(e)); e->icycles += count; }
}
static void pullRegs(E* e, int32_t* sp, int32_t* other, int post, int count) {
    // CC comes off first, which lets rtim read its E bit before choosing what else to pull.
    if (post & 0x01) { setcc(e, pull8(e, sp)); e->icycles += count; }
    if (post & 0x02) { e->A = pull8(e, sp); e->icycles += count; }
    if (post & 0x04) { e->B = pull8(e, sp); e->icycles += count; }
    if (post & 0x08) { e->DP = pull8(e, sp); e->icycles += count; }
    if (post & 0x10) { e->X = pull16(e, sp); e->icycles += 2 * count; }
    if (post & 0x20) { e->Y = pull16(e, sp); e->icycles += 2 * count; }
    if (post & 0x40) { *other = pull16(e, sp); e->icycles += 2 * count; }
    if (post & 0x80) { e->PC = pull16(e, sp); e->icycles += 2 * count; }
}

void pshsr(E* e, int post) { pushRegs(e, &e->S, e->U, post, 1); }
static void pulsr(E* e, int post) { pullRegs(e, &e->S, &e->U, post, 1); }
static void pshs(E* e) { pshsr(e, fetch8(e)); }
static void puls(E* e) { pulsr(e, fetch8(e)); }
static void pshu(E* e) { pushRegs(e, &e->U, e->S, fetch8(e), 0); }
static void pulu(E* e) { pullRegs(e, &e->U, &e->S, fetch8(e), 0); }

// Reads mem directly, without going through the banking and I/O routing of loads.
static inline int vector(E* e, int a) { return (e->mem[a] << 8) | e->mem[a + 1]; }
static void swim(E* e) {
    e->ccrest |= 0x80;
    pshsr(e, 0xFF);
    e->ccrest |= 0x50;
    e->PC = vector(e, 0xFFFA);
}
static void swi2(E* e) {
    e->ccrest |= 0x80;
    pshsr(e, 0xFF);
    e->PC = vector(e, 0xFFF4);
}
static void swi3(E* e) {
    e->ccrest |= 0x80;
    pshsr(e, 0xFF);
    e->PC = vector(e, 0xFFF2);
}
// CC is pulled alone first, so its restored E bit picks between all the other registers (0xFE) and
// PC only (0x80).
static void rtim(E* e) {
    pulsr(e, 0x01);
    pulsr(e, (e->ccrest & 0x80) ? 0xFE : 0x80);
}

// ---------------------------------------------------------------- transfers

// The value of a transfer nibble: a register, D, or the assembled CC.
static inline int transferGet(E* e, int n) {
    // Nibble 0 is D built from A and B; every nibble left null by ini6809 reads CC.
    if (n == 0) return (e->A << 8) | e->B;
    if (e->transferReg[n]) return *e->transferReg[n];
    return getcc(e);
}
// A and B and DP keep the low byte: a wider DP would form direct addresses
// beyond the address space.
static inline void transferSet(E* e, int n, int v) {
    // Registers from nibble 8 up keep one byte: TFR X,A with X = 0x1234 leaves A = 0x34. Nibble 5
    // writes PC, redirecting execution.
    if (n == 0) {
        e->A = (v >> 8) & 0xFF;
        e->B = v & 0xFF;
    } else if (int32_t* r = e->transferReg[n]) {
        *r = (n >= 8) ? (v & 0xFF) : (v & 0xFFFF);
    } else {
        setcc(e, v & 0xFF);
    }
}
static void tfrm(E* e) {
    int post = fetch8(e);
    transferSet(e, post & 0xF, transferGet(e, post >> 4));
}
static void exgm(E* e) {
    int post = fetch8(e);
    // Both values are read before either is written, so EXG swaps rather than copying one register
    // over the other.
    int v1 = transferGet(e, post >> 4), v2 = transferGet(e, post & 0xF);
    transferSet(e, post & 0xF, v1);
    transferSet(e, post >> 4, v2);
}

// ---------------------------------------------------------------- branches

static inline bool condition(E* e, int code) {
    // The low nibble is the opcode's column: 0 always, 1 never, then pairs of a test and its
    // inverse, unsigned (C/Z), carry, zero, overflow, sign, then signed compares built from N xor
    // V and Z.
    switch (code & 0xF) {
    case 0x0: return true;
    case 0x1: return false;
    case 0x2: return !flagC(e) && !flagZ(e);
    case 0x3: return flagC(e) || flagZ(e);
    case 0x4: return !flagC(e);
    case 0x5: return flagC(e);
    case 0x6: return !flagZ(e);
    case 0x7: return flagZ(e);
    case 0x8: return !flagV(e);
    case 0x9: return flagV(e);
    case 0xA: return !flagN(e);
    case 0xB: return flagN(e);
    case 0xC: return flagN(e) == flagV(e);
    case 0xD: return flagN(e) != flagV(e);
    case 0xE: return flagN(e) == flagV(e) && !flagZ(e);
    default: return flagN(e) != flagV(e) || flagZ(e);
    }
}
template <int cond>
static void shortBranch(E* e) {
    // PC already points past the two bytes: at 0x1000 an offset of 0xFE gives 0x1002 - 2 = 0x1000.
    int off = (int8_t)*e->fetch;
    if (condition(e, cond)) e->PC = (e->PC + off) & 0xFFFF;
}
template <int cond>
static void longBranch(E* e) {
    // runPage has already moved PC past all four bytes. A taken long branch costs one more cycle.
    int off = (int16_t)((e->fetch[0] << 8) | e->fetch[1]);
    if (condition(e, cond)) {
        e->PC = (e->PC + off) & 0xFFFF;
        e->icycles += 1;
    }
}
static void lbra(E* e) { e->PC = (e->PC + (int16_t)((e->fetch[0] << 8) | e->fetch[1])) & 0xFFFF; }
static void bsrm(E* e) {
    int off = (int8_t)*e->fetch;
    // The pushed return address is the next instruction, PC having been advanced by the table
    // length.
    push16(e, &e->S, e->PC);
    e->PC = (e->PC + off) & 0xFFFF;
}
static void lbsr(E* e) {
    int off = (int16_t)((e->fetch[0] << 8) | e->fetch[1]);
    push16(e, &e->S, e->PC);
    e->PC = (e->PC + off) & 0xFFFF;
}
static void jsrm(E* e) {
    // The address is taken first because indexed forms move PC past extra offset bytes, and the
    // pushed return address must include them.
    int a = ea16(e);
    push16(e, &e->S, e->PC);
    e->PC = a;
}
static void rtsm(E* e) { e->PC = pull16(e, &e->S); }
static void jmpm(E* e) { e->PC = ea16(e); }
// Opcode 0x02 hands control to iosb; emulatorCreate plants it followed by 0x39, which this table
// runs as rtsm.
static void iosbTrap(E* e) { iosb(e); }

// ---------------------------------------------------------------- tables

struct Entry {
    // adr is the addressing mode, cycles the base count loaded into icycles, taille the bytes
    // added to PC before the handler runs, and defined whether makeTables set the entry.
    CpuHandler code;
    uint8_t adr, cycles, taille, defined;
};
struct Tables {
    // Page 0 at 0-255, prefix 0x10 at 256-511, prefix 0x11 at 512-767.
    Entry t[768];
};

// Must stay in the order of adresl and adresc, which are indexed by these values.
enum { DIR = 0, INH = 1, REL = 2, IMM = 3, IDX = 4, EXT = 5, PRE = 6 };

static void cd10(E* e);
static void cd11(E* e);

static constexpr Tables makeTables() {
    Tables tb{};
    // Every entry starts as what: inherent, one cycle, one byte, undefined.
    for (int i = 0; i < 768; i++) tb.t[i] = {what, INH, 1, 1, 0};
    tb.t[0x01].taille = 2;
    auto set = [&](int i, CpuHandler h, int mode, int cyc, int len) { tb.t[i] = {h, (uint8_t)mode, (uint8_t)cyc, (uint8_t)len, 1}; };
    // Read-modify-write rows: direct 0x00, indexed 0x60, extended 0x70; A 0x40, B 0x50.
    struct Rmw { int col; CpuHandler a, b, m; };
    const Rmw rmw[] = {{0x0, nega, negb, negm}, {0x3, coma, comb, comm}, {0x4, lsra, lsrb, lsrm},
                       {0x6, rora, rorb, rorm}, {0x7, asra, asrb, asrm}, {0x8, asla, aslb, aslm},
                       {0x9, rola, rolb, rolm}, {0xA, deca, decb, decm}, {0xC, inca, incb, incm},
                       {0xD, tsta, tstb, tstm}, {0xF, clra, clrb, clrm}};
    // Each column fills five opcodes; column 0xF gives 0x0F, 0x6F, 0x7F, 0x4F and 0x5F.
    for (const Rmw& r : rmw) {
        set(0x00 + r.col, r.m, DIR, 6, 2);
        set(0x60 + r.col, r.m, IDX, 6, 2);
        set(0x70 + r.col, r.m, EXT, 7, 3);
        set(0x40 + r.col, r.a, INH, 2, 1);
        set(0x50 + r.col, r.b, INH, 2, 1);
    }
    set(0x0E, jmpm, DIR, 3, 2);
    set(0x6E, jmpm, IDX, 3, 2);
    set(0x7E, jmpm, EXT, 4, 3);
    set(0x10, cd10, PRE, 0, 0);
    set(0x11, cd11, PRE, 0, 0);
    set(0x12, nopm, INH, 2, 1);
    set(0x13, synm, INH, 2, 1);
    set(0x02, iosbTrap, INH, 1, 1);
    set(0x16, lbra, REL, 5, 3);
    set(0x17, lbsr, REL, 9, 3);
    set(0x19, daam, INH, 2, 1);
    set(0x1A, orcc, IMM, 3, 2);
    set(0x1C, andc, IMM, 3, 2);
    set(0x1D, sexm, INH, 2, 1);
    set(0x1E, exgm, IMM, 8, 2);
    set(0x1F, tfrm, IMM, 6, 2);
    const CpuHandler sb[16] = {shortBranch<0>, shortBranch<1>, shortBranch<2>, shortBranch<3>,
                               shortBranch<4>, shortBranch<5>, shortBranch<6>, shortBranch<7>,
                               shortBranch<8>, shortBranch<9>, shortBranch<10>, shortBranch<11>,
                               shortBranch<12>, shortBranch<13>, shortBranch<14>, shortBranch<15>};
    const CpuHandler lb[16] = {longBranch<0>, longBranch<1>, longBranch<2>, longBranch<3>,
                               longBranch<4>, longBranch<5>, longBranch<6>, longBranch<7>,
                               longBranch<8>, longBranch<9>, longBranch<10>, longBranch<11>,
                               longBranch<12>, longBranch<13>, longBranch<14>, longBranch<15>};
    // Short branches fill 0x20-0x2F on page 0; long ones fill page 1 at the same columns, except
    // column 0, which is skipped.
    for (int c = 0; c < 16; c++) {
        set(0x20 + c, sb[c], REL, 3, 2);
        if (c) set(0x100 + 0x20 + c, lb[c], REL, 5, 4);
    }
    set(0x30, leax, IDX, 4, 2);
    set(0x31, leay, IDX, 4, 2);
    set(0x32, leas, IDX, 4, 2);
    set(0x33, leau, IDX, 4, 2);
    set(0x34, pshs, IMM, 5, 2);
    set(0x35, puls, IMM, 5, 2);
    set(0x36, pshu, IMM, 5, 2);
    set(0x37, pulu, IMM, 5, 2);
    set(0x39, rtsm, INH, 5, 1);
    set(0x3A, abxm, INH, 3, 1);
    set(0x3B, rtim, INH, 3, 1);
    set(0x3C, cwai, IMM, 20, 2);
    set(0x3D, mulm, INH, 11, 1);
    set(0x3F, swim, INH, 7, 1);
    set(0x13F, swi2, INH, 8, 2);
    set(0x23F, swi3, INH, 8, 2);
    // The accumulator rows: immediate, direct, indexed, extended.
    const int modes[4] = {IMM, DIR, IDX, EXT};
    // Lengths for immediate, direct, indexed and extended. The indexed length covers opcode and
    // post-byte only, since indir adds any further bytes to PC.
    const int len8[4] = {2, 2, 2, 3};
    const int cyc8[4] = {2, 4, 4, 5};
    const int c4_6_6_7[4] = {4, 6, 6, 7};
    const int c3_5_5_6[4] = {3, 5, 5, 6};
    const int c5_7_7_8[4] = {5, 7, 7, 8};
    const int c0_7_7_8[4] = {0, 7, 7, 8};
    const int c0_5_5_6[4] = {0, 5, 5, 6};
    const int c0_6_6_7[4] = {0, 6, 6, 7};
    struct Alu { int col; CpuHandler a, b; };
    const Alu alu[] = {{0x0, suba, subb}, {0x1, cmpa, cmpb}, {0x2, sbca, sbcb}, {0x4, anda, andb},
                       {0x5, bita, bitb}, {0x6, ldam, ldbm}, {0x8, eora, eorb}, {0x9, adca, adcb},
                       {0xA, oram, orbm}, {0xB, adda, addb}};
    // k picks the mode: rows 0x80/0xC0 immediate, 0x90/0xD0 direct, 0xA0/0xE0 indexed, 0xB0/0xF0
    // extended.
    for (int k = 0; k < 4; k++) {
        int rowA = 0x80 + 16 * k, rowB = 0xC0 + 16 * k;
        for (const Alu& a : alu) {
            set(rowA + a.col, a.a, modes[k], cyc8[k], len8[k]);
            set(rowB + a.col, a.b, modes[k], cyc8[k], len8[k]);
        }
        // Word immediates take one byte more. Prefixed forms add the prefix: 4 bytes for immediate
        // and extended, 3 for direct and indexed.
        int len16 = k == 0 ? 3 : len8[k];
        int plen = k == 0 ? 4 : (k == 3 ? 4 : 3);
        set(rowA + 0x3, subd, modes[k], c4_6_6_7[k], len16);
        set(rowB + 0x3, addd, modes[k], c4_6_6_7[k], len16);
        set(rowA + 0xC, cmpx, modes[k], c4_6_6_7[k], len16);
        set(rowA + 0xE, ldxm, modes[k], c3_5_5_6[k], len16);
        set(rowB + 0xC, lddm, modes[k], c3_5_5_6[k], len16);
        set(rowB + 0xE, ldum, modes[k], c3_5_5_6[k], len16);
        set(0x100 + rowA + 0x3, cmpd, modes[k], c5_7_7_8[k], plen);
        set(0x100 + rowA + 0xC, cmpy, modes[k], c5_7_7_8[k], plen);
        set(0x100 + rowA + 0xE, ldym, modes[k], c4_6_6_7[k], plen);
        set(0x100 + rowB + 0xE, ldsm, modes[k], c4_6_6_7[k], plen);
        set(0x200 + rowA + 0x3, cmpu, modes[k], c5_7_7_8[k], plen);
        set(0x200 + rowA + 0xC, cmps, modes[k], c5_7_7_8[k], plen);
        // Stores, JSR and the word stores get no immediate entry, so immediate stops here.
        if (k == 0) continue;
        set(rowA + 0x7, stam, modes[k], cyc8[k], len8[k]);
        set(rowB + 0x7, stbm, modes[k], cyc8[k], len8[k]);
        set(rowA + 0xD, jsrm, modes[k], c0_7_7_8[k], len8[k]);
        set(rowA + 0xF, stxm, modes[k], c0_5_5_6[k], len8[k]);
        set(rowB + 0xD, stdm, modes[k], c0_5_5_6[k], len8[k]);
        set(rowB + 0xF, stum, modes[k], c0_5_5_6[k], len8[k]);
        set(0x100 + rowA + 0xF, stym, modes[k], c0_6_6_7[k], plen);
        set(0x100 + rowB + 0xF, stsm, modes[k], c0_6_6_7[k], plen);
    }
    set(0x8D, bsrm, REL, 7, 2);
    return tb;
}

// Built at compile time, so step does no setup of the tables.
static constexpr Tables tables = makeTables();

// Entries outside 0-767 give 0 or false.
int cpuBaseCycles(int entry) { return entry >= 0 && entry < 768 ? tables.t[entry].cycles : 0; }
int cpuLength(int entry) { return entry >= 0 && entry < 768 ? tables.t[entry].taille : 0; }
bool cpuDefined(int entry) { return entry >= 0 && entry < 768 && tables.t[entry].defined; }

// The prefix entries leave PC at the prefix; the page row gives the rest.
static inline void runPage(E* e, int page) {
    // The prefix entries have length 0, so PC still sits at the prefix, and the page entry's
    // length covers prefix and opcode. Its cycles replace icycles.
    const Entry& t = tables.t[page + *e->fetch++];
    e->mode = t.adr;
    e->PC = (e->PC + t.taille) & 0xFFFF;
    e->icycles = t.cycles;
    t.code(e);
}
static void cd10(E* e) { runPage(e, 0x100); }
static void cd11(E* e) { runPage(e, 0x200); }

// Must run before any step: indexReg and transferReg point into this same record, for indir and
// for TFR and EXG.
void ini6809(E* e) {
    e->X = e->Y = e->U = 0;
    e->S = 0x8000;
    e->A = e->B = e->DP = 0;
    e->res = e->m1 = e->m2 = e->sign = e->ovfl = e->h1 = e->h2 = e->ccrest = 0;
    e->indexReg[0] = &e->X;
    e->indexReg[1] = &e->Y;
    e->indexReg[2] = &e->U;
    e->indexReg[3] = &e->S;
    for (int i = 0; i < 16; i++) e->transferReg[i] = nullptr;
    e->transferReg[1] = &e->X;
    e->transferReg[2] = &e->Y;
    e->transferReg[3] = &e->U;
    e->transferReg[4] = &e->S;
    e->transferReg[5] = &e->PC;
    e->transferReg[8] = &e->A;
    e->transferReg[9] = &e->B;
    e->transferReg[11] = &e->DP;
}

static inline int step(E* e) {
    // fetchAt is consulted once per instruction, at its first byte.
    e->fetch = fetchAt(e, e->PC);
    const Entry& t = tables.t[*e->fetch++];
    e->mode = t.adr;
    e->PC = (e->PC + t.taille) & 0xFFFF;
    e->icycles = t.cycles;
    t.code(e);
    // On the TO7 and TO770, 10 is added to the big-endian counter at TO7_6846_TIMER after each
    // instruction; the byte masks wrap it at 0x10000.
    if (e->machine == TO7_MACHINE_TO7 || e->machine == TO7_MACHINE_TO770) {
        int v = ((e->mem[TO7_6846_TIMER] << 8) | e->mem[TO7_6846_TIMER + 1]) + 10;
        e->mem[TO7_6846_TIMER] = (v >> 8) & 0xFF;
        e->mem[TO7_6846_TIMER + 1] = v & 0xFF;
    }
    return e->icycles;
}

int exe6809(E* e) { return step(e); }

// The budget is checked before each step, so the last instruction can pass it.
void run6809(E* e, int64_t budget, int period) {
    while (e->runCycles < budget) {
        int c = step(e);
        e->totalCycles += (uint32_t)c;
        e->runCycles += c;
        e->framePos += c;
        // framePos wraps at 19968: 19960 plus 10 gives 19970, which becomes 2.
        if (e->framePos > 19967) e->framePos -= 19968;
        e->irqCycles += c;
        // The count is consumed even while I (0x10) is set, so a masked tick is dropped rather
        // than kept pending.
        if (e->irqCycles >= period) {
            e->irqCycles -= period;
            if (!(e->ccrest & 0x10)) {
                e->ccrest |= 0x80;
                pshsr(e, 0xFF);
                e->ccrest |= 0x10;
                e->PC = vector(e, 0xFFF8);
            }
        }
    }
}
