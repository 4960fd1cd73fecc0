// Arbitrary bytes through the six RSA decoders (with a fixed 640-bit key) and
// straight into the block decoders must end without fault; a block that the
// strict type-1 decoder accepts is exactly what the encoder makes of its
// payload, and an accepted type-2 or OAEP block has its payload in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bignum.h"
#include "rsa.h"

static void check(bool ok) {
    if (!ok) abort();
}

static Bignum* hex(const char* text) { return bignumFromHex(text, (int64_t)strlen(text)); }

struct Key {
    Bignum* n = hex("9cd276fdc8420d186788d14ef2e70b45dccc097643798e6d908febea47f80a81a45ab6e2ef5e2d8f107c71b080bf3f0c7e"
                    "31c303f929ca380525e0a7908b7eaf358c8552dad63448a9246f7a5e13290d");
    Bignum* e = bignumFromInt(65537);
    Bignum* d = hex("2181eac0d0f0240229e516ebea84a968f50377a61846b9c2f957770de8f0bbb5f59b1866a6c495b11d1f716b619867ed"
                    "394ab0072ba84644ad659a4bfada105c41f351925e01d68597724a9cb41a2bd5");
    Bignum* p = hex("d0c58111374ab747ecfb0b3eb99cf59bd33a2b3a4c29de9c45d07ffc4eb86adeefdc5c284d4c72e3");
    Bignum* q = hex("c04c7044d8bbc882acf795c02bf1a3400ae6fab4455977bd0afb699e95d6a9314e849afd6862874f");
};
static const Key key;
static constexpr int64_t K = 80;

static void decoders(const uint8_t* data, int64_t len) {
    int64_t size = pkcs1Process(key.n, key.e, nullptr, nullptr, data, len, nullptr, 0, 1);
    std::vector<unsigned char> out((size_t)(size > 0 ? size : 1));
    if (size > 0) {
        check(pkcs1Process(key.n, key.e, nullptr, nullptr, data, len, out.data(), 0, 1) <= size);
        check(pkcs1Process(key.n, key.d, nullptr, nullptr, data, len, out.data(), 0, 2) <= size);
        check(pkcs1Process(key.n, key.d, key.p, key.q, data, len, out.data(), 0, 2) <= size);
    }
    size = oaepProcess(key.n, key.d, nullptr, nullptr, data, len, nullptr, 0);
    out.resize((size_t)(size > 0 ? size : 1));
    if (size > 0) {
        check(oaepProcess(key.n, key.e, nullptr, nullptr, data, len, out.data(), 0) <= size);
        check(oaepProcess(key.n, key.d, nullptr, nullptr, data, len, out.data(), 0) <= size);
        check(oaepProcess(key.n, key.d, key.p, key.q, data, len, out.data(), 0) <= size);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decoders(data, (int64_t)size);
    if (size > (size_t)K) decoders(data, (int64_t)size / K * K);

    // The input as a padded block, k bytes (zeros after a short input).
    unsigned char em[K] = {0}, again[K];
    memcpy(em, data, size < (size_t)K ? size : (size_t)K);
    int64_t len = pkcs1DecodeBlock(em, K, 1);
    if (len > 0) {
        check(pkcs1EncodeBlock(em + K - len, len, K, 1, again) == K);
        check(memcmp(em, again, K) == 0);
    }
    len = pkcs1DecodeBlock(em, K, 2);
    if (len > 0) {
        check(len <= K - 11 && em[0] == 0 && em[1] == 2 && em[K - len - 1] == 0);
        for (int64_t i = 2; i < K - len - 1; i++) check(em[i] != 0);
    }
    memcpy(again, em, K);
    len = oaepDecodeBlock(again, K);
    check(len >= 0 && len <= K - 66);
    if (len > 0) check(em[0] == 0 && again[K - len - 1] == 1);
    return 0;
}
