// AES-CMAC (RFC 4493) with AES-128, on the cipher of aes.h.
#pragma once
#include <cstdint>

// The 16-byte tag of len bytes of data (len <= 0: the empty message) under the
// 16-byte key, written to out. Every key-derived value is wiped before return.
void aes128cmac(const uint8_t* key, const uint8_t* data, int64_t len, uint8_t* out);
