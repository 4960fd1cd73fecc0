// What the hashes, the cipher and the big numbers share: wiping secrets, and
// the choice between the portable code and the processor's own instructions
// (SHA, AES, BMI with AVX2 for SHA-512, AVX-512 IFMA for modular
// exponentiation).
#pragma once
#include <cstddef>

// Clears n bytes in a way the optimiser cannot drop (the memory is about to be
// freed or to go out of scope, which is when a plain memset may vanish).
void cryptWipe(void* p, size_t n);

// The instruction paths are taken only on x86-64 when cpuid reports them, and
// never when the environment variable ZLK_CRYPTO_PORTABLE is set to anything
// but "" or "0"; the choice is made once, at start-up. Both paths give the same
// bytes.
bool cryptShaInstructions();      // SHA-256 through SHA-NI
bool cryptAesInstructions();      // AES through AES-NI
bool cryptSha512Instructions();   // SHA-512 with BMI1, BMI2 and AVX2
bool cryptBignumInstructions();   // Montgomery multiplication with AVX-512 IFMA and VL
// Tests and benchmarks switch paths: false forces the portable code, true
// takes the instructions where the processor has them. Returns whether any
// instruction path is now in use.
bool cryptUseInstructions(bool on);
// Whether the processor has any of these (whatever the switch).
bool cryptHasInstructions();
