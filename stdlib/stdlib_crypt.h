// The cryptography package: the table sha with the SHA-256 and SHA-512 hash
// natives, AES-128 ECB and CBC, and AES-CMAC.
#pragma once

#include "memory.h"

struct Sha256Context;
struct Sha512Context;
struct AesContext;

int stdlibCrypt(Memory* memory);

// The C context of a Sha256, Sha512 or AesCBC value; NULL for nil, another
// kind of value, or a released object (or one made without a context).
Sha256Context* _sha256Get(Value v);
Sha512Context* _sha512Get(Value v);
AesContext* _aes128cbcGet(Value v);
