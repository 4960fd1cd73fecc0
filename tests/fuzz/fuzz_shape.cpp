// The shape stream reader on arbitrary bytes: no fault, and the tree it
// builds saves back as the bytes it read, followed by one 0 for every node
// whose byte was missing (a node without its byte stays full). Saving the
// reloaded stream gives the same stream again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "node.h"

static StringBuffer* saved(VoxelNode* t) {
    StringBuffer* b = strbufNew();
    if (!b) abort();
    nodeSave(b, t);
    if (b->failed) abort();
    return b;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int levels;
    VoxelNode* t = nodeLoad(data, (int64_t)size, &levels);
    if (!t) abort();
    StringBuffer* b = saved(t);
    nodeRelease(t);
    int64_t n = strbufLen(b), read = n < (int64_t)size ? n : (int64_t)size;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(strbufData(b));
    if (size == 0 ? n != 0 : n == 0) abort();
    if (std::memcmp(s, data, (size_t)read)) abort();
    for (int64_t i = read; i < n; i++)
        if (s[i]) abort();
    if (levels < 0 || levels > (int64_t)size) abort();
    int again;
    VoxelNode* u = nodeLoad(s, n, &again);
    if (!u) abort();
    StringBuffer* c = saved(u);
    nodeRelease(u);
    if (strbufLen(c) != n || std::memcmp(strbufData(c), s, (size_t)n)) abort();
    // The rewritten stream holds the levels read, and one more when the
    // nodes without a byte include children of the last level read.
    if (again != levels && !(n > read && again == levels + 1)) abort();
    strbufRelease(c);
    strbufRelease(b);
    return 0;
}
