// Thomson machines for C-level tests, made from tiny hand-assembled ROMs.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "E6809.h"
#include "EmuTO.h"

// A system ROM image: 6 KB ending at 0xFFFF for the TO7 family (it must not
// cover the I/O page at 0xE7C0), 4 KB at 0xF000 for the MO5, every byte 0x12
// (NOP) until code is placed.
struct RomImage {
    int base;
    std::vector<uint8_t> bytes;
    explicit RomImage(int machine) : base(machine == TO7_MACHINE_MO5 ? 0xF000 : 0xE800), bytes(0x10000 - base, 0x12) {}
    RomImage& at(int address, std::initializer_list<int> code) {
        for (int b : code) bytes.at(address++ - base) = (uint8_t)b;
        return *this;
    }
    RomImage& word(int address, int value) { return at(address, {value >> 8, value & 0xFF}); }
};

struct Machine {
    EmulatorState* e;
    explicit Machine(int machine, const RomImage& rom) : e(emulatorCreate(rom.bytes.data(), (int64_t)rom.bytes.size(), machine)) {}
    // A flat 64 KB machine.
    Machine() : e(emulatorCreate(nullptr, 0, TO7_MACHINE_FLAT)) {}
    ~Machine() { emulatorDelete(e); }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    void poke(int address, std::initializer_list<int> code) {
        for (int b : code) e->mem[address++ & 0xFFFF] = (uint8_t)b;
    }
    // Runs n instructions; gives their cycles.
    int step(int n = 1) {
        int c = 0;
        while (n-- > 0) c += exe6809(e);
        return c;
    }
    // Runs for the time of that many samples without a sound buffer.
    void run(int64_t samples) { emulatorPlayAudio(e, samples, nullptr); }
};
