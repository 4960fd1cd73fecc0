// The to7 native package: Thomson TO7, TO7/70 and MO5 machines as To7 values.
#pragma once

struct Memory;
struct EmulatorState;

int to7Init(Memory* memory);
void to7Forget(Memory* memory, void* pointer, int n);
#include <cstdint>

// Copies the frame into 0xAARRGGBB pixels (alpha 255) of a width x height
// picture when that is the frame scaled by a whole k (340k x 220k), each
// frame pixel filling a k x k block; gives 1 when drawn, 0 when the size
// does not fit.
int to7CopyFrame(EmulatorState* e, uint32_t* pixels, int width, int height);
