// The float package: conversions, mathematical functions, the packed float
// array type Floats and two discrete Fourier transforms.
#pragma once
#include <cstdint>

struct Memory;

int stdlibFloat(Memory* memory);

// X[k] = sum of x[j] e^(+2 pi i jk/n) for the n complex values of in (real
// part, then imaginary part) into out, which must not overlap in. n must be a
// power of two; false when a work buffer cannot be allocated.
bool fft(int64_t n, const float* in, float* out);
// The single coefficient sum of x[j] e^(-2 pi i jk/n) into out[0] (real) and
// out[1] (imaginary); 0 for n <= 0.
void fftintk(int64_t n, const float* in, int32_t k, float* out);

float mfmin(float a, float b);
float mfmax(float a, float b);

// Complex numbers as two floats (real, imaginary). Results may alias operands.
void complex_store(float* z, float re, float im);
void complex_copy(float* z, const float* a);
void complex_add(float* z, const float* a, const float* b);
void complex_mul(float* z, const float* a, const float* b);
// z = a b + c
void complex_muladd(float* z, const float* a, const float* b, const float* c);
// z = a k + c
void complex_mulconstadd(float* z, const float* a, float k, const float* c);
void complex_divk(float* z, const float* a, float k);
float complex_module(const float* a);
