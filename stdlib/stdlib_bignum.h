// The big-number package: the language type Bignum with its conversions and
// arithmetic, modular exponentiation, Chinese remaindering, probable primes,
// and the RSA natives (rsa.h), all in the one table stdlibbignums.
#pragma once
#include "bignum.h"
#include "memory.h"

int stdlibBignum(Memory* memory);

// The array of a Bignum value; NULL for nil, another kind of value or a
// released one.
Bignum* _bignumGet(Value v);
// Pushes the array as a Bignum value that owns it (nil for NULL).
Value bigPush(Thread* th, Bignum* x);
