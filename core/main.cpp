#include <cstdio>
#include <malloc.h>

#include "bootstrap.h"

int main(int argc, char** argv) {
    // The collector frees blocks in bursts; giving the memory back to the
    // system after each burst only to ask for it again costs more than it saves.
    // Large tables come from the heap too, where a freed one is used again,
    // instead of fresh pages from the system for each.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    char userDirectory[1024];
    char guid[256];
    const char* user = zelkGetUserDir(userDirectory);
    zelkGetGUID(guid, sizeof guid);
    int failed = 0;
    int k = mainZelk(argc, argv, user, guid, &failed);
    std::fflush(stdout);
    if (k != 2) {
        std::fputs("done - press enter\n", stderr);
        std::getchar();
    }
    // A run that failed to build, load or run its entry function says so.
    return failed ? 1 : 0;
}
