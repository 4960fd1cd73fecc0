// The vectrex package: programs create Vectrex machines, run them for a number
// of 1.5 MHz cycles and get the beam's lines, set pads, and keep snapshots.
#pragma once

struct Memory;

void vectrexForget(Memory* memory, void* pointer, int n);
int vectrexInit(Memory* memory);
