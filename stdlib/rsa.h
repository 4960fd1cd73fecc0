// RSA on byte strings of any length: PKCS#1 v1.5 (block types 1 and 2) and
// OAEP with SHA-256 and MGF1-SHA-256 and the empty label (RFC 8017). The data
// is cut into chunks of k - 11 (PKCS#1) or k - 66 (OAEP) bytes, k the byte
// length of n; each chunk becomes one k-byte block.
//
// Decoding is strict: every block must be below n and carry exactly the
// padding that the matching encoder writes (for PKCS#1, the block type that
// the caller expects); the checks of a block are folded into one verdict
// without early exits, and every failure looks the same.
#pragma once
#include <cstdint>

#include "bignum.h"
#include "memory.h"

// p and q NULL: x^exp mod n directly; otherwise by Chinese remaindering with
// the primes p and q. With out NULL the output size to provide (0 when the
// arguments are refused); otherwise the number of bytes written, 0 on any
// failure. blocktype: 1 or 2, written when encoding, required when decoding.
int64_t pkcs1Process(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q, const unsigned char* data,
                     int64_t len, unsigned char* out, int encode, int blocktype);
int64_t oaepProcess(const Bignum* n, const Bignum* exp, const Bignum* p, const Bignum* q, const unsigned char* data,
                    int64_t len, unsigned char* out, int encode);

// One block of k bytes: the padded form of the chunk d (encoding, before the
// exponentiation; gives k or 0 when the random source fails), or the
// payload of the padded block em (decoding; gives the payload length, 0 when
// the padding is wrong, the payload starting at em + k - length).
int64_t pkcs1EncodeBlock(const unsigned char* d, int64_t dlen, int64_t k, int blocktype, unsigned char* em);
int64_t pkcs1DecodeBlock(const unsigned char* em, int64_t k, int blocktype);
int64_t oaepEncodeBlock(const unsigned char* d, int64_t dlen, int64_t k, unsigned char* em);
// em is unmasked in place.
int64_t oaepDecodeBlock(unsigned char* em, int64_t k);

int _pkcs1CryptPub(Thread* th, void* user);
int _pkcs1UncryptPub(Thread* th, void* user);
int _pkcs1CryptPriv(Thread* th, void* user);
int _pkcs1UncryptPriv(Thread* th, void* user);
int _pkcs1CryptPrivChinese(Thread* th, void* user);
int _pkcs1UncryptPrivChinese(Thread* th, void* user);
int _oaepCryptPub(Thread* th, void* user);
int _oaepUncryptPub(Thread* th, void* user);
int _oaepCryptPriv(Thread* th, void* user);
int _oaepUncryptPriv(Thread* th, void* user);
int _oaepCryptPrivChinese(Thread* th, void* user);
int _oaepUncryptPrivChinese(Thread* th, void* user);
