// The Vectrex's 6809: one switch executes a whole instruction and gives its
// cycles; CC is computed at once; all memory traffic goes through read8 and
// write8, so the core knows nothing of the machine's memory map.
#pragma once
#include <cstdint>
#include <cstdio>

// Registers are whole 32-bit words that wrap as unsigned numbers; only their
// low 16 (or 8) bits are significant. The snapshot stores them as they stand.
struct E6809 {
    void* user;                                             // handed to read8 and write8
    uint32_t (*read8)(void* user, uint32_t address);       // gives a byte
    void (*write8)(void* user, uint32_t address, uint32_t data);
    uint32_t x, y, u, s, pc, a, b, dp, cc;
    uint32_t irqStatus;                                     // E6809_RUNNING, _SYNC or _CWAI
    uint32_t* index[4];                                     // X, Y, U, S by post-byte bits 6-5
};

constexpr uint32_t E6809_RUNNING = 0, E6809_SYNC = 1, E6809_CWAI = 2;

constexpr uint32_t E6809_E = 0x80, E6809_F = 0x40, E6809_H = 0x20, E6809_I = 0x10;
constexpr uint32_t E6809_N = 0x08, E6809_Z = 0x04, E6809_V = 0x02, E6809_C = 0x01;

void e6809_reset(E6809* cpu, void* user);
// Serves a pending interrupt, then runs one instruction; gives the cycles spent.
int e6809_sstep(E6809* cpu, int irq, int firq);

// Where the notes on undefined instructions go: standard output unless a test
// or a fuzz target points them elsewhere (NULL: back to standard output).
void e6809_notes(std::FILE* stream);
