// Almost-Montgomery multiplication on 52-bit limbs with the AVX-512 IFMA
// instructions: four limbs per 256-bit register, each multiply-add giving
// the low or high 52 bits of four 52 x 52-bit products with no carries.
#pragma once
#include <cstdint>

// r = a b 2^(-52 k) mod m up to a multiple of m: for a, b < 2m and
// 4m < 2^(52 k), r < 2m. Numbers are k limbs of 52 bits (each below 2^52),
// least significant first; m is odd, m0inv = -m^-1 modulo 2^52; r may be a
// or b. With two lanes, two such products with their own moduli are made
// side by side: each array holds lane 0's k limbs then lane 1's, and m0inv
// one constant per lane.
typedef void (*Amm52)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, const uint64_t* m0inv);

// The multiplication for k limbs (a multiple of 4) in 1 or 2 lanes, or NULL
// when the processor lacks the instructions, they are switched off
// (cryptcpu.h), or k is over BIGNUM_AMM52_MAX_LIMBS.
Amm52 bignumAmm52(int64_t k, int lanes);
constexpr int64_t BIGNUM_AMM52_MAX_LIMBS = 40;
