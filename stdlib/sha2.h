// SHA-256 and SHA-512 (FIPS 180-4): contexts, the streaming routines, one-shot
// helpers and the heap-allocated contexts behind the language's hash objects.
// Digests are raw bytes.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int SHA256_DIGEST_LENGTH = 32;
constexpr int SHA256_BLOCK_LENGTH = 64;
constexpr int SHA512_DIGEST_LENGTH = 64;
constexpr int SHA512_BLOCK_LENGTH = 128;

// The bytes waiting in the buffer are never stored: (bitcount / 8) mod 64.
struct Sha256Context {
    uint32_t state[8];
    uint64_t bitcount;   // message bits so far, modulo 2^64
    uint8_t buffer[SHA256_BLOCK_LENGTH];
};

// A 128-bit bit count, low word first; waiting bytes: (low / 8) mod 128.
struct Sha512Context {
    uint64_t state[8];
    uint64_t bitcount[2];
    uint8_t buffer[SHA512_BLOCK_LENGTH];
};

// A NULL context is ignored.
void SHA256_Init(Sha256Context* ctx);
void SHA256_Update(Sha256Context* ctx, const void* data, size_t len);
// Writes the digest unless digest is NULL; in every case the whole context is
// cleared, so it must be initialised again before any reuse.
void SHA256_Final(uint8_t* digest, Sha256Context* ctx);
// One 64-byte block into the state.
void SHA256_Transform(Sha256Context* ctx, const uint8_t* block);
// One-shot; len <= 0 hashes the empty message.
void SHA256_Data(const void* data, int32_t len, uint8_t* digest);

void SHA512_Init(Sha512Context* ctx);
void SHA512_Update(Sha512Context* ctx, const void* data, size_t len);
void SHA512_Final(uint8_t* digest, Sha512Context* ctx);
void SHA512_Transform(Sha512Context* ctx, const uint8_t* block);
// Pads, appends the length and processes the last block(s); the state words
// stay in machine order.
void SHA512_Last(Sha512Context* ctx);
// One-shot; with a NULL digest the data is taken in but nothing is finished.
void SHA512_Data(const void* data, int32_t len, uint8_t* digest);

// Heap contexts: create gives NULL when memory is short; process takes a
// signed length (<= 0 does nothing); result finishes into digest and clears
// the whole context (NULL digest: only clears); release wipes and frees
// (NULL is ignored).
Sha256Context* sha256create();
void sha256process(Sha256Context* ctx, const void* data, int32_t len);
void sha256result(Sha256Context* ctx, uint8_t* digest);
void sha256release(Sha256Context* ctx);
Sha512Context* sha512create();
void sha512process(Sha512Context* ctx, const void* data, int32_t len);
void sha512result(Sha512Context* ctx, uint8_t* digest);
void sha512release(Sha512Context* ctx);
