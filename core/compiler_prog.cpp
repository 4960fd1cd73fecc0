// Expressions: sequences, conditionals, cons, and the operator levels down to
// the unary operators; terms are compiler_term.cpp.
#include <cstring>

#include "compiler.h"
#include "compiler_type.h"
#include "parser.h"

namespace {

// ANY leaves the left operand unconstrained; it is still unified with the right operand, so == and
// != compare two values of one type.
enum OperandKind { ANY, INT, FLOAT };

struct BinaryOp {
    const char* token;
    Opcode op;
    OperandKind operand;   // what the left operand is unified with
    OperandKind result;
};

// Every comparison yields an integer; the float forms "=." and "!=." reuse OP_EQ and OP_NE and
// differ from == and != only in requiring float operands.
constexpr BinaryOp comparisons[] = {
    {"==", OP_EQ, ANY, INT},     {"!=", OP_NE, ANY, INT},     {"<", OP_LT, INT, INT},
    {">", OP_GT, INT, INT},      {"<=", OP_LE, INT, INT},     {">=", OP_GE, INT, INT},
    {"=.", OP_EQ, FLOAT, INT},   {"!=.", OP_NE, FLOAT, INT},  {"<.", OP_LTF, FLOAT, INT},
    {">.", OP_GTF, FLOAT, INT},  {"<=.", OP_LEF, FLOAT, INT}, {">=.", OP_GEF, FLOAT, INT},
};
constexpr BinaryOp additives[] = {
    {"+", OP_ADD, INT, INT}, {"-", OP_SUB, INT, INT}, {"+.", OP_ADDF, FLOAT, FLOAT}, {"-.", OP_SUBF, FLOAT, FLOAT},
};
constexpr BinaryOp multiplicatives[] = {
    {"*", OP_MUL, INT, INT},          {"/", OP_DIV, INT, INT},           {"%", OP_MOD, INT, INT},
    {"*.", OP_MULF, FLOAT, FLOAT},    {"/.", OP_DIVF, FLOAT, FLOAT},
};
constexpr BinaryOp bitwises[] = {
    {"&", OP_AND, INT, INT}, {"^", OP_EOR, INT, INT}, {"<<", OP_SHL, INT, INT},
    {">>", OP_SHR, INT, INT}, {"|", OP_OR, INT, INT},
};

// Tables are searched in order; the first-character test skips strcmp for most entries. A null
// token matches nothing.
template <size_t N>
const BinaryOp* findOp(const BinaryOp (&ops)[N], const char* token) {
    if (!token) return nullptr;
    for (const BinaryOp& o : ops)
        if (o.token[0] == token[0] && std::strcmp(o.token, token) == 0) return &o;
    return nullptr;
}

bool is(const char* token, const char* text) {
    return token && token[0] == text[0] && std::strcmp(token, text) == 0;
}

Type* typeOf(CompilerState* c, OperandKind kind) { return kind == FLOAT ? c->typeFloat : c->typeInteger; }

// The literal is read as a 32-bit float and its bit pattern returned unchanged as OP_FLOAT's int
// operand.
uint32_t floatBits(const char* token) {
    float f = zlk_atof(token);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

Type* parsea6(CompilerState* c, int d);

// A prefix operator applied to a unary: its operand unified with kind.
Type* prefix(CompilerState* c, int d, OperandKind kind, Opcode op) {
    // compilerEnter bounds nesting for chains such as "- - - x"; a false return fails the
    // expression, and compilerLeave follows each successful enter.
    if (!compilerEnter(c)) return nullptr;
    Type* t = parsea6(c, d);
    compilerLeave(c);
    if (!t || compilerUnif(c, t, typeOf(c, kind))) return nullptr;
    compilerEmit(c, op);
    return typeOf(c, kind);
}

// Unary operators and float literals.
Type* parsea6(CompilerState* c, int d) {
    ParserState* p = c->parser;
    const char* token = parserNext(p);
    // A "-" directly before a literal is folded into the constant: for a float the sign bit is
    // flipped, for a decimal the value is negated in unsigned arithmetic, so "-5" emits
    // 0xFFFFFFFB, int32 -5, with no signed overflow.
    if (is(token, "-")) {
        token = parserNext(p);
        if (token && isfloat(token)) {
            compilerEmitInt(c, OP_FLOAT, int32_t(floatBits(token) ^ 0x80000000u));
            return c->typeFloat;
        }
        if (token && isdecimal(token)) {
            compilerEmitInt(c, OP_INT, int32_t(0u - uint32_t(zlk_atoi(token, 1))));
            return c->typeInteger;
        }
        // Only the token after "-" is handed back; the "-" stays consumed and becomes OP_NEG on
        // the unary that follows.
        parserGiveback(p);
        return prefix(c, d, INT, OP_NEG);
    }
    if (is(token, "~")) return prefix(c, d, INT, OP_NOT);
    if (is(token, "-.")) return prefix(c, d, FLOAT, OP_NEGF);
    if (token && isfloat(token)) {
        compilerEmitInt(c, OP_FLOAT, int32_t(floatBits(token)));
        return c->typeFloat;
    }
    parserGiveback(p);
    return compilerParseterm(c, d);
}

// One left-associative level: operands from next, operators from ops.
template <size_t N>
Type* binaryLevel(CompilerState* c, int d, const BinaryOp (&ops)[N], Type* (*next)(CompilerState*, int)) {
    // Left-associative: "a - b - c" emits a, b, OP_SUB, c, OP_SUB. The left type is checked before
    // the right operand is parsed at d + 1, the right must unify with the left, and the result
    // type comes from the table; nullptr only follows a failure.
    Type* left = next(c, d);
    while (left) {
        const BinaryOp* o = findOp(ops, parserNext(c->parser));
        if (!o) {
            parserGiveback(c->parser);
            return left;
        }
        if (o->operand != ANY && compilerUnif(c, left, typeOf(c, o->operand))) return nullptr;
        Type* right = next(c, d + 1);
        if (!right || compilerUnif(c, right, left)) return nullptr;
        compilerEmit(c, o->op);
        left = typeOf(c, o->result);
    }
    return nullptr;
}

// Precedence rises downward: bitwise binds tightest, just above unary, so "a + b & c" is a + (b &
// c) and "a < b + c" compares with the sum.
Type* parsea5(CompilerState* c, int d) { return binaryLevel(c, d, bitwises, parsea6); }
Type* parsea4(CompilerState* c, int d) { return binaryLevel(c, d, multiplicatives, parsea5); }
Type* parsea3(CompilerState* c, int d) { return binaryLevel(c, d, additives, parsea4); }
Type* parsea2(CompilerState* c, int d) { return binaryLevel(c, d, comparisons, parsea3); }

// Any number of "!" before a comparison.
Type* parsea1(CompilerState* c, int d) {
    // Every "!" is counted and the first other token handed back; the nots apply to the whole
    // comparison, so "!a == b" is !(a == b), and each emits its own OP_NON.
    int64_t nots = 0;
    while (is(parserNext(c->parser), "!")) nots++;
    parserGiveback(c->parser);
    Type* t = parsea2(c, d);
    if (!t || nots == 0) return t;
    if (compilerUnif(c, t, c->typeInteger)) return nullptr;
    for (int64_t i = 0; i < nots; i++) compilerEmit(c, OP_NON);
    return c->typeInteger;
}

// "&&" and "||": the right operand runs only when the left does not decide.
Type* parsearithm(CompilerState* c, int d) {
    // "&&" and "||" share one level, so "a && b || c" groups as (a && b) || c.
    Type* left = parsea1(c, d);
    while (left) {
        const char* token = parserNext(c->parser);
        bool orElse = is(token, "||");
        if (!orElse && !is(token, "&&")) {
            parserGiveback(c->parser);
            return left;
        }
        if (compilerUnif(c, left, c->typeInteger)) return nullptr;
        // The left value is duplicated; for "||" the copy is negated with OP_NON so the OP_ELSE
        // jump is taken in the opposite case. OP_DROP runs only on the path into the right
        // operand, discarding the left value there so the right one replaces it.
        compilerEmit(c, OP_DUP);
        if (orElse) compilerEmit(c, OP_NON);
        int end = compilerEmitJump(c, OP_ELSE);
        compilerEmit(c, OP_DROP);
        Type* right = parsea1(c, d);
        if (!right || compilerUnif(c, right, c->typeInteger)) return nullptr;
        compilerPatchJump(c, end);
        left = c->typeInteger;
    }
    return nullptr;
}

Type* parseconditional(CompilerState* c, int d, Type* condition);

// head :: tail, right-associative; compiled without recursion so that long
// chains cost no C stack: the heads at d, d + 1, ..., the cells built last.
Type* parselist(CompilerState* c, int d) {
    int heads = 0;   // their types wait on the type stack
    Type* t = parsearithm(c, d);
    while (t && is(parserNext(c->parser), "::")) {
        if (compilerStackPush(c, t)) return nullptr;
        t = parsearithm(c, d + ++heads);
    }
    if (!t) return nullptr;
    parserGiveback(c->parser);
    if (heads == 0) return t;
    // A "?" after the last element makes a conditional of that last element alone, before the
    // cells are built.
    if (is(parserNext(c->parser), "?")) {
        t = parseconditional(c, d + heads, t);
        if (!t) return nullptr;
    } else {
        parserGiveback(c->parser);
    }
    // Cells are built from the end: the last head pairs with the tail first, so "1 :: 2 :: t"
    // builds 2 :: t and then 1 :: that, each through a fresh copy of the cons type and one
    // OP_DFTABB with 2.
    for (; heads > 0; heads--) {
        Type* head = compilerStackPull(c);
        if (!head || compilerStackPush(c, head) || compilerStackPush(c, t)) return nullptr;
        Type* cons = compilerCopyType(c, c->typeCons);
        if (!cons) {
            // The two types just pushed are dropped by hand so the type stack stays balanced.
            c->typeStackTop -= 2;
            return nullptr;
        }
        t = compilerUnifArgsFun(c, 2, cons);
        if (!t) return nullptr;
        compilerEmitByte(c, OP_DFTABB, 2);
    }
    return t;
}

// After "?": the condition's code is already written. Each branch is an
// expression, itself a nested conditional when "?" follows its cons.
Type* parseconditional(CompilerState* c, int d, Type* condition) {
    // "c1 ? a : c2 ? b : d" nests to the right, since each branch is a full expression. Without
    // ":" the missing branch pushes OP_NIL and the result takes the then-branch's type.
    if (compilerUnif(c, condition, c->typeInteger)) return nullptr;
    if (!compilerEnter(c)) return nullptr;
    // OP_ELSE jumps to the other branch, patched after the then-branch and its OP_GOTO past the
    // else code.
    int otherwise = compilerEmitJump(c, OP_ELSE);
    Type* then = compilerParseexpression(c, d);
    Type* result = nullptr;
    if (then) {
        int end = compilerEmitJump(c, OP_GOTO);
        compilerPatchJump(c, otherwise);
        if (is(parserNext(c->parser), ":")) {
            Type* other = compilerParseexpression(c, d);
            if (other && compilerUnif(c, other, then) == 0) result = then;
        } else {
            parserGiveback(c->parser);
            compilerEmit(c, OP_NIL);
            result = then;
        }
        compilerPatchJump(c, end);
    }
    compilerLeave(c);
    return result;
}

}  // namespace

Type* compilerParseexpression(CompilerState* c, int d) {
    Type* t = parselist(c, d);
    if (!t) return nullptr;
    if (is(parserNext(c->parser), "?")) return parseconditional(c, d, t);
    parserGiveback(c->parser);
    return t;
}

// A sequence "a; b" emits a, OP_DROP, b, so only the last value stays and its type is the
// sequence's. A ";" directly before ")" is consumed, and the ")" is left for the caller.
Type* compilerParseprogram(CompilerState* c, int d) {
    ParserState* p = c->parser;
    Type* t = compilerParseexpression(c, d);
    while (t) {
        if (!is(parserNext(p), ";")) {
            parserGiveback(p);
            return t;
        }
        bool closing = is(parserNext(p), ")");
        parserGiveback(p);
        if (closing) return t;
        compilerEmit(c, OP_DROP);
        t = compilerParseexpression(c, d);
    }
    return nullptr;
}
