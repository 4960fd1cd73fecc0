// The Thomson machine's 6809 processor: table-driven, with the condition codes
// kept lazily in the machine record.
#pragma once
#include <cstdint>

#include "EmuTO.h"

void ini6809(EmulatorState* e);
int exe6809(EmulatorState* e);
// Runs instructions while runCycles is below budget, counting the frame
// position and the cycles, with the timer interrupt every period cycles
// (lost while I is set).
void run6809(EmulatorState* e, int64_t budget, int period);
int getcc(EmulatorState* e);
void setcc(EmulatorState* e, int c);
void setpc(EmulatorState* e, int v);
int loadl(EmulatorState* e, int a);
void stocl(EmulatorState* e, int a, int v);
// Pushes the registers of the post-byte on S, adding their cycles.
void pshsr(EmulatorState* e, int post);

// The constant tables, for tests: base cycles and length of each of the 768
// entries (page 0, page 1 = prefix 0x10, page 2 = prefix 0x11), and whether
// an entry is a defined instruction.
int cpuBaseCycles(int entry);
int cpuLength(int entry);
bool cpuDefined(int entry);
