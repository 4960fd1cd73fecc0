// Drop texts as any Xdnd source may send them: the paths found must lie
// inside the text, each right after a "file://", without a byte below 32,
// and counting them first must agree with filling them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_unix_windowevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's length: nothing may read past it.
    std::vector<char> text(data, data + size);
    const char* p = text.data();
    int64_t n = (int64_t)size;
    int64_t count = dropPaths(p, n, nullptr, nullptr, 0);
    if (count < 0 || count > n / 7) abort();
    std::vector<int64_t> starts((size_t)count + 1), lengths((size_t)count + 1);
    if (dropPaths(p, n, starts.data(), lengths.data(), count) != count) abort();
    int64_t end = 0;
    for (int64_t i = 0; i < count; i++) {
        int64_t s = starts[(size_t)i], l = lengths[(size_t)i];
        if (s < 7 || s < end || l < 0 || s + l > n) abort();
        if (std::memcmp(p + s - 7, "file://", 7) != 0) abort();
        for (int64_t j = s; j < s + l; j++)
            if ((unsigned char)p[j] < 32) abort();
        if (s + l < n && (unsigned char)p[s + l] >= 32) abort();
        end = s + l;
    }
    return 0;
}
