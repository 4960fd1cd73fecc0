// The byte-buffer package for PCM audio: the mutable buffer type B, its
// creation and byte access, and the natives that mix, fade, measure and
// summarise little-endian 16- and 32-bit samples in place.
#pragma once

struct Memory;

int stdlibBuf(Memory* memory);
