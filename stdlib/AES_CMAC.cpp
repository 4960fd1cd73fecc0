#include "AES_CMAC.h"

#include <cstring>

#include "aes.h"
#include "cryptcpu.h"

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1, the
// block read as a big-endian number.
static void cmacDouble(uint8_t* out, const uint8_t* in) {
    uint8_t carry = in[0] >> 7;
    for (int i = 0; i < AES_BLOCK - 1; i++) out[i] = (uint8_t)(in[i] << 1 | in[i + 1] >> 7);
    out[AES_BLOCK - 1] = (uint8_t)(in[AES_BLOCK - 1] << 1 ^ (carry ? 0x87 : 0));
}

void aes128cmac(const uint8_t* key, const uint8_t* data, int64_t len, uint8_t* out) {
    AesContext ctx;
    AesSetKey(&ctx, AES_MODE_ENCRYPT_ONLY, key, nullptr);
    if (len < 0) len = 0;
    // Every block but the last is chained as in CBC-MAC; the last one, whole
    // or padded, also takes in a subkey. The empty message is one padded block.
    int64_t last = len == 0 ? 0 : (len - 1) / AES_BLOCK * AES_BLOCK;
    uint8_t mac[AES_BLOCK] = {0}, block[AES_BLOCK], subkey[AES_BLOCK];
    for (int64_t i = 0; i < last; i += AES_BLOCK) {
        for (int j = 0; j < AES_BLOCK; j++) mac[j] ^= data[i + j];
        AesEncryptECB(&ctx, mac, mac, AES_BLOCK);
    }
    int64_t rest = len - last;
    std::memset(subkey, 0, AES_BLOCK);
    AesEncryptECB(&ctx, subkey, subkey, AES_BLOCK);   // L
    cmacDouble(subkey, subkey);                        // K1
    if (rest < AES_BLOCK) cmacDouble(subkey, subkey);  // K2
    std::memset(block, 0, AES_BLOCK);
    if (rest > 0) std::memcpy(block, data + last, (size_t)rest);
    if (rest < AES_BLOCK) block[rest] = 0x80;
    for (int j = 0; j < AES_BLOCK; j++) mac[j] ^= block[j] ^ subkey[j];
    AesEncryptECB(&ctx, mac, mac, AES_BLOCK);
    std::memcpy(out, mac, AES_BLOCK);
    cryptWipe(&ctx, sizeof ctx);
    cryptWipe(mac, sizeof mac);
    cryptWipe(block, sizeof block);
    cryptWipe(subkey, sizeof subkey);
}
