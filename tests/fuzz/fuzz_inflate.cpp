// gzipInflate on arbitrary bytes must end without fault within its output
// limit; when zlib's own uncompress takes the input as one whole stream, the
// bytes must be the same.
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
    std::vector<Bytef> whole(kLimit);
    uLongf wholeLength = kLimit;
    if (uncompress(whole.data(), &wholeLength, data, (uLong)size) == Z_OK &&
        (wholeLength != n || std::memcmp(whole.data(), out, n) != 0))
        abort();
    gzipRelease(out);
    return 0;
}
