// The to7 native package: Thomson TO7, TO7/70 and MO5 machines as To7 values.
#pragma once

struct Memory;
struct EmulatorState;

int to7Init(Memory* memory);
void to7Forget(Memory* memory, void* pointer, int n);
