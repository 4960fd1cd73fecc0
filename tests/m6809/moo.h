// The MOO single-step test format of the 6809 corpus: little-endian chunks
// (4-byte id, u32 length); a "MOO " header, then "TEST" chunks holding NAME,
// BYTS, INIT and FINA (each with REGS and "RAM "), CYCL and chunks we skip.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Register order of REGS: the mask's bit i is register i.
enum MooReg { REG_PC, REG_S, REG_U, REG_X, REG_Y, REG_DP, REG_A, REG_B, REG_CC, REG_COUNT };

struct MooState {
    uint16_t regs[REG_COUNT] = {};
    std::vector<std::pair<uint16_t, uint8_t>> ram;
};

struct MooTest {
    uint32_t index = 0;
    std::string name;
    std::vector<uint8_t> bytes;   // the instruction as it was at PC
    MooState init, fina;
    uint32_t cycles = 0;          // count of CYCL entries

    // The initial byte at an address listed in INIT's RAM (0 otherwise).
    uint8_t initByte(uint16_t address) const;
    // The opcode with its page prefix (0x10xx, 0x11xx) and the byte after it.
    uint32_t opcode() const;
    uint8_t postbyte() const;
};

// Reads a gzip-compressed (or plain) MOO file; false with a reason in error.
bool mooRead(const std::string& path, std::vector<MooTest>& tests, std::string& error);
