// gzipInflate on arbitrary bytes must end without fault within its output
// limit; it gives bytes exactly when zlib's own uncompress takes the whole
// input as one stream (nothing behind its end), and then the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "stdlib_strzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kLimit = 4 << 20;
    // The traces go to standard output: away with them.
    static FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    size_t n = 0;
    char* out = gzipInflate(reinterpret_cast<const char*>(data), size, &n, kLimit);
    if (n > kLimit || (n && !out)) abort();
    static std::vector<Bytef> whole(kLimit);
    uLongf wholeLength = kLimit;
    uLong used = (uLong)size;
    bool one = uncompress2(whole.data(), &wholeLength, data, &used) == Z_OK && used == size;
    if (one ? wholeLength != n || (n && std::memcmp(whole.data(), out, n) != 0) : n != 0) abort();
    gzipRelease(out);
    return 0;
}
