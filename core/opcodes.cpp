/*
 * Turns bytecode back into readable text. The name table is generated from the same opcode list as
 * the enum. opcodeFind and opcodeName map between names and numbers. opcodeOne prints one
 * instruction, decoding its operand by the operand kind in opcodeTable. opcodesDisplayBytecode
 * reads a function's 8-byte header and then walks its instructions, calling opcodeOne for each.
 */
#include "opcodes.h"

#include <cstring>

#include "term.h"

const char* const strbytecod[OP_COUNT] = {
#define ZLK_OPCODE_NAME(e, name, operand) name,
    ZLK_OPCODES(ZLK_OPCODE_NAME)
#undef ZLK_OPCODE_NAME
};

// A linear search with an exact, case-sensitive comparison: "add" gives OP_ADD, while "ADD" gives
// -1.
int opcodeFind(const char* name) {
    for (int i = 0; i < OP_COUNT; i++)
        if (!std::strcmp(strbytecod[i], name)) return i;
    return -1;
}

const char* opcodeName(int opcode) {
    return opcode >= 0 && opcode < OP_COUNT ? strbytecod[opcode] : "Unknown";
}

// Returns the size of the operand alone, or 0 for an opcode out of range, so a caller adds 1 for
// the opcode byte itself.
int opcodeOne(TermChannel* channel, int level, int opcode, const unsigned char* operand, int position) {
    if (opcode < 0 || opcode >= OP_COUNT) {
        termPrintf(channel, level, "??\n");
        return 0;
    }
    termPrintf(channel, level, "%-10s", strbytecod[opcode]);
    switch (opcodeTable[opcode].operand) {
        case Operand::None: break;
        case Operand::Byte: termPrintf(channel, level, " %d", operand[0]); break;
        case Operand::Int: termPrintf(channel, level, " %d", getInt(operand)); break;
        // Jump offsets are shown as absolute targets. A goto whose operand starts at 21, with
        // offset 10, prints >31.
        case Operand::Jump: termPrintf(channel, level, " >%d", position + getInt(operand)); break;
        case Operand::Link: termPrintf(channel, level, " $%x", (unsigned)getInt(operand)); break;
        case Operand::Float: {
            // The lowest bit is cleared before the four bytes are read as a float.
            uint32_t bits = (uint32_t)getInt(operand) & ~1u;
            float f;
            std::memcpy(&f, &bits, 4);
            termPrintf(channel, level, " %f", (double)f);
            break;
        }
    }
    termPrintf(channel, level, "\n");
    return operandSize(opcodeTable[opcode].operand);
}

void opcodesDisplayBytecode(TermChannel* channel, int level, const unsigned char* function, int length) {
    termPrintf(channel, level, "dump %d\n", length);
    if (length < 8) return;
    termPrintf(channel, level, "nargs  =%d\n", getInt(function));
    termPrintf(channel, level, "nlocals=%d\n", getInt(function + 4));
    int i = 8;
    while (i < length) {
        // The byte is read as signed, so bytes from 128 up become negative. The range checks treat
        // these as no opcode and step over them one byte at a time.
        int op = (signed char)function[i];
        termPrintf(channel, level, "%02d.%4d   ", op, i);
        int size = op >= 0 && op < OP_COUNT ? operandSize(opcodeTable[op].operand) : 0;
        if (i + 1 + size > length) {
            termPrintf(channel, level, "??\n");
            break;
        }
        opcodeOne(channel, level, op, function + i + 1, i + 1);
        i += 1 + size;
    }
}
