// AES-128 (FIPS-197): the key schedule with the round keys of the equivalent
// inverse cipher, ECB and CBC over whole 16-byte blocks, and the contexts
// behind the language's AesCBC objects. Nothing pads.
//
// Each 32-bit word of the round keys and of the cipher state holds four
// consecutive bytes, the first in the lowest 8 bits (a column of the FIPS-197
// state read little-endian), so on this little-endian machine the round keys
// are also the byte strings that the AES instructions take.
#pragma once
#include <cstdint>

constexpr int AES_BLOCK = 16;

struct AesContext {
    uint32_t ek[44];         // encryption round keys, 11 of four words
    uint32_t dk[44];         // decryption round keys (equivalent inverse cipher)
    uint8_t chain[AES_BLOCK];  // CBC: the initial value, then the last ciphertext block
    int feedbackSize;        // 16; no mode that uses it is offered
};

// Modes of AesSetKey: both schedules, or the encryption schedule alone.
constexpr int AES_MODE_BOTH = 0;
constexpr int AES_MODE_ENCRYPT_ONLY = 3;

// Expands the 16-byte key; the decryption round keys too when mode <= 2. The
// chaining value becomes iv, or zeros when iv is NULL.
void AesSetKey(AesContext* ctx, int mode, const uint8_t* key, const uint8_t* iv);
void AesSetInitVector(AesContext* ctx, const uint8_t* iv);
// len bytes of whole blocks (len <= 0 does nothing); in and out may be the
// same buffer.
void AesEncryptECB(const AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len);
void AesDecryptECB(const AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len);
// CBC from the chaining value, which is left at the last ciphertext block.
void AesEncryptCBC(AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len);
void AesDecryptCBC(AesContext* ctx, uint8_t* out, const uint8_t* in, int64_t len);

// -1 when keylen is not 16 or len not a multiple of 16; with out NULL, len
// (the size to provide); else every block through a key schedule made for the
// call (and wiped after it), and 0.
int64_t aes128EcbCrypt(const uint8_t* key, int64_t keylen, const uint8_t* in, int64_t len, uint8_t* out);
int64_t aes128EcbUncrypt(const uint8_t* key, int64_t keylen, const uint8_t* in, int64_t len, uint8_t* out);

// NULL unless keylen and ivlen are both 16, or when memory is short.
AesContext* aes128cbccreate(const uint8_t* key, int64_t keylen, const uint8_t* iv, int64_t ivlen);
// -1 for a NULL context or a len that is not a multiple of 16; else len, after
// the CBC of the len bytes into out (when out is not NULL and len > 0),
// continuing the chain.
int64_t aes128cbccrypt(AesContext* ctx, const uint8_t* in, int64_t len, uint8_t* out);
int64_t aes128cbcuncrypt(AesContext* ctx, const uint8_t* in, int64_t len, uint8_t* out);
// Wipes and frees; NULL is ignored.
void aes128cbcrelease(AesContext* ctx);
