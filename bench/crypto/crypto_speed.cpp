// C-level throughput of the hashes and of AES-128-CBC on 16 KB buffers, on the
// portable path and on the instruction path: one line per measure,
//   PATH NAME MB/s
// (PATH portable or instructions; MB = 10^6 bytes). Single thread.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "aes.h"
#include "cryptcpu.h"
#include "sha2.h"

static double seconds = 1.0;

// Runs fn over the buffer until the time is spent; gives MB/s.
template <typename Fn>
static double measure(Fn fn, size_t bytes) {
    using clock = std::chrono::steady_clock;
    fn();   // warm
    size_t done = 0;
    auto start = clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 16; i++) fn();
        done += 16 * bytes;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    }
    return done / elapsed / 1e6;
}

int main(int argc, char** argv) {
    if (argc > 1) seconds = std::atof(argv[1]);
    const size_t size = 16384;
    std::vector<uint8_t> in(size), out(size);
    for (size_t i = 0; i < size; i++) in[i] = (uint8_t)(i * 131 + 7);
    uint8_t key[16], iv[16], digest[64];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)i, iv[i] = (uint8_t)(100 + i);
    static volatile uint8_t sink;
    for (bool ni : {false, true}) {
        if (ni && !cryptHasInstructions()) continue;
        cryptUseInstructions(ni);
        const char* path = ni ? "instructions" : "portable";
        AesContext* ctx = aes128cbccreate(key, 16, iv, 16);
        std::printf("%s sha256 %.1f\n", path, measure([&] { SHA256_Data(in.data(), (int32_t)size, digest); sink = digest[0]; }, size));
        std::printf("%s sha512 %.1f\n", path, measure([&] { SHA512_Data(in.data(), (int32_t)size, digest); sink = digest[0]; }, size));
        std::printf("%s aes-128-cbc-encrypt %.1f\n", path, measure([&] { aes128cbccrypt(ctx, in.data(), size, out.data()); sink = out[0]; }, size));
        std::printf("%s aes-128-cbc-decrypt %.1f\n", path, measure([&] { aes128cbcuncrypt(ctx, in.data(), size, out.data()); sink = out[0]; }, size));
        std::fflush(stdout);
        aes128cbcrelease(ctx);
    }
    return 0;
}
