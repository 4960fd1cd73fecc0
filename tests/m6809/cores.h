// What the corpus driver needs of a 6809 core: run one test's instruction on
// a flat 64 KB memory and report the final state, and the core's waivers.
#pragma once
#include <cstdint>
#include <vector>

#include "moo.h"

// Fields compared: the eight registers other than CC, each CC bit, the cycle
// count and the RAM (the listed bytes, and no write anywhere else).
enum Field : uint32_t {
    FIELD_CC_BIT0 = REG_CC,   // CC bit i is field REG_CC + i
    FIELD_CYCLES = REG_CC + 8,
    FIELD_RAM,
    FIELD_COUNT,
};
constexpr uint32_t bit(uint32_t field) { return 1u << field; }
constexpr uint32_t CC_E = bit(REG_CC + 7), CC_F = bit(REG_CC + 6), CC_H = bit(REG_CC + 5), CC_I = bit(REG_CC + 4);
constexpr uint32_t CC_N = bit(REG_CC + 3), CC_Z = bit(REG_CC + 2), CC_V = bit(REG_CC + 1), CC_C = bit(REG_CC + 0);
constexpr uint32_t ALL_REGS = (1u << (REG_CC + 8)) - 1;
constexpr uint32_t ALL_FIELDS = (1u << FIELD_COUNT) - 1;

struct CoreResult {
    uint16_t regs[REG_COUNT];   // the low 16 (or 8) bits of each register
    uint32_t cycles;
    uint8_t memory[65536];
    bool strayWrite;            // a write outside the test's listed addresses
};

// One departure of a core from the corpus: a predicate on the initial state
// only (never on a result), the fields it excuses, and the reason in words.
struct Waiver {
    const char* reason;
    uint32_t fields;
    bool (*applies)(const MooTest& t);
};

struct Core {
    const char* name;
    void (*run)(const MooTest& t, CoreResult& r);
    const std::vector<Waiver>* waivers;
    // Runs the code (loaded at 0x1000 of a flat memory, S at 0x8000) for that
    // many instructions; gives the instructions run (--bench).
    long (*loop)(const std::vector<uint8_t>& code, long instructions);
};

extern const Core thomsonCore, vectrexCore;
