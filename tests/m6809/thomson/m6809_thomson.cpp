// Runs the MC6809 single-step vectors through a 6809 core:
//     m6809_thomson --core thomson|vectrex [--strict-waivers] [--show N] [DIR]
// Each opcode that DIR/metadata.json marks "normal" is run from DIR/<stem>.moo.gz:
// the nine registers, every final RAM byte and the cycle count (the CYCL entry
// count) must match, unless a line of the core's waiver table excuses the
// field. A waiver's predicate looks at the initial state only. The exit status
// is 0 only when every test passes; a missing directory or file fails.
#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "E6809.h"
#include "EmuTO.h"

// ---------------------------------------------------------------- the corpus

enum Field : uint32_t {
    // Bits 0-7 are the registers in the corpus order and bits 8-15 are the CC bits from C (CC bit
    // 0) to E (CC bit 7), so CC bit b maps to F_CC_C << b; fieldNames follows the same bit order,
    // with ram before cycles.
    F_PC = 1 << 0, F_S = 1 << 1, F_U = 1 << 2, F_X = 1 << 3, F_Y = 1 << 4, F_DP = 1 << 5, F_A = 1 << 6, F_B = 1 << 7,
    F_CC_C = 1 << 8, F_CC_V = 1 << 9, F_CC_Z = 1 << 10, F_CC_N = 1 << 11, F_CC_I = 1 << 12, F_CC_H = 1 << 13,
    F_CC_F = 1 << 14, F_CC_E = 1 << 15, F_RAM = 1 << 16, F_CYCLES = 1 << 17,
};
constexpr uint32_t F_REGS = 0xFF, F_CC = 0xFF00, F_ALL = 0x3FFFF;
static const char* fieldNames[] = {"pc", "s", "u", "x", "y", "dp", "a", "b", "C", "V", "Z", "N", "I", "H", "F", "E", "ram", "cycles"};

struct State {
    uint16_t reg[9];   // pc s u x y dp a b cc, the corpus's order
    // Addresses are kept as read, in 32 bits, and masked to 16 bits wherever they are used.
    std::vector<std::pair<uint32_t, uint8_t>> ram;
};
struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    State init, fina;
    uint32_t cycles = 0;
    // Derived from the initial state.
    int entry = 0;                  // page * 256 + opcode
    // Filled by readCase from init.ram with addresses masked; a later duplicate overwrites an
    // earlier one.
    std::map<uint32_t, uint8_t> mem;   // initial RAM
    int read(uint32_t a) const {
        // Addresses wrap at 16 bits, so read(0x10000) returns the byte at 0; any byte not listed
        // in INIT reads as 0.
        auto it = mem.find(a & 0xFFFF);
        return it == mem.end() ? 0 : it->second;
    }
    int pc() const { return init.reg[0]; }
    int cc() const { return init.reg[8]; }
};

static uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

struct Chunk {
    const uint8_t* id;
    const uint8_t* body;
    uint32_t size;
};
// Splits a buffer into back-to-back chunks, each a 4-byte id, a u32 length and a body. It stops
// without error at the first header or body that does not fit, and returns the chunks found so
// far.
static std::vector<Chunk> chunks(const uint8_t* p, size_t n) {
    std::vector<Chunk> out;
    size_t pos = 0;
    while (pos + 8 <= n) {
        uint32_t size = u32(p + pos + 4);
        // Comparing against n - pos - 8 keeps the sum from overflowing; the loop test guarantees
        // that the subtraction cannot go below zero.
        if (size > n - pos - 8) break;
        out.push_back({p + pos, p + pos + 8, size});
        pos += 8 + (size_t)size;
    }
    return out;
}

// FINA starts from a copy of the initial registers, so registers that FINA's mask omits keep their
// INIT values; INIT starts from zeros. RAM is never inherited.
static bool readState(const Chunk& c, State& s, const State* before) {
    if (before) s = *before;
    else std::memset(s.reg, 0, sizeof s.reg);
    s.ram.clear();
    for (const Chunk& k : chunks(c.body, c.size)) {
        if (!std::memcmp(k.id, "REGS", 4)) {
            // A truncated REGS or RAM chunk rejects the whole state; unknown sub-chunks are
            // skipped.
            if (k.size < 2) return false;
            unsigned mask = k.body[0] | (k.body[1] << 8);
            uint32_t at = 2;
            for (int r = 0; r < 9; r++)
                if (mask & (1u << r)) {
                    if (at + 2 > k.size) return false;
                    s.reg[r] = k.body[at] | (k.body[at + 1] << 8);
                    at += 2;
                }
        } else if (!std::memcmp(k.id, "RAM ", 4)) {
            if (k.size < 4) return false;
            uint32_t count = u32(k.body);
            // The product is computed in 64 bits so a huge count cannot wrap. Entries are 5 bytes
            // each, so a count of 2 needs 14 bytes.
            if ((uint64_t)count * 5 + 4 > k.size) return false;
            for (uint32_t i = 0; i < count; i++) s.ram.push_back({u32(k.body + 4 + 5 * i), k.body[8 + 5 * i]});
        }
    }
    return true;
}

static bool readCase(const Chunk& test, Case& c) {
    // The body begins with a 4-byte test index, which is skipped.
    if (test.size < 4) return false;
    bool init = false, fina = false;
    for (const Chunk& k : chunks(test.body + 4, test.size - 4)) {
        if (!std::memcmp(k.id, "NAME", 4) && k.size >= 4) {
            uint32_t n = u32(k.body);
            if (n <= k.size - 4) c.name.assign(reinterpret_cast<const char*>(k.body + 4), n);
        } else if (!std::memcmp(k.id, "BYTS", 4) && k.size >= 4) {
            uint32_t n = u32(k.body);
            if (n <= k.size - 4) c.bytes.assign(k.body + 4, k.body + 4 + n);
        } else if (!std::memcmp(k.id, "INIT", 4)) {
            init = readState(k, c.init, nullptr);
        } else if (!std::memcmp(k.id, "FINA", 4)) {
            // FINA counts only after a valid INIT, because it copies INIT's registers; a FINA
            // chunk that comes first leaves the case rejected.
            fina = init && readState(k, c.fina, &c.init);
        } else if (!std::memcmp(k.id, "CYCL", 4) && k.size >= 4) {
            c.cycles = u32(k.body);
        }
    }
    // A usable case needs both states and at least one instruction byte.
    if (!init || !fina || c.bytes.empty()) return false;
    for (auto& [a, v] : c.init.ram) c.mem[a & 0xFFFF] = v;
    int op = c.bytes[0];
    if ((op == 0x10 || op == 0x11) && c.bytes.size() > 1) c.entry = (op == 0x10 ? 0x100 : 0x200) + c.bytes[1];
    else c.entry = op;
    return true;
}

// The normal opcodes of metadata.json, as file stems ("8b", "10 83").
static bool normalStems(const std::string& dir, std::vector<std::string>& stems) {
    std::FILE* f = std::fopen((dir + "/metadata.json").c_str(), "rb");
    if (!f) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    // Scans the text instead of parsing JSON. A quoted string counts as an opcode key only if,
    // after whitespace and a colon, it is followed by '{'; any other string is stepped over.
    size_t at = text.find("\"opcodes\"");
    if (at == std::string::npos) return false;
    // Entries look like "10 83": { "mnemonic": "CMPD", "status": "normal" }
    while ((at = text.find('"', at + 9)) != std::string::npos) {
        size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        std::string key = text.substr(at + 1, end - at - 1);
        size_t open = text.find_first_not_of(" \t\r\n:", end + 1);
        if (open == std::string::npos || text[open] != '{') {
            at = end;
            continue;
        }
        size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        std::string body = text.substr(open, close - open);
        // The body stops at the first '}', and the status is accepted only with no space or
        // exactly one space after its colon.
        if (body.find("\"status\": \"normal\"") != std::string::npos || body.find("\"status\":\"normal\"") != std::string::npos)
            stems.push_back(key);
        at = close;
    }
    return !stems.empty();
}

static bool readGz(const std::string& path, std::vector<uint8_t>& out) {
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g) return false;
    uint8_t buf[65536];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    // gzread returns 0 at the end of the data and a negative value on error, so only a clean end
    // counts as success.
    bool ok = n == 0;
    gzclose(g);
    return ok;
}

// ---------------------------------------------------------------- the datasheet, for predicates

// The operand's effective address on a 6809 for the documented forms, from
// the initial state; -1 for the forms without one.
static int datasheetEa(const Case& c) {
    // op is the index of the first byte after the opcode: 2 for paged opcodes, 1 otherwise.
    size_t op = c.entry > 0xFF ? 2 : 1;
    int code = c.entry & 0xFF;
    int pc = c.pc();
    auto byte = [&](size_t i) { return i < c.bytes.size() ? c.bytes[i] : 0; };
    int hi = code >> 4;
    // The high nibble chooses the mode. 0, 9 and D are direct (DP:byte), and 7, B and F are
    // extended. 8 and C are immediate, where the operand sits right after the opcode: pc 0x1000
    // with 8B gives 0x1001.
    if (hi == 0x0 || hi == 0x9 || hi == 0xD) return (c.init.reg[5] << 8) | byte(op);
    if (hi == 0x7 || hi == 0xB || hi == 0xF) return (byte(op) << 8) | byte(op + 1);
    if (hi == 0x8 || hi == 0xC) return (pc + op) & 0xFFFF;
    if (hi != 0x6 && hi != 0xA && hi != 0xE) return -1;
    int post = byte(op);
    // Post-byte bits 5-6 pick X, Y, U or S, which are mapped here to their index in reg.
    const int regIndex[4] = {3, 4, 2, 1};   // x y u s in the corpus order
    int r = c.init.reg[regIndex[(post >> 5) & 3]];
    int a = c.init.reg[6], b = c.init.reg[7];
    // The address just after the post-byte, which the PC-relative forms start from.
    int next = pc + (int)op + 1;
    int ea;
    // A 5-bit offset with bit 4 as its sign: post 0x1F gives X - 1 and post 0x05 gives X + 5;
    // these forms are never indirect.
    if (!(post & 0x80)) return (r + ((post & 0x10) ? (post & 0x1F) - 32 : (post & 0x1F))) & 0xFFFF;
    switch (post & 0xF) {
    // Post-increments (0, 1) use the register before it changes; pre-decrements (2, 3) use the
    // lowered value.
    case 0: case 1: case 4: ea = r; break;
    case 2: ea = r - 1; break;
    case 3: ea = r - 2; break;
    case 5: ea = r + (int8_t)b; break;
    case 6: ea = r + (int8_t)a; break;
    case 8: ea = r + (int8_t)byte(op + 1); break;
    case 9: ea = r + ((byte(op + 1) << 8) | byte(op + 2)); break;
    case 11: ea = r + ((a << 8) | b); break;
    // The PC-relative offsets count from the end of the instruction: pc 0x1000 with op 1 gives
    // next 0x1002, and the 8-bit form ends at 0x1003.
    case 12: ea = next + 1 + (int8_t)byte(op + 1); break;
    case 13: ea = next + 2 + (int16_t)((byte(op + 1) << 8) | byte(op + 2)); break;
    case 15: ea = (byte(op + 1) << 8) | byte(op + 2); break;
    // Nibbles 7, 10 and 14 have no address here.
    default: return -1;
    }
    ea &= 0xFFFF;
    // Bit 4 makes the form indirect: the 16-bit pointer is read big-endian from initial RAM. For
    // example, with ea 0x2000 holding 12 34, the result is 0x1234.
    if (post & 0x10) ea = (c.read(ea) << 8) | c.read(ea + 1);
    return ea;
}

static int operand8(const Case& c) {
    int ea = datasheetEa(c);
    // Reads initial RAM, so what the instruction writes does not change the result; -1 when there
    // is no address.
    return ea < 0 ? -1 : c.read(ea);
}
// DAA as the datasheet gives it and as the Thomson core computes it: A and CC.
static void daaDatasheet(int a, int cc, int& ra, int& rc) {
    // The low correction is 6 when H is set or the low nibble is above 9; the high correction is
    // 0x60 when C is set, the high nibble is above 9, or it is above 8 with a low nibble above 9.
    // The mask 0x0D rewrites only C, Z and N. For example, A=0x9A with CC=0 gets 0x66, giving
    // A=0x00 with C and Z set.
    int lo = a & 0xF, hi = a >> 4, corr = 0;
    bool carry = cc & 1;
    if ((cc & 0x20) || lo > 9) corr |= 0x06;
    if (carry || hi > 9 || (hi > 8 && lo > 9)) corr |= 0x60;
    int t = a + corr;
    ra = t & 0xFF;
    bool c = carry || (t & 0x100);
    rc = (cc & ~0x0D) | (ra & 0x80 ? 8 : 0) | (ra == 0 ? 4 : 0) | (c ? 1 : 0);
}
static void daaThomson(int a, int cc, int& ra, int& rc) {
    // The incoming carry is added as 256, so with C set t is always above 0x99 and gets 0x60. For
    // example, A=0x9A with CC=0 gives t=0xA0, then 0x100: A=0x00 with C and Z set.
    int t = a + ((cc & 1) ? 256 : 0);
    if ((a & 0xF) > 9 || (cc & 0x20)) t += 6;
    if (t > 0x99) t += 0x60;
    ra = t & 0xFF;
    rc = (cc & ~0x0D) | (ra & 0x80 ? 8 : 0) | (ra == 0 ? 4 : 0) | ((t >> 8) & 1);
}

// ---------------------------------------------------------------- waivers

struct Waiver {
    // what is the label printed in the summary; applies sees only the initial state; fields is the
    // mask the waiver may clear.
    const char* what;
    bool (*applies)(const Case& c);
    uint32_t fields;
    const char* because;
    // Counts the tests in which this waiver cleared at least one differing field.
    long used;
};

static bool isIndexed(const Case& c) {
    int code = c.entry & 0xFF, hi = code >> 4;
    // Page-0 opcodes 0x30-0x33 take an indexed post-byte without having an indexed high nibble.
    if (c.entry < 0x100 && code >= 0x30 && code <= 0x33) return true;
    return hi == 0x6 || hi == 0xA || hi == 0xE;
}
static int postByte(const Case& c) {
    size_t i = c.entry > 0xFF ? 2 : 1;
    // -1 when the instruction stops before its post-byte.
    return i < c.bytes.size() ? c.bytes[i] : -1;
}
static bool inList(int v, std::initializer_list<int> list) {
    for (int x : list)
        if (x == v) return true;
    return false;
}
// Register codes 0-5 are 16 bits wide; odd lists the codes 6, 7 and 12-15.
static bool wide(int n) { return n <= 5; }
static bool odd(int n) { return inList(n, {6, 7, 12, 13, 14, 15}); }
static bool transferDeparts(const Case& c) {
    if (c.entry != 0x1E && c.entry != 0x1F) return false;
    int post = postByte(c), src = post >> 4, dst = post & 0xF;
    if (odd(src) || odd(dst)) return true;
    // EXG departs whenever the widths differ; TFR only when an 8-bit source goes to a 16-bit
    // destination. For example, post 0x89 (A to B) matches neither, while 0x81 (A to X) matches
    // both.
    return c.entry == 0x1E ? wide(src) != wide(dst) : (!wide(src) && wide(dst));
}

static Waiver thomsonWaivers[] = {
    {"ADC with C set: H",
     [](const Case& c) { return c.entry < 0x100 && ((c.entry & 0xBF) == 0x89 || (c.entry & 0xBF) == 0x99 || (c.entry & 0xBF) == 0xA9 || (c.entry & 0xBF) == 0xB9) && (c.cc() & 1); },
     F_CC_H, "ADC: m1 = h1 = R; m2 = M; h2 = M + C", 0},
    {"SUB/SBC/CMP 8-bit with M = 0x00 or 0x80: V",
     [](const Case& c) {
         int code = c.entry & 0xFF;
         // Page-0 opcodes from 0x80 whose low nibble is 0, 1 or 2 cover both accumulators in every
         // mode; the predicate holds only when the operand read from initial memory is 0x00 or
         // 0x80.
         if (c.entry > 0xFF || code < 0x80 || !inList(code & 0xF, {0x0, 0x1, 0x2})) return false;
         int m = operand8(c);
         return m == 0x00 || m == 0x80;
     },
     F_CC_V, "SUB: m1 = R; m2 = minus M (V is computed from the negated operand)", 0},
    {"NEG of 0x80: V",
     [](const Case& c) {
         // 0x40 and 0x50 use A and B directly; 0x00, 0x60 and 0x70 negate the byte at the operand
         // address.
         if (c.entry == 0x40) return c.init.reg[6] == 0x80;
         if (c.entry == 0x50) return c.init.reg[7] == 0x80;
         return inList(c.entry, {0x00, 0x60, 0x70}) && operand8(c) == 0x80;
     },
     F_CC_V, "NEG: m1 = v; m2 = sign = res = ovfl = minus v (V is never set)", 0},
    {"DAA where the formulas differ",
     [](const Case& c) {
         if (c.entry != 0x19) return false;
         int a1, c1, a2, c2;
         daaDatasheet(c.init.reg[6], c.cc(), a1, c1);
         daaThomson(c.init.reg[6], c.cc(), a2, c2);
         // Runs both models on the initial A and CC, and waives only when they disagree in A or in
         // C, Z or N.
         return a1 != a2 || (c1 & 0x0D) != (c2 & 0x0D);
     },
     F_A | F_CC_C | F_CC_N | F_CC_Z, "DAA: add 0x60 when t is above 0x99", 0},
    {"DAA: V",
     [](const Case& c) { return c.entry == 0x19; },
     F_CC_V, "DAA: V and H untouched (the datasheet leaves V undefined)", 0},
    {"TFR/EXG 8 to 16 bits and codes 6, 7, 12-15",
     transferDeparts, F_ALL & ~(F_RAM | F_CYCLES),
     "the destination nibble: a pointer register receives the value as it is; any other nibble without a pointer sets CC", 0},
    {"indexed nibbles 7, 10, 14 and post-bytes 0x8F, 0xAF, 0xCF, 0xEF",
     [](const Case& c) {
         if (!isIndexed(c)) return false;
         int post = postByte(c);
         // With post-byte bit 7 set, nibbles 7, 10 and 14 and these four post-bytes take the whole
         // record.
         return (post & 0x80) && (inList(post & 0xF, {7, 10, 14}) || inList(post, {0x8F, 0xAF, 0xCF, 0xEF}));
     },
     F_ALL, "7, 10, 14 inder: EA = 0; post-byte 0x8F uses the 16-bit absolute address itself as the EA", 0},
    {"PSHU/PULU cycles",
     [](const Case& c) { return c.entry == 0x36 || c.entry == 0x37; },
     F_CYCLES, "PSHU/PULU use U and push S in place of U; they add no per-register cycles", 0},
    {"instruction running past 0xFFFF",
     [](const Case& c) { return c.pc() + (int)c.bytes.size() > 0x10000; },
     F_ALL, "the fetch pointer reads the bytes that follow the CPU address space in the record", 0},
};

// ---------------------------------------------------------------- cores

struct Core {
    const char* name;
    // Points into a static table of count entries, whose used counters persist across the run.
    Waiver* waivers;
    size_t count;
};

// A single emulator is reused for every case: it is created once in main, after the arguments are
// checked, and deleted at the end.
static EmulatorState* thomson;

// Runs one case on the Thomson core; fills the final registers, the RAM
// bytes at the corpus's addresses and the cycle count.
static void runThomson(const Case& c, uint16_t reg[9], std::vector<uint8_t>& ram, uint32_t& cycles) {
    EmulatorState* e = thomson;
    // Only the bytes listed in INIT are written; every other byte is still zero from the previous
    // cleanup, which matches Case::read returning 0 for unlisted bytes.
    for (auto& [a, v] : c.init.ram) e->mem[a & 0xFFFF] = v;
    e->PC = c.init.reg[0];
    e->S = c.init.reg[1];
    e->U = c.init.reg[2];
    e->X = c.init.reg[3];
    e->Y = c.init.reg[4];
    e->DP = c.init.reg[5] & 0xFF;
    e->A = c.init.reg[6] & 0xFF;
    e->B = c.init.reg[7] & 0xFF;
    setcc(e, c.init.reg[8]);
    // exe6809 runs from the loaded state, and its return value is taken as the cycle count.
    cycles = (uint32_t)exe6809(e);
    reg[0] = e->PC; reg[1] = e->S; reg[2] = e->U; reg[3] = e->X; reg[4] = e->Y;
    reg[5] = e->DP; reg[6] = e->A; reg[7] = e->B; reg[8] = getcc(e);
    ram.clear();
    // The RAM result follows the order of FINA's list, so differences can compare entry by entry.
    for (auto& [a, v] : c.fina.ram) ram.push_back(e->mem[a & 0xFFFF]);
    // Clean for the next case: every byte this one may have touched.
    for (auto& [a, v] : c.init.ram) e->mem[a & 0xFFFF] = 0;
    for (auto& [a, v] : c.fina.ram) e->mem[a & 0xFFFF] = 0;
}

static uint32_t differences(const Case& c, const uint16_t reg[9], const std::vector<uint8_t>& ram, uint32_t cycles) {
    uint32_t d = 0;
    for (int r = 0; r < 8; r++)
        if (reg[r] != c.fina.reg[r]) d |= 1u << r;
    for (int b = 0; b < 8; b++)
        if (((reg[8] ^ c.fina.reg[8]) >> b) & 1) d |= F_CC_C << b;
    for (size_t i = 0; i < ram.size(); i++)
        if (ram[i] != c.fina.ram[i].second) d |= F_RAM;
    if (cycles != c.cycles) d |= F_CYCLES;
    return d;
}

static std::string describe(uint32_t d) {
    std::string s;
    for (int i = 0; i < 18; i++)
        if (d & (1u << i)) s += std::string(s.empty() ? "" : " ") + fieldNames[i];
    return s;
}

int main(int argc, char** argv) {
    std::string core, dir = ZLK_M6809_DIR;
    int show = 40;
    bool strict = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core = argv[++i];
        else if (a == "--strict-waivers") strict = true;
        else if (a == "--show" && i + 1 < argc) show = std::atoi(argv[++i]);
        else dir = a;
    }
    // The table holds the thomson core only; any other name, or no --core, ends with usage and
    // status 2.
    Core cores[] = {{"thomson", thomsonWaivers, sizeof thomsonWaivers / sizeof thomsonWaivers[0]}};
    Core* chosen = nullptr;
    for (Core& k : cores)
        if (core == k.name) chosen = &k;
    if (!chosen) {
        std::fprintf(stderr, "usage: m6809_thomson --core thomson [--strict-waivers] [--show N] [DIR] (unknown core '%s')\n", core.c_str());
        return 2;
    }
    std::vector<std::string> stems;
    if (!normalStems(dir, stems)) {
        std::fprintf(stderr, "%s: no metadata.json with normal opcodes\n", dir.c_str());
        return 1;
    }
    thomson = emulatorCreate(nullptr, 0, TO7_MACHINE_FLAT);
    long passed = 0, failed = 0, excused = 0, shown = 0;
    for (const std::string& stem : stems) {
        std::vector<uint8_t> data;
        // A file that cannot be read, is shorter than 8 bytes, or does not start with "MOO "
        // counts as one failure, and the next stem is tried.
        if (!readGz(dir + "/" + stem + ".moo.gz", data) || data.size() < 8 || std::memcmp(data.data(), "MOO ", 4)) {
            std::fprintf(stderr, "%s: cannot read %s.moo.gz\n", dir.c_str(), stem.c_str());
            failed++;
            continue;
        }
        long index = 0;
        // Only TEST chunks count; messages number them from 0.
        for (const Chunk& t : chunks(data.data(), data.size())) {
            if (std::memcmp(t.id, "TEST", 4)) continue;
            Case c;
            index++;
            if (!readCase(t, c)) {
                std::fprintf(stderr, "%s: malformed test %ld\n", stem.c_str(), index - 1);
                failed++;
                continue;
            }
            uint16_t reg[9];
            std::vector<uint8_t> ram;
            uint32_t cycles;
            runThomson(c, reg, ram, cycles);
            uint32_t d = differences(c, reg, ram, cycles), left = d;
            // Waivers are tried in table order. One applies only if it covers a field still
            // unexcused, and only then is its predicate called. An earlier waiver that clears a
            // field therefore keeps a later waiver covering just that field from being counted.
            for (size_t w = 0; w < chosen->count; w++) {
                Waiver& wv = chosen->waivers[w];
                if ((left & wv.fields) && wv.applies(c)) {
                    wv.used++;
                    left &= ~wv.fields;
                }
            }
            // A case passes once every differing field is cleared; excused counts the passes that
            // needed a waiver.
            if (!left) {
                passed++;
                if (d) excused++;
                continue;
            }
            failed++;
            // Prints at most show failures; shown keeps counting past that.
            if (shown++ < show) {
                std::fprintf(stderr, "FAIL %s [%s]: differs in %s; got", stem.c_str(), c.name.c_str(), describe(left).c_str());
                for (int r = 0; r < 9; r++) std::fprintf(stderr, " %04x", reg[r]);
                std::fprintf(stderr, " cyc %u, want", cycles);
                for (int r = 0; r < 9; r++) std::fprintf(stderr, " %04x", c.fina.reg[r]);
                std::fprintf(stderr, " cyc %u; from", c.cycles);
                for (int r = 0; r < 9; r++) std::fprintf(stderr, " %04x", c.init.reg[r]);
                std::fprintf(stderr, "\n");
            }
        }
    }
    emulatorDelete(thomson);
    for (size_t w = 0; w < chosen->count; w++)
        std::printf("waiver %zu (%s): excused %ld tests%s\n", w + 1, chosen->waivers[w].what, chosen->waivers[w].used,
                    chosen->waivers[w].used ? "" : " (none)");
    std::printf("%s core: %ld of them excused by waivers\n", chosen->name, excused);
    // On the corpus the table was made for, a line that excuses nothing goes.
    for (size_t w = 0; w < chosen->count; w++)
        if (strict && !chosen->waivers[w].used) failed++;
    std::printf("%ld passed, %ld failed\n", passed, failed);
    return failed ? 1 : 0;
}
