// The run loop. The top of the stack, the frame and the code position live in
// locals; they are written back to the Thread before anything that may look
// at the stack (allocation, natives, collector steps, errors) and read again
// afterwards.
#include <cstring>

#include "interpreter.h"
#include "opcodes.h"

#define UNLIKELY(x) __builtin_expect(!!(x), 0)

// The low 32 bits of an integer word with the tag bit cleared: 2n. Nil reads as 0.
static inline uint32_t enc(Value v) { return (uint32_t)v & ~1u; }

// Tests only (fuzzing runs generated programs): when positive, the number of
// instructions still allowed, counted at the collector's pace; a run that
// uses them up ends with "Out of memory". 0: no limit.
int64_t interpreterBudget = 0;

// Runs bytecode from the function value on top of the thread's stack, with its arguments below it,
// until that outermost call returns, a native call ends the run, or an error occurs. It returns
// ERR_OK or an error code, and leaves the stack top written back to th. Control moves by computed
// goto from each handler to the next. Calls and returns build and unwind frames in the same stack,
// so every handler keeps s, top, fp, L and pc in step with one another.
int interpreterRun(Thread* th) {
    Memory* m = th->memory;
    InterpreterState* in = m->interpreter;
    const unsigned char* code = in->code;
    const uint16_t* ops = in->ops;
    Value* s = blockSlots(th->stack);
    int64_t top = th->top;
    int64_t limit = tableSize(th->stack) - 1;   // a push that reaches it grows the stack
    // The frame: fp its frame word (-1 for the outermost call), L its first
    // local. The lowest slot an instruction may take from is fp + 1, the
    // function number is in the frame (fp - 2), the local count is fp - 2 - L.
    int64_t fp = -1, L = 0;
    int64_t pc = -1;   // the outermost call returns to the start of the code area
    // Instructions until the next collector step, counted down.
    int stepEvery = m->stress ? 1 : m->period;
    // left counts down in NEXT; reaching zero sends control to collect. RELOAD keeps it in step
    // when a collector cycle changes the period.
    int left = stepEvery;
    int result = ERR_OK;
    // The values from here to callFn carry state across gotos. tail and f go from exec_value to
    // the call paths, native, linkIndex and viaValue go to call_native, and callFn names the
    // function for call_bytecode.
    bool tail = false;
    Value f = NIL;
    Native* native = nullptr;
    int linkIndex = 0;
    bool viaValue = false;
    int32_t callFn = 0;

    // The dispatch table, indexed by ops[pc]. Its order must match the numbering of the internal
    // opcodes: first the plain opcodes, then EXECTAIL and ILLEGAL, then the generated fused forms,
    // then the named fused forms. The static_assert checks only the count, not the order.
    static const void* const labels[] = {
#define ZLK_OPCODE_LABEL(e, name, operand) &&op_##e,
        ZLK_OPCODES(ZLK_OPCODE_LABEL)
#undef ZLK_OPCODE_LABEL
        &&op_EXECTAIL, &&op_ILLEGAL,
#define ZLK_FUSED_LABEL(v, e, k) &&opf_##v##_##e,
        ZLK_FUSED(ZLK_FUSED_LABEL)
        &&opf_INCR, &&opf_LLADDS, &&opf_LLFETCH, &&opf_LFETCHB, &&opf_SLOCID, &&opf_SLOCIGOTO, &&opf_LCOPY, &&opf_LLBSTORE, &&opf_ANDJ, &&opf_ELSEDROP,
        &&opf_CALLB, &&opf_CALLW, &&opf_CALLB_TAIL, &&opf_CALLW_TAIL,
    };
    static_assert(sizeof(labels) / sizeof(labels[0]) == OPI_COUNT, "one label per opcode");

// Writes the cached top back to th, truncated to int; the frame and pc are not stored there.
#define SYNC() (th->top = (int)top)
// Anything that may allocate may also have ended a collector cycle, which
// sets a new period.
#define RELOAD()                                  \
    do {                                          \
        s = blockSlots(th->stack);                \
        top = th->top;                            \
        limit = tableSize(th->stack) - 1;         \
        int step_ = m->stress ? 1 : m->period;    \
        left += step_ - stepEvery;                \
        stepEvery = step_;                        \
    } while (0)
// Stack slots need no barrier: every mark phase ends by scanning the stack
// again (see the top of memory.cpp).
#define SET(i, v) (s[i] = (v))
// threadBigger may move the stack block, so RELOAD must reread s and limit before any further
// access. A nonzero result ends the run as out of memory.
#define GROW()                                    \
    do {                                          \
        SYNC();                                   \
        int g_ = threadBigger(th);                \
        RELOAD();                                 \
        if (g_) goto out_of_memory;               \
    } while (0)
// The value is stored before the check. This is in bounds because limit is the last slot index, so
// a push landing on limit still fits and then grows the stack for the next one.
#define PUSH(v)                                   \
    do {                                          \
        Value p_ = (v);                           \
        s[++top] = p_;                            \
        if (UNLIKELY(top >= limit)) GROW();       \
    } while (0)
// Makes room so that the top can reach index t without passing the limit.
#define ROOM(t)                                   \
    do {                                          \
        while (UNLIKELY((t) >= limit)) GROW();    \
    } while (0)
// Clearing the popped slot keeps every slot above top nil. call_bytecode depends on this when it
// skips clearing new locals.
#define POP() (s[top--] = NIL)
// Requires k values above the frame word, at fp + 1 .. top. For example, with fp = 10 and top =
// 12, NEED(2) passes (12 - 2 = 10 is not below 10) and NEED(3) jumps to bad_operand.
#define NEED(k)                                   \
    do {                                          \
        if (UNLIKELY(top - (int64_t)(k) < fp)) goto bad_operand; \
    } while (0)
// Each handler has already moved pc to the next instruction. collect therefore runs a step and
// then dispatches that instruction without charging it again.
#define NEXT()                                    \
    do {                                          \
        if (UNLIKELY(--left <= 0)) goto collect;  \
        goto* labels[ops[pc]];                    \
    } while (0)
// Pops two operands: a is the lower one and b the upper. The result goes into a's slot, and the
// emptied top slot is cleared.
#define BINARY_INT(expr)                          \
    do {                                          \
        NEED(2);                                  \
        Value a = s[top - 1], b = s[top];         \
        (void)a; (void)b;                         \
        s[top - 1] = (expr);                      \
        POP();                                    \
        pc++;                                     \
        NEXT();                                   \
    } while (0)
// The binary operations on the words a and b: one definition for the plain
// and the fused instructions.
#define EXPR_ADD valueFrom32(enc(a) + enc(b))
// enc gives 2n, so 2a - 2b = 2(a - b), wrapping at 32 bits, and the low tag bit stays clear.
// Addition works the same way.
#define EXPR_SUB valueFrom32(enc(a) - enc(b))
// Only one operand is scaled, so the product is already 2ab. For example, a = 3 and b = 4 give 3 *
// 8 = 24, which is 2 * 12.
#define EXPR_MUL valueFrom32((uint32_t)valueToInt(a) * enc(b))
// AND, OR and XOR of two even words are even, so the doubled form and the clear tag bit survive
// these operations unchanged.
#define EXPR_AND valueFrom32(enc(a) & enc(b))
#define EXPR_OR valueFrom32(enc(a) | enc(b))
#define EXPR_EOR valueFrom32(enc(a) ^ enc(b))
// Shift counts are masked to 0..31, so an out-of-range count wraps around instead of shifting by
// 32 or more.
#define EXPR_SHL valueFromUint((uint32_t)valueToInt(a) << (valueToInt(b) & 31))
#define EXPR_SHR valueFromInt(valueToInt(a) >> (valueToInt(b) & 31))
// Equality compares whole words, so it applies to any value kind and not only to integers.
#define COND_EQ (a == b)
#define COND_NE (a != b)
#define COND_LT (valueToInt(a) < valueToInt(b))
#define COND_LE (valueToInt(a) <= valueToInt(b))
#define COND_GT (valueToInt(a) > valueToInt(b))
#define COND_GE (valueToInt(a) >= valueToInt(b))
#define COND_LTF (valueToFloat(a) < valueToFloat(b))
#define COND_LEF (valueToFloat(a) <= valueToFloat(b))
#define COND_GTF (valueToFloat(a) > valueToFloat(b))
#define COND_GEF (valueToFloat(a) >= valueToFloat(b))
#define EXPR_EQ valueFromBool(COND_EQ)
#define EXPR_NE valueFromBool(COND_NE)
#define EXPR_LT valueFromBool(COND_LT)
#define EXPR_LE valueFromBool(COND_LE)
#define EXPR_GT valueFromBool(COND_GT)
#define EXPR_GE valueFromBool(COND_GE)
#define EXPR_LTF valueFromBool(COND_LTF)
#define EXPR_LEF valueFromBool(COND_LEF)
#define EXPR_GTF valueFromBool(COND_GTF)
#define EXPR_GEF valueFromBool(COND_GEF)
// Fused only with a constant divisor other than 0; operands are 31-bit, so
// neither can overflow 32 bits.
#define EXPR_DIV valueFromInt(valueToInt(a) / valueToInt(b))
// Only the fused forms use this, and only with a nonzero constant divisor. op_MOD checks b itself.
#define EXPR_MOD valueFromInt(valueToInt(a) % valueToInt(b))
#define EXPR_ADDF valueFromFloat(valueToFloat(a) + valueToFloat(b))
#define EXPR_SUBF valueFromFloat(valueToFloat(a) - valueToFloat(b))
#define EXPR_MULF valueFromFloat(valueToFloat(a) * valueToFloat(b))
// The word of a 4-byte constant instruction (`int` or `float`) at p.
#define CONST_INT(p) valueFromInt(getInt(p))
// The same bit handling as op_FLOAT: the low bit of the float's 32 bits is cleared before the
// value is made.
#define CONST_FLOAT(p) valueFrom32((uint32_t)getInt(p) & ~1u)
// Fused sequences (see InternalOpcode). A sequence of n instructions runs
// through when no collector step falls due inside it and pushing `push`
// values would not grow the stack; otherwise its first instruction runs
// alone. FUSED_END accounts for the instructions run and steps over them.
#define FUSED_GUARD(n, push, plain) \
    if (UNLIKELY(left <= (n) - 1 || top + (push) >= limit)) goto plain
// Together with the decrement in NEXT, this charges n instructions. For n = 3, left drops by 2
// here and by 1 in NEXT. The guard ensured left >= n, so a step can only fall due after the whole
// sequence.
#define FUSED_END(n, len) \
    do {                  \
        left -= (n) - 1;  \
        pc += (len);      \
        NEXT();           \
    } while (0)
// The same for a sequence that often ends a loop body: a `goto` right after
// it is taken at once when no collector step falls due between the two.
#define FUSED_END_GOTO(n, len)                                  \
    do {                                                        \
        pc += (len);                                            \
        if (ops[pc] == OP_GOTO && left > (n)) {                 \
            left -= (n);                                        \
            pc = pc + 1 + getInt(code + pc + 1);                \
        } else {                                                \
            left -= (n) - 1;                                    \
        }                                                       \
        NEXT();                                                 \
    } while (0)
// Ends a fused comparison with the `else` at byte offset e of the sequence.
#define FUSED_BRANCH(n, cond, e)                                        \
    do {                                                                \
        left -= (n) - 1;                                                \
        pc = (cond) ? pc + (e) + 5 : pc + (e) + 1 + getInt(code + pc + (e) + 1); \
        NEXT();                                                         \
    } while (0)
// The same, when a `drop` follows the `else`: it runs when the branch is not taken.
#define FUSED_BRANCH_DROP(n, cond, e)                                   \
    do {                                                                \
        if (cond) {                                                     \
            s[top--] = NIL;                                             \
            left -= (n) - 1;                                            \
            pc += (e) + 6;                                              \
        } else {                                                        \
            left -= (n) - 2;                                            \
            pc = pc + (e) + 1 + getInt(code + pc + (e) + 1);            \
        }                                                               \
        NEXT();                                                         \
    } while (0)
// The byte at pc + offset is used as a local index into the frame, with no check against the local
// count.
#define LOCAL(offset) s[L + code[pc + (offset)]]
// Instructions with a word form (k taken from the stack) and a byte form (k
// from the code). OPERAND reads k; COUNT_OPERAND reads a count of values to
// work on, refused when negative, with `under` more values below them.
// FORM_SIZE is the instruction's length.
#define OPERAND(wordOp)                                      \
    const bool word_ = ops[pc] == (wordOp);                  \
    int64_t k;                                               \
    if (word_) {                                             \
        NEED(1);                                             \
        k = valueToInt(s[top]);                              \
        POP();                                               \
    } else {                                                 \
        k = code[pc + 1];                                    \
    }
// In the word form, the count itself is still on the stack, so the NEED includes one more slot for
// it. For example, with k = 2 and under = 1, four values must lie above fp.
#define COUNT_OPERAND(wordOp, under)                         \
    const bool word_ = ops[pc] == (wordOp);                  \
    int64_t k;                                               \
    if (word_) {                                             \
        NEED(1);                                             \
        k = valueToInt(s[top]);                              \
        if (k < 0) goto bad_operand;                         \
        NEED(k + (under) + 1);                               \
        POP();                                               \
    } else {                                                 \
        k = code[pc + 1];                                    \
        NEED(k + (under));                                   \
    }
// The byte form carries its operand in the code; the word form took it from the stack.
#define FORM_SIZE (word_ ? 1 : 2)

    // An overflow flag left set from earlier refuses the run at once and clears the flag.
    if (m->stackOverflow) {
        m->stackOverflow = 0;
        return ERR_MEMORY;
    }
    // The outermost call: the function value on top, its arguments below.
    tail = false;
    // fp is -1 here, so exec_value treats this as the outermost call. A nil function finishes at
    // once, and a bytecode callee records -1 as its caller frame.
    goto exec_value;

// Runs when left reaches zero. It does one collector step, resets the countdown to the current
// period, and then dispatches the pending instruction.
collect:
    // With a test budget set, each step removes stepEvery instructions from it, so the budget is
    // spent in units of the collector's period.
    if (UNLIKELY(interpreterBudget > 0) && (interpreterBudget -= stepEvery) <= 0) goto out_of_memory;
    SYNC();
    memoryGC(m, m->period);
    stepEvery = m->stress ? 1 : m->period;
    left = stepEvery;
    goto* labels[ops[pc]];

// The plain binary operators all share BINARY_INT. The comparisons leave a boolean word, and the F
// forms read both words as floats.
op_ADD: BINARY_INT(EXPR_ADD);
op_SUB: BINARY_INT(EXPR_SUB);
op_MUL: BINARY_INT(EXPR_MUL);
op_AND: BINARY_INT(EXPR_AND);
op_OR: BINARY_INT(EXPR_OR);
op_EOR: BINARY_INT(EXPR_EOR);
op_SHL: BINARY_INT(EXPR_SHL);
op_SHR: BINARY_INT(EXPR_SHR);
op_EQ: BINARY_INT(EXPR_EQ);
op_NE: BINARY_INT(EXPR_NE);
op_LT: BINARY_INT(EXPR_LT);
op_LE: BINARY_INT(EXPR_LE);
op_GT: BINARY_INT(EXPR_GT);
op_GE: BINARY_INT(EXPR_GE);
op_ADDF: BINARY_INT(EXPR_ADDF);
op_SUBF: BINARY_INT(EXPR_SUBF);
op_MULF: BINARY_INT(EXPR_MULF);
op_LTF: BINARY_INT(EXPR_LTF);
op_LEF: BINARY_INT(EXPR_LEF);
op_GTF: BINARY_INT(EXPR_GTF);
op_GEF: BINARY_INT(EXPR_GEF);

    // ------------------------------------------------------------ fused sequences

#define FUSED_LL(e, k)                               \
    opf_LL_##e : {                                   \
        FUSED_GUARD(3, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = LOCAL(3);            \
        s[++top] = EXPR_##e;                         \
        FUSED_END(3, 5);                             \
    }
// LL above pushes two locals and applies e, with local bytes at offsets 1 and 3 and a length of 5.
// LB replaces the second local with a byte constant. The guard counts two pushes, and any fallback
// runs just the first load.
#define FUSED_LB(e, k)                               \
    opf_LB_##e : {                                   \
        FUSED_GUARD(3, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = valueFromInt(code[pc + 3]); \
        s[++top] = EXPR_##e;                         \
        FUSED_END(3, 5);                             \
    }
// A local followed by a 4-byte int or float constant (2 + 5 + 1 = 8 bytes). k chooses CONST_INT or
// CONST_FLOAT to read the constant.
#define FUSED_LW(e, k)                               \
    opf_LW_##e : {                                   \
        FUSED_GUARD(3, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = CONST_##k(code + pc + 3); \
        s[++top] = EXPR_##e;                         \
        FUSED_END(3, 8);                             \
    }
// A comparison followed directly by an else. It needs two values above fp. It pops both, clears
// their slots, and continues past the else when the condition holds or jumps when it fails.
#define FUSED_CB(e, k)                               \
    opf_CB_##e : {                                   \
        if (UNLIKELY(left <= 1 || top - 1 <= fp)) goto op_##e; \
        Value a = s[top - 1], b = s[top];            \
        s[top] = NIL;                                \
        s[top - 1] = NIL;                            \
        top -= 2;                                    \
        FUSED_BRANCH(2, COND_##e, 1);                \
    }
// Two local loads, a comparison and an else, which starts at byte offset 5. Nothing is pushed; the
// guard counts the two pushes only as the plain run's worst case.
#define FUSED_LLB(e, k)                              \
    opf_LLB_##e : {                                  \
        FUSED_GUARD(4, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = LOCAL(3);            \
        FUSED_BRANCH(4, COND_##e, 5);                \
    }
#define FUSED_LBB(e, k)                              \
    opf_LBB_##e : {                                  \
        FUSED_GUARD(4, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = valueFromInt(code[pc + 3]); \
        FUSED_BRANCH(4, COND_##e, 5);                \
    }
#define FUSED_LWB(e, k)                              \
    opf_LWB_##e : {                                  \
        FUSED_GUARD(4, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = CONST_##k(code + pc + 3); \
        FUSED_BRANCH(4, COND_##e, 8);                \
    }
// A drop follows the else and runs only when the comparison holds. It removes a value that was
// already on the stack, so at least one value must lie above fp.
#define FUSED_LLBD(e, k)                             \
    opf_LLBD_##e : {                                 \
        if (UNLIKELY(top <= fp)) goto op_RLOCB;      \
        FUSED_GUARD(5, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = LOCAL(3);            \
        FUSED_BRANCH_DROP(5, COND_##e, 5);           \
    }
// The left operand of `&&` as a comparison: when false, it stays as the
// result and the branch is taken.
#define FUSED_LLAND(e, k)                            \
    opf_LLAND_##e : {                                \
        FUSED_GUARD(6, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = LOCAL(3);            \
        if (!(COND_##e)) {                           \
            s[++top] = valueFromBool(false);         \
            left -= 4;                               \
            pc = pc + 7 + getInt(code + pc + 7);     \
            NEXT();                                  \
        }                                            \
        FUSED_END(6, 12);                            \
    }
// The same as LLBD, with a byte constant in place of the second local.
#define FUSED_LBBD(e, k)                             \
    opf_LBBD_##e : {                                 \
        if (UNLIKELY(top <= fp)) goto op_RLOCB;      \
        FUSED_GUARD(5, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = valueFromInt(code[pc + 3]); \
        FUSED_BRANCH_DROP(5, COND_##e, 5);           \
    }
// The same as LLBD, with a 4-byte constant. The else starts at offset 8.
#define FUSED_LWBD(e, k)                             \
    opf_LWBD_##e : {                                 \
        if (UNLIKELY(top <= fp)) goto op_RLOCB;      \
        FUSED_GUARD(5, 2, op_RLOCB);                 \
        Value a = LOCAL(1), b = CONST_##k(code + pc + 3); \
        FUSED_BRANCH_DROP(5, COND_##e, 8);           \
    }
// Compares the popped top with a byte constant: intb (2 bytes), the comparison (1) and then the
// else at offset 3. Without an operand on the stack, the plain intb runs.
#define FUSED_TBB(e, k)                              \
    opf_TBB_##e : {                                  \
        if (UNLIKELY(top <= fp)) goto op_INTB;       \
        FUSED_GUARD(3, 1, op_INTB);                  \
        Value a = s[top], b = valueFromInt(code[pc + 1]); \
        s[top--] = NIL;                              \
        FUSED_BRANCH(3, COND_##e, 3);                \
    }
// Applies e to the top of the stack and a local, in place. Two instructions, 3 bytes.
#define FUSED_TL(e, k)                               \
    opf_TL_##e : {                                   \
        if (UNLIKELY(top <= fp)) goto op_RLOCB;      \
        FUSED_GUARD(2, 1, op_RLOCB);                 \
        Value a = s[top], b = LOCAL(1);              \
        s[top] = EXPR_##e;                           \
        FUSED_END(2, 3);                             \
    }
// Applies e to the top of the stack and a byte constant, in place.
#define FUSED_TB(e, k)                               \
    opf_TB_##e : {                                   \
        if (UNLIKELY(top <= fp)) goto op_INTB;       \
        FUSED_GUARD(2, 1, op_INTB);                  \
        Value a = s[top], b = valueFromInt(code[pc + 1]); \
        s[top] = EXPR_##e;                           \
        FUSED_END(2, 3);                             \
    }
// Applies e to the top and a 4-byte constant. The fallback label op_INT or op_FLOAT is chosen by
// k.
#define FUSED_TW(e, k)                               \
    opf_TW_##e : {                                   \
        if (UNLIKELY(top <= fp)) goto op_##k;        \
        FUSED_GUARD(2, 1, op_##k);                   \
        Value a = s[top], b = CONST_##k(code + pc + 1); \
        s[top] = EXPR_##e;                           \
        FUSED_END(2, 6);                             \
    }
// Pops the top, compares it with a 4-byte constant, and then runs the else and the drop. The drop
// removes the next value down, so two values must lie above fp.
#define FUSED_TWBD(e, k)                             \
    opf_TWBD_##e : {                                 \
        if (UNLIKELY(top - 1 <= fp)) goto op_##k;    \
        FUSED_GUARD(4, 1, op_##k);                   \
        Value a = s[top], b = CONST_##k(code + pc + 1); \
        s[top--] = NIL;                              \
        FUSED_BRANCH_DROP(4, COND_##e, 6);           \
    }
// A 4-byte constant followed by a local load. The local's byte sits at offset 6, just past the
// 5-byte constant and the rlocb opcode.
#define FUSED_WL(e, k)                               \
    opf_WL_##e : {                                   \
        FUSED_GUARD(3, 2, op_##k);                   \
        Value a = CONST_##k(code + pc + 1), b = LOCAL(6); \
        s[++top] = EXPR_##e;                         \
        FUSED_END(3, 8);                             \
    }
// An operation on two pushed values whose result the next instruction adds
// to (or subtracts from) the value below: `outer` names that instruction.
#define FUSED_ACCUMULATE(label, e, second, outer)              \
    label : {                                                  \
        if (UNLIKELY(top <= fp)) goto op_RLOCB;                \
        FUSED_GUARD(4, 2, op_RLOCB);                           \
        Value r_;                                              \
        {                                                      \
            Value a = LOCAL(1), b = (second);                  \
            r_ = EXPR_##e;                                     \
        }                                                      \
        {                                                      \
            Value a = s[top], b = r_;                          \
            s[top] = EXPR_##outer;                             \
        }                                                      \
        FUSED_END(4, 6);                                       \
    }
// Computes e on two locals and adds the result to the value below with ADD_INT or ADD_FLOAT, as k
// selects. LLS subtracts as floats, and LBA uses a byte constant with integer addition.
#define FUSED_LLA(e, k) FUSED_ACCUMULATE(opf_LLA_##e, e, LOCAL(3), ADD_##k)
#define FUSED_LLS(e, k) FUSED_ACCUMULATE(opf_LLS_##e, e, LOCAL(3), SUBF)
#define FUSED_LBA(e, k) FUSED_ACCUMULATE(opf_LBA_##e, e, valueFromInt(code[pc + 3]), ADD)
#define EXPR_ADD_INT EXPR_ADD
#define EXPR_ADD_FLOAT EXPR_ADDF
#define FUSED_TWB(e, k)                              \
    opf_TWB_##e : {                                  \
        if (UNLIKELY(top <= fp)) goto op_##k;        \
        FUSED_GUARD(3, 1, op_##k);                   \
        Value a = s[top], b = CONST_##k(code + pc + 1); \
        s[top--] = NIL;                              \
        FUSED_BRANCH(3, COND_##e, 6);                \
    }
// Expands every entry of ZLK_FUSED into its handler through the FUSED_<v> macro that matches its
// shape.
#define FUSED_HANDLER(v, e, k) FUSED_##v(e, k)
    ZLK_FUSED(FUSED_HANDLER)

opf_LLBSTORE: {
    // Three pushes for table, index and constant. The value stored is the byte constant at offset
    // 5, and the sequence is 7 bytes long.
    FUSED_GUARD(4, 3, op_RLOCB);
    Value tv = LOCAL(1), i = LOCAL(3), v = valueFromInt(code[pc + 5]);
    Block* t = valueTable(tv);
    // A non-table value, a nil index or an index out of range leaves the table untouched. The
    // value is pushed as the result either way, as op_STORE does.
    if (t && i != NIL) {
        int32_t k = valueToInt(i);
        // An integer needs neither the barrier nor the table's reference mark.
        if (k >= 0 && k < tableSize(t)) blockSlots(t)[k] = v;
    }
    s[++top] = v;
    FUSED_END_GOTO(4, 7);
}
opf_LCOPY: {
    // The target local's byte is at offset 1 and the source local's at offset 3. Four instructions
    // in 6 bytes.
    FUSED_GUARD(4, 2, op_INTB);
    int c = code[pc + 1];
    // Only the upper bound needs checking, since a byte is never negative. An index outside the
    // locals falls back to the plain path.
    if (UNLIKELY(c >= fp - 2 - L)) goto op_INTB;
    Value v = LOCAL(3);
    s[L + c] = v;
    FUSED_END(4, 6);
}
// The left operand of `&&`: when false it stays as the result.
opf_ANDJ: {
    // Runs as dup, else and drop (1 + 5 + 1 bytes). The fallback is a plain dup.
    if (UNLIKELY(top <= fp)) goto op_DUP;
    FUSED_GUARD(3, 1, op_DUP);
    Value v = s[top];
    // When the value is false, the dup'd copy is consumed by the else and the original stays as
    // the result. Only two of the instructions are charged.
    if (valueIsFalse(v)) {
        left -= 1;
        pc = pc + 2 + getInt(code + pc + 2);
        NEXT();
    }
    s[top--] = NIL;
    FUSED_END(3, 7);
}
opf_ELSEDROP: {
    // Runs as an else followed by a drop. The drop needs a second value, so two values must lie
    // above fp.
    if (UNLIKELY(top - 1 <= fp || left <= 1)) goto op_ELSE;
    Value c = s[top];
    s[top--] = NIL;
    // When the condition is false, the jump skips the drop and only the else is charged, by NEXT.
    if (valueIsFalse(c)) {
        pc = pc + 1 + getInt(code + pc + 1);
        NEXT();
    }
    s[top--] = NIL;
    FUSED_END(2, 6);
}
opf_SLOCIGOTO: {
    // Runs as sloci followed by goto. The goto's offset counts from its own operand at pc + 2, the
    // same as in op_GOTO.
    if (UNLIKELY(left <= 1 || top - 1 <= fp)) goto op_SLOCI;
    int32_t k = valueToInt(s[top - 1]);
    if (UNLIKELY(k < 0 || k >= fp - 2 - L)) goto op_SLOCI;
    // As in op_SLOCI, the value is stored and also stays on the stack in place of the index.
    s[L + k] = s[top];
    s[top - 1] = s[top];
    s[top--] = NIL;
    left -= 1;
    pc = pc + 2 + getInt(code + pc + 2);
    NEXT();
}
opf_SLOCID: {
    // Runs as sloci followed by drop: the value is stored, then both the index and the value are
    // removed.
    if (UNLIKELY(left <= 1 || top - 1 <= fp)) goto op_SLOCI;
    int32_t k = valueToInt(s[top - 1]);
    if (UNLIKELY(k < 0 || k >= fp - 2 - L)) goto op_SLOCI;
    s[L + k] = s[top];
    s[top] = NIL;
    s[top - 1] = NIL;
    top -= 2;
    left -= 1;
    pc += 2;
    NEXT();
}

// Adds a byte constant to a local and stores the sum in the local named at offset 6 (rlocb, intb,
// add, slocb: 7 bytes). It often ends a loop body, so a following goto is taken at once.
opf_INCR: {
    FUSED_GUARD(4, 2, op_RLOCB);
    Value a = LOCAL(1), b = valueFromInt(code[pc + 3]);
    LOCAL(6) = EXPR_ADD;
    FUSED_END_GOTO(4, 7);
}
// The same as INCR, with a second local in place of the constant.
opf_LLADDS: {
    FUSED_GUARD(4, 2, op_RLOCB);
    Value a = LOCAL(1), b = LOCAL(3);
    LOCAL(6) = EXPR_ADD;
    FUSED_END_GOTO(4, 7);
}
// Loads a table and an index from locals and fetches, with the same bounds rules as op_FETCH. Nil
// is pushed on any miss.
opf_LLFETCH: {
    FUSED_GUARD(3, 2, op_RLOCB);
    Value tv = LOCAL(1), i = LOCAL(3);
    Value r = NIL;
    Block* t = valueTable(tv);
    if (t && i != NIL) {
        int32_t k = valueToInt(i);
        if (k >= 0 && k < tableSize(t)) r = blockSlots(t)[k];
    }
    s[++top] = r;
    FUSED_END(3, 5);
}
// Fetches a byte-constant slot from a table held in a local (rlocb, then fetchb with its byte at
// offset 3).
opf_LFETCHB: {
    FUSED_GUARD(2, 1, op_RLOCB);
    Value tv = LOCAL(1);
    Value r = NIL;
    Block* t = valueTable(tv);
    int k = code[pc + 3];
    if (t && k < tableSize(t)) r = blockSlots(t)[k];
    s[++top] = r;
    FUSED_END(2, 4);
}
// A call of a function named by a constant: the function value is never
// pushed. pc is left on the `exec`, as the return offset counts from it.
#define FUSED_CALL(label, plain, fnExpr, len, isTail)                           \
    label : {                                                                   \
        callFn = (fnExpr);                                                      \
        FUSED_GUARD(2, 1, plain);                                               \
        if (UNLIKELY(top - in->fnNargs[callFn] < fp)) goto plain;               \
        left -= 1;                                                              \
        pc += (len);                                                            \
        tail = (isTail);                                                        \
        goto call_bytecode;                                                     \
    }
// Constant-function calls: intb or int followed by exec or exectail. The length steps pc onto the
// exec, so retoff = pc + 1 resumes after it. When the arguments are short, the plain constant push
// runs instead.
FUSED_CALL(opf_CALLB, op_INTB, code[pc + 1], 2, false)
FUSED_CALL(opf_CALLW, op_INT, getInt(code + pc + 1), 5, false)
FUSED_CALL(opf_CALLB_TAIL, op_INTB, code[pc + 1], 2, true)
FUSED_CALL(opf_CALLW_TAIL, op_INT, getInt(code + pc + 1), 5, true)

op_DIV:
// DIV and MOD share one handler, and the opcode chooses between them. Both pop the divisor and
// leave the result in place of the dividend.
op_MOD: {
    NEED(2);
    int32_t a = valueToInt(s[top - 1]), b = valueToInt(s[top]);
    if (b == 0) {
        memoryPrintf(m, LOG_SYSTEM, ops[pc] == OP_DIV ? "BCdiv : division by zero\n" : "BCmod : division by zero\n");
        result = ERR_DIVISION;
        goto finish;
    }
    // Operands are 31-bit, so neither can overflow 32 bits.
    s[top - 1] = valueFromInt(ops[pc] == OP_DIV ? a / b : a % b);
    POP();
    pc++;
    NEXT();
}
// A divisor of -0.0f also compares equal to 0.0f, so it is refused as well.
op_DIVF: {
    NEED(2);
    float b = valueToFloat(s[top]);
    if (b == 0.0f) {
        memoryPrintf(m, LOG_SYSTEM, "BCdivf : division by zero\n");
        result = ERR_DIVISION;
        goto finish;
    }
    s[top - 1] = valueFromFloat(valueToFloat(s[top - 1]) / b);
    POP();
    pc++;
    NEXT();
}

// 0 - 2n = 2(-n), wrapping at 32 bits. This keeps the doubled form.
op_NEG:
    NEED(1);
    s[top] = valueFrom32(0u - enc(s[top]));
    pc++;
    NEXT();
// ~2n = -2n - 1, and clearing the low bit gives -2n - 2 = 2(~n). For example, n = 5: ~10 = -11,
// which masks to -12 = 2 * (-6), and -6 is ~5.
op_NOT:
    NEED(1);
    s[top] = valueFrom32(~enc(s[top]) & ~1u);
    pc++;
    NEXT();
// Flips the float's sign bit in the word, then clears the tag bit.
op_NEGF:
    NEED(1);
    s[top] = valueFrom32(((uint32_t)s[top] ^ 0x80000000u) & ~1u);
    pc++;
    NEXT();
// Logical not: any value that valueIsFalse accepts becomes true, and everything else becomes
// false.
op_NON:
    NEED(1);
    s[top] = valueFromBool(valueIsFalse(s[top]));
    pc++;
    NEXT();

op_NIL:
    PUSH(NIL);
    pc++;
    NEXT();
op_NOP:
    pc++;
    NEXT();
op_DROP:
    NEED(1);
    POP();
    pc++;
    NEXT();
op_DUP:
    NEED(1);
    PUSH(s[top]);
    pc++;
    NEXT();
// A 4-byte immediate: opcode plus operand make 5 bytes.
op_INT:
    PUSH(valueFromInt(getInt(code + pc + 1)));
    pc += 5;
    NEXT();
// A byte immediate is 0..255. Negative or larger values need the 4-byte form.
op_INTB:
    PUSH(valueFromInt(code[pc + 1]));
    pc += 2;
    NEXT();
op_FLOAT:
    PUSH(valueFrom32((uint32_t)getInt(code + pc + 1) & ~1u));
    pc += 5;
    NEXT();

// Branches when the popped value is false. The offset counts from the byte after the opcode; for
// example, pc = 100 with offset 20 goes to 121. When the value is true, the branch steps past the
// 5-byte instruction.
op_ELSE: {
    NEED(1);
    Value c = s[top];
    POP();
    pc = valueIsFalse(c) ? pc + 1 + getInt(code + pc + 1) : pc + 5;
    NEXT();
}
// Same offset rule as ELSE, with no stack effect.
op_GOTO:
    pc = pc + 1 + getInt(code + pc + 1);
    NEXT();

    // ------------------------------------------------------------ tables

op_FETCH: {
    // Table below, index on top. A non-table value, a nil index or an out-of-range index gives nil
    // in place of both.
    NEED(2);
    Value r = NIL;
    Block* t = valueTable(s[top - 1]);
    Value i = s[top];
    if (t && i != NIL) {
        int32_t k = valueToInt(i);
        if (k >= 0 && k < tableSize(t)) r = blockSlots(t)[k];
    }
    POP();
    SET(top, r);
    pc++;
    NEXT();
}
// The byte index is never negative, so only the upper bound is checked.
op_FETCHB: {
    NEED(1);
    Value r = NIL;
    Block* t = valueTable(s[top]);
    int k = code[pc + 1];
    if (t && k < tableSize(t)) r = blockSlots(t)[k];
    SET(top, r);
    pc += 2;
    NEXT();
}
// Unlike FETCHB, the table stays, and its first slot, or nil, is pushed above it.
op_FIRST: {
    NEED(1);
    Block* t = valueTable(s[top]);
    PUSH(t && tableSize(t) > 0 ? blockSlots(t)[0] : NIL);
    pc++;
    NEXT();
}
// Stack order is table, index, value. The store goes through memorySet, and the three slots are
// replaced by the value.
op_STORE: {
    NEED(3);
    Block* t = valueTable(s[top - 2]);
    Value i = s[top - 1], v = s[top];
    if (t && i != NIL) {
        int32_t k = valueToInt(i);
        if (k >= 0 && k < tableSize(t)) memorySet(m, t, k, v);
    }
    SET(top - 2, v);
    POP();
    POP();
    pc++;
    NEXT();
}
// The word form holds table, value and k, so it needs 3. The byte form holds table and value.
// After k is read, the value is popped and the table stays.
op_UPDT:
op_UPDTB: {
    NEED(ops[pc] == OP_UPDT ? 3 : 2);
    OPERAND(OP_UPDT);
    Block* t = valueTable(s[top - 1]);
    if (t && k >= 0 && k < tableSize(t)) memorySet(m, t, k, s[top]);
    POP();
    pc += FORM_SIZE;
    NEXT();
}
// Allocation may run the collector or move the stack, so top is synced before it and everything is
// reloaded after it. An overflow is reported through the flag.
op_MKTAB:
op_MKTABB: {
    OPERAND(OP_MKTAB);
    SYNC();
    stackPushmalloc(th, k, BlockKind::Table);
    RELOAD();
    if (UNLIKELY(m->stackOverflow)) goto out_of_memory;
    pc += FORM_SIZE;
    NEXT();
}
// Takes k values from the stack as the table's contents; COUNT_OPERAND has checked that they are
// there.
op_DFTAB:
op_DFTABB: {
    COUNT_OPERAND(OP_DFTAB, 0);
    SYNC();
    stackDeftab(th, (int)k);
    RELOAD();
    if (UNLIKELY(m->stackOverflow)) goto out_of_memory;
    pc += FORM_SIZE;
    NEXT();
}
// The word form's index is checked before OPERAND pops it. A string entry holds a 4-byte length
// followed by its bytes.
op_STRING:
op_STRINGB: {
    if (ops[pc] == OP_STRING) {
        NEED(1);
        int32_t j = valueToInt(s[top]);
        if (j < 0 || j >= in->stringCount) goto bad_operand;
    }
    OPERAND(OP_STRING);
    const unsigned char* str = in->strings[k];
    SYNC();
    stackPushbinary(th, str + 4, getInt(str));
    RELOAD();
    if (UNLIKELY(m->stackOverflow)) goto out_of_memory;
    pc += FORM_SIZE;
    NEXT();
}

    // ------------------------------------------------------------ variables

op_RGLOB: {
    NEED(1);
    int32_t k = valueToInt(s[top]);
    if (k < 0 || k >= in->globalCount) goto bad_operand;
    SET(top, blockSlots(in->globals)[k]);
    pc++;
    NEXT();
}
op_RGLOBB:
    PUSH(blockSlots(in->globals)[code[pc + 1]]);
    pc += 2;
    NEXT();
// The value lies under the index, and both are popped.
op_SGLOB: {
    NEED(2);
    int32_t k = valueToInt(s[top]);
    if (k < 0 || k >= in->globalCount) goto bad_operand;
    memorySet(m, in->globals, k, s[top - 1]);
    POP();
    POP();
    pc++;
    NEXT();
}
op_SGLOBB:
    NEED(1);
    memorySet(m, in->globals, code[pc + 1], s[top]);
    POP();
    pc += 2;
    NEXT();
// The index lies under the value. The value is stored and then stays as the result.
op_SGLOBI: {
    NEED(2);
    int32_t k = valueToInt(s[top - 1]);
    if (k < 0 || k >= in->globalCount) goto bad_operand;
    memorySet(m, in->globals, k, s[top]);
    s[top - 1] = s[top];
    POP();
    pc++;
    NEXT();
}
// The local count of the frame is fp - 2 - L, so valid indices run from 0 to that count minus one.
op_RLOC: {
    NEED(1);
    int32_t k = valueToInt(s[top]);
    if (k < 0 || k >= fp - 2 - L) goto bad_operand;
    s[top] = s[L + k];
    pc++;
    NEXT();
}
op_RLOCB:
    PUSH(s[L + code[pc + 1]]);
    pc += 2;
    NEXT();
// The value lies under the index; both are popped.
op_SLOC: {
    NEED(2);
    int32_t k = valueToInt(s[top]);
    if (k < 0 || k >= fp - 2 - L) goto bad_operand;
    s[L + k] = s[top - 1];
    POP();
    POP();
    pc++;
    NEXT();
}
op_SLOCB:
    NEED(1);
    s[L + code[pc + 1]] = s[top];
    POP();
    pc += 2;
    NEXT();
// The index lies under the value. The value is stored and kept as the result.
op_SLOCI: {
    NEED(2);
    int32_t k = valueToInt(s[top - 1]);
    if (k < 0 || k >= fp - 2 - L) goto bad_operand;
    s[L + k] = s[top];
    s[top - 1] = s[top];
    POP();
    pc++;
    NEXT();
}

// Removes the k values under the top and keeps the top. For example, with k = 2, y1 y2 x becomes
// x.
op_SKIP:
op_SKIPB: {
    COUNT_OPERAND(OP_SKIP, 1);   // y1 ... yk x
    s[top - k] = s[top];
    for (int64_t i = 0; i < k; i++) POP();
    pc += FORM_SIZE;
    NEXT();
}

    // ------------------------------------------------------------ calls

op_CALL: {
    // Spreads the table on top into arguments under f. For example, with f at T - 1 and {a, b, c}
    // at T, the stack becomes a, b, c at T - 1 .. T + 1 and f at T + 2. With a nil f or an empty
    // table, only the table is popped.
    NEED(2);
    Value fv = s[top - 1];
    Block* t = valueTable(s[top]);
    int64_t n = t ? tableSize(t) : 0;
    if (fv == NIL || n == 0) {
        POP();
        pc++;
        NEXT();
    }
    // Room first: t stays on the stack while the stack may grow.
    ROOM(top + n - 1);
    // The stack may have moved while growing, so the table and its slots are read again.
    t = valueTable(s[top]);
    Value* src = blockSlots(t);
    int64_t base = top - 1;
    s[top] = NIL;
    for (int64_t i = 0; i < n; i++) SET(base + i, src[i]);
    s[base + n] = fv;
    top = (int)(base + n);
    pc++;
    NEXT();
}
// Moves f from under its k arguments to the top. When f is nil, the arguments are dropped and the
// nil stays.
op_CALLR:
op_CALLRB: {
    COUNT_OPERAND(OP_CALLR, 1);   // f x1 ... xk
    Value fv = s[top - k];
    if (fv == NIL) {
        for (int64_t i = 0; i < k; i++) POP();
    } else {
        std::memmove(s + top - k, s + top - k + 1, (size_t)k * sizeof(Value));
        s[top] = fv;
    }
    pc += FORM_SIZE;
    NEXT();
}

op_EXEC:
    tail = false;
    goto exec_value;
op_EXECTAIL:
    tail = true;
    goto exec_value;

// Unwraps tables: {g, c1 .. ck} puts c1 .. ck where the table was and g on top, then repeats on g.
// For example, {g, 7} gives 7 then g. A one-slot table is replaced by its slot. An empty table, or
// nesting past 1000 levels, is refused.
exec_value: {
    NEED(1);
    f = s[top];
    for (int depth = 0;; depth++) {
        Block* t = valueTable(f);
        if (!t) break;
        int64_t k = tableSize(t) - 1;
        if (k < 0 || depth > 1000) goto bad_operand;
        if (k > 0) {
            ROOM(top + k);
            t = valueTable(s[top]);
            Value* c = blockSlots(t);
            Value g = c[0];
            for (int64_t i = 1; i <= k; i++) SET(top + i - 1, c[i]);
            top += (int)k;
            SET(top, g);
            f = g;
        } else {
            f = blockSlots(t)[0];
            SET(top, f);
        }
    }
    // A nil function is skipped and stays on the stack. At the outermost level, the run ends with
    // ERR_OK.
    if (f == NIL) {
        if (fp < 0) goto finish;   // the outermost call of a nil function gives nil
        pc++;
        NEXT();
    }
    // A function value that names nothing is refused while it is still on the stack.
    if (valueIsRef(f)) goto bad_operand;
    // Negative numbers name native links by ~n, so -1 is link 0 and -3 is link 2. The NEED
    // includes the function value, which is popped before the call.
    int32_t n = valueToInt(f);
    if (n < 0) {
        linkIndex = ~n;
        if (linkIndex >= in->linkCount) goto bad_operand;
        native = in->links[linkIndex];
        NEED(native->code + 1);
        POP();
        viaValue = true;
        goto call_native;
    }
    // A bytecode function number must be below functionCount, and its declared argument count must
    // be present under it.
    if (n >= in->functionCount) goto bad_operand;
    NEED(in->fnNargs[n] + 1);
    POP();
    callFn = n;
    goto call_bytecode;
}

// The function callFn with its arguments on top; pc on the calling instruction.
call_bytecode: {
    // The frame is built as nl local slots from base (the arguments first), then at newfp - 2 the
    // function number, at newfp - 1 the return offset, and at newfp the caller's frame word. For
    // example, nargs 2, nl 5 and top 20 give base 19 and newfp 26.
    int32_t n = callFn;
    int nargs = in->fnNargs[n], nl = in->fnNlocals[n];
    int32_t retoff, callerfp;
    // A tail call reuses the current frame: it keeps that frame's return point and caller, moves
    // the arguments down to L and clears the rest.
    if (tail && fp >= 0) {
        retoff = valueToInt(s[fp - 1]);
        callerfp = valueToInt(s[fp]);
        int64_t from = top - nargs + 1;
        if (from != L) std::memmove(s + L, s + from, (size_t)nargs * sizeof(Value));
        for (int i = L + nargs; i <= top; i++) s[i] = NIL;
        top = L + nargs - 1;
    } else {
        // pc is on the calling instruction, and exec is one byte, so the return resumes just past
        // it.
        retoff = (int32_t)(pc + 1);
        callerfp = fp;
    }
    int64_t base = top - nargs + 1;
    int64_t newfp = base + nl + 2;
    ROOM(newfp);
    // Slots above the top are nil already: the locals need no clearing.
    s[newfp - 2] = valueFromInt(n);
    s[newfp - 1] = valueFromInt(retoff);
    s[newfp] = valueFromInt(callerfp);
    top = fp = newfp;
    L = base;
    pc = in->fnStart[n];
    NEXT();
}

// The link index is a 4-byte operand. pc is moved to its last byte, and call_native's pc++
// completes the 5-byte step.
op_EXECN:
    linkIndex = getInt(code + pc + 1);
    native = in->links[linkIndex];
    viaValue = false;
    pc += 4;   // the common path below steps over the opcode
    goto call_native;

// native->code is the number of arguments. The native must leave exactly one value in their place.
// For example, 3 arguments with the top at 50 must leave the top at 48, and 0 arguments must push
// one value.
call_native: {
    int nargs = native->code;
    NEED(nargs);
    int64_t s0 = top;
    SYNC();
    int r = native->fn(th, native->user);
    RELOAD();
    // A nonzero native result ends the run at once. top has already been reloaded from th, so
    // nothing needs writing back.
    if (r) {
        result = r;
        return result;
    }
    if (UNLIKELY(m->stackOverflow)) goto out_of_memory;
    if (UNLIKELY(top != s0 - nargs + 1)) {
        if (viaValue) {
            memoryPrintf(m, LOG_SYSTEM, "native %x (code=%d) pp=%d, should be %d\n", (unsigned)linkIndex, nargs, (int)top,
                         (int)(s0 - nargs + 1));
            threadPrint(th, 10);
            memoryPrintf(m, LOG_SYSTEM, "(locals=%2d callstack=%3d) : op=%2d :", (int)L, (int)fp, 15);
        } else {
            memoryPrintf(m, LOG_SYSTEM, "native %x pp=%d, should be %d\n", (unsigned)linkIndex, (int)top, (int)(s0 - nargs + 1));
        }
        return ERR_RETURN;
    }
    // A native called at the outermost level, or one that set exitState, ends the run here.
    if (m->exitState || fp < 0) return ERR_OK;
    pc++;
    NEXT();
}

op_RET: {
    // A return needs exactly one value above the frame word: the result.
    if (UNLIKELY(top != fp + 1)) {
        memoryPrintf(m, LOG_SYSTEM, "bytecode pp=%d, should be %d\n", (int)top, (int)(fp + 1));
        memoryPrintf(m, LOG_SYSTEM, "fun=%x\n", (unsigned)(fp >= 0 ? valueToInt(s[fp - 2]) : 0));
        result = ERR_RETURN;
        goto finish;
    }
    int32_t retoff = valueToInt(s[fp - 1]);
    int32_t callerfp = valueToInt(s[fp]);
    // The result replaces the first local, where the arguments began, and the rest of the frame is
    // cleared. For example, L = 19, fp = 26 and top = 27 leave the result at 19 and the top at 19.
    s[L] = s[top];
    for (int i = L + 1; i <= top; i++) s[i] = NIL;
    top = L;
    // A caller word below zero marks the outermost frame, so the run finishes with the result on
    // the stack.
    if (callerfp < 0) goto finish;
    // A frame below a nested run's start can have been disturbed by a callback
    // of the wrong arity; never resume from a frame that makes no sense.
    if (UNLIKELY(callerfp >= L || callerfp < 2 || retoff < 0 || retoff > in->codeSize)) {
        result = ERR_RETURN;
        goto finish;
    }
    int32_t callerfn = valueToInt(s[callerfp - 2]);
    if (UNLIKELY(callerfn < 0 || callerfn >= in->functionCount)) {
        result = ERR_RETURN;
        goto finish;
    }
    fp = callerfp;
    // The caller's L is derived from its frame word and the local count of its function, read from
    // the frame.
    L = fp - 2 - in->fnNlocals[callerfn];
    pc = retoff;
    NEXT();
}

// Reports the opcode byte as signed, and the position as pc + 1. It then aborts through
// memoryAbort and returns ERR_OPERAND.
op_ILLEGAL:
    memoryPrintf(m, LOG_SYSTEM, "\nInterpreter : RUNTIME ERROR = Illegal Opcode %d at %d\n", (int)(signed char)code[pc],
                 (int)(pc + 1));
    memoryAbort(m, 1);
    result = ERR_OPERAND;
    goto finish;

bad_operand:
    result = ERR_OPERAND;
    goto finish;

// Clears the overflow flag so that a later run does not refuse itself at its entry check.
out_of_memory:
    m->stackOverflow = 0;
    result = ERR_MEMORY;
    goto finish;

// Every exit through finish writes top back. The early returns above do not come through here.
finish:
    SYNC();
    return result;
}

// Runs the function value on top with nargs arguments below it. depth is the slot just under all
// of them. For example, with top 40 and nargs 2, depth is 37. On success, out receives
// stackGet(th, 0) when anything remains above depth, otherwise nil. Everything above depth is then
// dropped and the run's code is returned.
int interpreterCallback(Thread* th, int nargs, Value* out) {
    int depth = th->top - nargs - 1;
    int k = interpreterRun(th);
    if (out) *out = k == ERR_OK && th->top > depth ? stackGet(th, 0) : NIL;
    if (th->top > depth) stackDrop(th, th->top - depth);
    return k;
}
