// Interpreter record, native registry, program arguments and the loader.
#include "interpreter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer.h"
#include "file.h"
#include "mzip.h"
#include "opcodes.h"
#include "util.h"

constexpr int32_t PROGRAM_MAGIC = 0x004B4C5A;
constexpr int32_t PROGRAM_VERSION = 256;
// Bounds that no compiled program comes near; they keep a crafted file from
// asking for absurd amounts of memory.
constexpr int32_t MAX_GLOBALS = 1 << 22;
constexpr int32_t MAX_LOCALS = 1 << 20;

// Sums each byte shifted left by a rotating amount of 0 to 7 bits, folds the overflow back in, and
// keeps 8 bits, so the result is 0 to 255, one per native bucket. Example "ab": 'a' (97) with
// shift 0 gives h = 97; 'b' (98) with shift 1 gives v = 196, and (97 + 196 + 0) & 255 = 37. The
// empty string hashes to 0.
int nameHash(const char* name) {
    unsigned h = 0, s = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
        unsigned v = (unsigned)*p << s;
        h = (h + v + (v >> 8)) & 255;
        s = (s + 1) & 7;
    }
    return (int)h;
}

InterpreterState* interpreterCreate(Memory* memory) {
    // calloc leaves every bucket and table pointer null, so std::free on the members no step has
    // filled yet does nothing when interpreterDelete runs on a half-built record.
    InterpreterState* in = static_cast<InterpreterState*>(std::calloc(1, sizeof(InterpreterState)));
    if (!in) return nullptr;
    in->arena = allocCreate();
    in->memory = memory;
    if (!in->arena) {
        interpreterDelete(in);
        return nullptr;
    }
    return in;
}

void interpreterDelete(InterpreterState* in) {
    if (!in) return;
    // The arena holds the natives and the links, strings and functions tables; the image, the
    // per-function tables and ops come from malloc in the loader and are freed one by one.
    allocDelete(in->arena);
    std::free(in->image);
    std::free(in->fnNargs);
    std::free(in->fnNlocals);
    std::free(in->fnStart);
    std::free(in->ops);
    std::free(in);
}

int interpreterAddNative(InterpreterState* in, int count, const char** names, const intptr_t* values,
                         const int* codes, void* user) {
    for (int i = 0; i < count; i++) {
        // Entries with a negative code or no name are skipped, not reported.
        if (codes[i] < 0 || !names[i]) continue;
        // A failure part way returns ERR_MEMORY with the earlier entries of this call still
        // registered.
        Native* n = static_cast<Native*>(allocMalloc(in->arena, sizeof(Native)));
        if (!n) return ERR_MEMORY;
        n->code = codes[i];
        n->name = names[i];
        n->fn = reinterpret_cast<NativeFn>(values[i]);
        n->user = user;
        int h = nameHash(names[i]);
        // New entries go to the front of their bucket, so a name registered twice resolves to its
        // latest registration.
        n->next = in->buckets[h];
        in->buckets[h] = n;
    }
    return 0;
}

Native* interpreterFindNative(InterpreterState* in, const char* name) {
    // name must not be null; the first equal name in the chain wins.
    for (Native* n = in->buckets[nameHash(name)]; n; n = n->next)
        if (!std::strcmp(n->name, name)) return n;
    return nullptr;
}

int interpreterArgv(InterpreterState* in, const char* text) {
    // The argument goes onto the current thread's stack right away. interpreterLoad reads argc, so
    // every interpreterArgv call has to come before the load.
    stackPushstring(in->memory->current, text);
    in->argc++;
    return 0;
}

void interpreterPrintf(InterpreterState* in, const char* format, ...) {
    va_list args;
    va_start(args, format);
    termPrintfv(in->memory->term, LOG_SYSTEM, format, args);
    va_end(args);
}

// Reads the header straight from the code area, so index must be below functionCount and the
// program loaded; fnNargs holds the same value once checkCode has run.
int functionNargs(InterpreterState* in, int index) { return getInt(in->code + in->functions[index]); }
int functionNlocals(InterpreterState* in, int index) { return getInt(in->code + in->functions[index] + 4); }

// ---------------------------------------------------------------- checking

// Reads the image front to back, never past its end.
struct ImageReader {
    const unsigned char* p;
    int64_t size;
    int64_t pos;
    bool ok;

    int32_t int32() {
        // Written as size - pos rather than pos + 4 > size so the test cannot overflow.
        if (pos < 0 || size - pos < 4) {
            ok = false;
            // -1 is also the value that ends the image's lists, so callers must test ok before
            // treating a negative result as an end marker.
            return -1;
        }
        int32_t v = getInt(p + pos);
        pos += 4;
        return v;
    }
};

// Marks the first byte of each fusable sequence of one function (see
// InternalOpcode). Runs after the tail calls are marked; instructions after
// the one being looked at still hold their plain opcodes.
static void fuseCode(InterpreterState* in, int64_t begin, int64_t end) {
    const unsigned char* code = in->code;
    uint16_t* ops = in->ops;
    // Internal opcodes here are tail calls and illegal bytes: one byte each.
    auto length = [&](int64_t pc) -> int64_t { return instructionLength(ops[pc]); };
    for (int64_t pc = begin, len = 0; pc < end; pc += len) {
        len = length(pc);
        // Bytes that start no checked instruction are stepped over one at a time.
        if (ops[pc] == OPI_ILLEGAL) continue;
        // The opcodes of up to six instructions from pc (OPI_ILLEGAL past the function).
        int64_t at[6];
        int op[6];
        at[0] = pc;
        for (int i = 0; i < 6; i++) {
            // Once the function's end is reached every later slot stays at end and reads as
            // OPI_ILLEGAL, so no pattern can match across two functions.
            if (i > 0) at[i] = at[i - 1] < end ? at[i - 1] + length(at[i - 1]) : end;
            op[i] = at[i] < end ? (int)ops[at[i]] : (int)OPI_ILLEGAL;
        }
        // An `int` constant that is not 0 as the divisions read it.
        auto nonzero = [&](int64_t where) { return valueToInt(valueFromInt(getInt(code + where + 1))) != 0; };
        // The operand kind of each macro entry picks the constant that may feed it: OP_FLOAT for
        // float operations, OP_INT otherwise.
        auto isConst = [&](int o, bool floatOp) { return o == (floatOp ? (int)OP_FLOAT : (int)OP_INT); };
        int fused = -1;
        switch (op[0]) {
            case OP_RLOCB: {
                int o2 = op[2];
                // Within each chain the longer sequences are tried first, so for example "rloc.b
                // rloc.b lt dup else drop" becomes OPI_LLAND_LT and not the shorter OPI_LL_LT.
                if (op[1] == OP_RLOCB) {
                    if (o2 == OP_ADD && op[3] == OP_SLOCB) fused = OPI_LLADDS;
                    else if (o2 == OP_FETCH) fused = OPI_LLFETCH;
                    else if (o2 == OP_INTB && op[3] == OP_STORE) fused = OPI_LLBSTORE;
// Each macro list expands to one else-if per operation; the macro is redefined for each pattern
// shape and undefined after use.
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_DUP && op[4] == OP_ELSE && op[5] == OP_DROP) fused = OPI_LLAND_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE && op[4] == OP_DROP) fused = OPI_LLBD_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE) fused = OPI_LLB_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ADD) fused = OPI_LLA_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ADDF) fused = OPI_LLA_##e; \
                           else if (o2 == OP_##e && op[3] == OP_SUBF) fused = OPI_LLS_##e;
                    ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e) fused = OPI_LL_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else if (op[1] == OP_INTB) {
                    // rloc.b; int.b; add; sloc.b fuses to the increment form.
                    if (o2 == OP_ADD && op[3] == OP_SLOCB) fused = OPI_INCR;
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE && op[4] == OP_DROP) fused = OPI_LBBD_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE) fused = OPI_LBB_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ADD) fused = OPI_LBA_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ADD && code[at[1] + 1] != 0) fused = OPI_LBA_##e;
                    ZLK_FUSE_DIVK(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e) fused = OPI_LB_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && code[at[1] + 1] != 0) fused = OPI_LB_##e;
                    ZLK_FUSE_DIVK(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else if (op[1] == OP_INT || op[1] == OP_FLOAT) {
                    // The empty if opens the else-if chain that the macro expansions continue.
                    if (false) {}
// #k[0] is the first letter of the stringized operand kind, 'F' for FLOAT, so an int constant
// never feeds a float comparison or the reverse.
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE && op[4] == OP_DROP && isConst(op[1], #k[0] == 'F')) fused = OPI_LWBD_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[3] == OP_ELSE && isConst(op[1], #k[0] == 'F')) fused = OPI_LWB_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && isConst(op[1], #k[0] == 'F')) fused = OPI_LW_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (o2 == OP_##e && op[1] == OP_INT && nonzero(at[1])) fused = OPI_LW_##e;
                    ZLK_FUSE_DIVK(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else if (op[1] == OP_FETCHB) {
                    // rloc.b followed by fetch.b fuses whatever comes after it.
                    fused = OPI_LFETCHB;
                }
// These else-ifs continue the chain above: when nothing longer matched, rloc.b followed directly
// by a binary operation fuses as that operation with the value already on top.
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e) fused = OPI_TL_##e;
                ZLK_FUSE_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                break;
            }
            case OP_SLOCI:
                // sloci followed by drop or by goto.
                if (op[1] == OP_DROP) fused = OPI_SLOCID;
                else if (op[1] == OP_GOTO) fused = OPI_SLOCIGOTO;
                break;
            case OP_DUP:
                if (op[1] == OP_ELSE && op[2] == OP_DROP) fused = OPI_ANDJ;
                break;
            case OP_ELSE:
                if (op[1] == OP_DROP) fused = OPI_ELSEDROP;
                break;
            case OP_INTB:
            case OP_INT:
            case OP_FLOAT: {
                bool byteForm = op[0] == OP_INTB;
                int64_t f = byteForm ? code[pc + 1] : getInt(code + pc + 1);
                // Only an int constant naming an existing function index may fuse with the exec
                // after it.
                bool callable = op[0] != OP_FLOAT && f >= 0 && f < in->functionCount;
                bool floatK = op[0] == OP_FLOAT;
                if (byteForm && op[1] == OP_RLOCB && op[2] == OP_SLOCI && op[3] == OP_DROP) fused = OPI_LCOPY;
                else if (callable && op[1] == OP_EXEC) fused = byteForm ? OPI_CALLB : OPI_CALLW;
                else if (callable && op[1] == OPI_EXECTAIL) fused = byteForm ? OPI_CALLB_TAIL : OPI_CALLW_TAIL;
                else if (byteForm && op[2] == OP_ELSE) {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e) fused = OPI_TBB_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else if (!byteForm && op[2] == OP_ELSE && op[3] == OP_DROP) {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e && floatK == (#k[0] == 'F')) fused = OPI_TWBD_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                }
                // When the drop after the else is absent, the shorter W cmp else form is tried
                // next.
                if (fused < 0 && !byteForm && op[2] == OP_ELSE) {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e && floatK == (#k[0] == 'F')) fused = OPI_TWB_##e;
                    ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                }
                if (fused >= 0) break;
                if (byteForm) {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e) fused = OPI_TB_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e && f != 0) fused = OPI_TB_##e;
                    ZLK_FUSE_DIVK(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else if (op[1] == OP_RLOCB) {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[2] == OP_##e && floatK == (#k[0] == 'F')) fused = OPI_WL_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                } else {
                    if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e && floatK == (#k[0] == 'F')) fused = OPI_TW_##e;
                    ZLK_FUSE_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
#define ZLK_FUSE_TRY(v, e, k) else if (op[1] == OP_##e && !floatK && nonzero(pc)) fused = OPI_TW_##e;
                    ZLK_FUSE_DIVK(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                }
                break;
            }
            default:
                // Any other instruction fuses only when it is a comparison directly followed by
                // else.
                if (op[1] != OP_ELSE) break;
                if (false) {}
#define ZLK_FUSE_TRY(v, e, k) else if (op[0] == OP_##e) fused = OPI_CB_##e;
                ZLK_FUSE_CMP_INT(ZLK_FUSE_TRY, _) ZLK_FUSE_CMP_FLOAT(ZLK_FUSE_TRY, _)
#undef ZLK_FUSE_TRY
                break;
        }
        // Only the first byte of the sequence changes; the later bytes keep their plain opcodes
        // for jumps that land inside it.
        if (fused >= 0) ops[pc] = (uint16_t)fused;
    }
}

// ZLK_NOFUSE on: no fused sequences (the tests compare runs with and without
// them).
static bool fuseSetting() { return !envSwitch("ZLK_NOFUSE"); }

// Decodes every function of the code area and checks each operand against
// what it names. Fills the per-function tables and the internal opcode of
// every code byte. Gives false for an image that must not run.
static bool checkCode(InterpreterState* in) {
    int n = in->functionCount;
    const unsigned char* code = in->code;
    int64_t size = in->codeSize;
    in->fnNargs = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)n));
    in->fnNlocals = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)n));
    in->fnStart = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)n));
    // One byte more than the code, so that running off the end meets an illegal byte.
    in->ops = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * ((size_t)size + 1)));
    if (!in->fnNargs || !in->fnNlocals || !in->fnStart || !in->ops) return false;
    // Header bytes and operand bytes stay OPI_ILLEGAL, so a jump into them, or running past the
    // end, stops as an illegal instruction.
    std::fill(in->ops, in->ops + size + 1, (uint16_t)OPI_ILLEGAL);

    std::vector<int64_t> starts;
    for (int i = 0; i < n; i++) {
        int64_t off = in->functions[i];
        // The 8-byte header (argument count, then local count) must lie wholly inside the code
        // area.
        if (off < 0 || off + 8 > size) return false;
        int32_t nargs = getInt(code + off), nlocals = getInt(code + off + 4);
        // A function's locals include its arguments, hence nlocals >= nargs.
        if (nargs < 0 || nlocals < nargs || nlocals > MAX_LOCALS) return false;
        in->fnNargs[i] = nargs;
        in->fnNlocals[i] = nlocals;
        in->fnStart[i] = (int32_t)(off + 8);
        starts.push_back(off);
    }
    // Several functions may share one header. A body runs from 8 bytes past its header to the next
    // distinct header, and the last to the end of the code. Example: offsets 20, 0, 20 give starts
    // 0 and 20, bodies 8 to 19 and 28 to the end.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    // Instruction starts, to check jump targets.
    std::vector<bool> isStart((size_t)size + 1, false);
    for (size_t f = 0; f < starts.size(); f++) {
        int64_t begin = starts[f] + 8;
        int64_t end = f + 1 < starts.size() ? starts[f + 1] : size;
        // An empty body (begin == end) is allowed.
        if (begin > end) return false;   // headers overlap
        for (int64_t pc = begin; pc < end;) {
            // The signed cast makes bytes of 0x80 and above negative, so they fall under the
            // illegal test together with values at or past OP_COUNT.
            int op = (signed char)code[pc];
            isStart[(size_t)pc] = true;
            if (op < 0 || op >= OP_COUNT) {
                pc++;
                continue;   // illegal at run time, also when jumped to
            }
            int64_t len = instructionLength(op);
            // No instruction's operands may run into the next header.
            if (pc + len > end) return false;
            pc += len;
        }
    }

    // A second pass, because a forward jump can only be checked once every instruction start of
    // the body is known.
    for (size_t f = 0; f < starts.size(); f++) {
        int64_t begin = starts[f] + 8;
        int64_t end = f + 1 < starts.size() ? starts[f + 1] : size;
        int32_t nlocals = getInt(code + starts[f] + 4);
        for (int64_t pc = begin; pc < end;) {
            int op = (signed char)code[pc];
            if (op < 0 || op >= OP_COUNT) {
                pc++;
                continue;
            }
            const unsigned char* operand = code + pc + 1;
            switch (op) {
                case OP_ELSE:
                case OP_GOTO: {
                    // Offsets count from the byte after the opcode: an else at 100 with operand
                    // -10 targets 91, which must be an instruction start in the same body.
                    int64_t target = pc + 1 + (int64_t)getInt(operand);
                    if (target < begin || target >= end || !isStart[(size_t)target]) return false;
                    break;
                }
                case OP_EXECN:
                    // native calls index the links table.
                    if (getInt(operand) < 0 || getInt(operand) >= in->linkCount) return false;
                    break;
                case OP_RLOCB:
                case OP_SLOCB:
                    // Byte operands are unsigned, so only the upper bound needs checking.
                    if (operand[0] >= nlocals) return false;
                    break;
                case OP_RGLOBB:
                case OP_SGLOBB:
                    if (operand[0] >= in->globalCount) return false;
                    break;
                case OP_STRINGB:
                    if (operand[0] >= in->stringCount) return false;
                    break;
                default: break;
            }
            // ops is filled only for legal instructions whose operands passed.
            in->ops[pc] = (uint16_t)op;
            pc += instructionLength(op);
        }
        // A call whose next instruction (past nops and gotos) is a return is a tail call.
        for (int64_t pc = begin; pc < end; pc++) {
            if (in->ops[pc] != OP_EXEC) continue;
            int64_t q = pc + 1;
            // The step cap ends a cycle of gotos; each goto target was checked above to be a start
            // in this body.
            for (int steps = 0; steps < 1000 && q < end; steps++) {
                if (in->ops[q] == OP_NOP) q++;
                else if (in->ops[q] == OP_GOTO) q = q + 1 + getInt(code + q + 1);
                else break;
            }
            if (q < end && in->ops[q] == OP_RET) in->ops[pc] = OPI_EXECTAIL;
        }
    }
    // Fusing runs only after every function's tail calls are marked, which fuseCode depends on.
    if (fuseSetting()) {
        for (size_t f = 0; f < starts.size(); f++)
            fuseCode(in, starts[f] + 8, f + 1 < starts.size() ? starts[f + 1] : size);
    }
    return true;
}

// Reads the lists of the image and checks the code. The image is in->image.
static int parseImage(InterpreterState* in, const char* name) {
    Memory* m = in->memory;
    ImageReader r{in->image, in->imageSize, 0, true};
    // Opens the terminal mask fully so the failure message is shown whatever was filtered before.
    auto bad = [&]() {
        termSetmask(m->term, LOG_ALL);
        interpreterPrintf(in, "Interpreter : bad binary format '%s'\n", name);
        return ERR_FILE;
    };

    // Image layout: global count; link names, each NUL-terminated, ended by an empty name;
    // strings, each an int32 length then its bytes, ended by a negative length; function header
    // offsets ended by a negative one; then the code area.
    int32_t globals = r.int32();
    if (!r.ok || globals < 0 || globals > MAX_GLOBALS) return bad();
    int64_t linksAt = r.pos;
    int linkCount = 0;
    for (;;) {
        // The search stops at the image end; the 0xFF byte placed there is no terminator, so an
        // unterminated name fails.
        const void* nul = std::memchr(in->image + r.pos, 0, (size_t)(in->imageSize - r.pos));
        if (!nul) return bad();
        int64_t len = static_cast<const unsigned char*>(nul) - (in->image + r.pos);
        r.pos += len + 1;
        if (len == 0) break;
        linkCount++;
    }
    int64_t stringsAt = r.pos;
    int stringCount = 0;
    for (;;) {
        int32_t len = r.int32();
        if (!r.ok) return bad();
        if (len < 0) break;
        // The string bytes must fit in what is left of the image.
        if (len > in->imageSize - r.pos) return bad();
        r.pos += len;
        stringCount++;
    }
    int64_t functionsAt = r.pos;
    int functionCount = 0;
    for (;;) {
        int32_t off = r.int32();
        if (!r.ok) return bad();
        if (off < 0) break;
        functionCount++;
    }
    if (functionCount == 0) return bad();
    // Function offsets count from here, the byte after the terminating offset.
    in->code = in->image + r.pos;
    in->codeSize = in->imageSize - r.pos;

    in->globalCount = globals;
    in->globals = memoryMalloc(m, globals, BlockKind::Table);
    // Registered as a root so the collector keeps the globals table.
    if (!in->globals || memoryAddroot(m, in->globals)) return ERR_MEMORY;

    in->linkCount = linkCount;
    // One spare slot, so the request is never zero-sized when there are no links.
    in->links = static_cast<Native**>(allocMalloc(in->arena, sizeof(Native*) * (size_t)(linkCount + 1)));
    if (!in->links) return ERR_MEMORY;
    // A second walk over the names the first pass has already bounded.
    const char* linkName = reinterpret_cast<const char*>(in->image + linksAt);
    for (int i = 0; i < linkCount; i++) {
        interpreterPrintf(in, "link %s (%x)\n", linkName, (unsigned)i);
        Native* native = interpreterFindNative(in, linkName);
        if (!native) {
            interpreterPrintf(in, "Interpreter : cannot link with '%s'\n", linkName);
            // A single unresolved name fails the whole load.
            return ERR_LINK;
        }
        in->links[i] = native;
        linkName += std::strlen(linkName) + 1;
    }
    interpreterPrintf(in, "load %d globals\n", globals);
    interpreterPrintf(in, "load %d links\n", linkCount);

    in->stringCount = stringCount;
    in->strings = static_cast<const unsigned char**>(
        allocMalloc(in->arena, sizeof(unsigned char*) * (size_t)(stringCount + 1)));
    if (!in->strings) return ERR_MEMORY;
    int64_t pos = stringsAt;
    for (int i = 0; i < stringCount; i++) {
        // Each entry points at the string's length prefix, not its bytes.
        in->strings[i] = in->image + pos;
        pos += 4 + getInt(in->image + pos);
    }
    interpreterPrintf(in, "load %d strings\n", stringCount);

    in->functionCount = functionCount;
    in->functions = static_cast<int32_t*>(allocMalloc(in->arena, sizeof(int32_t) * (size_t)functionCount));
    if (!in->functions) return ERR_MEMORY;
    for (int i = 0; i < functionCount; i++) in->functions[i] = getInt(in->image + functionsAt + 4 * (int64_t)i);
    interpreterPrintf(in, "load %d functions\n", functionCount);
    if (!checkCode(in)) return bad();
    return ERR_OK;
}

int interpreterLoad(InterpreterState* in, const char* source, int64_t size) {
    Memory* m = in->memory;
    const char* name = size < 0 ? source : "(image)";
    if (size < 0) {
        File* f = fileCreate(m->paths);
        int64_t length = 0;
        char* content = nullptr;
        // The read stops at BINARY_MAX_LENGTH.
        if (fileOpenread(f, source) == 0) content = fileGetcontentUpto(f, &length, BINARY_MAX_LENGTH);
        fileDelete(f);
        // At least the 8 bytes of magic and version must be there, plus some payload.
        if (!content || length <= 7) {
            std::free(content);
            termSetmask(m->term, LOG_ALL);
            interpreterPrintf(in, "Interpreter : cannot open binary file '%s'\n", source);
            return ERR_FILE;
        }
        ByteBuffer* out = bufferCreate();
        const unsigned char* u = reinterpret_cast<const unsigned char*>(content);
        // File layout: magic, version, then a compressed payload whose unpacked image must itself
        // end with the magic.
        bool ok = getInt(u) == PROGRAM_MAGIC && getInt(u + 4) == PROGRAM_VERSION &&
                  Munzip(content + 8, length - 8, out) == 0 && bufferGetsize(out) >= 4 &&
                  getInt(reinterpret_cast<unsigned char*>(bufferGetstart(out)) + bufferGetsize(out) - 4) ==
                      PROGRAM_MAGIC;
        std::free(content);
        if (!ok) {
            bufferDelete(out);
            termSetmask(m->term, LOG_ALL);
            interpreterPrintf(in, "Interpreter : bad binary format '%s'\n", source);
            return ERR_FILE;
        }
        in->imageSize = bufferGetsize(out);
        // One byte more for the end marker written below.
        in->image = static_cast<unsigned char*>(std::malloc((size_t)in->imageSize + 1));
        if (in->image) std::memcpy(in->image, bufferGetstart(out), (size_t)in->imageSize);
        bufferDelete(out);
    } else {
        in->imageSize = size;
        in->image = static_cast<unsigned char*>(std::malloc((size_t)size + 1));
        // A zero-sized image is copied as nothing and then fails in parseImage.
        if (in->image && size > 0) std::memcpy(in->image, source, (size_t)size);
    }
    if (!in->image) return ERR_MEMORY;
    // Running off the end of the last function meets this illegal byte.
    in->image[in->imageSize] = 0xFF;

    int k = parseImage(in, name);
    if (k) return k;

    Thread* th = m->current;
    interpreterPrintf(in, "argc=%d\n", in->argc);
    // By now the argc strings from interpreterArgv sit on the thread's stack; this nil goes above
    // them, and stackDeftab then runs once per argument with 2.
    stackPush(th, NIL);
    for (int i = 0; i < in->argc; i++) stackDeftab(th, 2);
    // The last function's index ends up on top of the stack.
    stackPush(th, valueFromInt(in->functionCount - 1));
    return ERR_OK;
}
