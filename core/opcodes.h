// The instruction set: one table for the interpreter, the compiler and the lister.
#pragma once
#include <cstdint>

struct TermChannel;

// The operand kind decides both the operand's size (see operandSize) and how opcodeOne prints it.
enum class Operand : uint8_t {
    None,    // no operand
    Byte,    // one unsigned byte (the ".b" forms)
    Int,     // int32 constant
    Float,   // int32 float bits
    Link,    // int32 native link index
    Jump,    // int32 offset counted from the operand's own first byte
};

// X(enumerator, name, operand)
#define ZLK_OPCODES(X)                  \
    X(ADD, "add", None)                 \
    X(ADDF, "addf", None)               \
    X(AND, "and", None)                 \
    X(CALL, "call", None)               \
    X(CALLR, "callr", None)             \
    X(CALLRB, "callr.b", Byte)          \
    X(DFTAB, "dftab", None)             \
    X(DFTABB, "dftab.b", Byte)          \
    X(DIV, "div", None)                 \
    X(DIVF, "divf", None)               \
    X(DROP, "drop", None)               \
    X(DUP, "dup", None)                 \
    X(ELSE, "else", Jump)               \
    X(EOR, "eor", None)                 \
    X(EQ, "eq", None)                   \
    X(EXEC, "exec", None)               \
    X(EXECN, "execn", Link)             \
    X(FETCH, "fetch", None)             \
    X(FETCHB, "fetch.b", Byte)          \
    X(FIRST, "first", None)             \
    X(FLOAT, "float", Float)            \
    X(GE, "ge", None)                   \
    X(GEF, "gef", None)                 \
    X(GOTO, "goto", Jump)               \
    X(GT, "gt", None)                   \
    X(GTF, "gtf", None)                 \
    X(INT, "int", Int)                  \
    X(INTB, "int.b", Byte)              \
    X(LE, "le", None)                   \
    X(LEF, "lef", None)                 \
    X(LT, "lt", None)                   \
    X(LTF, "ltf", None)                 \
    X(MKTAB, "mktab", None)             \
    X(MKTABB, "mktab.b", Byte)          \
    X(MOD, "mod", None)                 \
    X(MUL, "mul", None)                 \
    X(MULF, "mulf", None)               \
    X(NE, "ne", None)                   \
    X(NEG, "neg", None)                 \
    X(NEGF, "negf", None)               \
    X(NIL, "nil", None)                 \
    X(NON, "non", None)                 \
    X(NOP, "nop", None)                 \
    X(NOT, "not", None)                 \
    X(OR, "or", None)                   \
    X(RET, "ret", None)                 \
    X(RGLOB, "rglob", None)             \
    X(RGLOBB, "rglob.b", Byte)          \
    X(RLOC, "rloc", None)               \
    X(RLOCB, "rloc.b", Byte)            \
    X(SGLOB, "sglob", None)             \
    X(SGLOBB, "sglob.b", Byte)          \
    X(SGLOBI, "sglobi", None)           \
    X(SHL, "shl", None)                 \
    X(SHR, "shr", None)                 \
    X(SLOC, "sloc", None)               \
    X(SLOCB, "sloc.b", Byte)            \
    X(SLOCI, "sloci", None)             \
    X(STORE, "store", None)             \
    X(STRING, "string", None)           \
    X(STRINGB, "string.b", Byte)        \
    X(SUB, "sub", None)                 \
    X(SUBF, "subf", None)               \
    X(UPDT, "updt", None)               \
    X(UPDTB, "updt.b", Byte)            \
    X(SKIP, "skip", None)               \
    X(SKIPB, "skip.b", Byte)

// Enumerators take their values from the list's order, starting at 0, so OP_ADD is 0 and OP_SKIPB
// is 66. Inserting or moving an entry renumbers every opcode after it. The names and operand kinds
// in opcodeTable and strbytecod follow automatically, because all three expand the same list.
enum Opcode : uint8_t {
#define ZLK_OPCODE_ENUM(e, name, operand) OP_##e,
    ZLK_OPCODES(ZLK_OPCODE_ENUM)
#undef ZLK_OPCODE_ENUM
    OP_COUNT
};
// This must change along with the list. It stops an entry from being added or dropped unnoticed.
static_assert(OP_COUNT == 67, "the instruction set has 67 opcodes");

// One entry of opcodeTable: the printed name and the operand kind of one opcode.
struct OpcodeInfo {
    const char* name;
    Operand operand;
};

// This is constexpr so that operandSize and instructionLength can be evaluated at compile time. It
// is indexed by Opcode value.
constexpr OpcodeInfo opcodeTable[OP_COUNT] = {
#define ZLK_OPCODE_INFO(e, name, operand) {name, Operand::operand},
    ZLK_OPCODES(ZLK_OPCODE_INFO)
#undef ZLK_OPCODE_INFO
};

// The opcode names, indexed by opcode.
extern const char* const strbytecod[OP_COUNT];

// None takes 0 bytes and Byte takes 1. Every other kind (Int, Float, Link, Jump) takes 4.
constexpr int operandSize(Operand o) {
    return o == Operand::None ? 0 : o == Operand::Byte ? 1 : 4;
}
// The length of an instruction, opcode byte included; 1 for a byte that is
// no opcode.
constexpr int instructionLength(int op) {
    // OP_GOTO gives 5, OP_INTB gives 2, OP_ADD gives 1, and 200 gives 1.
    return op >= 0 && op < OP_COUNT ? 1 + operandSize(opcodeTable[op].operand) : 1;
}
// The opcode of a name, or -1.
int opcodeFind(const char* name);

// Gives "Unknown" for any number outside 0 to OP_COUNT-1 instead of indexing the table.
const char* opcodeName(int opcode);
// position is the offset of the operand's first byte. It is used only to turn Jump offsets into
// targets.
int opcodeOne(TermChannel* channel, int level, int opcode, const unsigned char* operand, int position);
// function starts with two int32 fields, the argument count and the local count, with instructions
// from offset 8. Fewer than 8 bytes prints only the length.
void opcodesDisplayBytecode(TermChannel* channel, int level, const unsigned char* function, int length);
// The little-endian int32 at p (operands and image fields are unaligned).
inline int32_t getInt(const unsigned char* p) {
    // Built from single bytes, so it needs no alignment and does not depend on the host's byte
    // order. The bytes 0x10 0 0 0 give 16, and four 0xFF bytes give -1.
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}
