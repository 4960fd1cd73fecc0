// The one-pass entity decoder must give what the literal, rescanning steps
// give, on arbitrary bytes (cut at the first NUL, as texts are).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entities_literal.h"
#include "stdlib_strxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The literal steps are quadratic: short inputs only.
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::string fast = text;
    int64_t n = xmlDecode(fast.data(), (int64_t)fast.size());
    if (n < 0 || n > (int64_t)fast.size()) abort();
    fast.resize((size_t)n);
    if (fast != literal::decode(text)) abort();
    return 0;
}
